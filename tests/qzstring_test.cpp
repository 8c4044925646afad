/*
 * Table-driven tests of helpers that split, count, replace and shorten C strings. Each test walks
 * a table of inputs and wanted results, and SCOPED_TRACE names the row in a failure. Splitting,
 * replacing and shortening give an optional that must be empty for a null argument, while counting
 * gives 0.
 */
#include "lib/qzstring.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(StringExplode, SplitsInPlaceKeepingEmptyElements)
{
    struct Case {
        std::string in;
        char delim;
        std::vector<std::string> want;
    } cases[] = {
        {"a  b", ' ', {"a", "", "b"}},
        {"", ' ', {""}},
        {"a ", ' ', {"a", ""}},
        {" a", ' ', {"", "a"}},
        {" ", ' ', {"", ""}},
        {"abc", ' ', {"abc"}},
        {"x,y,,z", ',', {"x", "y", "", "z"}},
        {"a\tb c", ' ', {"a\tb", "c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("input '" + c.in + "'");
        // The split works inside its argument, so it gets a writable copy. Copying the string's
        // range leaves out the terminator, which is pushed separately.
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back('\0');
        auto parts = string_explode(buf.data(), c.delim);
        ASSERT_TRUE(parts.has_value());
        // Must be fatal: the loop indexes the result by the wanted size and would read past a
        // shorter one.
        ASSERT_EQ(parts->size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(std::string((*parts)[i]), c.want[i]) << "element " << i;
            /* Every element lies inside the caller's buffer. */
            EXPECT_GE((*parts)[i], buf.data());
            // The bound is inclusive because an empty last element points at the terminator: for
            // "a " it starts at offset 2, which is the input's size.
            EXPECT_LE((*parts)[i], buf.data() + c.in.size());
        }
        EXPECT_EQ((*parts)[0], buf.data());
    }
    EXPECT_FALSE(string_explode(nullptr, ' ').has_value());
}

TEST(StringCount, CountsFromEachMatchPlusLength)
{
    struct Case {
        const char *str;
        const char *find;
        // Step from the start of one match to the next search, independent of the length of
        // `find`. In "aaaa", step 2 finds "aa" at 0 and 2, step 1 at 0, 1 and 2. Step 0 would
        // never advance, so 0 is wanted.
        size_t fl;
        int want;
    } cases[] = {
        {"aaaa", "aa", 2, 2},
        {"aaaa", "aa", 1, 3}, /* a shorter step lets matches overlap */
        {"a%b%%c", "%", 1, 3},
        {"abc", "x", 1, 0},
        {"", "a", 1, 0},
        {"abc", "abc", 3, 1},
        {"ab", "a", 10, 1}, /* a step past the end stops, no overrun */
        {"abc", "a", 0, 0},
        {nullptr, "a", 1, 0},
        {"abc", nullptr, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.str ? c.str : "(null)") + " / " + (c.find ? c.find : "(null)"));
        EXPECT_EQ(string_count_string_occurences_l(c.str, c.find, c.fl), c.want);
    }
}

struct ReplaceCase {
    const char *str, *find, *replace;
    // nullopt stands for a null argument and differs from "", which is a valid result when the
    // whole string is replaced by nothing.
    std::optional<std::string> want;
};

TEST(StringReplace, FirstMatchOnly)
{
    ReplaceCase cases[] = {
        {"hello world", "o", "0", "hell0 world"},
        {"abcabc", "abc", "X", "Xabc"},
        {"abc", "", "X", "abc"},
        {"abc", "q", "X", "abc"},
        {"abc", "abc", "", ""},
        {"", "a", "b", ""},
        {nullptr, "a", "b", std::nullopt},
        {"a", nullptr, "b", std::nullopt},
        {"a", "a", nullptr, std::nullopt},
    };
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.str ? c.str : "(null)");
        EXPECT_EQ(string_replace_string(c.str, c.find, c.replace), c.want);
    }
}

// The search resumes behind the inserted text; otherwise replacing "%" with "%%" would keep
// matching its own output.
TEST(StringReplace, GlobalReplacesEveryMatchWithoutRescanning)
{
    ReplaceCase cases[] = {
        {"a%b%%c", "%", "%%", "a%%b%%%%c"},
        {"%", "%", "%%", "%%"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"abab", "ab", "", ""},
        {"xyz", "q", "r", "xyz"},
        {"abc", "", "X", "abc"},
        {"one two one", "one", "three", "three two three"},
        {nullptr, "a", "b", std::nullopt},
        {"a", nullptr, "b", std::nullopt},
        {"a", "a", nullptr, std::nullopt},
    };
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.str ? c.str : "(null)");
        EXPECT_EQ(string_replace_string_global(c.str, c.find, c.replace), c.want);
    }
}

TEST(StringTruncate, ShortensToFitWithDots)
{
    struct Case {
        const char *str;
        // Counts the terminator, like a buffer size: ten characters fit in 11, but 10 leaves nine,
        // six kept plus three dots.
        int shortsize;
        std::string want;
    } cases[] = {
        {"0123456789", 10, "012345..."},
        {"0123456789", 11, "0123456789"},
        {"0123456789", 4, "..."},
        {"0123456789", 5, "0..."},
        {"abc", 4, "abc"},
        {"", 4, ""},
        /* Below 4 there is no room for dots: the result still fits. */
        {"abcdef", 3, "ab"},
        {"abcdef", 1, ""},
        {"abcdef", 0, ""},
        {"abcdef", -5, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.str) + " / " + std::to_string(c.shortsize));
        auto got = string_truncate_withdots(c.str, c.shortsize);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
        // No length is below 0, and a negative value cast to size_t would become huge and prove
        // nothing.
        if (c.shortsize > 0) {
            EXPECT_LT(got->size(), (size_t)c.shortsize);
        }
    }
    EXPECT_FALSE(string_truncate_withdots(nullptr, 10).has_value());
}

}  // namespace
