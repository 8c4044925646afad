/*
 * Keeps recent log lines in named rings, one per session, grouped in a set. An inserted line
 * passes each session's filter, is shortened if too long for that session, and is copied into the
 * ring, where it may replace the oldest line. Sampling empties a ring and renews the session's
 * age; flushing drops sessions whose age has run out. Set operations take the set's lock first and
 * a session's lock inside it, while sampling takes only the session's lock, so the caller must
 * make sure that the session is not flushed or destroyed meanwhile.
 */
#include "lib/logsession.h"

#include <string.h>

#include <new>
#include <optional>

#include "base/alloc.h"
#include "lib/qzstring.h"
#include "lib/qztime.h"

namespace {

/* Locks a set's lock when the set is locked; for an unlocked set the
 * caller's lock stands in (the analysis counts the set's lock as held). */
class QZ_SCOPED_CAPABILITY set_guard {
public:
    explicit set_guard(logsession_set_t *set) QZ_ACQUIRE(set->lock)
        : set_(set->locked_set ? set : nullptr)
    {
        if (set_)
            set_->lock.lock();
    }
    ~set_guard() QZ_RELEASE()
    {
        if (set_)
            set_->lock.unlock();
    }
    // A copy would unlock the same mutex a second time.
    set_guard(const set_guard &) = delete;
    set_guard &operator=(const set_guard &) = delete;

private:
    logsession_set_t *set_;
};

/* The same for a session's lock. */
class QZ_SCOPED_CAPABILITY session_guard {
public:
    explicit session_guard(logsession_t *s) QZ_ACQUIRE(s->lock)
        : s_(s->locked_session ? s : nullptr)
    {
        if (s_)
            s_->lock.lock();
    }
    ~session_guard() QZ_RELEASE()
    {
        if (s_)
            s_->lock.unlock();
    }
    session_guard(const session_guard &) = delete;
    session_guard &operator=(const session_guard &) = delete;

private:
    logsession_t *s_;
};

/* Stores one line in the ring: up to its first newline within `bytes`. */
void logsession_insert(logsession_t *session, const char *entry, int bytes)
{
    if (!entry || bytes < 0)
        return;
    const char *nl = static_cast<const char *>(memchr(entry, '\n', (size_t)bytes));
    // The newline itself is kept: "ab\ncd" with bytes 5 stores the 3 bytes "ab\n". Without a
    // newline the copy stops at the first NUL or after `bytes`, whichever comes first.
    size_t keep = nl ? (size_t)(nl - entry) + 1 : strnlen(entry, (size_t)bytes);
    session_guard g(session);
    std::string &slot = session->entries[(size_t)session->pointer];
    if (!alloc_ok([&] { slot.assign(entry, keep); }))
        slot.clear(); /* out of memory: the slot is emptied, not kept stale */
    session->pointer = (session->pointer + 1) % session->max_entries;
    // In a full ring the slot just written held the oldest line, so the count goes back to the
    // capacity and the loss is added to overflow. With 3 slots, the fourth unread line makes count
    // 4, then 3 again, and overflow 1.
    if (++session->count > session->max_entries) {
        ++session->overflow;
        session->count = session->max_entries;
    }
}

// A null or empty expression succeeds and leaves `text` empty. `text` is filled only once `re` is
// compiled, and `re` is freed if that copy fails, so a non-empty text means a compiled expression;
// the filter's destructor and logsession_filter_run() rely on this.
bool compile(const char *expr, std::string *text, regex_t *re)
{
    if (!expr || !*expr)
        return true;
    if (regcomp(re, expr, REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    if (!alloc_ok([&] { *text = expr; })) {
        regfree(re);
        return false;
    }
    return true;
}

}  // namespace

logsession_filter::~logsession_filter()
{
    if (!regstr_match.empty())
        regfree(&regexp_match);
    if (!regstr_negate.empty())
        regfree(&regexp_negate);
}

logsession_t::~logsession_t()
{
    // Reads the callback through `set`, so a session must be destroyed no later than its set.
    // Deleting the set meets this, because the sessions are destroyed as its members.
    if (query_binary_data && set && set->query_binary_data_free_func)
        set->query_binary_data_free_func(query_binary_data);
}

int logsession_filter_run(const logsession_filter *filter, const char *line)
{
    if (!filter || !line)
        return 0;
    // The match expression must hit and the negate expression must not. With match "GET" and
    // negate "health", "GET /index" returns 0, while "GET /health" and "POST /index" return 1.
    if (!filter->regstr_match.empty() && regexec(&filter->regexp_match, line, 0, nullptr, 0) != 0)
        return 1;
    if (!filter->regstr_negate.empty() && regexec(&filter->regexp_negate, line, 0, nullptr, 0) == 0)
        return 1;
    return 0;
}

logsession_set_t *logsession_set_create(int locked, logsession_free_func free_func,
                                        logsession_match_func match_func,
                                        logsession_data2text_func data2text_func,
                                        logsession_cmp_output_func cmp_output_func)
{
    logsession_set_t *set = new (std::nothrow) logsession_set_t;
    if (!set)
        return nullptr;
    set->query_binary_data_free_func = free_func;
    set->query_binary_data_match_func = match_func;
    set->query_binary_data2text_func = data2text_func;
    set->query_binary_data_cmp_output_func = cmp_output_func;
    set->locked_set = locked ? LOGSESSION_SET_LOCKED : LOGSESSION_SET_UNLOCKED;
    return set;
}

void logsession_set_insert(logsession_set_t *set, const char *entry, int bytes)
{
    if (!set)
        return;
    set_guard g(set);
    if (set->sessions.empty())
        return;
    for (const std::unique_ptr<logsession_t> &s : set->sessions) {
        // The filter sees the line before it is shortened, so an expression can match text that
        // the ring will not hold.
        if (logsession_filter_run(s->filter.get(), entry) != 0)
            continue;
        // A line of exactly buffer_size bytes is stored whole. The length counts all of `bytes`,
        // even what follows a first newline. If no shortened copy can be made, this session skips
        // the line and the others still get it.
        if (s->buffer_size < bytes) {
            std::optional<std::string> cut = string_truncate_withdots(entry, s->buffer_size);
            if (cut)
                logsession_insert(s.get(), cut->c_str(), (int)cut->size());
        } else {
            logsession_insert(s.get(), entry, bytes);
        }
    }
}

void logsession_set_flush(logsession_set_t *set)
{
    if (!set)
        return;
    set_guard g(set);
    time_t now = current_time.load(std::memory_order_relaxed);
    std::erase_if(set->sessions, [&](const std::unique_ptr<logsession_t> &s) {
        time_t last;
        {
            // The inner block releases the session's lock before erase_if can destroy the session,
            // and its mutex with it.
            session_guard sg(s.get());
            last = s->last_time;
        }
        // With now at 1000, a session last sampled at 940 stays and one at 939 is dropped.
        return last < now - 60;
    });
    set->size = (int)set->sessions.size();
}

void logsession_set_destroy(logsession_set_t *set)
{
    delete set;
}

namespace {

/* logsession_add() once its arguments are checked. May throw bad_alloc
 * (a step of alloc_ok). */
logsession_t *add_session(logsession_set_t *set, const char *name, const char *match,
                          const char *negate, int max_entries, int buffer_size, int locked)
{
    // Until the push below, the session belongs to this function, so each early return or
    // exception frees it along with any expression already compiled.
    auto s = std::make_unique<logsession_t>();
    s->set = set;
    s->name = name;
    if ((match && *match) || (negate && *negate)) {
        s->filter = std::make_unique<logsession_filter>();
        if (!compile(match, &s->filter->regstr_match, &s->filter->regexp_match))
            return nullptr;
        if (!compile(negate, &s->filter->regstr_negate, &s->filter->regexp_negate))
            return nullptr;
    }
    s->max_entries = max_entries;
    s->buffer_size = buffer_size;
    s->locked_session = locked;
    {
        session_guard ring(s.get()); /* not shared yet: for the analysis */
        s->last_time = current_time.load(std::memory_order_relaxed);
        s->entries.resize((size_t)max_entries);
    }
    // Taken only after the expressions are compiled and the ring is allocated, so inserting
    // threads don't wait for that work. The name check and the push share one hold of the lock;
    // otherwise two threads could both add the same name.
    set_guard g(set);
    for (const std::unique_ptr<logsession_t> &o : set->sessions)
        if (o->name == s->name)
            return nullptr;
    set->sessions.push_back(std::move(s));
    set->size = (int)set->sessions.size();
    // `s` is empty after the move, so the pointer is taken from the set.
    return set->sessions.back().get();
}

}  // namespace

logsession_t *logsession_add(logsession_set_t *set, const char *name, const char *match,
                             const char *negate, int max_entries, int buffer_size, int locked)
{
    if (!set || !name || max_entries < 1 || buffer_size < 1)
        return nullptr;
    // Stays null when add_session() refuses the session or runs out of memory, so the result of
    // alloc_ok isn't needed.
    logsession_t *added = nullptr;
    (void)alloc_ok([&] {
        added = add_session(set, name, match, negate, max_entries, buffer_size, locked);
    });
    return added;
}

logsession_sample_t logsession_sample(logsession_t *session)
{
    logsession_sample_t sample;
    session_guard g(session);
    int first = (session->pointer - session->count + session->max_entries) % session->max_entries;
    /* Out of memory: no line is returned. Once reserved, moving the lines
     * in allocates nothing. */
    const size_t count = (size_t)session->count;
    if (alloc_ok([&] { sample.entries.reserve(count); }))
        for (int i = 0; i < session->count; ++i)
            sample.entries.push_back(
                std::move(session->entries[(size_t)((first + i) % session->max_entries)]));
    sample.size = (unsigned)sample.entries.size();
    sample.overflow = session->overflow;
    // A moved-from string has an unspecified value, so each slot is cleared explicitly. The vector
    // keeps its max_entries slots, which the next insert indexes directly.
    for (std::string &e : session->entries)
        e.clear();
    session->count = 0;
    session->pointer = 0;
    session->overflow = 0;
    session->last_time = current_time.load(std::memory_order_relaxed);
    return sample;
}
