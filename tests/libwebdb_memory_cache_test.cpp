// The per-environment memory cache of accepted answers.
#include <gtest/gtest.h>

#include <string>

#include "libwebdb/libwebdb_memory_cache.h"

namespace {

// GoogleTest builds a new fixture object for each test, so each test gets its own cache, and the
// destructor frees it even when an ASSERT leaves the test early.
struct CacheFixture : ::testing::Test {
    libwebdb_memory_cache *cache = libwebdb_memory_cache_init();
    ~CacheFixture() override { libwebdb_memory_cache_free(cache); }

    // The entry's bytes, or "<missing>".
    std::string get(const char *name)
    {
        const char *content = nullptr;
        int size = -1;
        if (libwebdb_memory_cache_lookup(cache, name, &content, &size) != 0)
            return "<missing>";
        // Building the string from pointer and size keeps NUL bytes and needs no terminator. The
        // copy also stays valid if the entry is later replaced or removed.
        return std::string(content, static_cast<size_t>(size));
    }
};

TEST_F(CacheFixture, ReplaceKeepsOnlyLatestAndNamesAreCaseSensitive)
{
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(libwebdb_memory_cache_insert(cache, "api", "first answer", 12), 0);
    // The replacement is shorter than the 12 bytes it replaces, so a stale size or leftover bytes
    // would show in get().
    EXPECT_EQ(libwebdb_memory_cache_insert(cache, "api", "two", 3), 0);
    EXPECT_EQ(libwebdb_memory_cache_insert(cache, "API", "upper", 5), 0);
    EXPECT_EQ(get("api"), "two");
    EXPECT_EQ(get("API"), "upper");
    EXPECT_EQ(get("Api"), "<missing>");
}

/* An answer above max_answer is not kept and takes its older entry with
 * it; past max_bytes the least recently used entries go (a lookup counts
 * as a use), never the one just stored. Each step: the call, then the
 * names present afterwards. */
TEST_F(CacheFixture, BoundsKeepShortAnswersAndDropTheLeastRecentlyUsed)
{
    ASSERT_NE(cache, nullptr);
    cache->max_answer = 10;
    cache->max_bytes = 20;
    struct Step {
        const char *what;    /* "+NAME": store `size` bytes; "?NAME": look up */
        int size;
        int rc;              /* of the store */
        const char *present; /* names present afterwards, in map order */
    };
    const Step steps[] = {
        {"+a", 8, 0, "a"},
        {"+b", 8, 0, "a b"},
        {"+big", 11, 1, "a b"},     /* above max_answer */
        {"+a", 11, 1, "b"},         /* the older, shorter entry goes too */
        {"+a", 8, 0, "a b"},
        {"?b", 0, 0, "a b"},        /* b used after a */
        {"+c", 8, 0, "b c"},        /* 24 bytes: a, least recently used, goes */
        {"+d", 10, 0, "c d"},       /* 26: b goes; 18 left */
        {"+e", 10, 0, "d e"},       /* 28: c goes; 20 fit */
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(std::string(st.what) + " " + std::to_string(st.size));
        const char *name = st.what + 1;
        if (st.what[0] == '+') {
            const std::string content(static_cast<size_t>(st.size), name[0]);
            EXPECT_EQ(libwebdb_memory_cache_insert(cache, name, content.data(), st.size), st.rc);
        } else {
            EXPECT_NE(get(name), "<missing>");
        }
        std::string present;
        for (const auto &entry : cache->tree)
            present += (present.empty() ? "" : " ") + entry.first;
        EXPECT_EQ(present, st.present);
        long long bytes = 0;
        for (const auto &entry : cache->tree)
            bytes += entry.second.size;
        EXPECT_EQ(cache->bytes, bytes);
    }
}

TEST_F(CacheFixture, ContentIsBytesNotText)
{
    // The explicit 5 matters: without it the string would end at the first NUL and hold just "a".
    const std::string with_nul("a\0b\0\0", 5);
    EXPECT_EQ(libwebdb_memory_cache_insert(cache, "bin", with_nul.data(), 5), 0);
    EXPECT_EQ(get("bin"), with_nul);

    // Size 0 is a real entry; a non-null pointer is still required.
    EXPECT_EQ(libwebdb_memory_cache_insert(cache, "empty", "", 0), 0);
    EXPECT_EQ(get("empty"), "");
}

TEST_F(CacheFixture, NullContentRemovesTheEntry)
{
    ASSERT_EQ(libwebdb_memory_cache_insert(cache, "api", "x", 1), 0);
    // Removal returns 1, the same value as a failed insert, even though the entry existed and is
    // gone afterwards.
    EXPECT_EQ(libwebdb_memory_cache_insert(cache, "api", nullptr, 1), 1);
    EXPECT_EQ(get("api"), "<missing>");
    // Removing what is not there is harmless.
    EXPECT_EQ(libwebdb_memory_cache_insert(cache, "api", nullptr, 0), 1);
}

TEST_F(CacheFixture, MissLeavesOutputsUntouchedAndNullArgumentsFail)
{
    const char *content = "sentinel";
    int size = 42;
    EXPECT_EQ(libwebdb_memory_cache_lookup(cache, "unknown", &content, &size), 1);
    EXPECT_STREQ(content, "sentinel");
    EXPECT_EQ(size, 42);

    ASSERT_EQ(libwebdb_memory_cache_insert(cache, "api", "abc", 3), 0);
    // Either output may be omitted.
    EXPECT_EQ(libwebdb_memory_cache_lookup(cache, "api", nullptr, &size), 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(libwebdb_memory_cache_lookup(cache, "api", &content, nullptr), 0);
    EXPECT_EQ(std::string(content, 3), "abc");

    EXPECT_EQ(libwebdb_memory_cache_insert(nullptr, "api", "abc", 3), 1);
    EXPECT_EQ(libwebdb_memory_cache_insert(cache, nullptr, "abc", 3), 1);
    EXPECT_EQ(libwebdb_memory_cache_lookup(nullptr, "api", &content, &size), 1);
    EXPECT_EQ(libwebdb_memory_cache_lookup(cache, nullptr, &content, &size), 1);
    libwebdb_memory_cache_free(nullptr);
}

TEST_F(CacheFixture, ManyNamesStayDistinct)
{
    for (int i = 0; i < 200; ++i) {
        std::string name = "file" + std::to_string(i);
        std::string content(static_cast<size_t>(i), static_cast<char>('a' + i % 26));
        // name and content are destroyed at the end of each pass, so the entries must be the
        // cache's own copies. Lengths run from 0 to 199 and letters repeat every 26: entries 1 and
        // 27 both use 'b' but differ in length.
        ASSERT_EQ(libwebdb_memory_cache_insert(cache, name.c_str(), content.data(),
                                               static_cast<int>(content.size())),
                  0);
    }
    // Reading starts after the last insert, so an entry damaged by a later one is found.
    for (int i = 0; i < 200; ++i) {
        std::string name = "file" + std::to_string(i);
        EXPECT_EQ(get(name.c_str()), std::string(static_cast<size_t>(i), static_cast<char>('a' + i % 26)));
    }
}

}  // namespace
