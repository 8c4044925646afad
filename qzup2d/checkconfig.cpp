/*
 * The configuration rules (see checkconfig.h).
 *
 * Every key the daemon's modules read is listed below with the parser its
 * reader uses. Each line read from a file is looked up there; its value
 * is handed to that parser on a store of its own, so a value is judged
 * exactly as the module would judge it. Keys read once are judged at
 * their first line (later lines of the same name are never read), keys
 * read line by line at every line.
 *
 * The rules after the key table judge the settings together, as the
 * modules use them at start-up: the placeholders the web database module
 * substitutes from the environment (its read_url() and read_arguments()),
 * the stack sizes its check thread and the SNMP agent's thread are
 * created with, and the log files the log module opens (default names
 * from the program name "qzup2d", which the daemon sets itself). A change
 * to what those modules accept belongs here too; the start-up agreement
 * test holds both to the same table of configurations.
 */
#include "qzup2d/checkconfig.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "lib/common.h"
#include "lib/config.h"
#include "lib/file.h"
#include "lib/qzpath.h"
#include "qzup2d/update.h"

namespace {

enum class key_kind {
    boolean,   /* yes/no/on/off/true/false/y/n or a number */
    integer,   /* a decimal number */
    string,    /* any non-empty first value */
    seconds,   /* a duration in seconds */
    timeout,   /* a duration in seconds, at least 1 */
    msecs,     /* a duration in milliseconds */
    size,      /* a size in bytes */
    stacksize, /* a thread stack size: a decimal number */
    failure,   /* a failure mode: any word */
    instance,  /* an API name and a path, every line read */
    command,   /* a path and a program with its arguments, every line read */
    textfile,  /* a file path under the install root whose directory exists */
    file,      /* a file the daemon reads: it must be readable now */
    directory, /* a directory the daemon reads: it must be readable now */
    pin,       /* "sha256//" hashes, or a readable public key file */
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
    {"webdb_retry_max_delay", key_kind::seconds},
    {"webdb_apply_splay", key_kind::msecs},
    {"webdb_tls_ca_file", key_kind::file},
    {"webdb_tls_ca_path", key_kind::directory},
    {"webdb_tls_client_cert", key_kind::file},
    {"webdb_tls_client_key", key_kind::file},
    {"webdb_tls_pinned_public_key", key_kind::pin},
    {"webdb_keepalive", key_kind::boolean},
    /* the SNMP agent */
    {"snmp_thread_stacksize", key_kind::stacksize},
    {"snmp_agent", key_kind::string},
    /* the updater */
    {"update_instance", key_kind::instance},
    {"update_directory", key_kind::instance},
    {"update_check", key_kind::command},
    {"update_notify", key_kind::command},
    {"update_command_timeout", key_kind::timeout},
    /* the statistics */
    {"stats_textfile", key_kind::textfile},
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

/* Why `path` cannot be read as a file (or, with `directory`, listed as a
 * directory) by this process, or empty. Relative paths are taken from the
 * working directory, as the daemon takes them. */
std::string unreadable(const char *path, bool directory)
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
        if (!word || config_parse_int(&one, name, &i) != 0)
            return "is not a number";
        break;
    case key_kind::stacksize:
        if (!word || config_parse_int(&one, name, &i) != 0)
            return "is not a number";
        /* The reader takes the number as an int, so this is the size a
         * thread would be created with: no thread can have a negative one. */
        if (i < 0)
            return "is not a thread stack size (negative)";
        break;
    case key_kind::string:
    case key_kind::failure:
        if (!word)
            return "has no value";
        break;
    case key_kind::textfile: {
        /* Written as the updater writes it: through a temporary file
         * beside it, in a directory nothing creates. */
        if (!word)
            return "has no value";
        std::string path = qzpath_append(word).value_or("");
        std::string dir = path.substr(0, path.find_last_of('/') + 1);
        if (dir_exists(dir.c_str()) != QZTRUE)
            return "names a directory that does not exist (" + dir + ")";
        break;
    }
    case key_kind::seconds:
        if (config_parse_sec(&one, name, &i) != 0)
            return "is not a duration in seconds";
        break;
    case key_kind::timeout:
        if (config_parse_sec(&one, name, &i) != 0)
            return "is not a duration in seconds";
        if (i < 1)
            return "is not a duration of 1 s or more";
        break;
    case key_kind::msecs:
        if (config_parse_msec(&one, name, &ll) != 0)
            return "is not a duration";
        break;
    case key_kind::size:
        if (config_parse_size(&one, name, &ll) != 0)
            return "is not a size";
        break;
    case key_kind::file:
    case key_kind::directory:
        if (!word)
            return "has no value";
        return unreadable(word, kind == key_kind::directory);
    case key_kind::pin:
        if (!word)
            return "has no value";
        if (strncmp(word, "sha256//", 8) == 0)
            break;
        return unreadable(word, false);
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

/* The lines the daemon puts ahead of every configuration itself. */
const char *const DAEMON_LINES[] = {"program_name", "log_remoteadmin_enabled"};

bool is_daemon_line(const std::string &name)
{
    for (const char *d : DAEMON_LINES)
        if (name == d)
            return true;
    return false;
}

/* The first line of `name` read from a file, or null. */
const configuration_item *first_line(const configuration &store, const char *name)
{
    auto it = store.tree.find(name);
    if (it == store.tree.end())
        return nullptr;
    for (const configuration_item &item : it->second)
        if (!item.file.empty())
            return &item;
    return nullptr;
}

/* The first value of `name` (the reader's view: persistent lines first). */
const char *first_value(const configuration &store, const char *name)
{
    return config_parse_string_index(&store, name, 0);
}

void add(std::vector<checkconfig_finding> *out, const configuration_item *item,
         const char *filename, std::string text, checkconfig_effect effect)
{
    checkconfig_finding f;
    f.file = item ? item->file : filename;
    f.lineno = item ? item->lineno : 0;
    f.name = item ? item->tokens[0] : "";
    f.text = std::move(text);
    f.effect = effect;
    out->push_back(std::move(f));
}

/* Keys, values and includes, one line at a time. */
void line_findings(const configuration &store, std::vector<checkconfig_finding> *out)
{
    for (const auto &[name, lines] : store.tree) {
        const known_key *key = find_key(name);
        bool judged = false; /* keys read once: their first file line only */
        for (const configuration_item &item : lines) {
            if (item.file.empty())
                continue;
            if (is_daemon_line(name)) {
                add(out, &item, nullptr, name + " is set by the daemon itself",
                    checkconfig_effect::daemon_line);
                continue;
            }
            if (!key) {
                add(out, &item, nullptr, "unknown key '" + name + "'", checkconfig_effect::ignored);
                continue;
            }
            if (judged && key->kind != key_kind::instance && key->kind != key_kind::command)
                continue;
            judged = true;
            std::string problem = value_problem(item, key->kind);
            if (!problem.empty())
                add(out, &item, nullptr,
                    name + ": value '" + item.line.value_or("") + "' " + problem,
                    checkconfig_effect::ignored);
        }
    }
    for (const configuration_unread_include &inc : store.unread_includes) {
        checkconfig_finding f;
        f.file = inc.file;
        f.lineno = inc.lineno;
        f.name = "include";
        f.text = "include '" + inc.target + "' not read (" + inc.reason + ")";
        out->push_back(std::move(f));
    }
}

/* The placeholders the web database module fills from the environment;
 * an unset variable fails its initialisation with these texts. */
void placeholder_findings(const configuration &store, const char *filename,
                          std::vector<checkconfig_finding> *out)
{
    const configuration_item *url_line = first_line(store, "webdb_url");
    const char *host = first_value(store, "webdb_host");
    const char *url_value = first_value(store, "webdb_url");
    std::string url = url_value ? url_value
                                : std::string("http://") + (host ? host : "localhost") +
                                      "/webadmin/webdb/download.php?api=";
    if (!url_line)
        url_line = first_line(store, "webdb_host");
    auto replace = [&](const char *var) {
        const char *value = strcmp(var, "WEBDBHOST") == 0 && host ? host : getenv(var);
        if (!value) {
            add(out, url_line, filename,
                std::string("webdb_url uses $") + var + ", but $" + var +
                    " not set in environment",
                checkconfig_effect::fatal);
            return false;
        }
        url.replace(url.find(std::string("$") + var), strlen(var) + 1, value);
        return true;
    };
    if (url.find("$WEBDBHOST") != std::string::npos && !replace("WEBDBHOST"))
        return;
    for (const char *var : {"configip", "HOSTNAME", "HOST"}) {
        if (url.find(std::string("$") + var) != std::string::npos) {
            replace(var);
            break;
        }
    }
    const char *database = first_value(store, "webdb_database");
    if (database && strcmp(database, "$configdb") == 0 && !getenv("configdb"))
        add(out, first_line(store, "webdb_database"), filename,
            "webdb_database $configdb set, but $configdb not set in environment",
            checkconfig_effect::fatal);
}

/* The SNMP agent's thread cannot start with a negative stack size, which
 * fails its module; the value line reports it already, this makes it fatal. */
void stacksize_findings(const configuration &store, std::vector<checkconfig_finding> *out)
{
    const configuration_item *line = first_line(store, "snmp_thread_stacksize");
    if (!first_value(store, "snmp_thread_stacksize"))
        line = first_line(store, "thread_stacksize");
    if (!line)
        return;
    size_t size = 0;
    config_parse_thread_stacksize(&store, "snmp", &size);
    if ((ssize_t)size >= 0)
        return;
    for (checkconfig_finding &f : *out)
        if (f.file == line->file && f.lineno == line->lineno)
            f.effect = checkconfig_effect::fatal;
}

/* Why `path` could not be opened for appending (created if missing), or
 * "" when it could; opens nothing. */
std::string open_problem(const std::string &path)
{
    if (access(path.c_str(), F_OK) == 0)
        return access(path.c_str(), W_OK) == 0 ? "" : strerror(errno);
    if (errno != ENOENT)
        return strerror(errno);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return access(dir.c_str(), W_OK | X_OK) == 0 ? "" : strerror(errno);
}

/* The log files the log module opens: without standard error to fall
 * back on (stderr_allowed not true) one that cannot be opened fails it. */
void log_findings(const configuration &store, const char *filename,
                  std::vector<checkconfig_finding> *out)
{
    int allowed = 0;
    if (config_parse_boolean(&store, "stderr_allowed", &allowed) != 0)
        allowed = 0;
    /* The remote-administration log is off: the daemon sets it so. */
    for (const char *log : {"error", "message", "debug"}) {
        const std::string prefix = std::string("log_") + log;
        int enabled = strcmp(log, "debug") != 0;
        if (config_parse_boolean(&store, (prefix + "_enabled").c_str(), &enabled) != 0)
            enabled = strcmp(log, "debug") != 0;
        if (!enabled)
            continue;
        const std::string key = prefix + "_filename";
        const char *name = first_value(store, key.c_str());
        std::string path = name ? name : std::string("../logs/qzup2d_") + log + ".log";
        std::string problem = open_problem(path);
        if (problem.empty())
            continue;
        add(out, first_line(store, key.c_str()), filename,
            "log file " + path + " cannot be opened: " + problem,
            allowed ? checkconfig_effect::ignored : checkconfig_effect::fatal);
    }
}

}  // namespace

std::string checkconfig_where(const checkconfig_finding &finding)
{
    if (finding.lineno <= 0)
        return finding.file + ": " + finding.text;
    return finding.file + ":" + std::to_string(finding.lineno) + ": " + finding.text;
}

std::vector<checkconfig_finding> checkconfig_findings(const configuration &store,
                                                      const char *filename)
{
    std::vector<checkconfig_finding> findings;
    const bool complete = alloc_ok([&] {
        line_findings(store, &findings);
        placeholder_findings(store, filename, &findings);
        stacksize_findings(store, &findings);
        log_findings(store, filename, &findings);
        std::stable_sort(findings.begin(), findings.end(),
                         [](const checkconfig_finding &a, const checkconfig_finding &b) {
                             return a.file != b.file ? a.file < b.file : a.lineno < b.lineno;
                         });
    });
    if (!complete) {
        findings.clear();
        checkconfig_finding f;
        f.text = "out of memory while checking the configuration";
        f.effect = checkconfig_effect::fatal;
        findings.push_back(f);
    }
    return findings;
}

int checkconfig_run(const char *filename, FILE *out)
{
    configuration store;
    if (config_configuration_readfile(&store, filename) != 0) {
        fprintf(out, "%s: could not be read\n", filename);
        return 1;
    }
    std::vector<checkconfig_finding> findings = checkconfig_findings(store, filename);
    for (const checkconfig_finding &f : findings)
        fprintf(out, "%s\n", checkconfig_where(f).c_str());
    return findings.empty() ? 0 : 1;
}
