/*
 * Disk cache: a request's cache record, holding its answer buffer, the
 * temporary file that receives the answer while it arrives, and the link
 * to the API's cache file and the environment's memory cache.
 *
 * File life cycle: an answer that grows past WRITE_AHEAD bytes creates (or
 * truncates) "DIR/NAME.temp", and its whole blocks are written to it by the
 * writer's thread while the rest arrives (libwebdb_file_writer.h); a shorter
 * answer touches no file until it is accepted, so a "NOUPDATE" or a failed
 * short answer creates none. An accepted answer is serialized: what is not
 * yet in the temporary file is written (for a short answer: the file is
 * created and written with one call), and, when the record uses the disk
 * cache, the file is renamed over "DIR/NAME.cache" in one step, so a cache
 * file is always a complete, checked answer; without the disk cache it
 * stays until the record is emptied or freed. A failed open, write, sync
 * or close deletes the temporary file, and then no rename happens; when
 * the record uses the cache file, the previous cache file is deleted too
 * (as after a failed rename) and so is the memory-cache entry: neither
 * cache then holds an answer older than the one the server last sent.
 * Emptying or freeing the record deletes the temporary
 * file by name; the cache file stays. Dropping the record's cached answer
 * (after it failed its check) deletes the cache file and the memory-cache
 * entry. Both files are copies of synced content and are made mode 0600
 * (the library creates no directory: the caller's is used as it is).
 *
 * The buffer grows geometrically and always has one NUL byte after its
 * `size` data bytes. It is a window on the answer: `discarded` bytes
 * before it were parsed and dropped (libwebdb_cache_consume). An answer
 * is dropped from the front only once it is longer than the memory cache
 * keeps (all of it without one), so an answer the memory cache can take
 * is always whole. A cached answer is delivered from the memory cache
 * whole, or from the cache file in blocks of READ_BLOCK bytes
 * (libwebdb_cache_read_more) through the same window. Threads: the rule
 * of libwebdb.h (a record belongs to one request).
 */
#ifndef LIBWEBDB_CACHE_H
#define LIBWEBDB_CACHE_H

#include <stddef.h>

#include <memory>
#include <string>

#include "libwebdb/libwebdb_common.h"
#include "libwebdb/libwebdb_env.h"
#include "libwebdb/libwebdb_file_writer.h"

struct libwebdb_cache {
    std::string cache_filename;
    std::string temp_filename;
    libwebdb_file_writer temp_file; /* the temporary file while written */
    size_t temp_written = 0;        /* buffer bytes handed to temp_file */
    bool temp_failed = false;       /* this answer's temporary file failed */
    int temp_errno = 0;             /* why, when temp_failed */
    /* The temporary file was created by this record and not yet renamed
     * or removed: only then is there one of this record's to remove. */
    bool temp_made = false;
    int store_errno = 0;            /* errno of the last serialize's failure; 0 none */
    int size = 0;                   /* answer bytes in memory */
    long long discarded = 0;        /* answer bytes dropped before `memory` */
    int read_fd = -1;               /* the cache file being delivered in blocks; -1 none */
    malloc_text memory;             /* answer buffer, NUL after the data; null: absent */
    size_t capacity = 0;            /* bytes allocated at memory */
    libwebdb_env *env = nullptr;    /* not owned */
    int memcache_enabled = 0;
    int diskcache_enabled = 0;
    std::string name;
};

/* A new record for the cache name `name` in `env` (not owned; it must
 * outlive the record), with "DIR/NAME.temp" and "DIR/NAME.cache" as paths.
 * Owned by the caller, released with libwebdb_cache_free; null for a null
 * environment or name or when out of memory. */
libwebdb_cache *libwebdb_cache_init(libwebdb_env *env, const char *name, int memcache_enabled,
                                    int diskcache_enabled);
/* Appends `size` bytes to the buffer and to the temporary file (opened by
 * the first chunk after the record was emptied; a write error deletes it for
 * the rest of the answer and is not reported). 0 success; -1 for a bad
 * argument, when size + `size` would exceed INT_MAX, or when the buffer
 * cannot grow: the buffer and the file are then left as they were. */
int libwebdb_cache_append(libwebdb_cache *cache, const char *data, int size);
/* Gives an empty record (nothing appended yet) the cache name `name` and
 * its paths. 0 done; -1 for a name that is null, empty, "." or "..", or
 * holds a "/", or when out of memory (the record is then unchanged). */
int libwebdb_cache_set_name(libwebdb_cache *cache, const char *name);
/* Stores the accepted answer: when the record uses the cache file, the
 * temporary file completed, synced and renamed over it; then moved into
 * the memory cache (outcome ignored; the buffer is then absent). 0 success
 * or no cache file in use; -1 when the record uses the cache file and the
 * write, sync or rename fails: store_errno holds the failure's errno, the
 * previous cache file and the memory-cache entry of the name are deleted
 * and the buffer is dropped. store_errno is 0 after every other call. */
int libwebdb_cache_serialize(libwebdb_cache *cache);
/* Replaces the buffer by the cached answer: from the memory cache when it
 * has the name (whole), else from the cache file: whole (and then copied
 * into the memory cache) when the memory cache can take it, else its
 * first blocks, the file staying open for libwebdb_cache_read_more (a
 * record without a memory cache reads one block). 0 a cached answer is loaded
 * (the buffer, owned by the record, has a NUL after it; a memory-cache
 * copy that cannot be made leaves it absent); 1 none, the buffer is left
 * absent. */
int libwebdb_cache_deserialize(libwebdb_cache *cache);
/* Appends the next block of the cache file opened by deserialize. 1 a
 * block was appended; 0 the file is at its end (or none is open): it is
 * closed, and a file read whole into the buffer is copied into the memory
 * cache when it fits there; -1 a read failed or the buffer cannot grow
 * (the file is closed). */
int libwebdb_cache_read_more(libwebdb_cache *cache);
/* The first `n` buffer bytes are parsed and no longer needed: they are
 * dropped (the rest moved to the front) when the answer is past what the
 * memory cache keeps and `n` is at least WRITE_AHEAD; while an answer
 * arrives (no cache file is being read) they are first handed to the
 * temporary file. The number of bytes dropped, 0 when none. */
int libwebdb_cache_consume(libwebdb_cache *cache, int n);
/* True, with the memory-cache entry of the record's name (borrowed, valid
 * until the entry changes), when the record uses the memory cache and it
 * has one; false otherwise (outputs untouched). */
bool libwebdb_cache_peek_memory(const libwebdb_cache *cache, const char **content, int *size);
/* Drops the buffer, closes and deletes the temporary file; null ignored. */
void libwebdb_cache_empty(libwebdb_cache *cache);
/* Forgets the cached answer of the record's name: drops the buffer, the
 * memory-cache entry (when the record uses the memory cache) and the cache
 * file (when it uses the cache file). For an answer that failed its check:
 * the next request then asks for the whole answer again. */
void libwebdb_cache_drop(libwebdb_cache *cache);
/* Releases the record and deletes its temporary file; the cache file
 * stays. Null is ignored. */
void libwebdb_cache_free(libwebdb_cache *cache);
struct libwebdb_cache_deleter {
    void operator()(libwebdb_cache *cache) const { libwebdb_cache_free(cache); }
};
/* The record uses the memory cache only when its own flag and the
 * environment's are set and the environment has a memory cache; the cache
 * file only when both disk-cache flags are set. */
bool libwebdb_cache_use_memory(const libwebdb_cache *cache);
bool libwebdb_cache_use_disk(const libwebdb_cache *cache);

#endif
