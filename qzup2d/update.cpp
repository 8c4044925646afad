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
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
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
#include "qzup2d/modules.h"
#include "qzup2d/schedule.h"
#include "qzup2d/stats.h"
#include "qzup2d/update_commands.h"
#include "qzup2d/webdb.h"

std::vector<update_instance_ptr> update_files;
std::vector<update_instance_ptr> update_directories;
std::string update_temp_filename;
uid_t fileowneruid = 0;
uid_t filegroupuid = 0;
int update_file_mode = UPDATEMODE;
bool update_dry_run = false;
int update_directory_mode = UPDATEDIRMODE;

namespace {

const char *const HOLDING_FILE = "/var/run/qzup2d.updateholding";
/* The daemon's configuration file under the install root (as main reads it). */
const char *const CONFIG_FILE = "/etc/qzup2d.conf";
const char *const LIST_NAME = "filelist.dat";

/* The daemon's own files under the install root, besides the
 * configuration, the holding file and the logs: no destination may be one
 * of them. */
const char *const OWN_FILES[] = {"/var/run/qzup2d.lock", "/var/run/qzup2d.pid",
                                 "/var/run/qzup2d.qzup2d.conf"};
/* Its directories under the root: nothing in them may be a destination
 * (the programs, the libraries, the check environment's cache). */
const char *const OWN_DIRECTORIES[] = {"/bin", "/sbin", "/lib", "/var/lib/qzd/config"};
/* The logs under the root, and the keys that may name them elsewhere. */
const char *const LOG_NAMES[] = {"message", "remoteadmin", "debug", "error"};
/* The working directory of the daemon, under the root: relative names of
 * the logs and the cache are taken from there. */
const char *const WORKING_DIRECTORY = "/bin/";

/* Files renamed into place by the current (or last) pass; main thread. */
int installed_in_pass = 0;

/* Write-out of the holding file is started after every this many bytes. */
const size_t WRITEOUT_CHUNK = 8u << 20;

/* The metrics file ("" for none), set by update_init(). Main thread. */
std::string update_stats_textfile;

/* update_file_owner and update_file_group, as read (update_init). */
std::optional<std::string> file_owner_name;
std::optional<std::string> file_group_name;
/* update_compare_content: a new answer whose size and time equal the
 * destination's is compared with it byte for byte. Main thread. */
int compare_content = 0;

void update_init_userids()
{
    fileowneruid = 0;
    filegroupuid = 0;
    if (struct passwd *pw = getpwnam(file_owner_name.value_or(FILEOWNERNAME).c_str()))
        fileowneruid = pw->pw_uid;
    if (struct passwd *pw = getpwnam(file_group_name.value_or(FILEGROUPNAME).c_str()))
        filegroupuid = pw->pw_uid;
}

/* The sink's holding file, made on first use; -1 (`*err` the error
 * number) when it cannot be made. */
int sink_fd(update_load_callback_data *sink, int *err)
{
    if (sink->fd < 0 && sink->holding) {
        if (int failed = install_holding_open(update_temp_filename, sink->holding)) {
            *err = failed;
            return -1;
        }
        sink->fd = sink->holding->fd();
    }
    return sink->fd;
}

/* Keeps the error line of `format` for the download's judging
 * (update_download_judge), which logs it in its turn. */
__attribute__((format(printf, 2, 3))) void defer_error(update_load_callback_data *sink,
                                                       const char *format, ...)
{
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    const int length = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string line;
    if (length >= 0 && alloc_ok([&] { line.resize(static_cast<size_t>(length)); })) {
        vsnprintf(line.data(), line.size() + 1, format, again);
        (void)alloc_ok([&] { sink->errors.push_back(std::move(line)); });
    }
    va_end(again);
}

void count_failure()
{
    qzup2d_stats.updateFailureDownloadsNumber.fetch_add(1, std::memory_order_relaxed);
    qzup2d_stats.updateFailureDownloadsCounter.fetch_add(1, std::memory_order_relaxed);
}

/* A pass that failed something asks for the retry pass, as a failed
 * download does. */
void ask_for_retry()
{
    ++webdb_failed_count;
    webdb_failed.store(1, std::memory_order_relaxed);
}

/* A delivered answer that contradicts its own first line: a failed
 * download, retried. */
void count_refused()
{
    count_failure();
    ask_for_retry();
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

/* `path` made absolute (a relative one taken from the daemon's working
 * directory under the root) without ".", ".." or repeated "/". May throw
 * bad_alloc. */
std::string absolute_path(const std::string &path)
{
    std::string full = path;
    if (path.empty() || path[0] != '/')
        full = qzpath_append(WORKING_DIRECTORY).value_or("/") + path;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos)
            end = full.size();
        std::string part = full.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string &part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

/* One of the daemon's own places: a file, or a directory with all it
 * holds. */
struct own_place {
    std::string path; /* absolute, as absolute_path() gives it */
    bool directory;
};

/* The value of `key` in `config`, else the default of its row among the
 * daemon's tables. May throw bad_alloc. */
std::optional<std::string> value_or_default(const configuration *config, const char *key)
{
    std::string value;
    if (config && config_parse_string(config, key, &value) == 0)
        return value;
    const setting_row *row = settings_find(daemon_settings_tables(), key);
    if (row && row->default_text && !(row->flags & SETTING_DERIVED))
        return std::string(row->default_text);
    return std::nullopt;
}

/* The daemon's own places with the configuration `config` (null: the
 * defaults). May throw bad_alloc. */
std::vector<own_place> own_places(const configuration *config)
{
    std::vector<own_place> places;
    auto under_root = [](const char *path) { return absolute_path(qzpath_append(path).value_or("")); };
    places.push_back({under_root(CONFIG_FILE), false});
    places.push_back({under_root(HOLDING_FILE), false});
    for (const char *file : OWN_FILES)
        places.push_back({under_root(file), false});
    for (const char *dir : OWN_DIRECTORIES)
        places.push_back({under_root(dir), true});
    for (const char *log : LOG_NAMES) {
        places.push_back({under_root((std::string("/logs/qzup2d_") + log + ".log").c_str()), false});
        std::string key = std::string("log_") + log + "_filename", name;
        if (config && config_parse_string(config, key.c_str(), &name) == 0)
            places.push_back({absolute_path(name), false});
    }
    if (std::optional<std::string> cache = value_or_default(config, "webdb_diskcache_directory"))
        places.push_back({absolute_path(*cache), true});
    if (config)
        for (const auto &[name, items] : config->tree)
            for (const configuration_item &item : items)
                if (!item.file.empty())
                    places.push_back({absolute_path(item.file), false});
    return places;
}

/* Whether the status records are of one file. */
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Why the destination `dest` (absolute, without dots), whose way from
 * "/" entered the directories `entered`, would reach the own place
 * `place`, or "". May throw bad_alloc. */
std::string own_place_problem(const std::string &dest, const std::vector<struct stat> &entered,
                              const own_place &place)
{
    const std::string what = place.directory ? "directory " : "file ";
    if (dest == place.path)
        return "is the daemon's own " + what + place.path;
    if (at_or_above(dest, place.path))
        return "holds the daemon's own " + what + place.path;
    if (place.directory && at_or_above(place.path, dest))
        return "lies in the daemon's own directory " + place.path;
    /* The same places by other names (links, mounts). */
    struct stat target, st;
    const bool place_exists = stat(place.path.c_str(), &st) == 0;
    if (place_exists && place.directory)
        for (const struct stat &dir : entered)
            if (same_file(dir, st))
                return "lies in the daemon's own directory " + place.path;
    if (stat(dest.c_str(), &target) != 0)
        return "";
    if (place_exists && same_file(st, target))
        return "is the daemon's own " + what + place.path;
    if (!S_ISDIR(target.st_mode))
        return "";
    for (std::string up = place.path; up != "/";) {
        up = up.substr(0, std::max<size_t>(up.rfind('/'), 1));
        if (stat(up.c_str(), &st) == 0 && same_file(st, target))
            return "holds the daemon's own " + what + place.path;
    }
    return "";
}

/* The destination of the "update_directory" line `tokens` under the
 * install root, without dots, or "" when it has none. May throw
 * bad_alloc. */
std::string synchronised_directory(const std::vector<std::string> &tokens)
{
    if (tokens.size() < 3 || !update_destination_problem(nullptr, tokens[2], -1).empty())
        return "";
    return absolute_path(qzpath_append(tokens[2].c_str()).value_or(""));
}

/* The line of the other kind (an update_instance line for an
 * update_directory line, and the other way round) with the API name of
 * `line` that `line` comes after, or null: a file and a directory of one
 * API name would share the cached answer. Lines of one file come in their
 * order there; of two files, the directory line is the later one. */
const configuration_item *api_name_partner(const configuration *config,
                                           const configuration_item &line)
{
    if (!config || line.token_count < 3)
        return nullptr;
    const bool directory = line.tokens[0] == "update_directory";
    auto other = config->tree.find(directory ? "update_instance" : "update_directory");
    if (other == config->tree.end())
        return nullptr;
    for (const configuration_item &item : other->second) {
        if (item.token_count < 3 || item.tokens[1] != line.tokens[1])
            continue;
        const bool later = item.file == line.file ? item.lineno < line.lineno : directory;
        if (later)
            return &item;
    }
    return nullptr;
}

/* The installed-file steps common to every install: install_file() with
 * the update owner, mode and the instance's times, then the count, the
 * notify marks and the success line. -1 when it was not renamed. */
int install_instance(update_instance *instance, update_holding *holding, int dir,
                     const std::string &name)
{
    install_attributes attributes;
    attributes.owner = fileowneruid;
    attributes.group = static_cast<gid_t>(filegroupuid);
    attributes.mode = static_cast<mode_t>(update_file_mode);
    if (instance->fstat) {
        attributes.set_times = true;
        attributes.times[0] = instance->fstat->st_atim;
        attributes.times[1] = instance->fstat->st_mtim;
    }
    /* Only a file with a status gets a success line. */
    bool attributes_failed = false;
    install_result result = install_file(holding, dir, name, attributes, update_shown(instance),
                                         &attributes_failed);
    if (result == install_result::failed || result == install_result::unsynced ||
        attributes_failed)
        update_count_install_failure();
    if (result == install_result::failed)
        return -1;
    ++installed_in_pass;
    update_commands_installed(instance->filename);
    if (result == install_result::installed && instance->fstat)
        qzlog_send(QZLOG_MESSAGE, "Successfully updated file %s\n", update_shown(instance));
    return 0;
}

/* Logs the failed move of the holding file `holding_path` to the
 * instance's destination with the error `err`. */
void log_move_failure(const char *holding_path, const update_instance *instance, int err)
{
    qzlog_send(QZLOG_ERROR, "Failed to move temporary holding file %s to update instance %s: %s.\n",
               holding_path, update_shown(instance), strerror(err));
}

/* The directory that holds the file instance's destination, and its name
 * there: below its `listdir`, else opened from "/" as a configured
 * destination is. */
int open_destination(const update_instance *instance, unique_fd *dir, std::string *name)
{
    if (instance->listdir >= 0)
        return install_open_parent(instance->listdir, instance->entry, dir, name);
    return install_open_trusted(instance->filename, false, dir, name);
}

/* The status of the file instance's destination (a link itself, not what
 * it names). 0 or the error number. */
int destination_status(const update_instance *instance, struct stat *st)
{
    /* A list entry's name in the directory resolved for it. */
    if (instance->listdir >= 0 && !instance->entry.empty() &&
        instance->entry.find('/') == std::string::npos)
        return install_stat(instance->listdir, instance->entry, st);
    unique_fd dir;
    std::string name;
    int err = open_destination(instance, &dir, &name);
    return err ? err : install_stat(dir.get(), name, st);
}

/* Opens the file instance's destination for the comparison of a new
 * answer with it (update_compare_content): from then on the rows are
 * written and compared in step with the destination's bytes. Nothing is
 * compared when it cannot be opened as a regular file: the answer is
 * then unchanged, as its status says. */
void start_comparison(update_load_callback_data *sink)
{
    unique_fd dir;
    std::string name;
    if (open_destination(sink->instance, &dir, &name) != 0)
        return;
    unique_fd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (file.get() < 0 || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    sink->compare = std::move(file);
    sink->comparing = true;
    sink->differs = false;
}

/* Compares the next `length` bytes of the destination with `data`; the
 * first difference (or a read error) ends the reading. */
void compare_row(update_load_callback_data *sink, const char *data, size_t length)
{
    if (sink->differs)
        return;
    char buffer[16384];
    for (size_t done = 0; done < length;) {
        const size_t want = std::min(length - done, sizeof buffer);
        ssize_t n = read(sink->compare.get(), buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || memcmp(buffer, data + done, static_cast<size_t>(n)) != 0) {
            sink->differs = true;
            sink->compare.reset();
            return;
        }
        done += static_cast<size_t>(n);
    }
}

/* The end of a compared answer: a destination longer than the answer
 * differs too. When it differs, the answer is to be installed with the
 * server's time. */
void finish_comparison(update_load_callback_data *sink)
{
    if (!sink->differs) {
        char extra;
        ssize_t n;
        do
            n = read(sink->compare.get(), &extra, 1);
        while (n < 0 && errno == EINTR);
        sink->differs = n != 0;
    }
    sink->compare.reset();
    sink->comparing = false;
    if (!sink->differs || !sink->status)
        return;
    update_status &status = *sink->status;
    status.install = true;
    status.st.st_atim.tv_sec = static_cast<time_t>(status.server_time);
    status.st.st_atim.tv_nsec = 0;
    status.st.st_mtim.tv_sec = static_cast<time_t>(status.server_time);
    status.st.st_mtim.tv_nsec = 0;
}

/* Whether the delivered answer of the file instance, of `bytes` bytes,
 * contradicts its first line `status` (logged): a modification time that
 * is no whole number of seconds, or another size than declared. */
bool answer_refused(const update_instance *instance, const update_status &status,
                    size_t bytes)
{
    if (status.text == update_status::text_state::bad_time) {
        qzlog_send(QZLOG_ERROR,
                   "The answer for %s gives the modification time '%s', no whole number of "
                   "seconds; not installed.\n",
                   update_shown(instance),
                   string_escape_controls(status.bad_time.c_str()).value_or("").c_str());
        return true;
    }
    if (status.text == update_status::text_state::ok && status.declared >= 0 &&
        static_cast<unsigned long long>(status.declared) != bytes) {
        qzlog_send(QZLOG_ERROR,
                   "The answer for %s declares %lld bytes but carries %zu; not installed.\n",
                   update_shown(instance), status.declared, bytes);
        return true;
    }
    return false;
}

/* The steps of one configured file: its directory opened once, from "/",
 * for the comparison and the install. */
void update_run_file(update_instance *instance)
{
    unique_fd dir;
    std::string name;
    const int err = install_open_trusted(instance->filename, false, &dir, &name);
    if (err == 0) {
        instance->listdir = dir.get();
        instance->entry = std::move(name);
    }
    update_holding held;
    if (update_webdb_download("up2darg=instance", instance, &held) == 0) {
        if (err) {
            log_move_failure(update_temp_filename.c_str(), instance, err);
            update_count_install_failure();
        } else
            (void)update_install_file(instance, nullptr, &held, dir.get(), instance->entry);
    }
    instance->listdir = -1;
    instance->entry.clear();
}

/* The steps of one configured directory; any failure ends its work. */
void update_run_directory(update_instance *instance)
{
    update_holding held;
    if (update_webdb_download("up2darg=directory", instance, &held) != 0)
        return;
    unique_fd parent, dir;
    std::string name;
    if (int err = install_open_trusted(instance->filename, true, &parent, &name)) {
        if (update_dry_run && err == ENOENT) {
            printf("would create directory %s\n", update_shown(instance));
            return;
        }
        qzlog_send(QZLOG_ERROR, "Failed to create directory to update %s: %s.\n",
                   instance->filename.c_str(), strerror(err));
        update_count_install_failure();
        return;
    }
    if (update_dry_run) {
        /* The list read where it was downloaded, nothing put in place. */
        if (install_open_below(parent.get(), name, &dir) != 0)
            printf("would create directory %s\n", update_shown(instance));
        else
            update_directory_list(instance, held.stream(), dir.get());
        return;
    }
    if (install_open_below(parent.get(), name, &dir) != 0 &&
        (install_mkdir(parent.get(), name, fileowneruid, static_cast<gid_t>(filegroupuid),
                       static_cast<mode_t>(update_directory_mode), instance->filename.c_str(),
                       &dir) != 0 ||
         dir.get() < 0)) {
        update_count_install_failure();
        return;
    }
    if (int err = install_place(&held, dir.get(), LIST_NAME)) {
        log_move_failure(update_temp_filename.c_str(), instance, err);
        update_count_install_failure();
        return;
    }
    update_directory_list(instance, held.stream(), dir.get());
}

/* The instance of one line of `name` (API at token 1, destination at
 * token 2) of the kind `ftype`, or null when the line gives none: a
 * short line silently, an invalid destination or a failed allocation
 * logged. */
update_instance_ptr parse_instance(const configuration *config,
                                   const std::vector<std::string> &tokens, const char *name,
                                   int ftype)
{
    if (tokens.size() < 3)
        return nullptr;
    const char *path = tokens[2].c_str();
    if (!update_destination_problem(config, tokens[2], ftype).empty()) {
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

const char *update_shown(const update_instance *instance)
{
    return instance->shown.empty() ? instance->filename.c_str() : instance->shown.c_str();
}

std::string update_destination_problem(const configuration *config, const std::string &token,
                                       int ftype)
{
    /* A leading "/" is one way of writing a path under the root. */
    const size_t first = !token.empty() && token[0] == '/' ? 1 : 0;
    if (token.size() == first)
        return "empty";
    for (size_t start = first; start <= token.size();) {
        size_t end = token.find('/', start);
        if (end == std::string::npos)
            end = token.size();
        if (end == start || token.compare(start, end - start, "..") == 0)
            return "empty or \"..\" component";
        start = end + 1;
    }
    if (ftype < 0)
        return ""; /* the text only */
    const std::optional<std::string> root_path = qzpath_append("/");
    const std::optional<std::string> dest_path = qzpath_append(token.c_str());
    if (!root_path || !dest_path)
        return "out of memory";
    std::string problem = "out of memory";
    (void)alloc_ok([&] {
        const std::string root = absolute_path(*root_path);
        const std::string dest = absolute_path(*dest_path);
        if (dest == root) {
            problem = "the install root";
            return;
        }
        unique_fd dir;
        std::string leaf, offender;
        std::vector<struct stat> entered;
        const int err = install_open_trusted(dest, ftype == VA2V_DIRECTORY, &dir, &leaf,
                                             &offender, &entered);
        for (const own_place &place : own_places(config)) {
            problem = own_place_problem(dest, entered, place);
            if (!problem.empty())
                return;
        }
        if (config) {
            std::string outer;
            config_for_each_line(config, "update_directory",
                                 [&](const std::vector<std::string> &tokens, int) {
                                     std::string top = synchronised_directory(tokens);
                                     if (!outer.empty() || top.empty() || top == dest)
                                         return;
                                     struct stat st;
                                     bool inside = at_or_above(top, dest);
                                     if (!inside && stat(top.c_str(), &st) == 0)
                                         for (const struct stat &d : entered)
                                             inside = inside || same_file(d, st);
                                     if (inside)
                                         outer = top;
                                 });
            if (!outer.empty()) {
                problem = "lies in the synchronised directory " + outer;
                return;
            }
        }
        if (err == EPERM) {
            problem = "directory " + offender + " can be changed by a user other than root";
            return;
        }
        problem.clear();
    });
    return problem;
}

bool update_destination_valid(const std::string &token)
{
    return update_destination_problem(nullptr, token, VA2V_FILE).empty();
}

std::vector<update_instance_ptr> update_parse_instances(const configuration *config,
                                                        const char *name, int ftype)
{
    std::vector<update_instance_ptr> list;
    config_for_each_line(config, name, [&](const std::vector<std::string> &tokens, int index) {
        update_instance_ptr instance = parse_instance(config, tokens, name, ftype);
        auto lines = config->tree.find(name);
        const configuration_item &line = lines->second[static_cast<size_t>(index)];
        if (instance && api_name_partner(config, line)) {
            if (line.file.empty())
                qzlog_send(QZLOG_ERROR, "Duplicate API name %s for %s; line ignored.\n",
                           tokens[1].c_str(), tokens[2].c_str());
            else
                qzlog_send(QZLOG_ERROR, "%s:%d: Duplicate API name %s for %s; line ignored.\n",
                           line.file.c_str(), line.lineno, tokens[1].c_str(), tokens[2].c_str());
            return;
        }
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

/* Why an update_instance or update_directory line of `config` is
 * refused, or "". */
std::string instance_problem(const configuration &config, const configuration_item &line)
{
    if (line.token_count < 3)
        return "needs an API name and a path";
    const int ftype = line.tokens[0] == "update_directory" ? VA2V_DIRECTORY : VA2V_FILE;
    std::string problem = update_destination_problem(&config, line.tokens[2], ftype);
    if (problem.empty()) {
        if (const configuration_item *partner = api_name_partner(&config, line))
            return "has the API name '" + line.tokens[1] + "' of the " + partner->tokens[0] +
                   " line at " + partner->file + ":" + std::to_string(partner->lineno) +
                   " (their cached answers would be one file)";
        return "";
    }
    std::string text = "has an invalid destination '" + line.tokens[2] + "'";
    /* The destination's text speaks for itself. */
    if (!update_destination_problem(&config, line.tokens[2], -1).empty() ||
        problem == "the install root")
        return text;
    return text + " (" + problem + ")";
}

/* Why an update_file_owner or update_file_group line is refused, or "". */
std::string account_problem(const configuration_item &line)
{
    if (line.token_count >= 2 && !getpwnam(line.tokens[1].c_str()))
        return "names no account of the user database (the id 0 is used)";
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
         nullptr, nullptr, nullptr, nullptr, instance_problem},
        {"update_directory", setting_kind::lines, nullptr, SETTING_ANY, 0, std::monostate{},
         nullptr, nullptr, nullptr, nullptr, instance_problem},
        {"update_file_owner", setting_kind::string, FILEOWNERNAME, SETTING_ANY, 0,
         &file_owner_name, account_problem},
        {"update_file_group", setting_kind::string, FILEGROUPNAME, SETTING_ANY, 0,
         &file_group_name, account_problem},
        {"update_file_mode", setting_kind::mode, SETTING_TEXT(UPDATEMODE), 0, 07777, 0,
         &update_file_mode},
        {"update_directory_mode", setting_kind::mode, SETTING_TEXT(UPDATEDIRMODE), 0, 07777, 0,
         &update_directory_mode},
        {"update_compare_content", setting_kind::flag, "no", SETTING_ANY, 0, &compare_content},
        {"stats_textfile", setting_kind::string, nullptr, SETTING_ANY, 0, &stats_textfile,
         textfile_problem},
        {"", setting_kind::nested, nullptr, SETTING_ANY, 0, std::monostate{}, nullptr, nullptr,
         nullptr, &update_commands_settings_table},
    },
};

int update_init(const configuration *config)
{
    qzpath_init();
    settings_read(config, update_settings_table);
    update_files = update_parse_instances(config, "update_instance", VA2V_FILE);
    update_directories = update_parse_instances(config, "update_directory", VA2V_DIRECTORY);
    update_temp_filename = qzpath_append(HOLDING_FILE).value_or("");
    update_init_userids();
    update_commands_init(config);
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
    file_owner_name.reset();
    file_group_name.reset();
    update_file_mode = UPDATEMODE;
    update_directory_mode = UPDATEDIRMODE;
    compare_content = 0;
}

int update_run()
{
    qzup2d_stats.updateApplysettingReloadsCounter.fetch_add(1, std::memory_order_relaxed);
    qzup2d_stats.updateFailureDownloadsNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateSuccessDownloadsNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateDownloadBytesNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateFailureInstallsNumber.store(0, std::memory_order_relaxed);
    installed_in_pass = 0;
    install_holding_forget();
    const time_t started = time(nullptr);
    const auto began = std::chrono::steady_clock::now();
    const int failed_before = webdb_failed_count.load();
    update_commands_pass_started();

    for (const update_instance_ptr &instance : update_files)
        update_run_file(instance.get());
    for (const update_instance_ptr &instance : update_directories)
        update_run_directory(instance.get());
    update_commands_notify();
    /* Only a pass in which nothing failed (no download, none answered from
     * the cache in place of the server, no install step) gives back the
     * cache files of names it did not ask for: a list that failed named
     * none of its entries. A dry run changes nothing. */
    if (!update_dry_run && webdb_failed_count.load() == failed_before)
        webdb_cache_sweep();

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

namespace {

/* "YYYY-MM-DD HH:MM:SS" of `t` in local time, "none" for 0. */
std::string time_text(time_t t)
{
    if (t == 0)
        return "none";
    struct tm tm;
    char text[32];
    if (!localtime_r(&t, &tm) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return std::to_string((long long)t);
    return text;
}

}  // namespace

void update_dry_run_report(const update_instance *instance, const update_status &status)
{
    struct stat st = {};
    const bool there = destination_status(instance, &st) == 0 && S_ISREG(st.st_mode);
    (void)alloc_ok([&] {
        printf("would install %s: size %lld -> %lld, mtime %s -> %s\n", update_shown(instance),
               there ? (long long)st.st_size : 0LL, status.declared,
               time_text(there ? st.st_mtime : 0).c_str(),
               time_text((time_t)status.server_time).c_str());
    });
}

int update_installed_count()
{
    return installed_in_pass;
}

int update_install_file(update_instance *instance, const update_instance *directory,
                        update_holding *holding, int dir, const std::string &name)
{
    const std::string &top = directory ? directory->filename : std::string();
    /* The checks read it at the holding path, where only root can open
     * it; it is installed from there. */
    if (update_commands_apply(instance->filename, top))
        (void)install_holding_name(holding, 0600, false);
    if (!update_commands_check(instance->filename, top, holding->fd(),
                               update_temp_filename.c_str())) {
        holding->reset();
        return -1;
    }
    return install_instance(instance, holding, dir, name);
}

void update_count_install_failure()
{
    qzup2d_stats.updateFailureInstallsNumber.fetch_add(1, std::memory_order_relaxed);
    qzup2d_stats.updateFailureInstallsCounter.fetch_add(1, std::memory_order_relaxed);
    ask_for_retry();
}

int update_mkdir(const char *dstdir, unique_fd *made)
{
    unique_fd parent;
    std::string name;
    if (int err = install_open_trusted(dstdir, false, &parent, &name)) {
        qzlog_send(QZLOG_ERROR, "Failed to create directory to update %s: %s.\n", dstdir,
                   strerror(err));
        update_count_install_failure();
        return -1;
    }
    int result = install_mkdir(parent.get(), name, fileowneruid,
                               static_cast<gid_t>(filegroupuid),
                               static_cast<mode_t>(update_directory_mode), dstdir, made);
    if (result != 0)
        update_count_install_failure();
    return result;
}

update_start update_download_start(const char *up2darg, update_instance *instance,
                                   update_download *d)
{
    d->instance = instance;
    /* The file itself is made by the first byte written (or when one is
     * needed): an unchanged file needs none. */
    if (install_holding_prepare(update_temp_filename) != 0)
        return update_start::no_holding;
    d->sink.filename = update_shown(instance);
    d->sink.holding = &d->file;
    if (instance->ftype == VA2V_FILE)
        d->sink.instance = instance;
    d->webdb.reset(libwebdb_init(webdb_get_global_env(), instance->api.c_str(),
                                 LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION, update_run_callback,
                                 LIBWEBDB_OPTION_API_ARGUMENT, up2darg,
                                 LIBWEBDB_OPTION_CALLBACK_DATA, static_cast<void *>(&d->sink),
                                 LIBWEBDB_OPTION_EOL));
    if (d->webdb &&
        (libwebdb_set_reset_callback(d->webdb.get(), update_run_reset_callback) != 0 ||
         libwebdb_set_firstline_callback(d->webdb.get(), update_run_firstline_callback) != 0 ||
         libwebdb_set_cache_name(d->webdb.get(), instance->cachename.empty()
                                                     ? instance->api.c_str()
                                                     : instance->cachename.c_str()) != 0 ||
         libwebdb_download_start(d->webdb.get()) != 0))
        d->webdb.reset();
    return d->webdb ? update_start::started : update_start::no_request;
}

void update_download_wait(update_download *d)
{
    d->result = webdb_download_wait(d->webdb.get());
    d->waited = true;
}

int update_download_judge(update_download *d, update_holding *held)
{
    update_instance *instance = d->instance;
    update_load_callback_data &sink = d->sink;
    libwebdb_object *webdb = d->webdb.get();
    for (const std::string &line : sink.errors)
        qzlog_send(QZLOG_ERROR, "%s", line.c_str());
    sink.errors.clear();
    if (webdb_download_report(webdb, d->result) != 0) {
        /* An abandoned transfer records no error of its own. */
        qzlog_send(QZLOG_ERROR, "Failed to update %s, could not download by webdb: %s\n",
                   instance->api.c_str(),
                   libwebdb_has_error(webdb) ? libwebdb_error(webdb) : "transfer abandoned");
        webdb_log_error_detail(webdb);
        count_failure();
        return 1;
    }
    if (instance->ftype == VA2V_FILE) {
        /* The comparison made while the answer was delivered, else now. */
        if (!sink.status) {
            malloc_text text(libwebdb_get_configinfo(webdb));
            sink.status = update_compare_status(instance, text.get());
        }
        if (sink.comparing)
            finish_comparison(&sink);
        if (answer_refused(instance, *sink.status, sink.total_bytes)) {
            count_refused();
            return 1;
        }
    }
    const int modified = sink.status ? update_apply_status(instance, *sink.status)
                                     : update_file_modified(instance, webdb);
    count_success(sink.total_bytes);
    if (modified && update_dry_run && instance->ftype == VA2V_FILE) {
        if (sink.status)
            update_dry_run_report(instance, *sink.status);
        else {
            malloc_text text(libwebdb_get_configinfo(webdb));
            update_dry_run_report(instance, update_compare_status(instance, text.get()));
        }
    }
    int err = 0;
    if (!modified || (update_dry_run && instance->ftype == VA2V_FILE)) {
        /* What was downloaded stays at the holding path, the daemon's. */
        if (sink.written > 0 || !install_holding_kept_empty())
            if (sink_fd(&sink, &err) >= 0)
                (void)install_holding_keep(&d->file, sink.written == 0);
        return 1;
    }
    /* An empty answer to install wrote nothing: its file is made now. */
    if (sink_fd(&sink, &err) < 0) {
        qzlog_send(QZLOG_ERROR, "Failed to open temporary holding file %s to update %s.\n",
                   update_temp_filename.c_str(), update_shown(instance));
        return 1;
    }
    *held = std::move(d->file);
    return 0;
}

int update_webdb_download(const char *up2darg, update_instance *instance, update_holding *held)
{
    held->reset();
    update_download d;
    switch (update_download_start(up2darg, instance, &d)) {
    case update_start::no_holding:
        qzlog_send(QZLOG_ERROR, "Failed to open temporary holding file %s to update %s.\n",
                   update_temp_filename.c_str(), update_shown(instance));
        return 1;
    case update_start::no_request:
        qzlog_send(QZLOG_ERROR, "Failed to update %s, could not init webdb.\n",
                   instance->api.c_str());
        count_failure();
        return 1;
    case update_start::started:
        break;
    }
    update_download_wait(&d);
    return update_download_judge(&d, held);
}

int update_run_callback(void *data, char **row, int *rowlength)
{
    auto *sink = static_cast<update_load_callback_data *>(data);
    if (!row || !row[0] || !rowlength || rowlength[0] <= 0)
        return 0;
    const size_t want = static_cast<size_t>(rowlength[0]);
    /* An answer longer than its first line says is not read to its end. */
    if (sink->status && sink->status->declared >= 0 &&
        sink->total_bytes + want > static_cast<unsigned long long>(sink->status->declared)) {
        defer_error(sink,
                    "The answer for %s is longer than the %lld bytes its first line declares "
                    "(%zu bytes received); abandoned.\n",
                    sink->filename, sink->status->declared, sink->total_bytes + want);
        return -1;
    }
    if (sink->comparing)
        compare_row(sink, row[0], want);
    if (sink->status && !sink->status->install && !sink->comparing) {
        sink->total_bytes += want;
        return 0;
    }
    size_t done = 0;
    int err = ENOSPC; /* a write that stores nothing without an error */
    const int fd = sink_fd(sink, &err);
    while (fd >= 0 && done < want) {
        ssize_t n = write(fd, row[0] + done, want - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    sink->written += done;
    if (done < want) {
        defer_error(sink, "Could not write temporary holding file %s to update %s: %s.\n",
                    update_temp_filename.c_str(), sink->filename, strerror(err));
        defer_error(sink, "Failed to update the file: %s\n", sink->filename);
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
    /* A cached answer follows: the rule of size and time alone holds. */
    sink->fresh = false;
    sink->comparing = false;
    sink->differs = false;
    sink->compare.reset();
    if (sink->written == 0)
        return 0; /* empty since it was opened */
    const int fd = sink->fd;
    if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) {
        defer_error(sink, "Failed to empty temporary holding file to update %s: %s.\n",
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
    const update_status &status = *sink->status;
    if (compare_content && sink->fresh && status.text == update_status::text_state::ok &&
        !status.install && !status.no_stat && status.declared >= 0)
        start_comparison(sink);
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
    if (*size_text)
        status.declared = size;
    /* Whole seconds, and nothing else: a time read in part would never
     * match the destination's. */
    const char *time_text = (*fields)[1];
    const char *time_end = time_text + strlen(time_text);
    long long mtime = 0;
    std::from_chars_result parsed = std::from_chars(time_text, time_end, mtime);
    if (time_text == time_end || parsed.ec != std::errc() || parsed.ptr != time_end ||
        mtime < 0) {
        status.text = update_status::text_state::bad_time;
        (void)alloc_ok([&] { status.bad_time = time_text; });
        return status;
    }
    status.server_time = mtime;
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
        qzlog_send(QZLOG_MESSAGE, "No stat for file %s\n", update_shown(instance));
    *instance->fstat = status.st;
    switch (status.text) {
    case update_status::text_state::missing:
        qzlog_send(QZLOG_ERROR, "Fail to query lib webdb files stats: %s\n",
                   update_shown(instance));
        return 0;
    case update_status::text_state::unsplit:
        qzlog_send(QZLOG_ERROR, "Fail to explode files stats %s: %s\n", update_shown(instance),
                   string_escape_controls(status.original.c_str()).value_or("").c_str());
        return 0;
    case update_status::text_state::bad_time:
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
