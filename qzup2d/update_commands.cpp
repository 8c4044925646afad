/*
 * The updater's check and notify commands (see update_commands.h).
 */
#include "qzup2d/update_commands.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "base/alloc.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/qzstring.h"
#include "lib/settings.h"
#include "qzup2d/command.h"

namespace {

/* The "update_check" and "update_notify" lines and the commands'
 * time-out in seconds, set by update_commands_init(); the checks failed
 * since start-up. Main thread only. */
std::vector<update_command> update_checks;
std::vector<update_command> update_notifies;
int update_command_timeout = 30;
unsigned long check_failures = 0;

/* Whether `path` is `top` or lies under it (both normal). */
bool path_at_or_under(const std::string &path, const std::string &top)
{
    if (top == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == '/');
}

/* The arguments of `command` with "%d" replaced by `d` and, when `f` is
 * not null, "%f" by `f`. */
std::vector<std::string> command_arguments(const update_command &command, const char *f,
                                           const std::string &d)
{
    std::vector<std::string> argv = command.argv;
    for (size_t i = 1; i < argv.size(); ++i) {
        if (f && argv[i] == "%f")
            argv[i] = f;
        else if (argv[i] == "%d")
            argv[i] = d;
    }
    return argv;
}

/* Runs the check `command` on the holding file for the destination `dest`.
 * "" when it passed, else the reason. */
std::string run_check(const update_command &command, const std::string &dest, int holding,
                      const char *holding_path)
{
    struct stat before, after;
    if (fstat(holding, &before) != 0 || fchmod(holding, before.st_mode & 0444) != 0)
        return strerror(errno);
    command_result result;
    if (!alloc_ok([&] {
            result = command_run(command_arguments(command, holding_path, dest),
                                 update_command_timeout);
        }))
        result.value = ENOMEM;
    /* The path, not the descriptor: the file renamed into place is the
     * one found there (itself, should it be a link). */
    int err = lstat(holding_path, &after) != 0 ? errno : 0;
    (void)fchmod(holding, before.st_mode & 07777);
    (void)alloc_ok([&] { command_log_output(("check of " + dest).c_str(), result); });
    if (result.outcome != command_outcome::success)
        return command_reason(result);
    if (err)
        return strerror(err);
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return "file changed during the check";
    return "";
}

/* Logs and counts a check of `dest` that failed with the error `err`. */
void check_failed(const std::string &dest, int err)
{
    qzlog_send(QZLOG_ERROR, "Check of %s failed (%s); not installed.\n",
               string_escape_controls(dest.c_str()).value_or("").c_str(), strerror(err));
    ++check_failures;
}

/* Appends the command of one line (PATH PROGRAM [ARG...]) to *list; a
 * line without a path or a program adds nothing. false when out of
 * memory. */
bool add_command(const std::vector<std::string> &tokens, std::vector<update_command> *list)
{
    update_command command;
    if (!alloc_ok([&] {
            for (size_t i = 2; i < tokens.size(); ++i)
                if (!tokens[i].empty())
                    command.argv.push_back(tokens[i]);
        }))
        return false;
    if (tokens.size() < 3 || tokens[1].empty() || command.argv.empty())
        return true;
    std::optional<std::string> path = qzpath_append(tokens[1].c_str());
    return path && alloc_ok([&] {
               command.path = update_normal_path(*path);
               list->push_back(std::move(command));
           });
}

}  // namespace

std::string update_normal_path(const std::string &path)
{
    const bool absolute = !path.empty() && path[0] == '/';
    std::string out;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start && path.compare(start, end - start, ".") != 0) {
            if (absolute || !out.empty())
                out += '/';
            out.append(path, start, end - start);
        }
        start = end + 1;
    }
    if (out.empty())
        return absolute ? "/" : ".";
    return out;
}

namespace {

/* Why an update_check or update_notify line is refused, or "". The
 * updater drops empty tokens among the program's. */
std::string command_problem(const configuration_item &line)
{
    bool program = false;
    for (size_t t = 2; t < line.tokens.size(); ++t)
        program = program || !line.tokens[t].empty();
    if (line.tokens.size() < 3 || line.tokens[1].empty() || !program)
        return "needs a path and a program";
    return "";
}

}  // namespace

const setting_table update_commands_settings_table = {
    "update",
    {
        {"update_check", setting_kind::lines, nullptr, SETTING_ANY, 0, std::monostate{},
         command_problem},
        {"update_notify", setting_kind::lines, nullptr, SETTING_ANY, 0, std::monostate{},
         command_problem},
        {"update_command_timeout", setting_kind::seconds, "30", 1, 86400, 0,
         &update_command_timeout},
    },
};

std::vector<update_command> update_parse_commands(const configuration *config, const char *name)
{
    std::vector<update_command> list;
    config_for_each_line(config, name, [&](const std::vector<std::string> &tokens, int index) {
        if (!add_command(tokens, &list))
            qzlog_send(QZLOG_ERROR, "Failed to allocate memory to %s line %d.\n", name, index + 1);
    });
    return list;
}

void update_commands_init(const configuration *config)
{
    update_checks = update_parse_commands(config, "update_check");
    update_notifies = update_parse_commands(config, "update_notify");
    settings_read(config, update_commands_settings_table);
}

void update_commands_terminate()
{
    update_checks.clear();
    update_notifies.clear();
}

bool update_commands_apply(const std::string &dest, const std::string &directory)
{
    std::string file, dir;
    if (!alloc_ok([&] {
            file = update_normal_path(dest);
            if (!directory.empty())
                dir = update_normal_path(directory);
        }))
        return true; /* the check itself then fails */
    for (const update_command &command : update_checks)
        if (command.path == file || (!dir.empty() && command.path == dir))
            return true;
    return false;
}

bool update_commands_check(const std::string &dest, const std::string &directory, int holding,
                           const char *holding_path)
{
    std::string file, dir;
    if (!alloc_ok([&] {
            file = update_normal_path(dest);
            if (!directory.empty())
                dir = update_normal_path(directory);
        })) {
        check_failed(dest, ENOMEM);
        return false;
    }
    for (const update_command &command : update_checks) {
        if (command.path != file && (dir.empty() || command.path != dir))
            continue;
        std::string reason = run_check(command, dest, holding, holding_path);
        if (!reason.empty()) {
            qzlog_send(QZLOG_ERROR, "Check of %s failed (%s); not installed.\n",
                       string_escape_controls(dest.c_str()).value_or("").c_str(), reason.c_str());
            ++check_failures;
            return false;
        }
    }
    return true;
}

unsigned long update_commands_check_failures()
{
    return check_failures;
}

void update_commands_pass_started()
{
    for (update_command &command : update_notifies)
        command.installed = false;
}

void update_commands_installed(const std::string &dest)
{
    std::string path;
    const bool normal = alloc_ok([&] { path = update_normal_path(dest); });
    for (update_command &command : update_notifies)
        if (!normal || path_at_or_under(path, command.path))
            command.installed = true; /* out of memory: better a notify too many than one lost */
}

void update_commands_notify()
{
    for (update_command &command : update_notifies) {
        if (!command.installed)
            continue;
        command_result result;
        if (!alloc_ok([&] {
                result = command_run(command_arguments(command, nullptr, command.path),
                                     update_command_timeout);
            }))
            result.value = ENOMEM;
        (void)alloc_ok(
            [&] { command_log_output(("notify command for " + command.path).c_str(), result); });
        if (result.outcome == command_outcome::success)
            qzlog_send(QZLOG_MESSAGE, "Notify command for %s succeeded.\n", command.path.c_str());
        else
            qzlog_send(QZLOG_ERROR, "Notify command for %s failed (%s).\n", command.path.c_str(),
                       command_reason(result).c_str());
    }
}
