/*
 * The file updater (see update.h).
 *
 * DESIGN: the pass. Each item is downloaded into the holding file: the
 * rows of the answer are written, as they arrive, straight to the holding
 * file's descriptor (no stdio buffer, so a full disk fails the row that
 * hit it); every WRITEOUT_CHUNK bytes, write-out of what was written is
 * started (sync_file_range), so that the disk works while the rest
 * arrives and is checked. Before the first row of each delivery the
 * client hands over the answer's first line (the server's size and time
 * of the file): the destination is compared with it then, and when it is
 * unchanged the rows are only counted, never written. If the client falls
 * back to the cached answer (after "NOUPDATE" or a failed transfer), the
 * reset callback empties the holding file first and forgets the
 * comparison, so that the holding file holds only the answer delivered
 * and the cached answer's own first line is compared again. The messages
 * of the comparison are logged after the download. The download keeps
 * the holding file open; a file to be installed goes through the check
 * commands (update_commands.h) and then install_file() (install.h), which
 * gives it owner, group, mode and times on its descriptor, syncs it,
 * renames it into the destination's directory descriptor and syncs that
 * (the files of a directory list: each directory once, at the end of the
 * list); only then is it reported as updated. A configured file's
 * directory and a configured directory are opened by their paths, the
 * operator's; the names of a directory list are resolved below the
 * directory's descriptor (dirlist.h). Destinations that would let the
 * server replace the daemon's own files (the install root, a directory of
 * the configuration file or of the holding file) are refused when the
 * lines are read.
 */
#include "qzup2d/update.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <new>

#include "base/alloc.h"
#include "lib/common.h"
#include "lib/file.h"
#include "lib/qzlog.h"
#include "lib/qzpath.h"
#include "lib/qzstring.h"
#include "lib/settings.h"
#include "qzup2d/dirlist.h"
#include "qzup2d/install.h"
#include "qzup2d/metrics.h"
#include "qzup2d/stats.h"
#include "qzup2d/update_commands.h"
#include "qzup2d/webdb.h"

std::vector<update_instance_ptr> update_files;
std::vector<update_instance_ptr> update_directories;
std::string update_temp_filename;
uid_t fileowneruid = 0;
uid_t filegroupuid = 0;

namespace {

const char *const HOLDING_FILE = "/var/run/qzup2d.updateholding";
/* The daemon's configuration file under the install root (as main reads it). */
const char *const CONFIG_FILE = "/etc/qzup2d.conf";
const char *const LIST_NAME = "filelist.dat";

/* Files renamed into place by the current (or last) pass; main thread. */
int installed_in_pass = 0;

/* Write-out of the holding file is started after every this many bytes. */
const size_t WRITEOUT_CHUNK = 8u << 20;

/* The metrics file ("" for none), set by update_init(). Main thread. */
std::string update_stats_textfile;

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

/* Whether `dir` is `path` or one of the directories above it (both
 * without dots). */
bool at_or_above(const std::string &dir, const std::string &path)
{
    if (dir == "/")
        return true;
    return path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

/* Whether the existing `dest` is the same directory as `path` or one
 * above it (links followed, as an operator's path is). */
bool same_directory_at_or_above(const std::string &dest, std::string path)
{
    struct stat target, st;
    if (stat(dest.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
        return false;
    for (;;) {
        if (stat(path.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
            return true;
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || path == "/")
            return false;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

/* The installed-file steps common to every install: install_file() with
 * the update owner, mode and the instance's times (the directory's sync
 * handed to `later` when it takes it), then the count, the notify marks
 * and the success line, unless that waits for `later`. -1 when it was not
 * renamed. */
int install_instance(update_instance *instance, int holding, const char *holding_path, int dir,
                     const std::string &name, install_dirsync *later)
{
    install_attributes attributes;
    attributes.owner = fileowneruid;
    attributes.group = static_cast<gid_t>(filegroupuid);
    attributes.mode = UPDATEMODE;
    if (instance->fstat) {
        attributes.set_times = true;
        attributes.times[0] = instance->fstat->st_atim;
        attributes.times[1] = instance->fstat->st_mtim;
    }
    /* Only a file with a status gets a success line, now or later. */
    install_result result = install_file(holding, holding_path, dir, name, attributes,
                                         instance->filename.c_str(),
                                         instance->fstat ? later : nullptr);
    if (result == install_result::failed)
        return -1;
    ++installed_in_pass;
    update_commands_installed(instance->filename);
    if (result == install_result::installed && instance->fstat)
        qzlog_send(QZLOG_MESSAGE, "Successfully updated file %s\n", instance->filename.c_str());
    return 0;
}

/* Logs the failed move of the holding file `holding_path` to the
 * instance's destination with the error `err`. */
void log_move_failure(const char *holding_path, const update_instance *instance, int err)
{
    qzlog_send(QZLOG_ERROR, "Failed to move temporary holding file %s to update instance %s: %s.\n",
               holding_path, instance->filename.c_str(), strerror(err));
}

/* The directory that holds the file instance's destination, and its name
 * there: a list entry's below its `listdir`, a configured file's by path. */
int open_destination(const update_instance *instance, unique_fd *dir, std::string *name)
{
    if (instance->listdir >= 0)
        return install_open_parent(instance->listdir, instance->entry, dir, name);
    return install_open_path_parent(instance->filename, dir, name);
}

/* The status of the file instance's destination: a list entry's found
 * below its `listdir` (a link itself, not what it names), a configured
 * file's by path. 0 or the error number. */
int destination_status(const update_instance *instance, struct stat *st)
{
    if (instance->listdir < 0)
        return stat(instance->filename.c_str(), st) == 0 ? 0 : errno;
    unique_fd dir;
    std::string name;
    int err = open_destination(instance, &dir, &name);
    return err ? err : install_stat(dir.get(), name, st);
}

/* The steps of one configured file. */
void update_run_file(update_instance *instance)
{
    update_holding held;
    if (update_webdb_download("up2darg=instance", instance, &held) != 0)
        return;
    unique_fd dir;
    std::string name;
    if (int err = open_destination(instance, &dir, &name)) {
        log_move_failure(update_temp_filename.c_str(), instance, err);
        return;
    }
    (void)update_install_file(instance, nullptr, held.get(), dir.get(), name);
}

/* The steps of one configured directory; any failure ends its work. */
void update_run_directory(update_instance *instance)
{
    update_holding held;
    if (update_webdb_download("up2darg=directory", instance, &held) != 0)
        return;
    unique_fd dir;
    if (install_open_path(instance->filename, &dir) != 0 &&
        (update_mkdir(instance->filename.c_str(), &dir) != 0 || dir.get() < 0))
        return;
    if (int err = install_rename(update_temp_filename.c_str(), dir.get(), LIST_NAME)) {
        log_move_failure(update_temp_filename.c_str(), instance, err);
        return;
    }
    update_directory_list(instance, held.get(), dir.get());
}

/* The instance of one line of `name` (API at token 1, destination at
 * token 2) of the kind `ftype`, or null when the line gives none: a
 * short line silently, an invalid destination or a failed allocation
 * logged. */
update_instance_ptr parse_instance(const std::vector<std::string> &tokens, const char *name,
                                   int ftype)
{
    if (tokens.size() < 3)
        return nullptr;
    const char *path = tokens[2].c_str();
    if (!update_destination_valid(tokens[2])) {
        qzlog_send(QZLOG_ERROR, "Invalid destination %s for %s; line ignored.\n", path, name);
        return nullptr;
    }
    update_instance_ptr instance(new (std::nothrow) update_instance);
    std::optional<std::string> filename = instance ? qzpath_append(path) : std::nullopt;
    if (!filename || !alloc_ok([&] { instance->api = tokens[1]; })) {
        qzlog_send(QZLOG_ERROR, "Failed to create an va2v sycing instance for %s.\n", path);
        return nullptr;
    }
    instance->ftype = ftype;
    instance->filename = std::move(*filename);
    if (ftype == VA2V_DIRECTORY &&
        !alloc_ok_or_log(
            [&] { instance->dirlistfilename = instance->filename + "/" + LIST_NAME; },
            "Failed to create directory list file name to update directory %s.\n",
            instance->filename.c_str()))
        return nullptr;
    return instance;
}

}  // namespace

void update_free_instance(update_instance *instance)
{
    delete instance;
}

bool update_destination_valid(const std::string &token)
{
    /* A leading "/" is one way of writing a path under the root. */
    const size_t first = !token.empty() && token[0] == '/' ? 1 : 0;
    if (token.size() == first)
        return false;
    for (size_t start = first; start <= token.size();) {
        size_t end = token.find('/', start);
        if (end == std::string::npos)
            end = token.size();
        if (end == start || token.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    const std::optional<std::string> root_path = qzpath_append("/");
    const std::optional<std::string> dest_path = qzpath_append(token.c_str());
    const std::optional<std::string> config_path = qzpath_append(CONFIG_FILE);
    const std::optional<std::string> holding_path = qzpath_append(HOLDING_FILE);
    if (!root_path || !dest_path || !config_path || !holding_path)
        return false;
    bool valid = false;
    (void)alloc_ok([&] {
        const std::string root = update_normal_path(*root_path);
        const std::string dest = update_normal_path(*dest_path);
        const std::string config = update_normal_path(*config_path);
        const std::string holding = update_normal_path(*holding_path);
        const std::string holding_dir = holding.substr(0, holding.rfind('/'));
        if (dest == root || (dest != config && at_or_above(dest, config)) ||
            at_or_above(dest, holding_dir))
            return;
        const std::string config_dir = config.substr(0, config.rfind('/'));
        valid = !same_directory_at_or_above(dest, config_dir) &&
                !same_directory_at_or_above(dest, holding_dir);
    });
    return valid;
}

std::vector<update_instance_ptr> update_parse_instances(const configuration *config,
                                                        const char *name, int ftype)
{
    std::vector<update_instance_ptr> list;
    config_for_each_line(config, name, [&](const std::vector<std::string> &tokens, int) {
        update_instance_ptr instance = parse_instance(tokens, name, ftype);
        if (instance)
            (void)alloc_ok_or_log([&] { list.push_back(std::move(instance)); },
                                  "Failed to create an va2v sycing instance for %s.\n",
                                  tokens[2].c_str());
    });
    return list;
}

namespace {

/* The metrics file's name as configured (under the install root); main
 * thread, at start-up. */
std::optional<std::string> stats_textfile;

/* Why an update_instance or update_directory line is refused, or "". */
std::string instance_problem(const configuration_item &line)
{
    if (line.token_count < 3)
        return "needs an API name and a path";
    if (!update_destination_valid(line.tokens[2]))
        return "has an invalid destination '" + line.tokens[2] + "'";
    return "";
}

/* The metrics file is written through a temporary file beside it, in a
 * directory nothing creates. */
std::string textfile_problem(const configuration_item &line)
{
    std::string path = qzpath_append(line.tokens[1].c_str()).value_or("");
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    if (dir_exists(dir.c_str()) != QZTRUE)
        return "names a directory that does not exist (" + dir + ")";
    return "";
}

}  // namespace

const setting_table update_settings_table = {
    "update",
    {
        {"update_instance", setting_kind::lines, nullptr, SETTING_ANY, 0, std::monostate{},
         instance_problem},
        {"update_directory", setting_kind::lines, nullptr, SETTING_ANY, 0, std::monostate{},
         instance_problem},
        {"stats_textfile", setting_kind::string, nullptr, SETTING_ANY, 0, &stats_textfile,
         textfile_problem},
        {"", setting_kind::nested, nullptr, SETTING_ANY, 0, std::monostate{}, nullptr, nullptr,
         nullptr, &update_commands_settings_table},
    },
};

int update_init(const configuration *config)
{
    qzpath_init();
    update_files = update_parse_instances(config, "update_instance", VA2V_FILE);
    update_directories = update_parse_instances(config, "update_directory", VA2V_DIRECTORY);
    update_temp_filename = qzpath_append(HOLDING_FILE).value_or("");
    update_init_userids();
    update_commands_init(config);
    settings_read(config, update_settings_table);
    update_stats_textfile.clear();
    if (stats_textfile && !stats_textfile->empty())
        update_stats_textfile = qzpath_append(stats_textfile->c_str()).value_or("");
    return 0;
}

void update_terminate()
{
    update_files.clear();
    update_directories.clear();
    update_temp_filename.clear();
    update_temp_filename.shrink_to_fit();
    update_commands_terminate();
    update_stats_textfile.clear();
    stats_textfile.reset();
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
    update_commands_pass_started();

    for (const update_instance_ptr &instance : update_files)
        update_run_file(instance.get());
    for (const update_instance_ptr &instance : update_directories)
        update_run_directory(instance.get());
    update_commands_notify();

    if (!update_stats_textfile.empty()) {
        metrics_pass pass;
        pass.started = started;
        pass.duration =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        pass.installed = installed_in_pass;
        pass.check_failures = update_commands_check_failures();
        (void)metrics_write(update_stats_textfile, pass);
    }
    return 0;
}

int update_installed_count()
{
    return installed_in_pass;
}

int update_install_file(update_instance *instance, const update_instance *directory,
                        FILE *holding, int dir, const std::string &name, install_dirsync *later)
{
    if (!update_commands_check(instance->filename, directory ? directory->filename : "",
                               fileno(holding), update_temp_filename.c_str())) {
        unlink(update_temp_filename.c_str());
        return -1;
    }
    return install_instance(instance, fileno(holding), update_temp_filename.c_str(), dir, name,
                            later);
}

void update_sync_installed(install_dirsync *later)
{
    later->sync([](const std::string &display) {
        qzlog_send(QZLOG_MESSAGE, "Successfully updated file %s\n", display.c_str());
    });
}

int update_mkdir(const char *dstdir, unique_fd *made)
{
    unique_fd parent;
    std::string name;
    if (int err = install_open_path_parent(dstdir, &parent, &name)) {
        qzlog_send(QZLOG_ERROR, "Failed to create directory to update %s: %s.\n", dstdir,
                   strerror(err));
        return -1;
    }
    return install_mkdir(parent.get(), name, fileowneruid, static_cast<gid_t>(filegroupuid),
                         UPDATEMODE, dstdir, made);
}

int update_webdb_download(const char *up2darg, update_instance *instance, update_holding *held)
{
    held->reset();
    /* Read and write: a directory list is read back through it. */
    update_holding file(file_open(update_temp_filename.c_str(), "w+"));
    if (!file) {
        qzlog_send(QZLOG_ERROR, "Failed to open temporary holding file %s to update %s.\n",
                   update_temp_filename.c_str(), instance->filename.c_str());
        return 1;
    }
    update_load_callback_data sink;
    sink.filename = instance->filename.c_str();
    sink.file = file.get();
    if (instance->ftype == VA2V_FILE)
        sink.instance = instance;

    webdb_object_ptr webdb(libwebdb_init(webdb_get_global_env(), instance->api.c_str(),
                                         LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION,
                                         update_run_callback, LIBWEBDB_OPTION_API_ARGUMENT, up2darg,
                                         LIBWEBDB_OPTION_CALLBACK_DATA, static_cast<void *>(&sink),
                                         LIBWEBDB_OPTION_EOL));
    if (webdb &&
        (libwebdb_set_reset_callback(webdb.get(), update_run_reset_callback) != 0 ||
         libwebdb_set_firstline_callback(webdb.get(), update_run_firstline_callback) != 0 ||
         libwebdb_set_cache_name(webdb.get(), instance->cachename.empty()
                                                  ? instance->api.c_str()
                                                  : instance->cachename.c_str()) != 0))
        webdb.reset();
    if (!webdb) {
        qzlog_send(QZLOG_ERROR, "Failed to update %s, could not init webdb.\n",
                   instance->api.c_str());
        count_failure();
        return 1;
    }
    if (webdb_download(webdb.get()) != 0) {
        /* An abandoned transfer records no error of its own. */
        qzlog_send(QZLOG_ERROR, "Failed to update %s, could not download by webdb: %s\n",
                   instance->api.c_str(),
                   libwebdb_has_error(webdb.get()) ? libwebdb_error(webdb.get())
                                                   : "transfer abandoned");
        webdb_log_error_detail(webdb.get());
        count_failure();
        return 1;
    }
    /* The comparison made while the answer was delivered, else now. */
    const int modified = sink.status ? update_apply_status(instance, *sink.status)
                                     : update_file_modified(instance, webdb.get());
    count_success(sink.total_bytes);
    if (!modified)
        return 1;
    *held = std::move(file);
    return 0;
}

int update_run_callback(void *data, char **row, int *rowlength)
{
    auto *sink = static_cast<update_load_callback_data *>(data);
    if (!row || !row[0] || !rowlength || rowlength[0] <= 0)
        return 0;
    const size_t want = static_cast<size_t>(rowlength[0]);
    if (sink->status && !sink->status->install) {
        sink->total_bytes += want;
        return 0;
    }
    const int fd = fileno(sink->file);
    size_t done = 0;
    while (done < want) {
        ssize_t n = write(fd, row[0] + done, want - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    sink->written += done;
    if (done < want) {
        qzlog_send(QZLOG_ERROR, "Failed to update the file: %s\n", sink->filename);
        return done > 0 ? static_cast<int>(done) : -1;
    }
    sink->total_bytes += done;
    if (sink->written - sink->writeout_start >= WRITEOUT_CHUNK) {
        (void)sync_file_range(fd, static_cast<off_t>(sink->writeout_start),
                              static_cast<off_t>(sink->written - sink->writeout_start),
                              SYNC_FILE_RANGE_WRITE);
        sink->writeout_start = sink->written;
    }
    return 0;
}

int update_run_reset_callback(void *data)
{
    auto *sink = static_cast<update_load_callback_data *>(data);
    sink->total_bytes = 0;
    sink->writeout_start = 0;
    sink->status.reset();
    if (sink->written == 0)
        return 0; /* empty since it was opened */
    const int fd = fileno(sink->file);
    if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to empty temporary holding file to update %s: %s.\n",
                   sink->filename, strerror(errno));
        return 1;
    }
    sink->written = 0;
    return 0;
}

void update_run_firstline_callback(void *data, const char *firstline)
{
    auto *sink = static_cast<update_load_callback_data *>(data);
    if (!sink->instance)
        return;
    sink->status = update_compare_status(sink->instance, firstline);
}

update_status update_compare_status(const update_instance *instance, const char *configinfo)
{
    update_status status;
    if (destination_status(instance, &status.st) != 0) {
        /* A destination that is gone must be installed again: what was
         * known of it no longer describes anything. */
        status.no_stat = true;
        status.st = {};
    }
    if (!configinfo) {
        status.text = update_status::text_state::missing;
        return status;
    }
    /* The text as logged must outlive the split, which writes into it. */
    std::string text;
    if (!alloc_ok([&] {
            status.original = configinfo;
            text = configinfo;
        })) {
        status.text = update_status::text_state::unsplit;
        return status;
    }
    std::optional<std::vector<char *>> fields = string_explode(text.data(), ' ');
    if (!fields) {
        status.text = update_status::text_state::unsplit;
        return status;
    }
    if (fields->size() < 3) {
        status.install = true;
        return status;
    }

    const char *size_text = (*fields)[0];
    while (*size_text && (*size_text < '0' || *size_text > '9'))
        ++size_text;
    long long size = strtoll(size_text, nullptr, 10);
    long long mtime = strtoll((*fields)[1], nullptr, 10);
    if (size != static_cast<long long>(status.st.st_size) ||
        mtime != static_cast<long long>(status.st.st_mtime)) {
        status.st.st_atim.tv_sec = static_cast<time_t>(mtime);
        status.st.st_atim.tv_nsec = 0;
        status.st.st_mtim.tv_sec = static_cast<time_t>(mtime);
        status.st.st_mtim.tv_nsec = 0;
        status.install = true;
    }
    return status;
}

int update_apply_status(update_instance *instance, const update_status &status)
{
    if (!instance->fstat) {
        instance->fstat.reset(new (std::nothrow) struct stat());
        if (!instance->fstat) {
            qzlog_send(QZLOG_ERROR, "Failed to allocate meomry for file stat in a syncing instance\n");
            return 0;
        }
    }
    if (status.no_stat)
        qzlog_send(QZLOG_MESSAGE, "No stat for file %s\n", instance->filename.c_str());
    *instance->fstat = status.st;
    switch (status.text) {
    case update_status::text_state::missing:
        qzlog_send(QZLOG_ERROR, "Fail to query lib webdb files stats: %s\n",
                   instance->filename.c_str());
        return 0;
    case update_status::text_state::unsplit:
        qzlog_send(QZLOG_ERROR, "Fail to explode files stats %s: %s\n",
                   instance->filename.c_str(), status.original.c_str());
        return 0;
    case update_status::text_state::ok:
        break;
    }
    return status.install ? 1 : 0;
}

int update_file_modified(update_instance *instance, libwebdb_object *webdb)
{
    if (instance->ftype == VA2V_DIRECTORY)
        return 1;
    malloc_text text(libwebdb_get_configinfo(webdb));
    return update_apply_status(instance, update_compare_status(instance, text.get()));
}
