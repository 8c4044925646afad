/*
 * The configuration rules (see checkconfig.h).
 *
 * Every key the daemon's modules read is a row of its module's settings
 * table (lib/settings.h), which judges each line as the module reads it.
 * The rules here judge the settings together, as the modules use them at
 * start-up: the placeholders the web database module
 * substitutes from the environment (its read_url() and read_arguments()),
 * and the log files the log module opens (default names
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
#include "lib/safepath.h"
#include "lib/settings.h"
#include "qzup2d/modules.h"
#include "qzup2d/update.h"

namespace {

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
