/*
 * Memory cache: per environment, the last accepted answer of every cache
 * name, in an ordered map keyed by name (byte order, case-sensitive).
 * Entries are replaced by the next answer of the same name. Two bounds,
 * none by default: an answer longer than `max_answer` bytes is not kept
 * (its entry is removed), and while the entries hold more than
 * `max_bytes` bytes the least recently used one (stored or looked up)
 * goes. Threads: the rule of libwebdb.h (the use ticks change on lookup,
 * by the thread of the environment's requests).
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
    mutable unsigned long long used = 0; /* tick of the last store or lookup */
};

struct libwebdb_memory_cache {
    std::map<std::string, libwebdb_memory_cache_item, std::less<>> tree;
    long long max_answer = 0; /* 0: none */
    long long max_bytes = 0;  /* 0: none */
    long long bytes = 0;      /* content bytes of all entries */
    mutable unsigned long long tick = 0;
};

/* A new, empty cache owned by the caller (release with
 * libwebdb_memory_cache_free), or null when out of memory. */
libwebdb_memory_cache *libwebdb_memory_cache_init();
/* Removes the entry of `name`, then stores a copy of `size` bytes of
 * `content` under it, evicting the least recently used entries past
 * max_bytes. 0 stored; 1 not stored (null cache or name, null content, a
 * negative size or one above max_answer, which leave the entry removed,
 * or no memory). */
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
/* Whether an answer of `size` bytes is within max_answer (true without a
 * cache: nothing to bound). */
bool libwebdb_memory_cache_fits(const libwebdb_memory_cache *pcache, long long size);
/* Releases the cache and every entry; null is ignored. */
void libwebdb_memory_cache_free(libwebdb_memory_cache *pcache);
struct libwebdb_memory_cache_deleter {
    void operator()(libwebdb_memory_cache *pcache) const { libwebdb_memory_cache_free(pcache); }
};

#endif
