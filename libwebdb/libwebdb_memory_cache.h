/*
 * Memory cache: per environment, the last accepted answer of every cache
 * name, in an ordered map keyed by name (byte order, case-sensitive).
 * Entries are replaced by the next answer of the same name and released
 * only with the cache; nothing expires. Threads: the rule of libwebdb.h.
 */
#ifndef LIBWEBDB_MEMORY_CACHE_H
#define LIBWEBDB_MEMORY_CACHE_H

#include <functional>
#include <map>
#include <string>

#include "libwebdb/libwebdb_common.h"

struct libwebdb_memory_cache_item {
    malloc_text content; /* `size` bytes */
    int size = 0;
};

struct libwebdb_memory_cache {
    std::map<std::string, libwebdb_memory_cache_item, std::less<>> tree;
};

/* A new, empty cache owned by the caller (release with
 * libwebdb_memory_cache_free), or null when out of memory. */
libwebdb_memory_cache *libwebdb_memory_cache_init();
/* Removes the entry of `name`, then stores a copy of `size` bytes of
 * `content` under it. 0 stored; 1 not stored (null cache or name, null
 * content or a negative size, which leave the entry removed, or no memory). */
int libwebdb_memory_cache_insert(libwebdb_memory_cache *pcache, const char *name,
                                 const char *content, int size);
/* Like libwebdb_memory_cache_insert, but takes `content`, a block of at
 * least `size` bytes, instead of copying it (it is released on failure
 * too; the entry then stays removed). Lets an accepted answer move into
 * the cache without a second copy of a possibly large buffer. */
int libwebdb_memory_cache_insert_owned(libwebdb_memory_cache *pcache, const char *name,
                                       malloc_text content, int size);
/* 0 found: *size and *content (each when given) are set; the content is
 * borrowed and valid until the entry is replaced or removed. 1 not found,
 * outputs untouched. */
int libwebdb_memory_cache_lookup(const libwebdb_memory_cache *pcache, const char *name,
                                 const char **content, int *size);
/* Releases the cache and every entry; null is ignored. */
void libwebdb_memory_cache_free(libwebdb_memory_cache *pcache);
struct libwebdb_memory_cache_deleter {
    void operator()(libwebdb_memory_cache *pcache) const { libwebdb_memory_cache_free(pcache); }
};

#endif
