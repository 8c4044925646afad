/*
 * Disk cache and answer buffer (libwebdb_cache.h).
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "libwebdb/libwebdb_cache.h"

namespace {

/* Resizes the malloc'd `block` to `size` bytes (realloc). True done; false
 * out of memory, the block unchanged. */
bool resize_block(malloc_text *block, size_t size)
{
    char *moved = static_cast<char *>(realloc(block->get(), size));
    if (!moved)
        return false;
    (void)block->release(); /* realloc released or kept it */
    block->reset(moved);
    return true;
}

/* Bytes read from the cache file per block while it is delivered. */
constexpr size_t READ_BLOCK = 256 * 1024;

/* Closes the cache file being delivered, if any. */
void close_read(libwebdb_cache *cache)
{
    if (cache->read_fd >= 0)
        close(cache->read_fd);
    cache->read_fd = -1;
}

/* The answer bytes a record keeps whole: what its memory cache may take
 * (any length without a bound), none without a memory cache. */
long long keep_whole(const libwebdb_cache *cache)
{
    if (!libwebdb_cache_use_memory(cache))
        return 0;
    const long long bound = cache->env->pcache->max_answer;
    return bound > 0 ? bound : LLONG_MAX;
}

/* Makes room for `size` more bytes and the NUL. True done; false when
 * the buffer would pass INT_MAX or cannot grow (unchanged). */
bool reserve(libwebdb_cache *cache, int size)
{
    if (size > INT_MAX - cache->size)
        return false;
    size_t needed = static_cast<size_t>(cache->size) + static_cast<size_t>(size) + 1;
    if (needed <= cache->capacity && cache->memory)
        return true;
    size_t capacity = cache->capacity * 2;
    if (capacity < needed)
        capacity = needed;
    if (capacity < 256)
        capacity = 256;
    if (!resize_block(&cache->memory, capacity))
        return false;
    cache->capacity = capacity;
    return true;
}

/* Answer bytes past which the temporary file is written while the answer
 * arrives. */
constexpr size_t WRITE_AHEAD = libwebdb_file_writer::BLOCK_BYTES;

/* Opens (creates) the record's temporary file, its name recorded in the
 * environment's cache index first. 0 done; -1 with errno. */
int open_temp(libwebdb_cache *cache)
{
    std::string dir;
    if (alloc_ok([&] { dir = libwebdb_env_cache_directory(cache->env); }))
        (void)libwebdb_cache_index_record(&cache->env->cache_index, dir, cache->name);
    const int rc = cache->temp_file.open(cache->temp_filename.c_str());
    if (rc == 0)
        cache->temp_made = true;
    return rc;
}

/* Removes the record's temporary file, when it made one. */
void remove_temp(libwebdb_cache *cache)
{
    if (cache->temp_made)
        unlink(cache->temp_filename.c_str());
    cache->temp_made = false;
}

/* Stops writing the temporary file; leaves it in place. */
void close_temp(libwebdb_cache *cache)
{
    cache->temp_file.discard();
    cache->temp_written = 0;
    cache->temp_failed = false;
    cache->temp_errno = 0;
}

/* Hands the buffer's whole blocks past those already handed over to the
 * temporary file, creating it first. */
void write_ahead(libwebdb_cache *cache)
{
    const size_t block = libwebdb_file_writer::BLOCK_BYTES;
    const size_t pending = static_cast<size_t>(cache->size) - cache->temp_written;
    if (cache->temp_failed || pending < block ||
        (cache->discarded == 0 && static_cast<size_t>(cache->size) <= WRITE_AHEAD))
        return;
    if (!cache->temp_file.is_open()) {
        if (open_temp(cache) != 0) {
            cache->temp_failed = true;
            cache->temp_errno = errno;
            return;
        }
    }
    const size_t whole = pending - pending % block;
    cache->temp_file.write_async(cache->memory.get() + cache->temp_written, whole);
    cache->temp_written += whole;
}

/* Writes the rest of the buffer into the temporary file (created when
 * absent), syncs and closes it. 0 when the file holds the whole answer; -1
 * after a failure, with errno set to its errno and the temporary file
 * deleted. */
int complete_temp(libwebdb_cache *cache)
{
    int rc = -1;
    int err = cache->temp_failed ? cache->temp_errno : EINVAL;
    if (!cache->temp_failed && cache->temp_written <= static_cast<size_t>(cache->size)) {
        if (cache->temp_file.is_open() || open_temp(cache) == 0) {
            const char *rest = cache->memory ? cache->memory.get() + cache->temp_written : "";
            rc = cache->temp_file.finish(rest,
                                         static_cast<size_t>(cache->size) - cache->temp_written);
        }
        err = errno;
    }
    close_temp(cache);
    if (rc != 0) {
        remove_temp(cache);
        errno = err != 0 ? err : EIO;
    }
    return rc;
}

/* Drops the answer buffer. */
void release_buffer(libwebdb_cache *cache)
{
    cache->memory.reset();
    cache->size = 0;
    cache->capacity = 0;
    cache->discarded = 0;
}

/* Makes the buffer a copy of `size` bytes at `data` with a NUL after them.
 * 0 success; 1 out of memory (buffer left absent). */
int copy_into_buffer(libwebdb_cache *cache, const char *data, int size)
{
    release_buffer(cache);
    size_t capacity = static_cast<size_t>(size) + 1;
    malloc_text memory(static_cast<char *>(malloc(capacity)));
    if (!memory)
        return 1;
    if (size > 0)
        memcpy(memory.get(), data, static_cast<size_t>(size));
    memory[size] = '\0';
    cache->memory = std::move(memory);
    cache->size = size;
    cache->capacity = capacity;
    return 0;
}

/* Sets the name and the two paths of `cache`. 0 done; -1 out of memory,
 * the record unchanged. */
int set_name(libwebdb_cache *cache, const char *name)
{
    const libwebdb_env *env = cache->env;
    std::string temp, file, copy;
    if (!alloc_ok([&] {
            const std::string base = libwebdb_env_cache_directory(env) + "/" + name;
            temp = base + ".temp";
            file = base + ".cache";
            copy = name;
        }))
        return -1;
    cache->name = std::move(copy);
    cache->temp_filename = std::move(temp);
    cache->cache_filename = std::move(file);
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
    std::unique_ptr<libwebdb_cache, libwebdb_cache_deleter> cache(new (std::nothrow)
                                                                      libwebdb_cache);
    if (!cache)
        return nullptr;
    cache->env = env;
    cache->memcache_enabled = memcache_enabled;
    cache->diskcache_enabled = diskcache_enabled;
    if (set_name(cache.get(), name) != 0)
        return nullptr;
    return cache.release();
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
    if (!reserve(cache, size))
        return -1;

    if (size > 0)
        memcpy(cache->memory.get() + cache->size, data, static_cast<size_t>(size));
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
    cache->store_errno = 0;
    if (!cache->temp_filename.empty()) {
        rc = complete_temp(cache);
        if (rc == 0 && libwebdb_cache_use_disk(cache) && !cache->cache_filename.empty() &&
            rename(cache->temp_filename.c_str(), cache->cache_filename.c_str()) != 0) {
            rc = -1;
            const int err = errno;
            remove_temp(cache);
            errno = err;
        } else if (rc == 0 && libwebdb_cache_use_disk(cache) && !cache->cache_filename.empty()) {
            cache->temp_made = false; /* it is the cache file now */
        }
        if (rc != 0 && !libwebdb_cache_use_disk(cache))
            rc = 0;
    }
    if (rc != 0) {
        /* The previous answer is older than the one the server just sent:
         * served again (after a restart, or as the memory cache's copy) it
         * would take the files back in time. Without either, the next
         * request asks for the whole answer. */
        cache->store_errno = errno != 0 ? errno : EIO;
        release_buffer(cache);
        unlink(cache->cache_filename.c_str());
        if (libwebdb_cache_use_memory(cache))
            (void)libwebdb_memory_cache_insert(cache->env->pcache.get(), cache->name.c_str(),
                                               nullptr, 0);
        return -1;
    }
    if (libwebdb_cache_use_memory(cache) &&
        (cache->discarded > 0 || !libwebdb_memory_cache_fits(cache->env->pcache.get(), cache->size))) {
        /* Too long for the memory cache: an older entry must not stay. */
        (void)libwebdb_memory_cache_insert(cache->env->pcache.get(), cache->name.c_str(), nullptr,
                                           0);
    } else if (libwebdb_cache_use_memory(cache) && cache->memory) {
        /* The accepted answer moves into the memory cache instead of being
         * copied: the buffer is not read again before the record is emptied,
         * and a large answer is then held once, not twice. Shrinking first
         * returns the slack of the geometric growth. */
        malloc_text answer = std::move(cache->memory);
        if (cache->capacity > static_cast<size_t>(cache->size) + 1)
            (void)resize_block(&answer, static_cast<size_t>(cache->size) + 1);
        const int answer_size = cache->size;
        release_buffer(cache);
        (void)libwebdb_memory_cache_insert_owned(cache->env->pcache.get(), cache->name.c_str(),
                                                 std::move(answer), answer_size);
    }
    return rc;
}

int libwebdb_cache_deserialize(libwebdb_cache *cache)
{
    if (!cache)
        return 1;
    close_temp(cache); /* a temporary file of this buffer is not completed */
    close_read(cache);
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
    cache->read_fd = open(cache->cache_filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (cache->read_fd < 0)
        return 1;
    /* An empty file is an empty answer: the buffer exists all the same. A
     * file the memory cache can take is read whole (and copied there). */
    if (!reserve(cache, 0)) {
        close_read(cache);
        return 1;
    }
    cache->memory[0] = '\0';
    const long long whole = keep_whole(cache);
    int more;
    do
        more = libwebdb_cache_read_more(cache);
    while (more == 1 && cache->size <= whole);
    if (more < 0) {
        release_buffer(cache);
        return 1;
    }
    return 0;
}

int libwebdb_cache_read_more(libwebdb_cache *cache)
{
    if (!cache || cache->read_fd < 0)
        return 0;
    if (!reserve(cache, static_cast<int>(READ_BLOCK))) {
        close_read(cache);
        return -1;
    }
    ssize_t n;
    do
        n = read(cache->read_fd, cache->memory.get() + cache->size, READ_BLOCK);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        close_read(cache);
        return -1;
    }
    if (n > 0) {
        cache->size += static_cast<int>(n);
        cache->memory[cache->size] = '\0';
        return 1;
    }
    close_read(cache);
    if (cache->discarded == 0 && libwebdb_cache_use_memory(cache))
        (void)libwebdb_memory_cache_insert(cache->env->pcache.get(), cache->name.c_str(),
                                           cache->memory.get(), cache->size);
    return 0;
}

int libwebdb_cache_consume(libwebdb_cache *cache, int n)
{
    if (!cache || !cache->memory || n < static_cast<int>(WRITE_AHEAD) || n > cache->size)
        return 0;
    if (cache->discarded == 0 && cache->size <= keep_whole(cache))
        return 0;
    if (cache->read_fd < 0 && !cache->temp_failed &&
        cache->temp_written < static_cast<size_t>(n)) {
        /* Arriving bytes reach the temporary file before they go. */
        if (!cache->temp_file.is_open() && open_temp(cache) != 0) {
            cache->temp_failed = true;
            cache->temp_errno = errno;
        } else {
            cache->temp_file.write_async(cache->memory.get() + cache->temp_written,
                                         static_cast<size_t>(n) - cache->temp_written);
            cache->temp_written = static_cast<size_t>(n);
        }
    }
    const size_t rest = static_cast<size_t>(cache->size - n);
    memmove(cache->memory.get(), cache->memory.get() + n, rest + 1); /* the NUL too */
    cache->size -= n;
    cache->discarded += n;
    cache->temp_written = cache->temp_written > static_cast<size_t>(n)
                              ? cache->temp_written - static_cast<size_t>(n)
                              : 0;
    return n;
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
    close_read(cache);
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
    close_read(cache);
    close_temp(cache);
    remove_temp(cache);
}

void libwebdb_cache_free(libwebdb_cache *cache)
{
    libwebdb_cache_empty(cache);
    delete cache;
}
