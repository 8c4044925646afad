/*
 * The configuration rules (see checkconfig.h).
 *
 * Every key the daemon's modules read is a row of its module's settings
 * table (lib/settings.h), which judges each line as the module reads it.
 * The rules here judge the settings together, as the modules use them at
 * start-up: the placeholders the web database module
 * substitutes from the environment (its read_url() and read_arguments()),
 * and the log files the log module opens (default names
 * from the program name "qzup2d", which the daemon sets itself). It also
 * judges the world the settings meet, as the passes will: the directories
 * destinations go into, the cache directory, an encrypted client key
 * without its pass phrase, destinations the holding file cannot be
 * renamed to (another file system), and check and notify programs that
 * cannot be run. The daemon starts all the same with those (they are
 * logged as ignored): each can be put right while it runs. A change to
 * what those modules accept belongs here too; the start-up agreement test
 * holds both to the same table of configurations.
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
#include <optional>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "lib/common.h"
#include "lib/config.h"
#include "lib/file.h"
#include "lib/qzpath.h"
#include "lib/safepath.h"
#include "lib/settings.h"
#include "libwebdb/libwebdb.h"
#include "qzup2d/modules.h"
#include "qzup2d/update.h"

namespace {

/* The first line of `name` read from a file, or null. */
const configuration_item *first_line(const configuration &store, const char *name)
{
    return config_first_file_item(&store, name);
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
    for (const setting_finding &found : settings_findings(store, daemon_settings_tables())) {
        checkconfig_finding f;
        f.file = found.line->file;
        f.lineno = found.line->lineno;
        f.name = found.line->tokens[0];
        f.text = found.text;
        const setting_row *row = settings_find(daemon_settings_tables(), f.name);
        f.effect = row && (row->flags & SETTING_DAEMON) ? checkconfig_effect::daemon_line
                   : found.fatal                       ? checkconfig_effect::fatal
                                                       : checkconfig_effect::ignored;
        out->push_back(std::move(f));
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

/* Every line of `name` read from a file, in order. */
std::vector<const configuration_item *> file_lines(const configuration &store, const char *name)
{
    std::vector<const configuration_item *> lines;
    auto it = store.tree.find(name);
    if (it != store.tree.end())
        for (const configuration_item &item : it->second)
            if (!item.file.empty())
                lines.push_back(&item);
    return lines;
}

/* `path` without its last component ("/" for one right below the root). */
std::string parent_of(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The device of `path` or of its nearest existing ancestor; false when
 * none can be examined. */
bool device_of(std::string path, dev_t *dev)
{
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            *dev = st.st_dev;
            return true;
        }
        if (path == "/" || path == ".")
            return false;
        path = parent_of(path);
    }
    return false;
}

/* The directory of the holding file (update.h), under the install root. */
const char *const HOLDING_DIRECTORY = "/var/run";

/* Destinations, as the passes meet them: a file's directory must exist
 * (a directory's own is made, but not its parent), and the holding file
 * must be renamed into place, so the destination must be on the holding
 * file's file system. */
void destination_findings(const configuration &store, std::vector<checkconfig_finding> *out)
{
    const std::string holding = qzpath_append(HOLDING_DIRECTORY).value_or("");
    dev_t holding_dev = 0;
    const bool holding_known = !holding.empty() && device_of(holding, &holding_dev);
    for (const char *key : {"update_instance", "update_directory"}) {
        for (const configuration_item *line : file_lines(store, key)) {
            if (line->tokens.size() < 3 || !update_destination_valid(line->tokens[2]))
                continue; /* judged by the key's row */
            const std::optional<std::string> dest = qzpath_append(line->tokens[2].c_str());
            if (!dest)
                continue;
            const std::string dir = parent_of(*dest);
            if (!is_directory(dir)) {
                add(out, line, nullptr,
                    std::string(key) + ": directory " + dir + " of " + *dest + " does not exist",
                    checkconfig_effect::ignored);
                continue;
            }
            dev_t dev = 0;
            if (holding_known && device_of(*dest, &dev) && dev != holding_dev)
                add(out, line, nullptr,
                    std::string(key) + ": " + *dest +
                        " is on another file system than the holding directory " + holding,
                    checkconfig_effect::ignored);
        }
    }
}

/* The web database module's files: the cache directory it writes (when the
 * disk cache is on and a directory is configured), and a client key that
 * is encrypted while no pass phrase is set (every https download fails). */
void webdb_file_findings(const configuration &store, const char *filename,
                         std::vector<checkconfig_finding> *out)
{
    int diskcache = 1;
    if (config_parse_boolean(&store, "webdb_diskcache_enabled", &diskcache) != 0)
        diskcache = 1;
    const configuration_item *cache_line = first_line(store, "webdb_diskcache_directory");
    const char *cache = first_value(store, "webdb_diskcache_directory");
    if (diskcache && cache_line && cache && !is_directory(cache))
        add(out, cache_line, nullptr,
            std::string("webdb_diskcache_directory: directory ") + cache + " does not exist",
            checkconfig_effect::ignored);

    if (first_value(store, "webdb_tls_client_key_password"))
        return;
    const char *key_name =
        first_value(store, "webdb_tls_client_key") ? "webdb_tls_client_key" : "webdb_tls_client_cert";
    const char *key = first_value(store, key_name);
    if (key && libwebdb_key_file_encrypted(key))
        add(out, first_line(store, key_name), filename,
            std::string(key_name) + ": client key " + key +
                " is encrypted and no webdb_tls_client_key_password is set",
            checkconfig_effect::ignored);
}

/* Why the program `name` cannot be run as the command runner runs it (a
 * name without "/" looked up in PATH, as posix_spawnp does), or "". */
std::string program_problem(const std::string &name)
{
    auto runnable = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), F_OK) != 0)
            return "program " + name + " does not exist";
        return runnable(name) ? "" : "program " + name + " is not executable";
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    bool found = false;
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        at = end + 1;
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (runnable(candidate))
            return "";
        found = found || access(candidate.c_str(), F_OK) == 0;
    }
    return "program " + name + (found ? " is not executable" : " not found in PATH");
}

/* The check and notify programs: one that cannot be run fails every
 * check (the file is then not installed) or notify. */
void command_findings(const configuration &store, std::vector<checkconfig_finding> *out)
{
    for (const char *key : {"update_check", "update_notify"}) {
        for (const configuration_item *line : file_lines(store, key)) {
            if (line->tokens.size() < 3 || line->tokens[2].empty())
                continue; /* judged by the key's row */
            std::string problem = program_problem(line->tokens[2]);
            if (!problem.empty())
                add(out, line, nullptr, std::string(key) + ": " + problem,
                    checkconfig_effect::ignored);
        }
    }
}

/* The directory part of `path` ("." for a bare name, "/" for "/x"). */
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

/* The log files the log module opens, with the line naming each (null
 * for a default name). */
std::vector<std::pair<std::string, const configuration_item *>> log_files(
    const configuration &store)
{
    std::vector<std::pair<std::string, const configuration_item *>> files;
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
        files.emplace_back(name ? name : std::string("../logs/qzup2d_") + log + ".log",
                           first_line(store, key.c_str()));
    }
    return files;
}

/* Why `path` could not be opened for appending (created if missing), or
 * "" when it could; a file there that the log module would refuse (a
 * link, another owner's, more than one link) counts. Opens nothing. */
std::string open_problem(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        std::string refused = safepath_own_file_problem(st);
        if (!refused.empty())
            return "it " + refused;
    }
    if (access(path.c_str(), F_OK) == 0)
        return access(path.c_str(), W_OK) == 0 ? "" : strerror(errno);
    if (errno != ENOENT)
        return strerror(errno);
    return access(directory_of(path).c_str(), W_OK | X_OK) == 0 ? "" : strerror(errno);
}

/* The log files the log module opens: without standard error to fall
 * back on (stderr_allowed not true) one that cannot be opened fails it. */
void log_findings(const configuration &store, const char *filename,
                  std::vector<checkconfig_finding> *out)
{
    int allowed = 0;
    if (config_parse_boolean(&store, "stderr_allowed", &allowed) != 0)
        allowed = 0;
    for (const auto &[path, line] : log_files(store)) {
        std::string problem = open_problem(path);
        if (problem.empty())
            continue;
        add(out, line, filename, "log file " + path + " cannot be opened: " + problem,
            allowed ? checkconfig_effect::ignored : checkconfig_effect::fatal);
    }
}

}  // namespace

std::vector<checkconfig_finding> checkconfig_place_findings(const configuration *store,
                                                            const char *filename)
{
    std::vector<checkconfig_finding> findings;
    const bool complete = alloc_ok([&] {
        /* Each directory with the line that names it (null: a fixed one). */
        std::vector<std::pair<std::string, const configuration_item *>> dirs;
        for (const char *fixed : {".", "../logs", "../var/run", "../var/lib/qzd/config"})
            dirs.emplace_back(fixed, nullptr);
        if (std::optional<std::string> run = qzpath_append("/var/run"))
            dirs.emplace_back(*run, nullptr);
        dirs.emplace_back(directory_of(filename), nullptr);
        if (store) {
            const char *cache = first_value(*store, "webdb_diskcache_directory");
            const setting_row *row =
                settings_find(daemon_settings_tables(), "webdb_diskcache_directory");
            if (cache || (row && row->default_text))
                dirs.emplace_back(cache ? cache : row->default_text,
                                  first_line(*store, "webdb_diskcache_directory"));
            for (const auto &[path, line] : log_files(*store))
                dirs.emplace_back(directory_of(path), line);
        }
        std::vector<std::string> seen;
        for (const auto &[dir, line] : dirs) {
            std::string problem = safepath_directory_problem(dir.c_str());
            if (problem.empty() || std::find(seen.begin(), seen.end(), problem) != seen.end())
                continue;
            seen.push_back(problem);
            add(&findings, line, filename, problem, checkconfig_effect::fatal);
        }
    });
    if (!complete) {
        findings.clear();
        checkconfig_finding f;
        f.file = filename;
        f.text = "out of memory while judging the daemon's directories";
        f.effect = checkconfig_effect::fatal;
        findings.push_back(f);
    }
    return findings;
}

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
        log_findings(store, filename, &findings);
        for (checkconfig_finding &f : checkconfig_place_findings(&store, filename))
            findings.push_back(std::move(f));
        destination_findings(store, &findings);
        webdb_file_findings(store, filename, &findings);
        command_findings(store, &findings);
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
    if (!findings.empty())
        return 1;
    fprintf(out, "%s: configuration is valid\n", filename);
    return 0;
}
