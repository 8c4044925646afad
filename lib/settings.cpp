/*
 * Settings tables (see settings.h).
 *
 * One judgement serves the read, the dump's values and the findings: a
 * row's value is judged on the store it is read from (judge()), which says
 * whether the row's parser takes it, with which value, and if not why.
 * The read stores the value or the default; the findings report why.
 */
#include "lib/settings.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <type_traits>

#include "base/alloc.h"

namespace {

/* A row's value as judged on one store. */
struct verdict {
    enum { absent, taken, refused } state = absent;
    const configuration_item *line = nullptr; /* the line judged, when there is one */
    std::string problem;                      /* refused: "is not a size", ... */
    bool unusable = false; /* refused for its range or form, not for want of a value */
    long long number = 0;                     /* taken, numeric kinds */
    std::string text;                         /* taken, string kinds */
};

/* The first line of `name`, or null. */
const configuration_item *first_item(const configuration *config, const std::string &name)
{
    auto it = config->tree.find(name);
    return it == config->tree.end() || it->second.empty() ? nullptr : &it->second.front();
}

bool is_number(const char *word)
{
    const char *p = word;
    if (*p == '+' || *p == '-')
        ++p;
    if (!*p)
        return false;
    for (; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

bool is_boolean(const char *word)
{
    static const char *const words[] = {"yes", "y", "on", "true", "no", "n", "off", "false"};
    for (const char *w : words)
        if (!strcasecmp(word, w))
            return true;
    return is_number(word);
}

/* http:// or https://, then a host (anything up to the next "/"). */
bool is_url(const char *word)
{
    size_t scheme = !strncasecmp(word, "http://", 7) ? 7 : !strncasecmp(word, "https://", 8) ? 8 : 0;
    return scheme && word[scheme] && word[scheme] != '/';
}

/* The range's text, as far as the field's type reaches. */
std::string range_text(const setting_row &row, verdict *v)
{
    v->unusable = true;
    const bool int_field = row.kind == setting_kind::integer || row.kind == setting_kind::seconds ||
                           row.kind == setting_kind::stacksize || row.kind == setting_kind::mode;
    const long long min = int_field ? std::max<long long>(row.min, INT_MIN) : row.min;
    const long long max = int_field ? std::min<long long>(row.max, INT_MAX) : row.max;
    return "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
}

/* The key a stack size or failure row reads: its own, else the global one
 * (thread_stacksize, failure) when its own has no value. */
std::string lookup_name(const configuration *config, const setting_row &row, const char *global)
{
    if (config_parse_string_index(config, row.name, 0) || !global)
        return row.name;
    return config_parse_string_index(config, global, 0) ? global : row.name;
}

/* Judges the numeric value of `name` for a row of `kind`. */
void judge_number(const configuration *config, const setting_row &row, const std::string &name,
                  verdict *v)
{
    const char *key = name.c_str();
    const char *word = config_parse_string_index(config, key, 0);
    long long n = 0;
    int result = 0;
    switch (row.kind) {
    case setting_kind::flag: {
        int b = 0;
        if (!word || config_parse_boolean(config, key, &b) != 0) {
            v->problem = "is not a boolean (yes or no)";
            return;
        }
        v->number = b;
        /* Any word reads as a flag; one that is no yes or no is still
         * reported, since it is most likely a slip. */
        v->state = verdict::taken;
        if (!is_boolean(word))
            v->problem = "is not a boolean (yes or no)";
        return;
    }
    case setting_kind::mode: {
        /* Octal digits and nothing else: "644" and "0644" are one mode. */
        if (!word || !*word || strspn(word, "01234567") != strlen(word)) {
            v->problem = "is not an octal file mode";
            return;
        }
        errno = 0;
        n = strtoll(word, nullptr, 8);
        if (errno == ERANGE) {
            v->problem = range_text(row, v);
            return;
        }
        break;
    }
    case setting_kind::integer: {
        int i = 0;
        if (!word || config_parse_int(config, key, &i) != 0) {
            v->problem = "is not a number";
            return;
        }
        errno = 0;
        n = strtoll(word, nullptr, 10);
        if (errno == ERANGE || n < INT_MIN || n > INT_MAX) {
            v->problem = range_text(row, v);
            return;
        }
        break;
    }
    case setting_kind::stacksize: {
        /* The digits a stack size begins with are its value ("2M" is 2);
         * anything after them is reported, and a value outside the range
         * (a blank first gives 0) keeps the default. */
        if (!word) {
            v->problem = "is not a number";
            return;
        }
        errno = 0;
        n = word[0] == ' ' || word[0] == '\t' ? 0 : strtoll(word, nullptr, 10);
        if (errno == ERANGE || n < INT_MIN || n > INT_MAX || n < row.min || n > row.max) {
            v->problem = is_number(word) ? range_text(row, v) : "is not a number";
            return;
        }
        if (!is_number(word))
            v->problem = "is not a number";
        v->number = n;
        v->state = verdict::taken;
        return;
    }
    case setting_kind::seconds:
    case setting_kind::milliseconds:
    case setting_kind::size: {
        const config_unit unit = row.kind == setting_kind::seconds        ? config_unit::seconds
                                 : row.kind == setting_kind::milliseconds ? config_unit::milliseconds
                                                                          : config_unit::bytes;
        result = config_parse_units_exact(config, key, unit, &n);
        if (result == 1) {
            v->problem = row.kind == setting_kind::seconds        ? "is not a duration in seconds"
                         : row.kind == setting_kind::milliseconds ? "is not a duration"
                                                                  : "is not a size";
            return;
        }
        if (result == 2 || (row.kind == setting_kind::seconds && (n < INT_MIN || n > INT_MAX))) {
            v->problem = range_text(row, v);
            return;
        }
        break;
    }
    default:
        return;
    }
    if (n < row.min || n > row.max) {
        v->problem = range_text(row, v);
        return;
    }
    v->number = n;
    v->state = verdict::taken;
}

/* Judges the value of `row` on `config`; with `fallback`, a stack size or
 * failure row whose own key has no value judges the global key's line. */
verdict judge(const configuration *config, const setting_row &row, bool fallback)
{
    verdict v;
    std::string name = row.name;
    if (fallback && row.kind == setting_kind::stacksize)
        name = lookup_name(config, row, "thread_stacksize");
    else if (fallback && row.kind == setting_kind::failure)
        name = lookup_name(config, row, "failure");
    v.line = first_item(config, name);
    if (!v.line || row.kind == setting_kind::lines || row.kind == setting_kind::nested) {
        v.state = verdict::absent;
        return v;
    }
    v.state = verdict::refused;
    const char *word = config_parse_string_index(config, name.c_str(), 0);
    switch (row.kind) {
    case setting_kind::failure:
        /* Any word is a mode. */
        if (!word) {
            v.problem = "has no value";
            return v;
        }
        v.text = word;
        v.state = verdict::taken;
        return v;
    case setting_kind::string:
    case setting_kind::url:
    case setting_kind::file:
    case setting_kind::directory:
    case setting_kind::pin:
        if (!word) {
            v.problem = "has no value";
            return v;
        }
        if (row.kind == setting_kind::url && !is_url(word)) {
            v.problem = "is not an http:// or https:// URL";
            v.unusable = true;
            return v;
        }
        if (!alloc_ok([&] { v.text = word; })) {
            v.problem = "cannot be copied (out of memory)";
            return v;
        }
        v.state = verdict::taken;
        return v;
    default:
        judge_number(config, row, name, &v);
        return v;
    }
}

/* The default of `row` as its parser reads it. */
verdict default_of(const setting_row &row)
{
    verdict v;
    if (!row.default_text || (row.flags & SETTING_DERIVED))
        return v;
    configuration one;
    if (config_configuration_add_line(&one, "%s %s", row.name, row.default_text) != 0)
        return v;
    setting_row plain = row;
    plain.min = LLONG_MIN;
    plain.max = LLONG_MAX;
    v = judge(&one, plain, false);
    v.line = nullptr;
    return v;
}

/* std::visit over a field that may be std::monostate. */
template <typename F>
void with_field(const setting_row &row, F &&f)
{
    std::visit(
        [&](auto field) {
            if constexpr (!std::is_same_v<decltype(field), std::monostate>)
                f(field);
        },
        row.field);
}

/* Stores `v` into `field` of `row`: the value when taken, else what the
 * field holds for "none" (an unset string). */
template <typename T>
void store(const setting_row &row, const verdict &v, const char *module, T *field)
{
    const bool taken = v.state == verdict::taken;
    if constexpr (std::is_same_v<T, int>) {
        if (row.kind != setting_kind::failure) {
            *field = taken ? (int)v.number : 0;
            return;
        }
        /* The mode of the word, as the failure parser reads it. */
        configuration one;
        std::string key;
        if (!alloc_ok([&] { key = std::string(module) + "_failure"; }))
            return;
        if (taken && config_configuration_add_line(&one, "%s %s", key.c_str(), v.text.c_str()) != 0)
            return;
        config_parse_failure(&one, module, field);
    } else if constexpr (std::is_same_v<T, long long>) {
        *field = taken ? v.number : 0;
    } else if constexpr (std::is_same_v<T, size_t>) {
        *field = taken ? (size_t)v.number : CONFIG_DEFAULT_PTHREAD_STACKSIZE;
    } else {
        field->reset();
        if (taken)
            (void)alloc_ok([&] { *field = v.text; });
    }
}

int read_table(const configuration *config, const setting_table &table)
{
    int result = 0;
    for (const setting_row &row : table.rows) {
        if (row.kind == setting_kind::nested) {
            if (row.nested && read_table(config, *row.nested) != 0)
                result = 1;
            continue;
        }
        if (std::holds_alternative<std::monostate>(row.field))
            continue;
        verdict v = judge(config, row, true);
        if (v.state == verdict::refused && v.unusable && (row.flags & SETTING_FATAL))
            result = 1;
        if (v.state != verdict::taken)
            v = default_of(row);
        with_field(row, [&](auto *field) { store(row, v, table.module, field); });
    }
    return result;
}

/* The dump's text of one row's field. */
std::string dump_value(const setting_row &row)
{
    std::string out;
    with_field(row, [&](auto *field) {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, int>) {
            if (row.kind == setting_kind::failure) {
                out = *field == CONFIG_FAIL_DENYPAGE ? "denypage" : "shutdown";
            } else if (row.kind == setting_kind::mode) {
                char octal[16];
                snprintf(octal, sizeof octal, "0%o", static_cast<unsigned>(*field));
                out = octal;
            } else
                out = std::to_string(*field);
        } else if constexpr (std::is_same_v<T, long long>) {
            out = std::to_string(*field);
        } else if constexpr (std::is_same_v<T, size_t>) {
            out = std::to_string((unsigned)*field);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (*field)
                out = **field;
        }
    });
    return out;
}

bool is_set(const setting_row &row)
{
    bool set = true;
    with_field(row, [&](auto *field) {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>)
            set = field->has_value();
    });
    return set;
}

/* Appends the dump of `table` to *out; false when a `show` failed. */
bool dump_table(const setting_table &table, std::string *out)
{
    for (const setting_row &row : table.rows) {
        if (row.kind == setting_kind::nested) {
            if (row.nested && !dump_table(*row.nested, out))
                return false;
            continue;
        }
        if ((row.flags & SETTING_NO_DUMP) || std::holds_alternative<std::monostate>(row.field))
            continue;
        if ((row.flags & SETTING_DUMP_IF_SET) && !is_set(row))
            continue;
        if (row.note)
            *out += std::string(row.note) + "\n";
        std::string value = dump_value(row);
        if (row.flags & SETTING_SECRET) {
            value = is_set(row) ? SETTING_MASK : "";
        } else if ((row.flags & SETTING_MAY_HOLD_SECRET) && row.show && !value.empty()) {
            value = row.show(value);
            if (value.empty())
                return false;
        }
        *out += std::string(row.name) + " " + value + "\n";
    }
    return true;
}

void add_finding(std::vector<setting_finding> *out, const configuration_item *line,
                 std::string text, bool fatal)
{
    out->push_back(setting_finding{line, std::move(text), fatal});
}

/* "NAME: value 'V' PROBLEM". */
std::string value_text(const configuration_item &line, const std::string &problem)
{
    return line.tokens[0] + ": value '" + line.line.value_or("") + "' " + problem;
}

void row_findings(const configuration &config, const setting_row &row,
                  std::vector<setting_finding> *out)
{
    const bool fatal = (row.flags & SETTING_FATAL) != 0;
    if (row.flags & SETTING_DAEMON) {
        auto it = config.tree.find(row.name);
        if (it != config.tree.end())
            for (const configuration_item &item : it->second)
                if (!item.file.empty())
                    add_finding(out, &item, std::string(row.name) + " is set by the daemon itself",
                                false);
        return;
    }
    if (row.kind == setting_kind::lines) {
        auto it = config.tree.find(row.name);
        if (it == config.tree.end() || (!row.check && !row.check_in))
            return;
        for (const configuration_item &item : it->second) {
            if (item.file.empty())
                continue;
            std::string problem = row.check_in ? row.check_in(config, item) : row.check(item);
            if (!problem.empty())
                add_finding(out, &item, value_text(item, problem), fatal);
        }
        return;
    }
    /* Judged where the read looks: a row with a global fallback judges
     * its own line only; the global key's row judges the global line. */
    const configuration_item *own = config_first_file_item(&config, row.name);
    if (!own)
        return;
    verdict v = judge(&config, row, false);
    if (v.line != own)
        return; /* an earlier line of the name, not from a file, wins */
    if (!v.problem.empty()) {
        add_finding(out, own, value_text(*own, v.problem),
                    fatal && v.state == verdict::refused && v.unusable);
        return;
    }
    if (v.state == verdict::taken && row.check) {
        std::string problem = row.check(*own);
        if (!problem.empty())
            add_finding(out, own, value_text(*own, problem), fatal);
    }
}

/* A SETTING_FATAL stack size or failure row that reads the global key's
 * line (its own has no value) makes that line's findings fatal when the
 * read refuses it. */
void fallback_fatal(const configuration &config, const setting_row &row,
                    std::vector<setting_finding> *out)
{
    if (!(row.flags & SETTING_FATAL) ||
        (row.kind != setting_kind::stacksize && row.kind != setting_kind::failure) ||
        config_parse_string_index(&config, row.name, 0))
        return;
    verdict v = judge(&config, row, true);
    if (v.state != verdict::refused || !v.unusable)
        return;
    for (setting_finding &f : *out)
        if (f.line == v.line)
            f.fatal = true;
}

void table_findings(const configuration &config, const setting_table &table,
                    std::vector<setting_finding> *out)
{
    for (const setting_row &row : table.rows) {
        if (row.kind == setting_kind::nested) {
            if (row.nested)
                table_findings(config, *row.nested, out);
            continue;
        }
        row_findings(config, row, out);
    }
}

}  // namespace

const setting_table settings_common_table = {
    "",
    {
        {SETTINGS_PROGRAM_NAME, setting_kind::string, "qzup2d", SETTING_ANY,
         SETTING_DAEMON | SETTING_DERIVED},
        {"thread_stacksize", setting_kind::stacksize, "2097152", SETTING_STACK_RANGE},
        {"failure", setting_kind::failure, "allow"},
    },
};

int settings_read(const configuration *config, const setting_table &table)
{
    return read_table(config, table);
}

std::optional<std::string> settings_dump(const setting_table &table)
{
    std::optional<std::string> dump;
    (void)alloc_ok([&] {
        std::string out;
        if (dump_table(table, &out))
            dump = std::move(out);
    });
    return dump;
}

const setting_row *settings_find(const std::vector<const setting_table *> &tables,
                                 const std::string &name)
{
    const setting_row *found = nullptr;
    for (const setting_table *table : tables)
        settings_for_each_row(*table, [&](const setting_row &row) {
            if (!found && name == row.name)
                found = &row;
        });
    return found;
}

std::vector<setting_finding> settings_findings(const configuration &config,
                                               const std::vector<const setting_table *> &tables)
{
    std::vector<setting_finding> out;
    std::set<std::string> known;
    for (const setting_table *table : tables) {
        table_findings(config, *table, &out);
        settings_for_each_row(*table, [&](const setting_row &row) { known.insert(row.name); });
    }
    for (const setting_table *table : tables)
        settings_for_each_row(*table,
                              [&](const setting_row &row) { fallback_fatal(config, row, &out); });
    for (const auto &[name, lines] : config.tree) {
        if (known.count(name))
            continue;
        for (const configuration_item &item : lines)
            if (!item.file.empty())
                add_finding(&out, &item, "unknown key '" + name + "'", false);
    }
    return out;
}

std::string settings_unreadable(const char *path, bool directory)
{
    struct stat st;
    int err = 0;
    if (stat(path, &st) != 0)
        err = errno;
    else if (directory != S_ISDIR(st.st_mode))
        err = directory ? ENOTDIR : EISDIR;
    else if (access(path, directory ? R_OK | X_OK : R_OK) != 0)
        err = errno;
    if (err == 0)
        return "";
    return std::string("cannot be read (") + strerror(err) + ")";
}
