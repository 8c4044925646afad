// Log-session sets: the ring of a session, what is stored of a line, the
// filters, and staleness by the time service's cached clock.
#include "lib/logsession.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/alloc_counter.h"

#include "lib/qztime.h"

namespace {

// The deleter lets a set go at scope end even when an ASSERT returns early. The tests hold
// sessions as plain pointers and never free them, so those pointers must not be used once the set
// is gone.
struct SetDeleter {
    void operator()(logsession_set_t *s) const { logsession_set_destroy(s); }
};
using SetPtr = std::unique_ptr<logsession_set_t, SetDeleter>;

SetPtr make_set()
{
    return SetPtr(logsession_set_create(LOGSESSION_SET_LOCKED, nullptr, nullptr, nullptr, nullptr));
}

// The length passed is the string's size, without the terminating NUL.
void insert(logsession_set_t *set, const std::string &line)
{
    logsession_set_insert(set, line.c_str(), (int)line.size());
}

// Reading is destructive: a sample empties the ring and resets the overflow count, so each call
// sees only what came since the previous one. The count therefore has to be taken from the same
// sample as the lines.
std::vector<std::string> lines_of(logsession_t *s, unsigned *overflow = nullptr)
{
    logsession_sample_t sample = logsession_sample(s);
    EXPECT_EQ(sample.size, sample.entries.size());
    if (overflow)
        *overflow = sample.overflow;
    return sample.entries;
}

TEST(LogsessionSet, EmptySetAndNullSetIgnoreEverything)
{
    SetPtr set = make_set();
    ASSERT_TRUE(set);
    const char line[] = "a line as the log module offers it\n";
    // Taken after the set and the line exist, so that only allocations made by insert and flush
    // could change the counter.
    long before = g_allocations.load();
    for (int i = 0; i < 1000; ++i) {
        logsession_set_insert(set.get(), line, (int)strlen(line));
        logsession_set_flush(set.get());
    }
    EXPECT_EQ(g_allocations.load(), before) << "an empty set allocates nothing";
    EXPECT_EQ(set->size, 0);
    EXPECT_TRUE(set->sessions.empty());
    logsession_set_insert(nullptr, "x\n", 2);
    logsession_set_flush(nullptr);
    logsession_set_destroy(nullptr);
}

TEST(LogsessionSet, RingKeepsTheLastLinesAndCountsOverflow)
{
    SetPtr set = make_set();
    logsession_t *s = logsession_add(set.get(), "ring", nullptr, nullptr, 3, 100, 1);
    ASSERT_NE(s, nullptr);
    for (int i = 1; i <= 5; ++i)
        insert(set.get(), "line " + std::to_string(i) + "\n");
    // Starts at a value no correct result has, so a count that was never written cannot pass.
    unsigned overflow = 99;
    EXPECT_EQ(lines_of(s, &overflow),
              (std::vector<std::string>{"line 3\n", "line 4\n", "line 5\n"}));
    EXPECT_EQ(overflow, 2u);
    /* A sample empties the ring and resets the count. */
    insert(set.get(), "line 6\n");
    EXPECT_EQ(lines_of(s, &overflow), (std::vector<std::string>{"line 6\n"}));
    EXPECT_EQ(overflow, 0u);
}

TEST(LogsessionSet, WhatIsStoredOfALine)
{
    // A line of exactly buffer_size characters is kept whole, newline included. A longer one keeps
    // buffer_size - 4 characters plus three dots: with size 10, "abcdef" and "..." make 9.
    struct Case {
        const char *what;
        std::string line;
        int buffer_size;
        std::string stored;
    } cases[] = {
        {"first part only", "one\ntwo\n", 100, "one\n"},
        {"no newline", "plain", 100, "plain"},
        {"exactly the buffer size", "abcdefghi\n", 10, "abcdefghi\n"},
        {"cut with dots, no newline", "abcdefghijklmnop\n", 10, "abcdef..."},
        {"cut before the newline part", "abcdefghij\nklm\n", 8, "abcd..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new set for each case, since a set refuses a second session of the same name.
        SetPtr set = make_set();
        logsession_t *s = logsession_add(set.get(), "s", nullptr, nullptr, 4, c.buffer_size, 1);
        ASSERT_NE(s, nullptr);
        insert(set.get(), c.line);
        EXPECT_EQ(lines_of(s), std::vector<std::string>{c.stored});
    }
}

TEST(LogsessionSet, FiltersChooseTheSessions)
{
    SetPtr set = make_set();
    logsession_t *all = logsession_add(set.get(), "all", nullptr, nullptr, 10, 100, 1);
    logsession_t *err = logsession_add(set.get(), "err", "^Error", nullptr, 10, 100, 1);
    logsession_t *quiet = logsession_add(set.get(), "quiet", nullptr, "pass", 10, 100, 0);
    // The first pattern must match and the second must not: "Error writing disk" passes "Error"
    // but is dropped by "disk".
    logsession_t *both = logsession_add(set.get(), "both", "Error", "disk", 10, 100, 1);
    ASSERT_TRUE(all && err && quiet && both);
    // A name already in use and a pattern that does not compile both yield null, and neither adds
    // to the size of 4.
    EXPECT_EQ(logsession_add(set.get(), "all", nullptr, nullptr, 1, 1, 1), nullptr);
    EXPECT_EQ(logsession_add(set.get(), "bad", "(", nullptr, 1, 1, 1), nullptr);
    EXPECT_EQ(set->size, 4);
    for (const char *l : {"Error reading x\n", "Update pass 1\n", "Error writing disk\n"})
        insert(set.get(), l);
    EXPECT_EQ(lines_of(all).size(), 3u);
    EXPECT_EQ(lines_of(err), (std::vector<std::string>{"Error reading x\n", "Error writing disk\n"}));
    EXPECT_EQ(lines_of(quiet), (std::vector<std::string>{"Error reading x\n", "Error writing disk\n"}));
    EXPECT_EQ(lines_of(both), (std::vector<std::string>{"Error reading x\n"}));
}

TEST(LogsessionSet, SessionsStaleAfterSixtySeconds)
{
    const time_t t0 = 1700000000;
    // The clock is set before the sessions are added because their age counts from it.
    current_time = t0;
    SetPtr set = make_set();
    logsession_t *old = logsession_add(set.get(), "old", nullptr, nullptr, 2, 50, 1);
    ASSERT_NE(old, nullptr);
    current_time = t0 + 1;
    logsession_t *young = logsession_add(set.get(), "young", nullptr, nullptr, 2, 50, 1);
    ASSERT_NE(young, nullptr);
    // Inserting does not renew a session: "old" goes at t0 + 61, only 60 seconds after this line.
    insert(set.get(), "kept\n");

    current_time = t0 + 60;
    // An age of exactly 60 seconds is not yet stale.
    logsession_set_flush(set.get());
    EXPECT_EQ(set->size, 2);
    current_time = t0 + 61;
    // Now "old" is 61 seconds old and leaves the set, while "young", added at t0 + 1, is at 60 and
    // stays.
    logsession_set_flush(set.get());
    ASSERT_EQ(set->size, 1);
    EXPECT_EQ(set->sessions[0]->name, "young");
    EXPECT_EQ(lines_of(young), std::vector<std::string>{"kept\n"});
    /* The sample made it young again. */
    current_time = t0 + 62;
    // Counted from its creation "young" would be 61 seconds old here and dropped; the sample at t0
    // + 61 makes it 1.
    logsession_set_flush(set.get());
    EXPECT_EQ(set->size, 1);
    current_time = t0 + 122;
    // 61 seconds after that sample it is stale as well.
    logsession_set_flush(set.get());
    EXPECT_EQ(set->size, 0);
    current_time = 0;
}

}  // namespace
