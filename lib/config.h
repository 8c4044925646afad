/*
 * Configuration store, file reader and typed value parsers.
 *
 * A store maps each name to the lines of that name in insertion order. A
 * line is split at every blank (the space character only): two blanks in a
 * row give an empty token, a tab stays inside its word. A new store starts
 * with the persistent lines, so for single-value look-ups (index 0) a
 * persistent line wins over the file, and an earlier file line over a
 * later one.
 *
 * Results: 0 means success (the name was found), 1 failure, unless a
 * function says otherwise. On failure out-arguments are left unchanged.
 * Pointers returned by look-ups point into the store and stay valid until
 * it is freed; callers never free them.
 *
 * Thread safety: a store has no lock; one thread builds and reads it at a
 * time. The persistent list has no lock either: register its lines on the
 * main thread before any store is created.
 */
#ifndef QZ_CONFIG_H
#define QZ_CONFIG_H

#include <stddef.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#define CONFIG_FAIL_DENYPAGE 1
#define CONFIG_FAIL_SHUTDOWN 2
#define CONFIG_FAIL_ALLOW 3

#define CONFIG_DEFAULT_PTHREAD_STACKSIZE 2097152

/* One configuration line. */
struct configuration_item {
    std::string tokens_line;          /* the line as read */
    std::vector<std::string> tokens;  /* its words; tokens[0] is the name */
    int token_count = 0;              /* tokens.size(), at least 1 */
    std::optional<std::string> line;  /* text after the first blank; none below 2 tokens */
    std::string file;                 /* file it was read from; empty when added otherwise */
    int lineno = 0;                   /* its line number there, from 1; 0 when added otherwise */
};

/* An include line whose file was not read, and why ("not readable",
 * "includes itself", "nested too deep", "too many files", what it is when
 * it is no regular file ("is a directory"), or why the file is not
 * trusted: "is owned by user 65534, not root", "is writable by
 * group or others (mode 664)"). */
struct configuration_unread_include {
    std::string file;   /* the file holding the include line */
    int lineno = 0;
    std::string target; /* the file named by the line */
    std::string reason;
};

/* The store: name -> that name's lines, in insertion order. */
struct configuration {
    std::map<std::string, std::vector<configuration_item>> tree;
    /* Includes that reads into this store did not follow, in reading order. */
    std::vector<configuration_unread_include> unread_includes;
};

/* A new store holding the persistent lines, or null. Free it with
 * config_configuration_free(). */
configuration *config_configuration_create();
/* Frees a store; null is ignored. */
void config_configuration_free(configuration *config);

/* Deepest include nesting the reader follows; the top-level file is level 1. */
#define CONFIG_MAX_INCLUDE_DEPTH 32
/* Most files one configuration read opens, the top-level file included. */
#define CONFIG_MAX_FILES_READ 256

/*
 * Reads `filename` into the store, following "include " lines (relative
 * targets are tried against the current directory, then against the
 * including file's directory); the lines of an included file take the
 * place of its include line. A file already being read higher up the
 * include chain (same device and inode, however its path is spelled) is
 * not read again, and an include deeper than CONFIG_MAX_INCLUDE_DEPTH
 * levels is not followed, nor any include once CONFIG_MAX_FILES_READ
 * files have been opened; each such file, the depth limit and the file
 * limit, is reported once per call at QZLOG_ERROR and reading goes on. An
 * included file (after the link is followed) owned by a user other than
 * root or writable by group or others is not read either: "Configuration
 * file '%s' included from '%s' %s; include ignored.\n" at QZLOG_ERROR, with
 * the reason (lib/safepath.h), and neither is an included file that is no
 * regular file (the same message, with "is a directory", "is a FIFO", ...).
 * Returns 0, or 1 when the file cannot be read ("Could not open
 * configuration file '%s'.\n"), is no regular file ("Configuration file
 * '%s' %s, not a regular file.\n"), or a line cannot be added (the lines
 * added before it stay).
 * The result of a nested read is ignored.
 */
int config_configuration_readfile(configuration *config, const char *filename);

/* Adds one line formatted from `format`. 0 added, 1 failed. */
int config_configuration_add_line(configuration *config, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Appends a persistent line (copied). 0 appended, 1 for a null line. Stores
 * created earlier are not changed. */
int config_persistant_add_line(const char *line);

/* Tokens of the index-th line of `setting` (count in *count), or null. */
const std::vector<std::string> *config_parse_tokens_index(const configuration *config,
                                                          const char *setting, int *count,
                                                          int index);
/* First value word (second token, when not empty) of the index-th line of
 * `setting`, or null. */
const char *config_parse_string_index(const configuration *config, const char *setting,
                                      int index);
/* Calls each(tokens, index) for every line of `setting`, in order; `index`
 * counts that name's lines from 0. */
template <typename Each>
void config_for_each_line(const configuration *config, const char *setting, Each &&each)
{
    for (int index = 0;; ++index) {
        const std::vector<std::string> *tokens =
            config_parse_tokens_index(config, setting, nullptr, index);
        if (!tokens)
            return;
        each(*tokens, index);
    }
}
/* The first line of `setting` that was read from a file (not a
 * persistent or added one), or null. */
const configuration_item *config_first_file_item(const configuration *config,
                                                 const char *setting);
int config_parse_tokens(const configuration *config, const char *setting,
                        const std::vector<std::string> **value);
int config_parse_token_count(const configuration *config, const char *setting, int *value);
/* A copy of the first line's text after its name; 1 if absent or empty. */
int config_parse_line(const configuration *config, const char *setting, std::string *value);

/* Typed parsers: they read index 0 of `setting` and never log. */
int config_parse_boolean(const configuration *config, const char *setting, int *value);
int config_parse_int(const configuration *config, const char *setting, int *value);
int config_parse_string(const configuration *config, const char *setting, std::string *value);
/* Numbers with an optional unit, attached ("30min") or as the next
 * non-empty token ("30 min"); a plain number is in the parser's own unit
 * (seconds, milliseconds, bytes). Seconds reject sub-second units. Products
 * that do not fit wrap around in two's complement (32 bits for seconds,
 * 64 bits otherwise). */
int config_parse_sec(const configuration *config, const char *setting, int *value);
int config_parse_msec(const configuration *config, const char *setting, long long *value);
int config_parse_size(const configuration *config, const char *setting, long long *value);
/* Which of the three unit parsers config_parse_units_exact() follows. */
enum class config_unit { seconds, milliseconds, bytes };
/* The value config_parse_sec (in seconds, not cut to 32 bits),
 * config_parse_msec or config_parse_size would store for `setting`,
 * computed without wrapping around: 0 with it in *value; 1 when that
 * parser refuses the line; 2 when the number or its product with the unit
 * does not fit 64 bits (*value unchanged). */
int config_parse_units_exact(const configuration *config, const char *setting, config_unit unit,
                             long long *value);
/* MODULE_thread_stacksize, else thread_stacksize; stores the default and
 * returns 1 when neither is configured. */
int config_parse_thread_stacksize(const configuration *config, const char *modulename,
                                  size_t *value);
/* MODULE_failure, else failure; always stores a mode and returns 0. */
int config_parse_failure(const configuration *config, const char *modulename, int *value);
/* "%s_thread_stacksize %u\n" with the value as an unsigned 32-bit number;
 * an empty string for a null module name or when out of memory. */
std::string config_dump_thread_stacksize(const char *modulename, size_t value);
/* Milliseconds per duration unit name, bytes per size unit name; 0 if not
 * a unit name. Case-insensitive. */
long long config_parse_msec_name(const char *name);
long long config_parse_size_name(const char *name);
/* Where a unit suffix begins right after a number inside `name`, or null. */
const char *config_parse_find_name(const char *name);

#endif
