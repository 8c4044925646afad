/*
 * The file updater (see update.h).
 *
 * DESIGN: the install path of one file. The rows of the answer are
 * written, as they arrive, straight to the holding file's descriptor (no
 * stdio buffer, so a full disk fails the row that hit it); every
 * WRITEOUT_CHUNK bytes, write-out of what was written is started
 * (sync_file_range), so that the disk works while the rest arrives and is
 * checked. When the complete, checked answer is to be installed, the
 * holding file is synced (fsync) and closed, renamed over the destination
 * (so the destination is at every moment the old or the new complete
 * file), given owner, group, mode and times, and the destination's
 * directory is synced before the file is reported as updated. If the
 * client falls back to the cached answer after a failed transfer, the
 * reset callback empties the holding file first, so that it holds only
 * the answer delivered.
 */
#include "qzup2d/update.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "lib/common.h"
#include "lib/file.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/qzstring.h"
#include "qzup2d/command.h"
#include "qzup2d/metrics.h"
#include "qzup2d/stats.h"
#include "qzup2d/webdb.h"

std::vector<update_instance_ptr> update_files;
std::vector<update_instance_ptr> update_directories;
std::string update_temp_filename;
uid_t fileowneruid = 0;
uid_t filegroupuid = 0;

namespace {

const char *const HOLDING_FILE = "/var/run/qzup2d.updateholding";

/* Files renamed into place by the current (or last) pass; main thread. */
int installed_in_pass = 0;

/* Write-out of the holding file is started after every this many bytes. */
const size_t WRITEOUT_CHUNK = 8u << 20;

/* The "update_check" and "update_notify" lines, the commands' time-out in
 * seconds and the metrics file ("" for none), set by update_init(); the
 * checks failed since start-up. Main thread only. */
std::vector<update_command> update_checks;
std::vector<update_command> update_notifies;
const int DEFAULT_COMMAND_TIMEOUT = 30;
int update_command_timeout = DEFAULT_COMMAND_TIMEOUT;
std::string update_stats_textfile;
unsigned long check_failures = 0;

/* `path` without repeated "/", "." components or a final "/", so that
 * configured paths and destinations compare as text. */
std::string normal_path(const std::string &path)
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
std::string run_check(const update_command &command, const std::string &dest)
{
    const char *holding = update_temp_filename.c_str();
    struct stat before, after;
    if (stat(holding, &before) != 0 || chmod(holding, before.st_mode & 0444) != 0)
        return strerror(errno);
    command_result result;
    try {
        result = command_run(command_arguments(command, holding, dest), update_command_timeout);
    } catch (const std::bad_alloc &) {
        result.value = ENOMEM;
    }
    int err = stat(holding, &after) != 0 ? errno : 0;
    (void)chmod(holding, before.st_mode & 07777);
    try {
        command_log_output(("check of " + dest).c_str(), result);
    } catch (const std::bad_alloc &) {
    }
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

/* Runs the notify commands of the lines marked in this pass. */
void run_notifies()
{
    for (update_command &command : update_notifies) {
        if (!command.installed)
            continue;
        command_result result;
        try {
            result = command_run(command_arguments(command, nullptr, command.path),
                                 update_command_timeout);
        } catch (const std::bad_alloc &) {
            result.value = ENOMEM;
        }
        try {
            command_log_output(("notify command for " + command.path).c_str(), result);
        } catch (const std::bad_alloc &) {
        }
        if (result.outcome == command_outcome::success)
            qzlog_send(QZLOG_MESSAGE, "Notify command for %s succeeded.\n", command.path.c_str());
        else
            qzlog_send(QZLOG_ERROR, "Notify command for %s failed (%s).\n", command.path.c_str(),
                       command_reason(result).c_str());
    }
}

void update_init_userids()
{
    fileowneruid = 0;
    filegroupuid = 0;
    if (struct passwd *pw = getpwnam(FILEOWNERNAME))
        fileowneruid = pw->pw_uid;
    if (struct passwd *pw = getpwnam(FILEGROUPNAME))
        filegroupuid = pw->pw_uid;
}

void count_failure()
{
    qzup2d_stats.updateFailureDownloadsNumber.fetch_add(1, std::memory_order_relaxed);
    qzup2d_stats.updateFailureDownloadsCounter.fetch_add(1, std::memory_order_relaxed);
}

void count_success(size_t bytes)
{
    qzup2d_stats.updateSuccessDownloadsNumber.fetch_add(1, std::memory_order_relaxed);
    qzup2d_stats.updateSuccessDownloadsCounter.fetch_add(1, std::memory_order_relaxed);
    /* The Number field is 32 bits and wraps. */
    qzup2d_stats.updateDownloadBytesNumber.fetch_add(static_cast<int>(bytes),
                                                     std::memory_order_relaxed);
    qzup2d_stats.updateDownloadBytesCounter.fetch_add(bytes, std::memory_order_relaxed);
}

/* Syncs the directory that holds `path`. 0 on success, else errno. */
int sync_parent_directory(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

/* The real path of `path`, or "" when it cannot be resolved. */
std::string real_path(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (!real)
        return "";
    std::string out = real;
    free(real);
    return out;
}

/* Whether the directory-list entry `name` names a place strictly inside
 * the directory whose real path is `root_real` (reached as `destdir`):
 * not empty, not absolute, no NUL byte, no ".." component, and every
 * component that exists resolves (symbolic links followed) inside. */
bool entry_inside(const std::string &destdir, const std::string &root_real,
                  const std::string &name)
{
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    if (root_real.empty())
        return false;
    const std::string prefix = root_real == "/" ? "/" : root_real + "/";
    std::string path = destdir;
    start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (end > start) {
            path += '/';
            path.append(name, start, end - start);
            /* Without ".." a component that is no symbolic link stays in
             * the directory reached so far; a link is resolved whole. */
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                return true; /* nothing below a missing component exists */
            if (S_ISLNK(st.st_mode) && real_path(path).compare(0, prefix.size(), prefix) != 0)
                return false;
        }
        start = end + 1;
    }
    return true;
}

/* Outcome of one line of a directory list. */
enum class list_line { next, stop };

/* Handles one line after the first of the list of `instance`; `source` is
 * the encoded first line. */
list_line update_directory_line(update_instance *instance, const std::string &root_real,
                                const std::string &source, const std::string &line)
{
    if (line.size() < 3 || line[1] != ' ') {
        qzlog_send(QZLOG_ERROR, "Invalid directory list to update %s.\n", line.c_str());
        return list_line::next;
    }
    const std::string name = line.substr(2);
    if (!entry_inside(instance->filename, root_real, name)) {
        qzlog_send(QZLOG_ERROR, "Invalid directory list to update %s.\n", line.c_str());
        return list_line::next;
    }

    if (line[0] == 'd') {
        std::string subdir;
        try {
            subdir = instance->filename + "/" + name;
        } catch (const std::bad_alloc &) {
            qzlog_send(QZLOG_ERROR,
                       "Failed to allocate memory to name of destination directory for %s.\n",
                       name.c_str());
            return list_line::stop;
        }
        if (dir_exists(subdir.c_str()) != QZTRUE)
            (void)update_mkdir(subdir.c_str());
        return list_line::next;
    }

    char *encoded = urlencode(name.c_str());
    if (!encoded) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory to webdb arguments for file in destination "
                   "directory for %s.\n",
                   name.c_str());
        return list_line::stop;
    }
    std::unique_ptr<char, decltype(&free)> encoded_owner(encoded, free);
    std::string argument;
    try {
        argument = "up2darg=" + source + encoded;
    } catch (const std::bad_alloc &) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory to webdb arguments for file in destination "
                   "directory for %s.\n",
                   name.c_str());
        return list_line::stop;
    }
    update_instance_ptr temporary(new (std::nothrow) update_instance);
    if (!temporary) {
        qzlog_send(QZLOG_ERROR, "Failed to create an va2v sycing instance for %s.\n",
                   name.c_str());
        return list_line::stop;
    }
    try {
        temporary->ftype = VA2V_FILE;
        temporary->api = encoded;
        temporary->filename = instance->filename + "/" + name;
    } catch (const std::bad_alloc &) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory to file name in destination directory for %s.\n",
                   name.c_str());
        return list_line::stop;
    }
    if (update_webdb_download(argument.c_str(), temporary.get()) == 0)
        (void)update_install_file(temporary.get(), instance);
    return list_line::next;
}

/* The steps of one configured directory; any failure ends its work. */
void update_run_directory(update_instance *instance)
{
    if (update_webdb_download("up2darg=directory", instance) != 0)
        return;
    if (dir_exists(instance->filename.c_str()) != QZTRUE &&
        update_mkdir(instance->filename.c_str()) != 0)
        return;
    if (update_move_file(update_temp_filename.c_str(), instance) != 0)
        return;
    update_directory_list(instance);
}

}  // namespace

void update_free_instance(update_instance *instance)
{
    delete instance;
}

std::vector<update_instance_ptr> update_parse_instances(const configuration *config,
                                                        const char *name, int ftype)
{
    std::vector<update_instance_ptr> list;
    for (int index = 0;; ++index) {
        int count = 0;
        const std::vector<std::string> *tokens =
            config_parse_tokens_index(config, name, &count, index);
        if (!tokens)
            break;
        if (count < 3 || tokens->size() < 3)
            continue;
        const char *path = (*tokens)[2].c_str();
        update_instance_ptr instance(new (std::nothrow) update_instance);
        if (!instance) {
            qzlog_send(QZLOG_ERROR, "Failed to create an va2v sycing instance for %s.\n", path);
            continue;
        }
        std::optional<std::string> filename = qzpath_append(path);
        try {
            if (!filename)
                throw std::bad_alloc();
            instance->ftype = ftype;
            instance->api = (*tokens)[1];
            instance->filename = std::move(*filename);
        } catch (const std::bad_alloc &) {
            qzlog_send(QZLOG_ERROR, "Failed to create an va2v sycing instance for %s.\n", path);
            continue;
        }
        if (ftype == VA2V_DIRECTORY) {
            try {
                instance->dirlistfilename = instance->filename + "/filelist.dat";
            } catch (const std::bad_alloc &) {
                qzlog_send(QZLOG_ERROR,
                           "Failed to create directory list file name to update directory %s.\n",
                           instance->filename.c_str());
                continue;
            }
        }
        try {
            list.push_back(std::move(instance));
        } catch (const std::bad_alloc &) {
            qzlog_send(QZLOG_ERROR, "Failed to create an va2v sycing instance for %s.\n", path);
        }
    }
    return list;
}

std::vector<update_command> update_parse_commands(const configuration *config, const char *name)
{
    std::vector<update_command> list;
    for (int index = 0;; ++index) {
        int count = 0;
        const std::vector<std::string> *tokens =
            config_parse_tokens_index(config, name, &count, index);
        if (!tokens)
            break;
        try {
            update_command command;
            for (size_t i = 2; i < tokens->size(); ++i)
                if (!(*tokens)[i].empty())
                    command.argv.push_back((*tokens)[i]);
            if (tokens->size() < 3 || (*tokens)[1].empty() || command.argv.empty())
                continue;
            command.path = normal_path(qzpath_append((*tokens)[1].c_str()).value());
            list.push_back(std::move(command));
        } catch (const std::exception &) {
            qzlog_send(QZLOG_ERROR, "Failed to allocate memory to %s line %d.\n", name, index + 1);
        }
    }
    return list;
}

int update_init(const configuration *config)
{
    update_files = update_parse_instances(config, "update_instance", VA2V_FILE);
    update_directories = update_parse_instances(config, "update_directory", VA2V_DIRECTORY);
    qzpath_init();
    update_temp_filename = qzpath_append(HOLDING_FILE).value_or("");
    update_init_userids();
    update_checks = update_parse_commands(config, "update_check");
    update_notifies = update_parse_commands(config, "update_notify");
    int timeout = 0;
    update_command_timeout = config_parse_sec(config, "update_command_timeout", &timeout) == 0 &&
                                     timeout > 0
                                 ? timeout
                                 : DEFAULT_COMMAND_TIMEOUT;
    std::string textfile;
    update_stats_textfile.clear();
    if (config_parse_string(config, "stats_textfile", &textfile) == 0 && !textfile.empty())
        update_stats_textfile = qzpath_append(textfile.c_str()).value_or("");
    return 0;
}

void update_terminate()
{
    update_files.clear();
    update_directories.clear();
    update_temp_filename.clear();
    update_temp_filename.shrink_to_fit();
    update_checks.clear();
    update_notifies.clear();
    update_stats_textfile.clear();
}

int update_run()
{
    qzup2d_stats.updateApplysettingReloadsCounter.fetch_add(1, std::memory_order_relaxed);
    qzup2d_stats.updateFailureDownloadsNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateSuccessDownloadsNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateDownloadBytesNumber.store(0, std::memory_order_relaxed);
    installed_in_pass = 0;
    const time_t started = time(nullptr);
    const auto began = std::chrono::steady_clock::now();
    for (update_command &command : update_notifies)
        command.installed = false;

    for (const update_instance_ptr &instance : update_files)
        if (update_webdb_download("up2darg=instance", instance.get()) == 0)
            (void)update_install_file(instance.get(), nullptr);
    for (const update_instance_ptr &instance : update_directories)
        update_run_directory(instance.get());
    run_notifies();

    if (!update_stats_textfile.empty()) {
        metrics_pass pass;
        pass.started = started;
        pass.duration =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        pass.installed = installed_in_pass;
        pass.check_failures = check_failures;
        (void)metrics_write(update_stats_textfile, pass);
    }
    return 0;
}

int update_install_file(update_instance *instance, const update_instance *directory)
{
    std::string dest, dir;
    try {
        dest = normal_path(instance->filename);
        if (directory)
            dir = normal_path(directory->filename);
    } catch (const std::bad_alloc &) {
        qzlog_send(QZLOG_ERROR, "Check of %s failed (%s); not installed.\n",
                   instance->filename.c_str(), strerror(ENOMEM));
        ++check_failures;
        return -1;
    }
    for (const update_command &command : update_checks) {
        if (command.path != dest && (!directory || command.path != dir))
            continue;
        std::string reason = run_check(command, instance->filename);
        if (!reason.empty()) {
            qzlog_send(QZLOG_ERROR, "Check of %s failed (%s); not installed.\n",
                       instance->filename.c_str(), reason.c_str());
            ++check_failures;
            unlink(update_temp_filename.c_str());
            return -1;
        }
    }
    return update_move_file(update_temp_filename.c_str(), instance);
}

int update_webdb_download(const char *up2darg, update_instance *instance)
{
    FILE *file = file_open(update_temp_filename.c_str(), "w");
    if (!file) {
        qzlog_send(QZLOG_ERROR, "Failed to open temporary holding file %s to update %s.\n",
                   update_temp_filename.c_str(), instance->filename.c_str());
        return 1;
    }
    update_load_callback_data sink;
    sink.filename = instance->filename.c_str();
    sink.file = file;

    /* The reset callback goes last: a client that does not know the option
     * ends its list there and keeps the others. */
    libwebdb_object *webdb = libwebdb_init(
        webdb_get_global_env(), instance->api.c_str(), LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION,
        update_run_callback, LIBWEBDB_OPTION_API_ARGUMENT, up2darg, LIBWEBDB_OPTION_CALLBACK_DATA,
        static_cast<void *>(&sink), LIBWEBDB_OPTION_RESET_CALLBACK_FUNCTION, update_run_reset_callback,
        LIBWEBDB_OPTION_EOL);
    if (!webdb) {
        qzlog_send(QZLOG_ERROR, "Failed to update %s, could not init webdb.\n",
                   instance->api.c_str());
        fclose(file);
        count_failure();
        return 1;
    }
    if (webdb_download(webdb) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to update %s, could not download by webdb: %s\n",
                   instance->api.c_str(), libwebdb_error(webdb));
        fclose(file);
        libwebdb_free(webdb);
        count_failure();
        return 1;
    }

    int modified = update_file_modified(instance, webdb);
    /* A file to be installed must be on disk before it replaces the
     * destination; a directory list is read back and deleted at once. */
    if (modified && instance->ftype == VA2V_FILE && fsync(fileno(file)) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to sync temporary holding file %s to update %s: %s.\n",
                   update_temp_filename.c_str(), instance->filename.c_str(), strerror(errno));
        modified = 0;
    }
    if (fclose(file) != 0 && modified) {
        qzlog_send(QZLOG_ERROR, "Failed to close temporary holding file %s to update %s: %s.\n",
                   update_temp_filename.c_str(), instance->filename.c_str(), strerror(errno));
        modified = 0;
    }
    libwebdb_free(webdb);
    count_success(sink.total_bytes);
    return modified ? 0 : 1;
}

int update_run_callback(void *data, char **row, int *rowlength)
{
    auto *sink = static_cast<update_load_callback_data *>(data);
    if (!row || !row[0] || !rowlength || rowlength[0] <= 0)
        return 0;
    const int fd = fileno(sink->file);
    const size_t want = static_cast<size_t>(rowlength[0]);
    size_t done = 0;
    while (done < want) {
        ssize_t n = write(fd, row[0] + done, want - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done < want) {
        qzlog_send(QZLOG_ERROR, "Failed to update the file: %s\n", sink->filename);
        return done > 0 ? static_cast<int>(done) : -1;
    }
    sink->total_bytes += done;
    if (sink->total_bytes - sink->writeout_start >= WRITEOUT_CHUNK) {
        (void)sync_file_range(fd, static_cast<off_t>(sink->writeout_start),
                              static_cast<off_t>(sink->total_bytes - sink->writeout_start),
                              SYNC_FILE_RANGE_WRITE);
        sink->writeout_start = sink->total_bytes;
    }
    return 0;
}

int update_run_reset_callback(void *data)
{
    auto *sink = static_cast<update_load_callback_data *>(data);
    const int fd = fileno(sink->file);
    sink->total_bytes = 0;
    sink->writeout_start = 0;
    if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to empty temporary holding file to update %s: %s.\n",
                   sink->filename, strerror(errno));
        return 1;
    }
    return 0;
}

int update_file_modified(update_instance *instance, libwebdb_object *webdb)
{
    if (instance->ftype == VA2V_DIRECTORY)
        return 1;
    if (!instance->fstat) {
        instance->fstat.reset(new (std::nothrow) struct stat());
        if (!instance->fstat) {
            qzlog_send(QZLOG_ERROR, "Failed to allocate meomry for file stat in a syncing instance\n");
            return 0;
        }
    }
    if (stat(instance->filename.c_str(), instance->fstat.get()) != 0) {
        qzlog_send(QZLOG_MESSAGE, "No stat for file %s\n", instance->filename.c_str());
        /* A destination that is gone must be installed again: what was
         * known of it no longer describes anything. */
        *instance->fstat = {};
    }

    char *text = libwebdb_get_configinfo(webdb);
    if (!text) {
        qzlog_send(QZLOG_ERROR, "Fail to query lib webdb files stats: %s\n",
                   instance->filename.c_str());
        return 0;
    }
    std::unique_ptr<char, decltype(&free)> owner(text, free);
    /* The text as logged must outlive the split, which writes into it. */
    std::string original;
    try {
        original = text;
    } catch (const std::bad_alloc &) {
    }
    std::optional<std::vector<char *>> fields = string_explode(text, ' ');
    if (!fields) {
        qzlog_send(QZLOG_ERROR, "Fail to explode files stats %s: %s\n",
                   instance->filename.c_str(), original.c_str());
        return 0;
    }
    if (fields->size() < 3)
        return 1;

    const char *size_text = (*fields)[0];
    while (*size_text && (*size_text < '0' || *size_text > '9'))
        ++size_text;
    long long size = strtoll(size_text, nullptr, 10);
    long long mtime = strtoll((*fields)[1], nullptr, 10);
    if (size != static_cast<long long>(instance->fstat->st_size) ||
        mtime != static_cast<long long>(instance->fstat->st_mtime)) {
        instance->fstat->st_atim.tv_sec = static_cast<time_t>(mtime);
        instance->fstat->st_atim.tv_nsec = 0;
        instance->fstat->st_mtim.tv_sec = static_cast<time_t>(mtime);
        instance->fstat->st_mtim.tv_nsec = 0;
        return 1;
    }
    return 0;
}

int update_move_file(const char *srcfile, update_instance *instance)
{
    const std::string &target =
        instance->ftype == VA2V_FILE || !instance->dirlistfilename ? instance->filename
                                                                   : *instance->dirlistfilename;
    if (rename(srcfile, target.c_str()) != 0) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to move temporary holding file %s to update instance %s: %s.\n",
                   srcfile, instance->filename.c_str(), strerror(errno));
        return -1;
    }
    if (instance->ftype == VA2V_FILE) {
        ++installed_in_pass;
        try {
            const std::string dest = normal_path(instance->filename);
            for (update_command &command : update_notifies)
                if (path_at_or_under(dest, command.path))
                    command.installed = true;
        } catch (const std::bad_alloc &) {
            for (update_command &command : update_notifies)
                command.installed = true; /* better a notify too many than one lost */
        }
    }
    return update_modify_file(instance);
}

int update_installed_count()
{
    return installed_in_pass;
}

int update_modify_file(update_instance *instance)
{
    if (instance->ftype != VA2V_FILE)
        return 0;
    const char *path = instance->filename.c_str();
    if (chown(path, fileowneruid, filegroupuid) != 0)
        qzlog_send(QZLOG_ERROR, "Failed to modify directory/file ownership %s: %s.\n", path,
                   strerror(errno));
    if (chmod(path, UPDATEMODE) != 0)
        qzlog_send(QZLOG_ERROR, "Failed to modify directory/file permissions %s: %s.\n", path,
                   strerror(errno));
    if (instance->fstat) {
        struct timeval times[2];
        times[0].tv_sec = instance->fstat->st_atim.tv_sec;
        times[0].tv_usec = instance->fstat->st_atim.tv_nsec / 1000;
        times[1].tv_sec = instance->fstat->st_mtim.tv_sec;
        times[1].tv_usec = instance->fstat->st_mtim.tv_nsec / 1000;
        (void)utimes(path, times);
    }
    /* The rename (and, on a journalling file system, the changes above)
     * reaches the disk with the directory. */
    if (int err = sync_parent_directory(instance->filename)) {
        qzlog_send(QZLOG_ERROR, "Failed to sync the directory of updated file %s: %s.\n", path,
                   strerror(err));
        return 0;
    }
    if (instance->fstat)
        qzlog_send(QZLOG_MESSAGE, "Successfully updated file %s\n", path);
    return 0;
}

int update_mkdir(const char *dstdir)
{
    if (mkdir(dstdir, UPDATEMODE) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to create directory to update %s: %s.\n", dstdir,
                   strerror(errno));
        return -1;
    }
    qzlog_send(QZLOG_MESSAGE, "Created nested directory to update directory %s.\n", dstdir);
    if (chown(dstdir, fileowneruid, filegroupuid) != 0)
        qzlog_send(QZLOG_ERROR, "Failed to modify directory ownership %s: %s.\n", dstdir,
                   strerror(errno));
    return 0;
}

void update_directory_list(update_instance *instance)
{
    const char *listname = instance->dirlistfilename ? instance->dirlistfilename->c_str() : "";
    FILE *list = file_open(listname, "r");
    if (!list) {
        qzlog_send(QZLOG_ERROR, "Failed to open directory list file %s.\n", listname);
        return;
    }
    std::optional<std::string> first = file_read_string(list);
    if (first) {
        char *encoded = urlencode(first->c_str());
        if (!encoded) {
            qzlog_send(QZLOG_ERROR,
                       "Failed to allocate memory to webdb arguments for file in destination "
                       "directory for %s.\n",
                       first->c_str());
        } else {
            std::unique_ptr<char, decltype(&free)> source(encoded, free);
            const std::string root_real = real_path(instance->filename);
            while (std::optional<std::string> line = file_read_string(list))
                if (update_directory_line(instance, root_real, source.get(), *line) ==
                    list_line::stop)
                    break;
        }
    }
    fclose(list);
    unlink(listname);
}
