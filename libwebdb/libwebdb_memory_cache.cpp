/*
 * Memory cache (libwebdb_memory_cache.h).
 */
#include "libwebdb/libwebdb_memory_cache.h"

#include <string.h>

#include <new>
#include <string_view>

// Both inserts end in one path that erases the old entry before storing the new one, so a failed
// store leaves the name absent, not stale; lookup only lends pointers into blocks the map owns.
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
    if (it != pcache->tree.end()) {
        pcache->bytes -= it->second.size;
        pcache->tree.erase(it);
    }
    if (!content || size < 0 || !libwebdb_memory_cache_fits(pcache, size))
        return 1;
    libwebdb_memory_cache_item item{std::move(content), size, ++pcache->tick};
    if (!alloc_ok([&] { pcache->tree.emplace(name, std::move(item)); }))
        return 1;
    pcache->bytes += size;
    /* Least recently used out first; the new entry is the most recent and
     * fits alone, so it stays. A scan per eviction: entries are at most a
     * few thousand small answers. */
    while (pcache->max_bytes > 0 && pcache->bytes > pcache->max_bytes) {
        auto oldest = pcache->tree.begin();
        for (auto e = pcache->tree.begin(); e != pcache->tree.end(); ++e)
            if (e->second.used < oldest->second.used)
                oldest = e;
        pcache->bytes -= oldest->second.size;
        pcache->tree.erase(oldest);
    }
    return 0;
}

bool libwebdb_memory_cache_fits(const libwebdb_memory_cache *pcache, long long size)
{
    return !pcache || pcache->max_answer <= 0 || size <= pcache->max_answer;
}

int libwebdb_memory_cache_lookup(const libwebdb_memory_cache *pcache, const char *name,
                                 const char **content, int *size)
{
    if (!pcache || !name)
        return 1;
    auto it = pcache->tree.find(std::string_view(name));
    if (it == pcache->tree.end())
        return 1;
    it->second.used = ++pcache->tick;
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
