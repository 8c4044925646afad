/*
 * libwebdb_cache_index (libwebdb_cache_index.h).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <new>

#include "libwebdb/libwebdb_cache_index.h"
#include "libwebdb/libwebdb_common.h"

namespace {

const char INDEX_NAME[] = "libwebdb.index";

/* Reads the index file once. 0 done (a missing file is an empty index);
 * -1 it cannot be read or out of memory. */
int load(libwebdb_cache_index *index, const std::string &dir)
{
    if (index->loaded)
        return 0;
    std::string path;
    if (!alloc_ok([&] { path = libwebdb_cache_index_path(dir); }))
        return -1;
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        index->loaded = errno == ENOENT;
        return index->loaded ? 0 : -1;
    }
    bool ok = alloc_ok([&] {
        std::string line;
        for (int c; (c = getc(f)) != EOF;) {
            if (c != '\n') {
                line += static_cast<char>(c);
            } else if (!line.empty()) {
                index->recorded.insert(line);
                line.clear();
            }
        }
    });
    ok = ok && !ferror(f);
    fclose(f);
    index->loaded = ok;
    return ok ? 0 : -1;
}

/* Writes `text` whole to `fd`. True done. */
bool write_text(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

/* Unlinks DIR/NAME followed by `suffix`. */
void remove_file(const std::string &dir, const std::string &name, const char *suffix)
{
    std::string path;
    if (alloc_ok([&] { path = dir + "/" + name + suffix; }))
        (void)unlink(path.c_str());
}

}  // namespace

std::string libwebdb_cache_index_path(const std::string &dir)
{
    return dir + "/" + INDEX_NAME;
}

int libwebdb_cache_index_record(libwebdb_cache_index *index, const std::string &dir,
                                const std::string &name)
{
    if (name.find('\n') != std::string::npos || load(index, dir) != 0)
        return -1;
    if (index->recorded.count(name) != 0)
        return 0;
    std::string path, line;
    if (!alloc_ok([&] {
            path = libwebdb_cache_index_path(dir);
            line = name + "\n";
        }))
        return -1;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const bool written = write_text(fd, line);
    if (close(fd) != 0 || !written)
        return -1;
    return alloc_ok([&] { index->recorded.insert(name); }) ? 0 : -1;
}

void libwebdb_cache_index_use(libwebdb_cache_index *index, const std::string &name)
{
    (void)alloc_ok([&] { index->used.insert(name); });
}

int libwebdb_cache_index_sweep(libwebdb_cache_index *index, const std::string &dir,
                               void (*removed)(void *data, const char *name), void *data)
{
    if (load(index, dir) != 0)
        return -1;
    std::set<std::string> kept;
    std::string text, path, temp;
    if (!alloc_ok([&] {
            for (const std::string &name : index->recorded) {
                if (index->used.count(name) != 0) {
                    kept.insert(name);
                    text += name + "\n";
                }
            }
            path = libwebdb_cache_index_path(dir);
            temp = path + ".new";
        }))
        return -1;
    for (const std::string &name : index->recorded) {
        if (kept.count(name) != 0)
            continue;
        remove_file(dir, name, ".cache");
        remove_file(dir, name, ".temp");
        if (removed)
            removed(data, name.c_str());
    }
    index->recorded.swap(kept);
    index->used.clear();
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const bool written = write_text(fd, text) && fdatasync(fd) == 0;
    if (close(fd) != 0 || !written || rename(temp.c_str(), path.c_str()) != 0) {
        (void)unlink(temp.c_str());
        return -1;
    }
    return 0;
}

int libwebdb_cache_index_remove_temps(libwebdb_cache_index *index, const std::string &dir)
{
    if (load(index, dir) != 0)
        return -1;
    for (const std::string &name : index->recorded)
        remove_file(dir, name, ".temp");
    return 0;
}
