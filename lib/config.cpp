/*
 * Configuration store, file reader and typed value parsers.
 *
 * DESIGN: a store is a map from name to the vector of that name's lines in
 * insertion order; a line keeps its text, its tokens (split at every
 * blank) and the text after its first blank. The reader takes a whole file
 * into memory and walks it line by line; an include line reads its target
 * into the same store on the spot, so included lines sit where the include
 * line was. One read keeps the chain of files being read (device and
 * inode) to stop include cycles, and a nesting limit; each is reported
 * once per top-level read. Nothing here throws: allocation failures become
 * the result 1 (or null).
 *
 * The three unit parsers are one procedure with a unit table each. They
 * multiply without overflow checks, in a defined way: the product is
 * computed unsigned in 64 bits and converted back (for seconds, truncated
 * to 32 bits), so an overflowing value wraps around in two's complement
 * instead of being undefined.
 */
#include "lib/config.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <set>
#include <utility>

#include "base/thread_safety.h"
#include "base/alloc.h"
#include "lib/file.h"
#include "lib/qzstring.h"
#include "lib/report.h"
#include "lib/safepath.h"

namespace {

/*
 * Guards persistent_lines(). Taken alone: no other lock is held while it
 * is, and nothing is called under it that takes a lock (a leaf of
 * doc/locking.md). Lines are registered on the main thread at start-up;
 * the lock only keeps a stray late registration from racing a store's
 * creation.
 */
qz_mutex persistent_mutex;

/* The persistent lines, in registration order; never emptied. */
std::vector<std::string> &persistent_lines() QZ_REQUIRES(persistent_mutex)
{
    static std::vector<std::string> lines;
    return lines;
}

/* Builds an item from `text`: tokens split at every blank, and the text
 * after the first blank when there are at least two tokens. False when
 * out of memory. */
bool item_create(const char *text, configuration_item *item)
{
    std::string work;
    if (!alloc_ok([&] {
            item->tokens_line = text;
            work = text;
        }))
        return false;
    std::optional<std::vector<char *>> parts = string_explode(work.data(), ' ');
    if (!parts)
        return false;
    return alloc_ok([&] {
        item->tokens.assign(parts->begin(), parts->end());
        item->token_count = (int)item->tokens.size();
        if (item->token_count >= 2)
            item->line = std::string(strchr(text, ' ') + 1);
        else
            item->line.reset();
    });
}

/* Adds `text` unchanged as one line, read from `file` at `lineno` (null
 * and 0 when not read from a file). 0 added, 1 out of memory. */
int add_text(configuration *config, const char *text, const char *file = nullptr,
             int lineno = 0)
{
    configuration_item item;
    if (!item_create(text, &item))
        return 1;
    item.lineno = lineno;
    return alloc_ok([&] {
        if (file)
            item.file = file;
        config->tree[item.tokens[0]].push_back(std::move(item));
    }) ? 0 : 1;
}

/* State of one top-level config_configuration_readfile() call. */
struct read_state {
    std::vector<std::pair<dev_t, ino_t>> chain; /* files being read, outermost first */
    int depth = 0;                              /* files being read, also unstat-able */
    std::set<std::pair<dev_t, ino_t>> cycles_reported;
    bool depth_reported = false;
    int files_read = 0;                         /* files opened, the top level included */
    bool files_reported = false;
    std::string refusal;                        /* why the last untrusted include was refused */
};

/* Why read_nested() did not read a file. */
enum class read_result {
    read,
    not_readable,
    not_regular,
    cycle,
    too_deep,
    too_many,
    untrusted,
    out_of_memory
};

/* What a file that is not a regular file is, for messages. */
const char *non_regular_kind(const struct stat &sb)
{
    if (S_ISDIR(sb.st_mode))
        return "is a directory";
    if (S_ISFIFO(sb.st_mode))
        return "is a FIFO";
    if (S_ISSOCK(sb.st_mode))
        return "is a socket";
    if (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode))
        return "is a device";
    return "is not a regular file";
}

read_result read_nested(configuration *config, const char *filename, read_state *st,
                        const char *includer);

/* Notes an include of `target` at `file`:`lineno` that was not followed. */
void note_unread(configuration *config, const char *file, int lineno, const std::string &target,
                 read_result why, const read_state &st)
{
    const char *reason = "not readable";
    switch (why) {
    case read_result::cycle:
        reason = "includes itself";
        break;
    case read_result::too_deep:
        reason = "nested too deep";
        break;
    case read_result::too_many:
        reason = "too many files";
        break;
    case read_result::untrusted:
    case read_result::not_regular:
        reason = st.refusal.c_str();
        break;
    default:
        break;
    }
    (void)alloc_ok([&] { config->unread_includes.push_back({file, lineno, target, reason}); });
}

bool is_blank_char(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The include step at `base`:`lineno`: reads the line's second token, as
 * written or beside `base`, when readable; otherwise only notes it. */
void process_include(configuration *config, const char *line, const char *base, int lineno,
                     read_state *st)
{
    configuration_item item;
    if (!item_create(line, &item) || item.token_count < 2)
        return;
    const std::string &target = item.tokens[1];
    if (target.empty())
        return;
    read_result r = read_result::not_readable;
    if (access(target.c_str(), R_OK) == 0) {
        r = read_nested(config, target.c_str(), st, base);
    } else if (const char *slash = strrchr(base, '/')) {
        std::string beside;
        if (!alloc_ok([&] { beside = std::string(base, (size_t)(slash - base) + 1) + target; }))
            return;
        if (access(beside.c_str(), R_OK) == 0)
            r = read_nested(config, beside.c_str(), st, base);
    }
    if (r != read_result::read && r != read_result::out_of_memory)
        note_unread(config, base, lineno, target, r, *st);
}

/* Reads one file into the store; `includer` is null for the top level.
 * Lines added before an out-of-memory result stay. */
read_result read_nested(configuration *config, const char *filename, read_state *st,
                        const char *includer)
{
    struct stat sb;
    bool have_id = stat(filename, &sb) == 0;
    std::pair<dev_t, ino_t> id{have_id ? sb.st_dev : 0, have_id ? sb.st_ino : 0};
    /* A directory reads as an empty file, a FIFO blocks the reader. */
    if (have_id && !S_ISREG(sb.st_mode)) {
        const char *kind = non_regular_kind(sb);
        if (includer)
            report_send(QZLOG_ERROR,
                        "Configuration file '%s' included from '%s' %s; include ignored.\n",
                        filename, includer, kind);
        else
            report_send(QZLOG_ERROR, "Configuration file '%s' %s, not a regular file.\n",
                        filename, kind);
        (void)alloc_ok([&] { st->refusal = kind; });
        return read_result::not_regular;
    }
    if (includer && have_id) {
        for (const auto &open_id : st->chain) {
            if (open_id != id)
                continue;
            bool first = false;
            (void)alloc_ok([&] { first = st->cycles_reported.insert(id).second; });
            if (first)
                report_send(QZLOG_ERROR,
                            "Configuration file '%s' includes itself (include in '%s'); "
                            "include ignored.\n",
                            filename, includer);
            return read_result::cycle;
        }
    }
    if (includer && st->depth >= CONFIG_MAX_INCLUDE_DEPTH) {
        if (!st->depth_reported) {
            st->depth_reported = true;
            report_send(QZLOG_ERROR,
                        "Configuration file '%s' included from '%s' nests includes deeper "
                        "than %d levels; include ignored.\n",
                        filename, includer, CONFIG_MAX_INCLUDE_DEPTH);
        }
        return read_result::too_deep;
    }

    /* Files that include a shared file several times multiply: without a
     * cap a chain of files each including the next twice reads 2^depth. */
    if (includer && st->files_read >= CONFIG_MAX_FILES_READ) {
        if (!st->files_reported) {
            st->files_reported = true;
            report_send(QZLOG_ERROR,
                        "Configuration file '%s' included from '%s' exceeds the limit of %d "
                        "files read for one configuration; include ignored.\n",
                        filename, includer, CONFIG_MAX_FILES_READ);
        }
        return read_result::too_many;
    }
    ++st->files_read;

    /* Another user who can change an included file could make root run
     * the commands it names. */
    if (includer && have_id) {
        std::string problem;
        if (!alloc_ok([&] { problem = safepath_config_file_problem(sb); }))
            return read_result::out_of_memory;
        if (!problem.empty()) {
            report_send(QZLOG_ERROR,
                        "Configuration file '%s' included from '%s' %s; include ignored.\n",
                        filename, includer, problem.c_str());
            st->refusal = std::move(problem);
            return read_result::untrusted;
        }
    }

    std::optional<std::string> text = file_read_all(filename);
    if (!text) {
        report_send(QZLOG_ERROR, "Could not open configuration file '%s'.\n", filename);
        return read_result::not_readable;
    }

    bool pushed = false;
    if (have_id) {
        if (!alloc_ok([&] { st->chain.push_back(id); }))
            return read_result::out_of_memory;
        pushed = true;
    }
    ++st->depth;

    read_result result = read_result::read;
    int lineno = 0;
    char *cursor = text->data();
    for (char *line; (line = file_read_all_string(&cursor)) != nullptr;) {
        ++lineno;
        if (char *cr = strchr(line, '\r'))
            *cr = '\0';
        if (char *nl = strchr(line, '\n'))
            *nl = '\0';
        char *p = line;
        while (*p && is_blank_char(*p))
            ++p;
        if (!*p || *p == '#')
            continue;
        if (strncmp(p, "include ", 8) == 0) {
            process_include(config, p, filename, lineno, st);
            continue;
        }
        if (add_text(config, p, filename, lineno) != 0) {
            result = read_result::out_of_memory;
            break;
        }
    }

    --st->depth;
    if (pushed)
        st->chain.pop_back();
    return result;
}

/* The index-th line of `setting`, or null. */
const configuration_item *find_item(const configuration *config, const char *setting,
                                    int index)
{
    if (!config || !setting || index < 0)
        return nullptr;
    const configuration_item *found = nullptr;
    (void)alloc_ok([&] {
        auto it = config->tree.find(std::string(setting));
        if (it != config->tree.end() && (size_t)index < it->second.size())
            found = &it->second[(size_t)index];
    });
    return found;
}

/* Base-10 conversion of an optional sign and digits at `s` itself;
 * saturates like strtoll. strtoll alone would also skip leading white
 * space ("\t5" would read as 5): such text is no number (0, *end = s). */
long long to_ll(const char *s, char **end)
{
    if (is_blank_char(*s)) {
        if (end)
            *end = const_cast<char *>(s);
        return 0;
    }
    return strtoll(s, end, 10);
}

/* Two's-complement truncation of a 64-bit value to 32 bits. */
int wrap_int(long long v)
{
    return (int)(int32_t)(uint32_t)(uint64_t)v;
}

struct unit_name {
    const char *name;
    long long value;
};

const unit_name msec_units[] = {
    {"ms", 1}, {"msec", 1}, {"msecs", 1}, {"msecond", 1}, {"mseconds", 1}, {"millis", 1},
    {"millisec", 1}, {"millisecond", 1}, {"milliseconds", 1},
    {"s", 1000}, {"sec", 1000}, {"secs", 1000}, {"second", 1000}, {"seconds", 1000},
    {"m", 60000}, {"min", 60000}, {"mins", 60000}, {"minute", 60000}, {"minutes", 60000},
    {"h", 3600000}, {"hour", 3600000}, {"hours", 3600000},
    {"d", 86400000}, {"day", 86400000}, {"days", 86400000},
};

const unit_name size_units[] = {
    {"k", 1000LL}, {"kb", 1000LL}, {"kbs", 1000LL}, {"kilo", 1000LL}, {"kilos", 1000LL},
    {"kbyte", 1000LL}, {"kbytes", 1000LL}, {"kilobyte", 1000LL}, {"kilobytes", 1000LL},
    {"kbit", 125LL}, {"kbits", 125LL}, {"kilobit", 125LL}, {"kilobits", 125LL},
    {"kib", 1024LL}, {"kibs", 1024LL}, {"kibyte", 1024LL}, {"kibytes", 1024LL},
    {"kibibyte", 1024LL}, {"kibibytes", 1024LL},
    {"kibit", 128LL}, {"kibits", 128LL}, {"kibibit", 128LL}, {"kibibits", 128LL},
    {"m", 1000000LL}, {"mb", 1000000LL}, {"mbs", 1000000LL}, {"meg", 1000000LL},
    {"megs", 1000000LL}, {"mbyte", 1000000LL}, {"mbytes", 1000000LL},
    {"megabyte", 1000000LL}, {"megabytes", 1000000LL},
    {"mbit", 125000LL}, {"mbits", 125000LL}, {"megabit", 125000LL}, {"megabits", 125000LL},
    {"mib", 1048576LL}, {"mibs", 1048576LL}, {"mibyte", 1048576LL}, {"mibytes", 1048576LL},
    {"mebibyte", 1048576LL}, {"mebibytes", 1048576LL},
    {"mibit", 131072LL}, {"mibits", 131072LL}, {"mebibit", 131072LL}, {"mebibits", 131072LL},
    {"g", 1000000000LL}, {"gb", 1000000000LL}, {"gbs", 1000000000LL}, {"gig", 1000000000LL},
    {"gigs", 1000000000LL}, {"gbyte", 1000000000LL}, {"gbytes", 1000000000LL},
    {"gigabyte", 1000000000LL}, {"gigabytes", 1000000000LL},
    {"gbit", 125000000LL}, {"gbits", 125000000LL}, {"gigabit", 125000000LL},
    {"gigabits", 125000000LL},
    {"gib", 1073741824LL}, {"gibs", 1073741824LL}, {"gibyte", 1073741824LL},
    {"gibytes", 1073741824LL}, {"gibibyte", 1073741824LL}, {"gibibytes", 1073741824LL},
    {"gibit", 134217728LL}, {"gibits", 134217728LL}, {"gibibit", 134217728LL},
    {"gibibits", 134217728LL},
    {"t", 1000000000000LL}, {"tb", 1000000000000LL}, {"tbs", 1000000000000LL},
    {"tera", 1000000000000LL}, {"teras", 1000000000000LL}, {"tbyte", 1000000000000LL},
    {"tbytes", 1000000000000LL}, {"terabyte", 1000000000000LL},
    {"terabytes", 1000000000000LL},
    {"tbit", 125000000000LL}, {"tbits", 125000000000LL}, {"terabit", 125000000000LL},
    {"terabits", 125000000000LL},
    {"teb", 1099511627776LL}, {"tebs", 1099511627776LL}, {"tebyte", 1099511627776LL},
    {"tebytes", 1099511627776LL}, {"tebibyte", 1099511627776LL},
    {"tebibytes", 1099511627776LL},
    {"tebit", 137438953472LL}, {"tebits", 137438953472LL}, {"tebibit", 137438953472LL},
    {"tebibits", 137438953472LL},
};

template <size_t N>
long long unit_lookup(const unit_name (&table)[N], const char *name)
{
    if (!name)
        return 0;
    for (const unit_name &u : table)
        if (strcasecmp(u.name, name) == 0)
            return u.value;
    return 0;
}

/* How a unit parser reads unit names: its table, and the divisor from a
 * table entry to the parser's own unit (seconds use the millisecond
 * table, so that sub-second units give 0). */
struct unit_scale {
    long long (*lookup)(const char *name);
    long long divisor;
};
const unit_scale SECONDS{config_parse_msec_name, 1000};
const unit_scale MILLISECONDS{config_parse_msec_name, 1};
const unit_scale BYTES{config_parse_size_name, 1};

/* The one procedure of the three unit parsers: the number of the first
 * line of `setting` times its unit's factor, as a 64-bit product that
 * wraps around, in *out (when not null); *exact (when not null) tells
 * whether the number and the product fit 64 bits without wrapping. The
 * number is read up to where an attached unit begins, so the unit needs
 * no cutting off. */
int parse_with_units(const configuration *config, const char *setting, const unit_scale &scale,
                     long long *out, bool *exact)
{
    int count = 0;
    const std::vector<std::string> *tokens = config_parse_tokens_index(config, setting, &count, 0);
    if (!tokens || count < 2)
        return 1;
    const char *number = (*tokens)[1].c_str();
    /* A number without a unit is taken in the parser's own unit. */
    long long factor = 1;
    const char *unit = config_parse_find_name(number);
    for (int i = 2; !unit && i < count; ++i)
        if (!(*tokens)[(size_t)i].empty())
            unit = (*tokens)[(size_t)i].c_str();
    if (unit)
        factor = scale.lookup(unit) / scale.divisor;
    if (factor <= 0)
        return 1;
    errno = 0;
    long long n = to_ll(number, nullptr);
    const bool number_fits = errno != ERANGE;
    long long product = 0;
    const bool product_fits = !__builtin_mul_overflow(n, factor, &product);
    if (out)
        *out = (long long)((uint64_t)n * (uint64_t)factor);
    if (exact)
        *exact = number_fits && product_fits;
    return 0;
}

}  // namespace

configuration *config_configuration_create()
{
    configuration *config = new (std::nothrow) configuration;
    if (!config)
        return nullptr;
    qz_lock guard(persistent_mutex);
    for (const std::string &line : persistent_lines()) {
        if (add_text(config, line.c_str()) != 0) {
            delete config;
            return nullptr;
        }
    }
    return config;
}

void config_configuration_free(configuration *config)
{
    delete config;
}

int config_configuration_readfile(configuration *config, const char *filename)
{
    if (!config || !filename)
        return 1;
    read_state st;
    return read_nested(config, filename, &st, nullptr) == read_result::read ? 0 : 1;
}

int config_configuration_add_line(configuration *config, const char *format, ...)
{
    if (!config || !format)
        return 1;
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    int result = 1;
    if (n >= 0)
        (void)alloc_ok([&] {
            std::string text((size_t)n + 1, '\0');
            vsnprintf(text.data(), text.size(), format, ap2);
            text.resize((size_t)n);
            result = add_text(config, text.c_str());
        });
    va_end(ap2);
    return result;
}

int config_persistant_add_line(const char *line)
{
    if (!line)
        return 1;
    qz_lock guard(persistent_mutex);
    std::vector<std::string> &lines = persistent_lines();
    return alloc_ok([&] { lines.emplace_back(line); }) ? 0 : 1;
}

const std::vector<std::string> *config_parse_tokens_index(const configuration *config,
                                                          const char *setting, int *count,
                                                          int index)
{
    const configuration_item *item = find_item(config, setting, index);
    if (!item)
        return nullptr;
    if (count)
        *count = item->token_count;
    return &item->tokens;
}

const char *config_parse_string_index(const configuration *config, const char *setting,
                                      int index)
{
    int count = 0;
    const std::vector<std::string> *tokens = config_parse_tokens_index(config, setting, &count, index);
    if (!tokens || count < 2 || (*tokens)[1].empty())
        return nullptr;
    return (*tokens)[1].c_str();
}

int config_parse_tokens(const configuration *config, const char *setting,
                        const std::vector<std::string> **value)
{
    const std::vector<std::string> *tokens = config_parse_tokens_index(config, setting, nullptr, 0);
    if (!tokens)
        return 1;
    if (value)
        *value = tokens;
    return 0;
}

int config_parse_token_count(const configuration *config, const char *setting, int *value)
{
    int count = 0;
    if (!config_parse_tokens_index(config, setting, &count, 0))
        return 1;
    if (value)
        *value = count;
    return 0;
}

int config_parse_line(const configuration *config, const char *setting, std::string *value)
{
    const configuration_item *item = find_item(config, setting, 0);
    if (!item || !item->line || item->line->empty())
        return 1;
    if (value && !alloc_ok([&] { *value = *item->line; }))
        return 1;
    return 0;
}

int config_parse_boolean(const configuration *config, const char *setting, int *value)
{
    const char *word = config_parse_string_index(config, setting, 0);
    if (!word)
        return 1;
    int result;
    if (!strcasecmp(word, "yes") || !strcasecmp(word, "y") || !strcasecmp(word, "on") ||
        !strcasecmp(word, "true"))
        result = 1;
    else if (!strcasecmp(word, "no") || !strcasecmp(word, "n") || !strcasecmp(word, "off") ||
             !strcasecmp(word, "false"))
        result = 0;
    else
        result = to_ll(word, nullptr) != 0 ? 1 : 0;
    if (value)
        *value = result;
    return 0;
}

int config_parse_int(const configuration *config, const char *setting, int *value)
{
    const char *word = config_parse_string_index(config, setting, 0);
    if (!word)
        return 1;
    char *end = nullptr;
    long long n = to_ll(word, &end);
    if (end == word || *end != '\0')
        return 1;
    if (value)
        *value = wrap_int(n);
    return 0;
}

int config_parse_string(const configuration *config, const char *setting, std::string *value)
{
    const char *word = config_parse_string_index(config, setting, 0);
    if (!word)
        return 1;
    if (value && !alloc_ok([&] { *value = word; }))
        return 1;
    return 0;
}

int config_parse_sec(const configuration *config, const char *setting, int *value)
{
    long long v = 0;
    if (parse_with_units(config, setting, SECONDS, &v, nullptr) != 0)
        return 1;
    if (value)
        *value = wrap_int(v); /* the 32-bit product: truncation commutes with it */
    return 0;
}

int config_parse_msec(const configuration *config, const char *setting, long long *value)
{
    return parse_with_units(config, setting, MILLISECONDS, value, nullptr);
}

int config_parse_size(const configuration *config, const char *setting, long long *value)
{
    return parse_with_units(config, setting, BYTES, value, nullptr);
}

const configuration_item *config_first_file_item(const configuration *config,
                                                 const char *setting)
{
    if (!config || !setting)
        return nullptr;
    auto it = config->tree.find(setting);
    if (it == config->tree.end())
        return nullptr;
    for (const configuration_item &item : it->second)
        if (!item.file.empty())
            return &item;
    return nullptr;
}

int config_parse_units_exact(const configuration *config, const char *setting, config_unit unit,
                             long long *value)
{
    const unit_scale &scale = unit == config_unit::seconds        ? SECONDS
                              : unit == config_unit::milliseconds ? MILLISECONDS
                                                                  : BYTES;
    long long v = 0;
    bool exact = false;
    if (parse_with_units(config, setting, scale, &v, &exact) != 0)
        return 1;
    if (!exact)
        return 2;
    if (value)
        *value = v;
    return 0;
}

int config_parse_thread_stacksize(const configuration *config, const char *modulename,
                                  size_t *value)
{
    const char *word = nullptr;
    std::string name;
    if (modulename && alloc_ok([&] { name = std::string(modulename) + "_thread_stacksize"; })) {
        word = config_parse_string_index(config, name.c_str(), 0);
        if (!word)
            word = config_parse_string_index(config, "thread_stacksize", 0);
    }
    if (!word) {
        if (value)
            *value = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
        return 1;
    }
    /* Taken as an int, then sign-extended: a negative size wraps. */
    int n = wrap_int(to_ll(word, nullptr));
    if (value)
        *value = (size_t)(long long)n;
    return 0;
}

int config_parse_failure(const configuration *config, const char *modulename, int *value)
{
    int mode = CONFIG_FAIL_DENYPAGE;
    std::string name;
    if (modulename && alloc_ok([&] { name = std::string(modulename) + "_failure"; })) {
        const char *word = config_parse_string_index(config, name.c_str(), 0);
        if (!word)
            word = config_parse_string_index(config, "failure", 0);
        if (word && !strcasecmp(word, "shutdown"))
            mode = CONFIG_FAIL_SHUTDOWN;
        else if (word && !strcasecmp(word, "denypage"))
            mode = CONFIG_FAIL_DENYPAGE;
        else
            mode = CONFIG_FAIL_ALLOW;
    }
    if (value)
        *value = mode;
    return 0;
}

std::string config_dump_thread_stacksize(const char *modulename, size_t value)
{
    if (!modulename)
        return std::string();
    std::string out;
    /* The value is printed as an unsigned 32-bit number ("%u"). */
    if (!alloc_ok([&] {
            out = std::string(modulename) + "_thread_stacksize " +
                  std::to_string((unsigned)(uint32_t)value) + "\n";
        }))
        return std::string();
    return out;
}

long long config_parse_msec_name(const char *name)
{
    return unit_lookup(msec_units, name);
}

long long config_parse_size_name(const char *name)
{
    return unit_lookup(size_units, name);
}

const char *config_parse_find_name(const char *name)
{
    if (!name)
        return nullptr;
    const char *p = name;
    if (*p == '-') {
        if (p[1] < '0' || p[1] > '9')
            return nullptr;
        ++p;
    }
    if (!*p)
        return nullptr;
    while (*p >= '0' && *p <= '9')
        ++p;
    return *p ? p : nullptr;
}
