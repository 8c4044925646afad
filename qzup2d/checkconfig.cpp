/*
 * The configuration check (see checkconfig.h).
 *
 * Every key the daemon's modules read is listed below with the parser its
 * reader uses. Each line read from a file is looked up there; its value
 * is handed to that parser on a store of its own, so a value is judged
 * exactly as the module would judge it. Keys read once are judged at
 * their first line (later lines of the same name are never read), keys
 * read line by line at every line.
 */
#include "qzup2d/checkconfig.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/config.h"
#include "qzup2d/update.h"

namespace {

enum class key_kind {
    boolean,   /* yes/no/on/off/true/false/y/n or a number */
    integer,   /* a decimal number */
    string,    /* any non-empty first value */
    seconds,   /* a duration in seconds */
    msecs,     /* a duration in milliseconds */
    size,      /* a size in bytes */
    stacksize, /* a thread stack size: a decimal number */
    failure,   /* a failure mode: any word */
    instance,  /* an API name and a path, every line read */
    command,   /* a path and a program with its arguments, every line read */
};

struct known_key {
    const char *name;
    key_kind kind;
};

const known_key KNOWN_KEYS[] = {
    /* the daemon and the configuration load */
    {"program_name", key_kind::string},
    {"module_config_dump", key_kind::boolean},
    {"thread_stacksize", key_kind::stacksize},
    {"failure", key_kind::failure},
    /* logging */
    {"stderr_allowed", key_kind::boolean},
    {"log_syslog_enabled", key_kind::integer},
    {"log_error_enabled", key_kind::boolean},
    {"log_error_filename", key_kind::string},
    {"log_error_max_size", key_kind::size},
    {"log_error_history", key_kind::integer},
    {"log_message_enabled", key_kind::boolean},
    {"log_message_filename", key_kind::string},
    {"log_message_max_size", key_kind::size},
    {"log_message_history", key_kind::integer},
    {"log_remoteadmin_enabled", key_kind::boolean},
    {"log_remoteadmin_filename", key_kind::string},
    {"log_remoteadmin_max_size", key_kind::size},
    {"log_remoteadmin_history", key_kind::integer},
    {"log_debug_enabled", key_kind::boolean},
    {"log_debug_filename", key_kind::string},
    {"log_debug_max_size", key_kind::size},
    {"log_debug_history", key_kind::integer},
    /* the web database module */
    {"webdb_failure", key_kind::failure},
    {"webdb_thread_stacksize", key_kind::stacksize},
    {"webdb_download_enabled", key_kind::boolean},
    {"webdb_download_canfail", key_kind::boolean},
    {"webdb_host", key_kind::string},
    {"webdb_url", key_kind::string},
    {"webdb_database", key_kind::string},
    {"webdb_download_username", key_kind::string},
    {"webdb_download_password", key_kind::string},
    {"webdb_diskcache_enabled", key_kind::boolean},
    {"webdb_diskcache_directory", key_kind::string},
    {"webdb_memorycache_enabled", key_kind::boolean},
    {"webdb_applysettingscheck_enabled", key_kind::boolean},
    {"webdb_applysettingscheck_delay", key_kind::msecs},
    {"webdb_applysettingscheck_web_delay", key_kind::msecs},
    {"webdb_applysettingscheck_web_totaltime", key_kind::msecs},
    {"webdb_connect_timeout", key_kind::seconds},
    {"webdb_stall_timeout", key_kind::seconds},
    /* the SNMP agent */
    {"snmp_thread_stacksize", key_kind::stacksize},
    {"snmp_agent", key_kind::string},
    /* the updater */
    {"update_instance", key_kind::instance},
    {"update_directory", key_kind::instance},
    {"update_check", key_kind::command},
    {"update_notify", key_kind::command},
    {"update_command_timeout", key_kind::seconds},
    /* the statistics */
    {"stats_textfile", key_kind::string},
};

const known_key *find_key(const std::string &name)
{
    for (const known_key &k : KNOWN_KEYS)
        if (name == k.name)
            return &k;
    return nullptr;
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

/* Why the value of `item` would be rejected by its reader, or empty. */
std::string value_problem(const configuration_item &item, key_kind kind)
{
    configuration one;
    one.tree[item.tokens[0]].push_back(item);
    const char *name = item.tokens[0].c_str();
    const char *word = config_parse_string_index(&one, name, 0);
    int i = 0;
    long long ll = 0;
    switch (kind) {
    case key_kind::boolean:
        if (!word || !is_boolean(word))
            return "is not a boolean (yes or no)";
        break;
    case key_kind::integer:
    case key_kind::stacksize:
        if (!word || config_parse_int(&one, name, &i) != 0)
            return "is not a number";
        break;
    case key_kind::string:
    case key_kind::failure:
        if (!word)
            return "has no value";
        break;
    case key_kind::seconds:
        if (config_parse_sec(&one, name, &i) != 0)
            return "is not a duration in seconds";
        break;
    case key_kind::msecs:
        if (config_parse_msec(&one, name, &ll) != 0)
            return "is not a duration";
        break;
    case key_kind::size:
        if (config_parse_size(&one, name, &ll) != 0)
            return "is not a size";
        break;
    case key_kind::instance:
        if (item.token_count < 3)
            return "needs an API name and a path";
        if (!update_destination_valid(item.tokens[2]))
            return "has an invalid destination '" + item.tokens[2] + "'";
        break;
    case key_kind::command: {
        /* The updater drops empty tokens among the program's. */
        bool program = false;
        for (size_t t = 2; t < item.tokens.size(); ++t)
            program = program || !item.tokens[t].empty();
        if (item.tokens.size() < 3 || item.tokens[1].empty() || !program)
            return "needs a path and a program";
        break;
    }
    }
    return "";
}

struct finding {
    std::string file;
    int lineno;
    std::string text;
};

}  // namespace

int checkconfig_run(const char *filename, FILE *out)
{
    configuration store;
    if (config_configuration_readfile(&store, filename) != 0) {
        fprintf(out, "%s: could not be read\n", filename);
        return 1;
    }
    std::vector<finding> findings;
    for (const auto &[name, lines] : store.tree) {
        const known_key *key = find_key(name);
        for (size_t i = 0; i < lines.size(); ++i) {
            const configuration_item &item = lines[i];
            if (item.file.empty())
                continue;
            if (!key) {
                findings.push_back({item.file, item.lineno, "unknown key '" + name + "'"});
                continue;
            }
            if (i > 0 && key->kind != key_kind::instance && key->kind != key_kind::command)
                continue;
            std::string problem = value_problem(item, key->kind);
            if (!problem.empty())
                findings.push_back({item.file, item.lineno,
                                    name + ": value '" + item.line.value_or("") + "' " + problem});
        }
    }
    for (const configuration_unread_include &inc : store.unread_includes)
        findings.push_back({inc.file, inc.lineno,
                            "include '" + inc.target + "' not read (" + inc.reason + ")"});
    std::stable_sort(findings.begin(), findings.end(), [](const finding &a, const finding &b) {
        return a.file != b.file ? a.file < b.file : a.lineno < b.lineno;
    });
    for (const finding &f : findings)
        fprintf(out, "%s:%d: %s\n", f.file.c_str(), f.lineno, f.text.c_str());
    return findings.empty() ? 0 : 1;
}
