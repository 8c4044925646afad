/*
 * A request's cache record: its answer buffer, the temporary file that
 * receives the answer while it arrives, and the link to the API's cache
 * file and the environment's memory cache.
 *
 * File life cycle: an answer that grows past
 * WRITE_AHEAD bytes creates (or truncates) "DIR/NAME.temp", and its whole
 * blocks are written to it by the writer's thread while the rest arrives
 * (libwebdb_file_writer.h); a shorter answer touches no file until it is
 * accepted, so a "NOUPDATE" or a failed short answer creates none. An
 * accepted answer is serialized: what is not yet in the temporary file is
 * written (for a short answer: the file is created and written with one
 * call), and, when the record uses the disk cache, the file is renamed
 * over "DIR/NAME.cache" in one step, so a cache file is always a complete,
 * checked answer; without the disk cache it stays until the record is
 * emptied or freed. A failed open, write or
 * close deletes the temporary file, and then no rename happens: the
 * previous cache file stays.
 * Emptying or freeing the record deletes the temporary file by name; the
 * cache file stays. Dropping the record's cached answer (after it failed
 * its check) deletes the cache file and the memory-cache entry.
 *
 * The buffer grows geometrically and always has one NUL byte after its
 * `size` data bytes. Nothing here locks: a record belongs to one request.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "libwebdb/libwebdb_internal.h"

namespace {

/* Reads the whole file at `path` into a new malloc'd buffer with a NUL
 * after the data. 0 with *buffer (owned by the caller, released with
 * free()) and *size set; 1 on failure, outputs untouched. */
int file_read_all_size(const char *path, char **buffer, int *size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    size_t capacity = 4096;
    size_t used = 0;
    char *data = static_cast<char *>(malloc(capacity));
    int rc = data ? 0 : 1;
    while (rc == 0) {
        if (capacity - used < 2) {
            if (capacity >= static_cast<size_t>(INT_MAX)) {
                rc = 1;
                break;
            }
            size_t grown = capacity * 2;
            if (grown > static_cast<size_t>(INT_MAX))
                grown = static_cast<size_t>(INT_MAX);
            char *bigger = static_cast<char *>(realloc(data, grown));
            if (!bigger) {
                rc = 1;
                break;
            }
            data = bigger;
            capacity = grown;
        }
        ssize_t n = read(fd, data + used, capacity - used - 1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = 1;
        } else if (n == 0) {
            break;
        } else {
            used += static_cast<size_t>(n);
        }
    }
    close(fd);
    if (rc != 0) {
        free(data);
        return 1;
    }
    data[used] = '\0';
    *buffer = data;
    *size = static_cast<int>(used);
    return 0;
}

/* Answer bytes past which the temporary file is written while the answer
 * arrives. */
constexpr size_t WRITE_AHEAD = libwebdb_file_writer::BLOCK_BYTES;

/* Stops writing the temporary file; leaves it in place. */
void close_temp(libwebdb_cache *cache)
{
    cache->temp_file.discard();
    cache->temp_written = 0;
    cache->temp_failed = false;
}

/* Hands the buffer's whole blocks past those already handed over to the
 * temporary file, creating it first. */
void write_ahead(libwebdb_cache *cache)
{
    const size_t block = libwebdb_file_writer::BLOCK_BYTES;
    const size_t pending = static_cast<size_t>(cache->size) - cache->temp_written;
    if (cache->temp_failed || pending < block || static_cast<size_t>(cache->size) <= WRITE_AHEAD)
        return;
    if (!cache->temp_file.is_open()) {
        if (cache->temp_file.open(cache->temp_filename.c_str()) != 0) {
            cache->temp_failed = true;
            return;
        }
    }
    const size_t whole = pending - pending % block;
    cache->temp_file.write_async(cache->memory + cache->temp_written, whole);
    cache->temp_written += whole;
}

/* Writes the rest of the buffer into the temporary file (created when
 * absent) and closes it. 0 when the file holds the whole answer; -1 after
 * a failure, the temporary file deleted. */
int complete_temp(libwebdb_cache *cache)
{
    int rc = -1;
    if (!cache->temp_failed && cache->temp_written <= static_cast<size_t>(cache->size) &&
        (cache->temp_file.is_open() || cache->temp_file.open(cache->temp_filename.c_str()) == 0)) {
        const char *rest = cache->memory ? cache->memory + cache->temp_written : "";
        rc = cache->temp_file.finish(rest, static_cast<size_t>(cache->size) - cache->temp_written);
    }
    close_temp(cache);
    if (rc != 0)
        unlink(cache->temp_filename.c_str());
    return rc;
}

/* Drops the answer buffer. */
void release_buffer(libwebdb_cache *cache)
{
    free(cache->memory);
    cache->memory = nullptr;
    cache->size = 0;
    cache->capacity = 0;
}

/* Makes the buffer a copy of `size` bytes at `data` with a NUL after them.
 * 0 success; 1 out of memory (buffer left absent). */
int copy_into_buffer(libwebdb_cache *cache, const char *data, int size)
{
    release_buffer(cache);
    size_t capacity = static_cast<size_t>(size) + 1;
    char *memory = static_cast<char *>(malloc(capacity));
    if (!memory)
        return 1;
    if (size > 0)
        memcpy(memory, data, static_cast<size_t>(size));
    memory[size] = '\0';
    cache->memory = memory;
    cache->size = size;
    cache->capacity = capacity;
    return 0;
}

/* Sets the name and the two paths of `cache`. 0 done; -1 out of memory,
 * the record unchanged. */
int set_name(libwebdb_cache *cache, const char *name)
{
    try {
        const libwebdb_env *env = cache->env;
        const std::string dir = env->memcache_directory ? *env->memcache_directory
                                                        : std::string(LIBWEBDB_DEFAULT_CACHE_DIRECTORY);
        std::string base = dir + "/" + name;
        std::string temp = base + ".temp";
        std::string file = base + ".cache";
        cache->name = name;
        cache->temp_filename = std::move(temp);
        cache->cache_filename = std::move(file);
    } catch (...) {
        return -1;
    }
    return 0;
}

}  // namespace

bool libwebdb_cache_use_memory(const libwebdb_cache *cache)
{
    return cache && cache->memcache_enabled && cache->env && cache->env->memcache_enabled &&
           cache->env->pcache;
}

bool libwebdb_cache_use_disk(const libwebdb_cache *cache)
{
    return cache && cache->diskcache_enabled && cache->env && cache->env->diskcache_enabled;
}

libwebdb_cache *libwebdb_cache_init(libwebdb_env *env, const char *name, int memcache_enabled,
                                    int diskcache_enabled)
{
    if (!env || !name)
        return nullptr;
    libwebdb_cache *cache = new (std::nothrow) libwebdb_cache;
    if (!cache)
        return nullptr;
    cache->env = env;
    cache->memcache_enabled = memcache_enabled;
    cache->diskcache_enabled = diskcache_enabled;
    if (set_name(cache, name) != 0) {
        delete cache;
        return nullptr;
    }
    return cache;
}

int libwebdb_cache_set_name(libwebdb_cache *cache, const char *name)
{
    if (!cache || !name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        strchr(name, '/'))
        return -1;
    return set_name(cache, name);
}

int libwebdb_cache_append(libwebdb_cache *cache, const char *data, int size)
{
    if (!cache || size < 0 || (size > 0 && !data))
        return -1;
    if (size > INT_MAX - cache->size)
        return -1;

    size_t needed = static_cast<size_t>(cache->size) + static_cast<size_t>(size) + 1;
    if (needed > cache->capacity || !cache->memory) {
        size_t capacity = cache->capacity * 2;
        if (capacity < needed)
            capacity = needed;
        if (capacity < 256)
            capacity = 256;
        char *grown = static_cast<char *>(realloc(cache->memory, capacity));
        if (!grown)
            return -1;
        cache->memory = grown;
        cache->capacity = capacity;
    }

    if (size > 0)
        memcpy(cache->memory + cache->size, data, static_cast<size_t>(size));
    cache->size += size;
    cache->memory[cache->size] = '\0';
    write_ahead(cache);
    return 0;
}

int libwebdb_cache_serialize(libwebdb_cache *cache)
{
    if (!cache)
        return 0;
    /* The temporary file receives every accepted answer, whatever the
     * disk-cache flags say; they decide only whether it becomes the cache
     * file. Every byte must be in the file before it takes that name. */
    int rc = 0;
    if (!cache->temp_filename.empty()) {
        rc = complete_temp(cache);
        if (rc == 0 && libwebdb_cache_use_disk(cache) && !cache->cache_filename.empty())
            rc = rename(cache->temp_filename.c_str(), cache->cache_filename.c_str());
        else if (!libwebdb_cache_use_disk(cache))
            rc = 0;
    }
    if (libwebdb_cache_use_memory(cache) && cache->memory) {
        /* The accepted answer moves into the memory cache instead of being
         * copied: the buffer is not read again before the record is emptied,
         * and a large answer is then held once, not twice. Shrinking first
         * returns the slack of the geometric growth. */
        char *answer = cache->memory;
        if (cache->capacity > static_cast<size_t>(cache->size) + 1) {
            char *shrunk = static_cast<char *>(realloc(answer, static_cast<size_t>(cache->size) + 1));
            if (shrunk)
                answer = shrunk;
        }
        int answer_size = cache->size;
        cache->memory = nullptr;
        cache->size = 0;
        cache->capacity = 0;
        (void)libwebdb_memory_cache_insert_owned(cache->env->pcache.get(), cache->name.c_str(), answer,
                                                 answer_size);
    }
    return rc;
}

int libwebdb_cache_deserialize(libwebdb_cache *cache)
{
    if (!cache)
        return 1;
    close_temp(cache); /* a temporary file of this buffer is not completed */
    release_buffer(cache);

    if (libwebdb_cache_use_memory(cache)) {
        const char *content = nullptr;
        int size = 0;
        if (libwebdb_memory_cache_lookup(cache->env->pcache.get(), cache->name.c_str(), &content, &size) ==
            0) {
            /* A failed copy leaves no buffer; the following parse fails. */
            (void)copy_into_buffer(cache, content, size);
            return 0;
        }
    }
    if (!libwebdb_cache_use_disk(cache))
        return 1;
    char *data = nullptr;
    int size = 0;
    if (file_read_all_size(cache->cache_filename.c_str(), &data, &size) != 0)
        return 1;
    cache->memory = data;
    cache->size = size;
    cache->capacity = static_cast<size_t>(size) + 1;
    if (libwebdb_cache_use_memory(cache))
        (void)libwebdb_memory_cache_insert(cache->env->pcache.get(), cache->name.c_str(), cache->memory,
                                           cache->size);
    return 0;
}

bool libwebdb_cache_peek_memory(const libwebdb_cache *cache, const char **content, int *size)
{
    return libwebdb_cache_use_memory(cache) &&
           libwebdb_memory_cache_lookup(cache->env->pcache.get(), cache->name.c_str(), content,
                                        size) == 0;
}

void libwebdb_cache_drop(libwebdb_cache *cache)
{
    if (!cache)
        return;
    close_temp(cache);
    release_buffer(cache);
    if (libwebdb_cache_use_memory(cache))
        (void)libwebdb_memory_cache_insert(cache->env->pcache.get(), cache->name.c_str(), nullptr, 0);
    if (libwebdb_cache_use_disk(cache))
        unlink(cache->cache_filename.c_str());
}

void libwebdb_cache_empty(libwebdb_cache *cache)
{
    if (!cache)
        return;
    release_buffer(cache);
    close_temp(cache);
    unlink(cache->temp_filename.c_str());
}

void libwebdb_cache_free(libwebdb_cache *cache)
{
    if (!cache)
        return;
    close_temp(cache);
    unlink(cache->temp_filename.c_str());
    release_buffer(cache);
    delete cache;
}
