/*
 * Settings as data: every key a module reads is one row of that module's
 * table, and generic code reads the rows into their fields, writes the
 * running-configuration dump and judges a configuration line by line.
 *
 * A row names its key, its kind (which typed parser of lib/config.h reads
 * it), its default as the documentation writes it, the range of values
 * whose meaning is defined, flags, and the field it fills. The default is
 * parsed by the row's own parser, so it is written once. A value is read
 * from the first line of the key (persistent lines first), exactly as the
 * parser reads it; a value the parser refuses, or one outside the row's
 * range (including a number that does not fit the field: the parsers
 * themselves wrap around), leaves the default in the field. Only the
 * ranges reject what the parsers accept.
 *
 * A table may hold another module's table as one of its rows (a nested
 * row): the other module owns its keys and fields, and the outer table's
 * read, dump and checks include them at that place.
 *
 * Thread safety: none of its own. Tables are constant data; reading fills
 * fields, which their module guards as it guards its settings (written on
 * the main thread at start-up, before the threads that read them start).
 */
#ifndef QZ_SETTINGS_H
#define QZ_SETTINGS_H

#include <limits.h>
#include <stddef.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/config.h"

/* What a row's value is, and so which parser reads it. */
enum class setting_kind {
    flag,         /* config_parse_boolean, into int (0 or 1) */
    integer,      /* config_parse_int, into int */
    seconds,      /* config_parse_sec, into int */
    milliseconds, /* config_parse_msec, into long long */
    size,         /* config_parse_size, into long long */
    mode,         /* a file mode: octal digits only ("0644"), into int; dumped in octal */
    string,       /* config_parse_string, into std::optional<std::string> */
    url,          /* a string beginning http:// or https:// and a host */
    file,         /* a string naming a file the daemon reads */
    directory,    /* a string naming a directory the daemon reads */
    pin,          /* "sha256//" hashes, or a public key file */
    stacksize,    /* config_parse_thread_stacksize: NAME is MODULE_thread_stacksize,
                   * else thread_stacksize; into size_t */
    failure,      /* config_parse_failure: NAME is MODULE_failure, else failure;
                   * into int */
    lines,        /* a line that may be repeated; its module reads every line itself */
    nested,       /* the rows of another table, at this place */
};

/* Row flags. */
enum : unsigned {
    SETTING_SECRET = 1u << 0,      /* the value is a secret: shown as SETTING_MASK */
    SETTING_MAY_HOLD_SECRET = 1u << 1, /* the value may carry a password
                                    * ("user:password@"): shown through `show` */
    SETTING_FATAL = 1u << 2,       /* a value outside the range or of the wrong form (not
                                    * one missing) fails start-up */
    SETTING_NO_DUMP = 1u << 3,     /* read, but not part of the dump */
    SETTING_DUMP_IF_SET = 1u << 4, /* dumped only when set (strings) */
    SETTING_DAEMON = 1u << 5,      /* set by the daemon itself (a persistent line):
                                    * a file's line is refused */
    SETTING_DERIVED = 1u << 6,     /* `default_text` documents a default that the
                                    * module derives itself when the key is unset */
};

/* The widest range of a row. */
#define SETTING_ANY LLONG_MIN, LLONG_MAX
/* The stack sizes a thread can be created with: from the smallest one
 * pthread accepts to the largest the parser reads. */
#define SETTING_STACK_RANGE 16384, INT_MAX

/* The text of a number macro, for a default that code uses too:
 * SETTING_TEXT(DEFAULT_X) where DEFAULT_X is 60 gives "60". */
#define SETTING_TEXT(number) SETTING_TEXT_(number)
#define SETTING_TEXT_(number) #number

/* The key of the program's name, which several modules read. */
#define SETTINGS_PROGRAM_NAME "program_name"

/* The text shown in place of a secret. */
#define SETTING_MASK "********"

/* The field a row fills; std::monostate for rows read by their module. */
using setting_field =
    std::variant<std::monostate, int *, long long *, size_t *, std::optional<std::string> *>;

struct setting_table;

struct setting_row {
    const char *name;
    setting_kind kind;
    /* The default as documented ("60", "yes", "1m"), parsed by the row's
     * parser; null: none (a string stays unset). */
    const char *default_text = nullptr;
    /* The values whose meaning is defined, after units (inclusive). */
    long long min = LLONG_MIN;
    long long max = LLONG_MAX;
    unsigned flags = 0;
    setting_field field = std::monostate{};
    /* A rule the value must also pass, which may look at the world (a
     * readable file, an existing directory); the reason it fails, or "".
     * Judged by the configuration check and start-up's findings, not by
     * the read. */
    std::string (*check)(const configuration_item &line) = nullptr;
    /* The dump's text of a SETTING_MAY_HOLD_SECRET value; "" when it cannot
     * be made (then the dump fails). */
    std::string (*show)(const std::string &value) = nullptr;
    /* A comment line written into the dump before the row ("# ..."), or null. */
    const char *note = nullptr;
    /* The table of a nested row. */
    const setting_table *nested = nullptr;
    /* For a `lines` row, in place of `check`: a rule that also looks at
     * the other lines of the store being judged. */
    std::string (*check_in)(const configuration &config, const configuration_item &line) = nullptr;
};

/* A module's keys, in the order of its dump. */
struct setting_table {
    const char *module; /* "webdb": the name stack sizes and failure modes use */
    std::vector<setting_row> rows;
};

/* What is wrong with one line. */
struct setting_finding {
    const configuration_item *line; /* points into the judged store */
    std::string text;               /* "NAME: value 'V' is not a size" */
    bool fatal = false;             /* SETTING_FATAL row */
};

/* The keys every module shares: program_name (set by the daemon itself),
 * thread_stacksize and failure (the fallbacks of MODULE_thread_stacksize
 * and MODULE_failure). Their readers are the modules. */
extern const setting_table settings_common_table;

/*
 * Fills every field of `table` (nested tables included): the configured
 * value when the row's parser takes it and it lies in the row's range,
 * else the default (an unset string for none). Returns 0, or 1 when a
 * SETTING_FATAL row has a value it does not take (every field is filled
 * all the same). Logs nothing: start-up reports the findings. Never
 * throws; out of memory leaves a string field at its default.
 */
int settings_read(const configuration *config, const setting_table &table);

/*
 * The dump of `table`: "NAME VALUE\n" for every row but SETTING_NO_DUMP
 * ones and unset SETTING_DUMP_IF_SET ones, in table order, each after its
 * note line: flags and numbers in decimal, stack sizes as unsigned 32-bit
 * numbers, a failure mode as "denypage" for CONFIG_FAIL_DENYPAGE and
 * "shutdown" for every other mode, an unset string as an empty value,
 * secrets that are set as SETTING_MASK. None when out of memory or a `show` fails.
 */
std::optional<std::string> settings_dump(const setting_table &table);

/*
 * Every line of `config` that `tables` find fault with, in table order:
 * values a row's parser refuses, values outside a row's range, values its
 * `check` rule refuses, file lines of SETTING_DAEMON rows ("NAME is set by
 * the daemon itself"), and file lines whose name no table knows ("unknown
 * key 'NAME'"). A key read once is judged at its first line from a file
 * (and only when that line is the one the read takes), a `lines` row at
 * every line. Lines that came from no file are not judged.
 */
std::vector<setting_finding> settings_findings(const configuration &config,
                                               const std::vector<const setting_table *> &tables);

/* The row of `name` among `tables` (nested tables included), or null. */
const setting_row *settings_find(const std::vector<const setting_table *> &tables,
                                 const std::string &name);

/* Calls each(row) for every row of `table`, nested tables' rows in their
 * place (not the nested row itself). */
template <typename Each>
void settings_for_each_row(const setting_table &table, Each &&each)
{
    for (const setting_row &row : table.rows) {
        if (row.kind == setting_kind::nested) {
            if (row.nested)
                settings_for_each_row(*row.nested, each);
        } else {
            each(row);
        }
    }
}

/* Why `path` cannot be read as a file (or, with `directory`, listed as a
 * directory) by this process ("cannot be read (REASON)"), or "". Relative
 * paths are taken from the working directory. */
std::string settings_unreadable(const char *path, bool directory);

#endif
