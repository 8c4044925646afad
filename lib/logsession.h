/*
 * Log sessions: named rings of a log's most recent lines.
 *
 * A log-session set belongs to one log file. Every line the log accepts is
 * offered to the set (logsession_set_insert); each session whose filter
 * accepts it keeps a copy in a ring of max_entries lines, counting the
 * lines that replaced one nobody had read (overflow). Once a second the
 * log's maintenance drops the sessions whose last sample is more than 60
 * seconds old (logsession_set_flush).
 *
 * The daemon itself adds no session, so its sets stay empty: an insert
 * into an empty set is one lock and unlock and allocates nothing.
 *
 * Locks: a locked set's `lock` guards `sessions` and `size`; a session's
 * `lock` (when `locked_session`) guards its ring, `overflow` and
 * `last_time`. For an unlocked set or session the caller's own lock
 * stands in, and the annotations name the unused `lock` all the same.
 * Order: the owning log's lock, then the set's lock, then a session's
 * lock (doc/locking.md); current_time_str_lock is never taken here.
 * Nothing here calls back into the log module.
 */
#ifndef QZ_LOGSESSION_H
#define QZ_LOGSESSION_H

#include <regex.h>
#include <stddef.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "base/thread_safety.h"

#define LOGSESSION_SET_UNLOCKED 0
#define LOGSESSION_SET_LOCKED 1

struct logsession_set_t;

/* Accept/reject expressions of a session (POSIX extended, compiled once). */
struct logsession_filter {
    std::string regstr_match;  /* empty: no match expression */
    regex_t regexp_match;
    std::string regstr_negate; /* empty: no negate expression */
    regex_t regexp_negate;
    ~logsession_filter();
};

/* One session. Created by logsession_add(), owned by its set. */
struct logsession_t {
    logsession_set_t *set = nullptr;
    std::string name;
    std::unique_ptr<logsession_filter> filter; /* null: every line */
    void *query_binary_data = nullptr;         /* none for text sessions */
    int max_entries = 0;                       /* ring capacity, 1 or more */
    int buffer_size = 0;                       /* longest stored line, bytes */
    int locked_session = 0;                    /* non-zero: `lock` guards the ring */
    qz_mutex lock;                             /* after the set's lock */
    unsigned overflow QZ_GUARDED_BY(lock) = 0; /* lines that replaced an unread one */
    int pointer QZ_GUARDED_BY(lock) = 0;       /* next slot to write */
    int count QZ_GUARDED_BY(lock) = 0;         /* stored lines, <= max_entries */
    time_t last_time QZ_GUARDED_BY(lock) = 0;  /* time of the last sample */
    std::vector<std::string> entries QZ_GUARDED_BY(lock); /* max_entries slots */
    ~logsession_t();
};

/* The lines taken out of a session, oldest first. */
struct logsession_sample_t {
    unsigned size = 0;
    unsigned overflow = 0;
    std::vector<std::string> entries;
};

typedef void (*logsession_free_func)(void *data);
typedef int (*logsession_match_func)(void *data, void *query);
typedef size_t (*logsession_data2text_func)(char *buffer, size_t size, void *data, void *query);
typedef int (*logsession_cmp_output_func)(void *data, void *query);

struct logsession_set_t {
    logsession_free_func query_binary_data_free_func = nullptr;
    logsession_match_func query_binary_data_match_func = nullptr;
    logsession_data2text_func query_binary_data2text_func = nullptr;
    logsession_cmp_output_func query_binary_data_cmp_output_func = nullptr;
    int locked_set = LOGSESSION_SET_UNLOCKED;
    qz_mutex lock QZ_ACQUIRED_BEFORE(logsession_t::lock); /* used only by a locked set;
                                                          after the owning log's lock */
    /* In insertion order; names are unique. */
    std::vector<std::unique_ptr<logsession_t>> sessions QZ_GUARDED_BY(lock);
    int size QZ_GUARDED_BY(lock) = 0;
};

/*
 * A new, empty set; `locked` is LOGSESSION_SET_LOCKED (the set's own lock
 * guards it) or LOGSESSION_SET_UNLOCKED (the caller does). The callbacks
 * serve sets fed with binary records and may be null. Returns null when
 * out of memory; release with logsession_set_destroy().
 */
logsession_set_t *logsession_set_create(int locked, logsession_free_func free_func,
                                        logsession_match_func match_func,
                                        logsession_data2text_func data2text_func,
                                        logsession_cmp_output_func cmp_output_func);
/*
 * Offers one line (`entry`, zero-terminated, `bytes` long, without a time
 * stamp) to every session whose filter accepts it. A session keeps the
 * line up to and including its first newline; a line longer than the
 * session's buffer_size is kept as its first buffer_size - 4 bytes and
 * "...". A null set ignores the line. Allocates nothing on an empty set.
 */
void logsession_set_insert(logsession_set_t *set, const char *entry, int bytes);
/* Destroys every session last sampled more than 60 seconds before the
 * time service's current_time. A null set is ignored. */
void logsession_set_flush(logsession_set_t *set);
/* Destroys every session and the set. A null set is ignored. No other
 * thread may use the set any more. */
void logsession_set_destroy(logsession_set_t *set);

/*
 * Adds a session `name` to `set` with a ring of `max_entries` lines of at
 * most `buffer_size` bytes, an optional match and negate expression (null
 * or empty: none) and its own lock when `locked`. Its age starts at the
 * time service's current_time. Returns the session (owned by the set,
 * valid until flushed or destroyed), or null for an existing name, a bad
 * expression, max_entries or buffer_size below 1, or out of memory.
 */
logsession_t *logsession_add(logsession_set_t *set, const char *name, const char *match,
                             const char *negate, int max_entries, int buffer_size, int locked);
/*
 * Takes the stored lines of `session` out, oldest first, with the overflow
 * count; empties the ring, resets the overflow and sets last_time to the
 * time service's current_time.
 */
logsession_sample_t logsession_sample(logsession_t *session);

/* 0 when `filter` accepts `line` (also for a null filter or line), else 1. */
int logsession_filter_run(const logsession_filter *filter, const char *line);

#endif
