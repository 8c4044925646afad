// A request's cache record: answer buffer, temporary file, cache file and
// the link to the memory cache, on real files in a temporary directory.
#include <gtest/gtest.h>

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "libwebdb/libwebdb_cache.h"
#include "tests/testutil.h"
#include "tests/webdb_testutil.h"

namespace {

using testutil::file_exists;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

using webdbtest::CachePtr;
using webdbtest::EnvPtr;

EnvPtr make_env(const std::string &dir, int memcache = 1, int diskcache = 1)
{
    return EnvPtr(libwebdb_env_init("test", LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir.c_str(),
                                    LIBWEBDB_ENV_MEMCACHE_ENABLED, memcache,
                                    LIBWEBDB_ENV_DISKCACHE_ENABLED, diskcache, LIBWEBDB_ENV_EOL));
}

std::string buffer(const libwebdb_cache *cache)
{
    if (!cache->memory)
        return "<absent>";
    return std::string(cache->memory.get(), static_cast<size_t>(cache->size));
}

int append(libwebdb_cache *cache, const std::string &data)
{
    return libwebdb_cache_append(cache, data.data(), static_cast<int>(data.size()));
}

std::string memory_entry(libwebdb_env *env, const char *name)
{
    const char *content = nullptr;
    int size = 0;
    if (libwebdb_memory_cache_lookup(env->pcache.get(), name, &content, &size) != 0)
        return "<missing>";
    return std::string(content, static_cast<size_t>(size));
}

TEST(LibwebdbCache, FilePaths)
{
    EnvPtr def(libwebdb_env_init("default", LIBWEBDB_ENV_EOL));
    CachePtr a(libwebdb_cache_init(def.get(), "applysettingscheck", 1, 1));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->temp_filename, "../var/lib/qzd/config//applysettingscheck.temp");
    EXPECT_EQ(a->cache_filename, "../var/lib/qzd/config//applysettingscheck.cache");
    EXPECT_EQ(a->size, 0);
    EXPECT_EQ(a->memory, nullptr);
    EXPECT_FALSE(a->temp_file.is_open());

    EnvPtr plain = make_env("/some/dir");
    CachePtr b(libwebdb_cache_init(plain.get(), "x%2fy", 0, 1));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->temp_filename, "/some/dir/x%2fy.temp");
    EXPECT_EQ(b->cache_filename, "/some/dir/x%2fy.cache");
    EXPECT_EQ(b->memcache_enabled, 0);
    EXPECT_EQ(b->diskcache_enabled, 1);

    EXPECT_EQ(libwebdb_cache_init(nullptr, "x", 1, 1), nullptr);
    EXPECT_EQ(libwebdb_cache_init(def.get(), nullptr, 1, 1), nullptr);
}

TEST(LibwebdbCache, AnswerLifeCycle)
{
    TempDir dir;
    EnvPtr env = make_env(dir.path() + "/");  // the "//" in the paths is harmless
    CachePtr cache(libwebdb_cache_init(env.get(), "api", 1, 1));
    ASSERT_TRUE(cache);
    const std::string temp = dir / "api.temp";
    const std::string cached = dir / "api.cache";

    ASSERT_EQ(append(cache.get(), "first "), 0);
    EXPECT_FALSE(file_exists(temp));  // a short answer: written when accepted
    EXPECT_FALSE(file_exists(cached));
    ASSERT_EQ(append(cache.get(), std::string("ch\0nk", 5)), 0);
    ASSERT_EQ(append(cache.get(), ""), 0);
    EXPECT_EQ(buffer(cache.get()), std::string("first ch\0nk", 11));
    EXPECT_EQ(cache->memory[cache->size], '\0');

    // Serialize renames the temporary file: every byte is there at once,
    // while the record (and its stream) is still alive.
    EXPECT_EQ(libwebdb_cache_serialize(cache.get()), 0);
    EXPECT_FALSE(file_exists(temp));
    EXPECT_EQ(read_file(cached), std::string("first ch\0nk", 11));
    EXPECT_EQ(memory_entry(env.get(), "api"), std::string("first ch\0nk", 11));

    // A long answer arriving in uneven chunks is written in blocks while it
    // arrives and completed at serialize: the file holds it byte for byte.
    libwebdb_cache_empty(cache.get());
    std::string longer;
    for (int i = 0; longer.size() < (5u << 20) + 77; i++) {
        std::string chunk(static_cast<size_t>(100000 + i * 7919 % 300000), static_cast<char>('a' + i % 26));
        longer += chunk;
        ASSERT_EQ(append(cache.get(), chunk), 0);
    }
    EXPECT_TRUE(file_exists(temp));
    EXPECT_EQ(libwebdb_cache_serialize(cache.get()), 0);
    EXPECT_FALSE(file_exists(temp));
    EXPECT_TRUE(read_file(cached) == longer);

    // A second answer replaces the cache file whole, even when shorter.
    libwebdb_cache_empty(cache.get());
    EXPECT_EQ(buffer(cache.get()), "<absent>");
    ASSERT_EQ(append(cache.get(), "v2"), 0);
    EXPECT_EQ(libwebdb_cache_serialize(cache.get()), 0);
    EXPECT_EQ(read_file(cached), "v2");
    EXPECT_EQ(memory_entry(env.get(), "api"), "v2");

    // A short answer that is never serialized (a "NOUPDATE", a rejected
    // answer) creates no file; a long one is written while it arrives, and
    // free removes its temporary file. The cache file stays alone.
    libwebdb_cache_empty(cache.get());
    ASSERT_EQ(append(cache.get(), "NOUPDATE"), 0);
    EXPECT_FALSE(file_exists(temp));
    ASSERT_EQ(append(cache.get(), std::string(3 << 20, 'r')), 0);
    EXPECT_TRUE(file_exists(temp));
    cache.reset();
    EXPECT_FALSE(file_exists(temp));
    EXPECT_EQ(read_file(cached), "v2");
}

TEST(LibwebdbCache, EmptyRemovesTemporaryFile)
{
    TempDir dir;
    EnvPtr env = make_env(dir.path());
    CachePtr cache(libwebdb_cache_init(env.get(), "api", 1, 1));
    ASSERT_EQ(append(cache.get(), std::string((2 << 20) + 5, 'a')), 0);
    ASSERT_TRUE(file_exists(dir / "api.temp"));
    libwebdb_cache_empty(cache.get());
    EXPECT_FALSE(file_exists(dir / "api.temp"));
    EXPECT_FALSE(cache->temp_file.is_open());
    EXPECT_EQ(cache->size, 0);
    libwebdb_cache_empty(nullptr);
    libwebdb_cache_free(nullptr);
}

TEST(LibwebdbCache, DeserializeFromMemoryFirstThenFile)
{
    TempDir dir;
    EnvPtr env = make_env(dir.path());
    write_file(dir / "api.cache", "from disk");

    CachePtr first(libwebdb_cache_init(env.get(), "api", 1, 1));
    ASSERT_EQ(libwebdb_cache_deserialize(first.get()), 0);
    EXPECT_EQ(buffer(first.get()), "from disk");
    EXPECT_EQ(first->memory[first->size], '\0');
    EXPECT_EQ(memory_entry(env.get(), "api"), "from disk");

    // Later loads come from memory even though the file changed.
    write_file(dir / "api.cache", "changed on disk");
    CachePtr second(libwebdb_cache_init(env.get(), "api", 1, 1));
    ASSERT_EQ(libwebdb_cache_deserialize(second.get()), 0);
    EXPECT_EQ(buffer(second.get()), "from disk");
    EXPECT_EQ(second->memory[second->size], '\0');

    // A record barred from the memory cache reads the file.
    CachePtr disk_only(libwebdb_cache_init(env.get(), "api", 0, 1));
    ASSERT_EQ(libwebdb_cache_deserialize(disk_only.get()), 0);
    EXPECT_EQ(buffer(disk_only.get()), "changed on disk");

    // Nothing anywhere: 1, and the old buffer is gone.
    CachePtr none(libwebdb_cache_init(env.get(), "other", 1, 1));
    ASSERT_EQ(append(none.get(), "stale"), 0);
    EXPECT_EQ(libwebdb_cache_deserialize(none.get()), 1);
    EXPECT_EQ(buffer(none.get()), "<absent>");
}

TEST(LibwebdbCache, EmptyCacheFileIsAnEmptyBuffer)
{
    TempDir dir;
    EnvPtr env = make_env(dir.path());
    write_file(dir / "api.cache", "");
    CachePtr cache(libwebdb_cache_init(env.get(), "api", 1, 1));
    ASSERT_EQ(libwebdb_cache_deserialize(cache.get()), 0);
    ASSERT_NE(cache->memory, nullptr);
    EXPECT_EQ(cache->size, 0);
    EXPECT_EQ(cache->memory[0], '\0');
    EXPECT_EQ(memory_entry(env.get(), "api"), "");
}

// Which of the two stores a record uses, by its own and the environment's
// flags: after serialize, is there a memory entry / a cache file, and does
// a fresh record load the answer?
TEST(LibwebdbCache, FlagsSelectTheStores)
{
    struct Case {
        int env_mem, env_disk, rec_mem, rec_disk;
        bool memory, disk;
    };
    const Case cases[] = {
        {1, 1, 1, 1, true, true},   {1, 1, 0, 1, false, true}, {1, 1, 1, 0, true, false},
        {1, 1, 0, 0, false, false}, {0, 1, 1, 1, false, true}, {1, 0, 1, 1, true, false},
        {0, 0, 1, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.env_mem << c.env_disk << c.rec_mem << c.rec_disk);
        TempDir dir;
        EnvPtr env = make_env(dir.path(), c.env_mem, c.env_disk);
        ASSERT_TRUE(env);
        EXPECT_EQ(env->pcache != nullptr, c.env_mem == 1);
        CachePtr cache(libwebdb_cache_init(env.get(), "api", c.rec_mem, c.rec_disk));
        ASSERT_EQ(append(cache.get(), "answer"), 0);
        EXPECT_FALSE(file_exists(dir / "api.temp"));
        EXPECT_EQ(libwebdb_cache_serialize(cache.get()), 0);
        EXPECT_EQ(file_exists(dir / "api.cache"), c.disk);
        if (env->pcache) {
            EXPECT_EQ(memory_entry(env.get(), "api") == "answer", c.memory);
        }

        CachePtr reader(libwebdb_cache_init(env.get(), "api", c.rec_mem, c.rec_disk));
        EXPECT_EQ(libwebdb_cache_deserialize(reader.get()), (c.memory || c.disk) ? 0 : 1);
        cache.reset();
        EXPECT_FALSE(file_exists(dir / "api.temp"));
    }
}

/* The buffer still takes the whole answer; the store fails with the
 * open's errno and leaves no memory-cache entry either. */
TEST(LibwebdbCache, MissingDirectoryStillBuffersButStoresNothing)
{
    TempDir dir;
    EnvPtr env = make_env(dir / "does/not/exist");
    CachePtr cache(libwebdb_cache_init(env.get(), "api", 1, 1));
    ASSERT_EQ(append(cache.get(), "abc"), 0);
    ASSERT_EQ(append(cache.get(), "def"), 0);
    ASSERT_EQ(append(cache.get(), std::string(2 << 20, 'g')), 0);  // open fails
    EXPECT_FALSE(cache->temp_file.is_open());
    EXPECT_EQ(buffer(cache.get()), "abcdef" + std::string(2 << 20, 'g'));
    EXPECT_NE(libwebdb_cache_serialize(cache.get()), 0);  // nothing to rename
    EXPECT_EQ(cache->store_errno, ENOENT);
    EXPECT_EQ(memory_entry(env.get(), "api"), "<missing>");
}

// /dev/full accepts the open and fails every write: a temporary file that
// is a link to it shows the failure of the one write of a short answer and
// of the writer thread's writes of a long one. The previous cache file and
// memory-cache entry are older than the answer that could not be stored:
// both are removed, and the failure's errno is kept.
TEST(LibwebdbCache, WriteFailureRemovesPreviousCacheFile)
{
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    EnvPtr env = make_env(dir.path(), 1, 1);

    {
        // Short answer: written at serialize, which fails; the rename must
        // not happen.
        write_file(dir / "api.cache", "previous");
        ASSERT_EQ(libwebdb_memory_cache_insert(env->pcache.get(), "api", "previous", 8), 0);
        CachePtr cache(libwebdb_cache_init(env.get(), "api", 1, 1));
        ASSERT_EQ(symlink("/dev/full", (dir / "api.temp").c_str()), 0);
        ASSERT_EQ(append(cache.get(), "small"), 0);
        EXPECT_EQ(buffer(cache.get()), "small");
        EXPECT_NE(libwebdb_cache_serialize(cache.get()), 0);
        EXPECT_EQ(cache->store_errno, ENOSPC);
        EXPECT_FALSE(file_exists(dir / "api.cache"));
        EXPECT_EQ(memory_entry(env.get(), "api"), "<missing>");
        EXPECT_FALSE(file_exists(dir / "api.temp"));
    }
    {
        // Long answer: the writer thread's writes fail while it arrives;
        // serialize reports it, deletes the temporary file, no rename.
        write_file(dir / "api.cache", "previous");
        CachePtr cache(libwebdb_cache_init(env.get(), "api", 1, 1));
        ASSERT_EQ(symlink("/dev/full", (dir / "api.temp").c_str()), 0);
        const std::string big(3 << 20, 'x');
        ASSERT_EQ(append(cache.get(), big), 0);
        EXPECT_TRUE(cache->temp_file.is_open());
        ASSERT_EQ(append(cache.get(), "tail"), 0);
        EXPECT_EQ(buffer(cache.get()), big + "tail");
        EXPECT_NE(libwebdb_cache_serialize(cache.get()), 0);
        EXPECT_EQ(cache->store_errno, ENOSPC);
        EXPECT_FALSE(file_exists(dir / "api.temp"));
        EXPECT_FALSE(file_exists(dir / "api.cache"));
    }
}

TEST(LibwebdbCache, ManySmallChunksGrowTheBufferGeometrically)
{
    TempDir dir;
    EnvPtr env = make_env(dir.path());
    CachePtr cache(libwebdb_cache_init(env.get(), "api", 1, 1));
    std::string expected;
    std::set<size_t> capacities;
    for (int i = 0; i < 100000; ++i) {
        char c = static_cast<char>('a' + i % 26);
        ASSERT_EQ(libwebdb_cache_append(cache.get(), &c, 1), 0);
        expected += c;
        capacities.insert(cache->capacity);
    }
    EXPECT_EQ(buffer(cache.get()), expected);
    EXPECT_EQ(cache->memory[cache->size], '\0');
    // Doubling: a few dozen sizes at most, not one per chunk.
    EXPECT_LT(capacities.size(), 40u);
    EXPECT_EQ(libwebdb_cache_serialize(cache.get()), 0);
    EXPECT_EQ(read_file(dir / "api.cache"), expected);
}

TEST(LibwebdbCache, AppendRejectsBadSizes)
{
    TempDir dir;
    EnvPtr env = make_env(dir.path());
    CachePtr cache(libwebdb_cache_init(env.get(), "api", 1, 1));
    ASSERT_EQ(append(cache.get(), "abc"), 0);
    EXPECT_EQ(libwebdb_cache_append(cache.get(), "x", -1), -1);
    EXPECT_EQ(libwebdb_cache_append(cache.get(), nullptr, 1), -1);
    EXPECT_EQ(libwebdb_cache_append(nullptr, "x", 1), -1);

    // size + n beyond INT_MAX: refused before anything is touched. The
    // recorded size is faked; the guard must fire before the buffer is used.
    const int real = cache->size;
    cache->size = INT_MAX - 1;
    EXPECT_EQ(libwebdb_cache_append(cache.get(), "xy", 2), -1);
    cache->size = real;
    EXPECT_EQ(buffer(cache.get()), "abc");
}

}  // namespace
