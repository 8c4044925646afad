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

#include <new>

#include <openssl/evp.h>

#include "base/alloc.h"
#include "lib/file.h"
#include "lib/qzlog.h"
#include "lib/qzstring.h"
#include "qzup2d/install.h"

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

/* Whether the file entry `name` has a place in `dir` now: its directory
 * is reached without links and it is no link itself. */
bool file_place_valid(int dir, const std::string &name)
{
    unique_fd parent;
    std::string leaf;
    if (int err = install_open_parent(dir, name, &parent, &leaf))
        return !install_refused(err);
    struct stat st;
    return install_stat(parent.get(), leaf, &st) != 0 || !S_ISLNK(st.st_mode);
}

/* Whether the file entry `name` is the list itself, "filelist.dat" at the
 * top of `dir` (also spelt "./filelist.dat"): installing it would replace
 * the list being read, and the list is deleted after it. */
bool names_the_list(int dir, const std::string &name)
{
    unique_fd parent;
    std::string leaf;
    if (install_open_parent(dir, name, &parent, &leaf) != 0 || leaf != LIST_NAME)
        return false;
    struct stat a, b;
    return fstat(parent.get(), &a) == 0 && fstat(dir, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

/* A file line: downloads the file `name` and installs it where its name
 * resolves after the download, leaving its directory's sync to `later`. */
list_line fetch_file(update_instance *instance, int dir, const std::string &source,
                     const std::string &line, const std::string &name, install_dirsync *later)
{
    if (!file_place_valid(dir, name)) {
        log_invalid(line);
        return list_line::next;
    }
    malloc_text encoded(urlencode(name.c_str()));
    std::string argument;
    if (!encoded ||
        !alloc_ok([&] { argument = "up2darg=" + source + encoded.get(); })) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory to webdb arguments for file in destination "
                   "directory for %s.\n",
                   shown(name).c_str());
        return list_line::stop;
    }
    update_instance_ptr temporary(new (std::nothrow) update_instance);
    if (!temporary) {
        qzlog_send(QZLOG_ERROR, "Failed to create an va2v sycing instance for %s.\n",
                   shown(name).c_str());
        return list_line::stop;
    }
    temporary->ftype = VA2V_FILE;
    temporary->listdir = dir;
    bool named = false;
    if (!alloc_ok([&] {
            temporary->api = encoded.get();
            temporary->filename = instance->filename + "/" + name;
            temporary->shown = shown(temporary->filename);
            temporary->entry = name;
            named = entry_cache_name(temporary->api, source + encoded.get(), &temporary->cachename);
        }) ||
        !named) {
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory to file name in destination directory for %s.\n",
                   shown(name).c_str());
        return list_line::stop;
    }
    update_holding held;
    if (update_webdb_download(argument.c_str(), temporary.get(), &held) != 0)
        return list_line::next;
    /* The place as it is now, after the download. */
    unique_fd parent;
    std::string leaf;
    if (int err = install_open_parent(dir, name, &parent, &leaf)) {
        if (install_refused(err))
            log_invalid(line);
        else
            qzlog_send(QZLOG_ERROR,
                       "Failed to move temporary holding file %s to update instance %s: %s.\n",
                       update_temp_filename.c_str(), update_shown(temporary.get()), strerror(err));
        return list_line::next;
    }
    (void)update_install_file(temporary.get(), instance, &held, parent.get(), leaf, later);
    return list_line::next;
}

/* Handles one line after the first of the list of `instance`; `source` is
 * the encoded first line. */
list_line handle_line(update_instance *instance, int dir, const std::string &source,
                      const std::string &line, install_dirsync *later)
{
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
    return fetch_file(instance, dir, source, line, name, later);
}

}  // namespace

void update_directory_list(update_instance *instance, FILE *list, int dir)
{
    if (fseek(list, 0, SEEK_SET) != 0) {
        qzlog_send(QZLOG_ERROR, "Failed to open directory list file %s.\n",
                   instance->dirlistfilename ? instance->dirlistfilename->c_str() : "");
        return;
    }
    /* The directories the list's files went to, synced at its end. */
    install_dirsync later;
    std::optional<std::string> first = file_read_string(list);
    if (first) {
        malloc_text source(urlencode(first->c_str()));
        if (!source) {
            qzlog_send(QZLOG_ERROR,
                       "Failed to allocate memory to webdb arguments for file in destination "
                       "directory for %s.\n",
                       shown(*first).c_str());
        } else {
            while (std::optional<std::string> line = file_read_string(list))
                if (handle_line(instance, dir, source.get(), *line, &later) == list_line::stop)
                    break;
        }
    }
    (void)unlinkat(dir, LIST_NAME, 0);
    install_walk_forget();
    update_sync_installed(&later);
}
