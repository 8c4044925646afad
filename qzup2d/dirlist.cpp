/*
 * The directory list of a synchronised directory (see dirlist.h).
 */
#include "qzup2d/dirlist.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "base/alloc.h"
#include "lib/file.h"
#include "lib/qzlog.h"
#include "lib/qzstring.h"
#include "qzup2d/install.h"
#include "qzup2d/webdb.h"

namespace {

const char *const LIST_NAME = "filelist.dat";

/* Outcome of one line of a directory list. */
enum class list_line { next, stop };

/* Whether the entry name `name` may be looked up at all: not empty, not
 * absolute, no NUL byte. (".." and links are refused by the lookup.) */
bool name_acceptable(const std::string &name)
{
    return !name.empty() && name[0] != '/' && name.find('\0') == std::string::npos;
}

/* The cache name of the directory-list entry requested as API `api` with
 * the argument "up2darg=" + `argument`: "API_ARGUMENT" (neither holds a
 * "_", which URL encoding turns into "%5f"), or the MD5 of that in
 * lowercase hexadecimal when it is longer than 200 bytes, so that the
 * cache file's name stays within the file system's limit. False when the
 * digest could not be made. May throw bad_alloc (a step of alloc_ok). */
bool entry_cache_name(const std::string &api, const std::string &argument, std::string *out)
{
    std::string name = api + "_" + argument;
    if (name.size() <= 200) {
        *out = std::move(name);
        return true;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return false;
    static const char hex[] = "0123456789abcdef";
    out->clear();
    for (unsigned int i = 0; i < length; ++i) {
        *out += hex[digest[i] >> 4];
        *out += hex[digest[i] & 15];
    }
    return true;
}

/* `text`, a name from the server, as messages show it. */
std::string shown(const std::string &text)
{
    return string_escape_controls(text.c_str()).value_or("");
}

void log_invalid(const std::string &line)
{
    qzlog_send(QZLOG_ERROR, "Invalid directory list to update %s.\n", shown(line).c_str());
}

/* A "d" line: creates the subdirectory `name` unless it is there. */
list_line make_subdirectory(update_instance *instance, int dir, const std::string &line,
                            const std::string &name)
{
    std::string subdir;
    if (!alloc_ok([&] { subdir = shown(instance->filename + "/" + name); })) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory to name of destination directory for %s.\n",
                   shown(name).c_str());
        return list_line::stop;
    }
    unique_fd parent;
    std::string leaf;
    if (int err = install_open_parent(dir, name, &parent, &leaf)) {
        if (install_refused(err))
            log_invalid(line);
        else
            qzlog_send(QZLOG_ERROR, "Failed to create directory to update %s: %s.\n",
                       subdir.c_str(), strerror(err));
        return list_line::next;
    }
    struct stat st;
    const bool exists = install_stat(parent.get(), leaf, &st) == 0;
    if (exists && S_ISLNK(st.st_mode))
        log_invalid(line);
    else if (update_dry_run && (!exists || !S_ISDIR(st.st_mode)))
        printf("would create directory %s\n", subdir.c_str());
    else if (!exists || !S_ISDIR(st.st_mode)) /* mkdirat says why something else is in the way */
        (void)install_mkdir(parent.get(), leaf, fileowneruid, filegroupuid,
                            static_cast<mode_t>(update_directory_mode), subdir.c_str(), nullptr);
    return list_line::next;
}

/* A file entry's place as resolved for its download: its directory
 * (shared with the entries next to it), the directory's device and inode,
 * and its name there. */
struct entry_place {
    std::shared_ptr<unique_fd> dir;
    struct stat dir_st = {};
    std::string leaf;
};

/* Whether the file entry `name` has a place in `dir` now: its directory
 * is reached without links and it is no link itself. `*place` receives
 * the place when it was resolved (nothing when its directory does not
 * exist yet). */
bool file_place_valid(install_place_cache *places, int dir, const std::string &name,
                      entry_place *place)
{
    if (int err = places->open_parent(dir, name, &place->dir, &place->dir_st, &place->leaf)) {
        place->dir.reset();
        return !install_refused(err);
    }
    struct stat st;
    return install_stat(place->dir->get(), place->leaf, &st) != 0 || !S_ISLNK(st.st_mode);
}

/* Whether the file entry `name` is the list itself, "filelist.dat" at the
 * top of `dir` (also spelt "./filelist.dat"): installing it would replace
 * the list being read, and the list is deleted after it. */
bool names_the_list(int dir, const std::string &name)
{
    /* Only a name that holds the list's name can resolve to it. */
    if (name.find(LIST_NAME) == std::string::npos)
        return false;
    unique_fd parent;
    std::string leaf;
    if (install_open_parent(dir, name, &parent, &leaf) != 0 || leaf != LIST_NAME)
        return false;
    struct stat a, b;
    return fstat(parent.get(), &a) == 0 && fstat(dir, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

/* A file line's temporary instance and request argument, or nothing
 * when memory ran out (`*failed` names the message's kind: 1 argument,
 * 2 instance, 3 file name). */
struct entry_request {
    update_instance_ptr temporary;
    std::string argument;
};
bool make_request(update_instance *instance, int dir, const std::string &source,
                  const std::string &name, const entry_place &place, entry_request *out,
                  int *failed)
{
    malloc_text encoded(urlencode(name.c_str()));
    if (!encoded || !alloc_ok([&] { out->argument = "up2darg=" + source + encoded.get(); })) {
        *failed = 1;
        return false;
    }
    out->temporary.reset(new (std::nothrow) update_instance);
    if (!out->temporary) {
        *failed = 2;
        return false;
    }
    update_instance *temporary = out->temporary.get();
    temporary->ftype = VA2V_FILE;
    /* Its status is read through the place resolved for its download. */
    temporary->listdir = place.dir ? place.dir->get() : dir;
    bool named = false;
    if (!alloc_ok([&] {
            temporary->api = encoded.get();
            temporary->filename = instance->filename + "/" + name;
            temporary->shown = shown(temporary->filename);
            temporary->entry = place.dir ? place.leaf : name;
            named = entry_cache_name(temporary->api, source + encoded.get(), &temporary->cachename);
        }) ||
        !named) {
        *failed = 3;
        return false;
    }
    return true;
}

/* Logs the memory failure `failed` of make_request() for `name`. */
void log_request_failure(int failed, const std::string &name)
{
    const std::string text = shown(name);
    if (failed == 1)
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory to webdb arguments for file in destination "
                   "directory for %s.\n",
                   text.c_str());
    else if (failed == 2)
        qzlog_send(QZLOG_ERROR, "Failed to create an va2v sycing instance for %s.\n", text.c_str());
    else
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory to file name in destination directory for %s.\n",
                   text.c_str());
}

/* After the download of the file entry `name` (`*held`, to be installed):
 * installs it where its name resolves now, so that a link swapped in
 * meanwhile is found. */
void install_entry(update_instance *instance, update_instance *temporary, int dir,
                   const std::string &line, const std::string &name, update_holding *held)
{
    unique_fd parent;
    std::string leaf;
    if (int err = install_open_parent(dir, name, &parent, &leaf)) {
        if (install_refused(err))
            log_invalid(line);
        else
            qzlog_send(QZLOG_ERROR,
                       "Failed to move temporary holding file %s to update instance %s: %s.\n",
                       update_temp_filename.c_str(), update_shown(temporary), strerror(err));
        return;
    }
    (void)update_install_file(temporary, instance, held, parent.get(), leaf);
}

/* A file line handled in its turn without a download started ahead:
 * downloads the file `name` and installs it. */
list_line fetch_file(update_instance *instance, int dir, install_place_cache *places,
                     const std::string &source, const std::string &line, const std::string &name)
{
    entry_place place;
    if (!file_place_valid(places, dir, name, &place)) {
        log_invalid(line);
        return list_line::next;
    }
    entry_request request;
    int failed = 0;
    if (!make_request(instance, dir, source, name, place, &request, &failed)) {
        log_request_failure(failed, name);
        return list_line::stop;
    }
    update_holding held;
    if (update_webdb_download(request.argument.c_str(), request.temporary.get(), &held) != 0)
        return list_line::next;
    install_entry(instance, request.temporary.get(), dir, line, name, &held);
    return list_line::next;
}

/* One line of the list waiting for its turn; a file line's download may
 * be under way already (`download` set). */
struct pending_line {
    std::string line;
    entry_place place;
    entry_request request;
    std::unique_ptr<update_download> download;
    std::string key; /* the started download's destination, "DEV:INO/LEAF" */
};

/* Handles one line after the first of the list of `instance`; `source` is
 * the encoded first line. */
list_line handle_line(update_instance *instance, int dir, install_place_cache *places,
                      const std::string &source, pending_line *pending)
{
    const std::string &line = pending->line;
    if (line.size() < 3 || line[1] != ' ') {
        log_invalid(line);
        return list_line::next;
    }
    const std::string name = line.substr(2);
    if (!name_acceptable(name)) {
        log_invalid(line);
        return list_line::next;
    }
    if (line[0] == 'd')
        return make_subdirectory(instance, dir, line, name);
    if (names_the_list(dir, name)) {
        log_invalid(line);
        return list_line::next;
    }
    if (!pending->download)
        return fetch_file(instance, dir, places, source, line, name);
    update_holding held;
    if (update_download_judge(pending->download.get(), &held) == 0)
        install_entry(instance, pending->request.temporary.get(), dir, line, name, &held);
    return list_line::next;
}

/* The lines of one list read ahead of their turn, with up to `width`
 * downloads of file lines under way at once; each line is handled, and
 * logged, in list order. A file line's download is started ahead only
 * when that can be done silently and changes nothing another line could
 * see: a valid place, no request of the same cache name or destination
 * under way, nothing failing; any other line waits for its turn and is
 * handled there as it comes. */
class list_window {
public:
    list_window(update_instance *instance, FILE *list, int dir, const std::string &source,
                size_t width)
        : instance_(instance), list_(list), dir_(dir), source_(source), width_(width)
    {
    }

    /* Handles every line in turn; stops at a line that ends the list. */
    void run()
    {
        for (;;) {
            fill();
            if (lines_.empty())
                return;
            pending_line &front = lines_.front();
            if (front.download) {
                update_download_wait(front.download.get());
                --running_;
                front.key.clear();
                fill(); /* the next downloads go out while this one is installed */
            }
            const list_line next = handle_line(instance_, dir_, &places_, source_, &front);
            lines_.pop_front();
            if (next == list_line::stop)
                return;
        }
    }

private:
    /* Lines read ahead beyond the downloads under way, at most. */
    static constexpr size_t SPARE_LINES = 64;

    void fill()
    {
        while (!ended_ && running_ < width_ && lines_.size() < width_ + SPARE_LINES) {
            std::optional<std::string> line = file_read_string(list_);
            if (!line) {
                ended_ = true;
                return;
            }
            if (!alloc_ok([&] { lines_.emplace_back(); })) {
                ended_ = true; /* what was read is still handled */
                return;
            }
            lines_.back().line = std::move(*line);
            start_ahead(&lines_.back());
        }
    }

    /* Starts the download of `p` when it is a file line that may go
     * ahead (see the class). */
    void start_ahead(pending_line *p)
    {
        const std::string &line = p->line;
        if (line.size() < 3 || line[1] != ' ' || line[0] == 'd' || !install_holding_unnamed())
            return;
        std::string name;
        if (!alloc_ok([&] { name = line.substr(2); }) || !name_acceptable(name) ||
            names_the_list(dir_, name) || !file_place_valid(&places_, dir_, name, &p->place))
            return;
        int failed = 0;
        if (!make_request(instance_, dir_, source_, name, p->place, &p->request, &failed))
            return;
        const std::string &cachename = p->request.temporary->cachename;
        /* A place whose directory is still to be made (by a "d" line
         * before it) is known by its name. */
        std::string key;
        if (!alloc_ok([&] {
                key = p->place.dir ? std::to_string(p->place.dir_st.st_dev) + ":" +
                                         std::to_string(p->place.dir_st.st_ino) + "/" +
                                         p->place.leaf
                                   : "/" + name;
            }))
            return;
        for (const pending_line &other : lines_)
            if (other.download && (other.key == key ||
                                   other.request.temporary->cachename == cachename))
                return;
        std::unique_ptr<update_download> d(new (std::nothrow) update_download);
        if (!d || update_download_start(p->request.argument.c_str(), p->request.temporary.get(),
                                        d.get()) != update_start::started)
            return;
        p->download = std::move(d);
        p->key = std::move(key);
        ++running_;
    }

    update_instance *instance_;
    FILE *list_;
    int dir_;
    const std::string &source_;
    size_t width_;
    install_place_cache places_;
    std::deque<pending_line> lines_;
    size_t running_ = 0;
    bool ended_ = false;
};

}  // namespace

void update_directory_list(update_instance *instance, FILE *list, int dir)
{
    if (!list || fseek(list, 0, SEEK_SET) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to open directory list file %s.\n",
                   instance->dirlistfilename ? instance->dirlistfilename->c_str() : "");
        return;
    }
    std::optional<std::string> first = file_read_string(list);
    if (first) {
        malloc_text source(urlencode(first->c_str()));
        std::string encoded;
        if (!source || !alloc_ok([&] { encoded = source.get(); })) {
            log_request_failure(1, *first);
        } else {
            const size_t width = webdb_download_pipeline > 0 ? webdb_download_pipeline : 1;
            list_window(instance, list, dir, encoded, width).run();
        }
    }
    (void)unlinkat(dir, LIST_NAME, 0);
    install_walk_forget();
}
