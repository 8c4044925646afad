/*
 * Memory cache (libwebdb_memory_cache.h).
 */
#include "libwebdb/libwebdb_memory_cache.h"

#include <string.h>

#include <new>
#include <string_view>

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
    /* One byte more, so that an empty answer still has a block of its own;
     * a failed copy still removes the entry. */
    malloc_text copy(static_cast<char *>(malloc(static_cast<size_t>(size) + 1)));
    if (copy)
        memcpy(copy.get(), content, static_cast<size_t>(size));
    return libwebdb_memory_cache_insert_owned(pcache, name, std::move(copy), size);
}

int libwebdb_memory_cache_insert_owned(libwebdb_memory_cache *pcache, const char *name,
                                       malloc_text content, int size)
{
    if (!pcache || !name)
        return 1;
    auto it = pcache->tree.find(std::string_view(name));
    if (it != pcache->tree.end())
        pcache->tree.erase(it);
    if (!content || size < 0)
        return 1;
    libwebdb_memory_cache_item item{std::move(content), size};
    return alloc_ok([&] { pcache->tree.emplace(name, std::move(item)); }) ? 0 : 1;
}

int libwebdb_memory_cache_lookup(const libwebdb_memory_cache *pcache, const char *name,
                                 const char **content, int *size)
{
    if (!pcache || !name)
        return 1;
    auto it = pcache->tree.find(std::string_view(name));
    if (it == pcache->tree.end())
        return 1;
    if (size)
        *size = it->second.size;
    if (content)
        *content = it->second.content.get();
    return 0;
}

void libwebdb_memory_cache_free(libwebdb_memory_cache *pcache)
{
    delete pcache;
}
