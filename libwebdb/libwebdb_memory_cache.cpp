/*
 * Memory cache: per environment, the last accepted answer of every cache
 * name, in an ordered map keyed by name (byte order, case-sensitive).
 * Entries are replaced by the next answer of the same name and released
 * only with the cache; nothing expires. No lock: one thread at a time per
 * environment (see libwebdb.h).
 */
#include <string.h>

#include <new>

#include "libwebdb/libwebdb_internal.h"

libwebdb_memory_cache *libwebdb_memory_cache_init()
{
    return new (std::nothrow) libwebdb_memory_cache;
}

int libwebdb_memory_cache_insert(libwebdb_memory_cache *pcache, const char *name,
                                 const char *content, int size)
{
    if (!pcache || !name)
        return 1;
    if (!content || size < 0)
        return libwebdb_memory_cache_insert_owned(pcache, name, nullptr, size);
    /* One byte more, so that an empty answer still has a block of its own. */
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (!copy) {
        (void)libwebdb_memory_cache_insert_owned(pcache, name, nullptr, 0);
        return 1;
    }
    memcpy(copy, content, static_cast<size_t>(size));
    return libwebdb_memory_cache_insert_owned(pcache, name, copy, size);
}

int libwebdb_memory_cache_insert_owned(libwebdb_memory_cache *pcache, const char *name,
                                       char *content, int size)
{
    std::unique_ptr<char, libwebdb_free_deleter> owned(content);
    if (!pcache || !name)
        return 1;
    try {
        auto it = pcache->tree.find(name);
        if (it != pcache->tree.end())
            pcache->tree.erase(it);
        if (!owned || size < 0)
            return 1;
        libwebdb_memory_cache_item item;
        item.name = name;
        item.content = std::move(owned);
        item.size = size;
        std::string key = item.name;
        pcache->tree.emplace(std::move(key), std::move(item));
        return 0;
    } catch (...) {
        return 1;
    }
}

int libwebdb_memory_cache_lookup(libwebdb_memory_cache *pcache, const char *name,
                                 const char **content, int *size)
{
    if (!pcache || !name)
        return 1;
    try {
        auto it = pcache->tree.find(name);
        if (it == pcache->tree.end())
            return 1;
        if (size)
            *size = it->second.size;
        if (content)
            *content = it->second.content.get();
        return 0;
    } catch (...) {
        return 1;
    }
}

void libwebdb_memory_cache_free(libwebdb_memory_cache *pcache)
{
    delete pcache;
}

void libwebdb_memory_cache_deleter::operator()(libwebdb_memory_cache *pcache) const
{
    libwebdb_memory_cache_free(pcache);
}
