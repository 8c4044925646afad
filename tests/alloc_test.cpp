/*
 * alloc_ok() and alloc_ok_or_log(): an allocating step that runs out of
 * memory (throws std::bad_alloc, or std::length_error for a size that
 * cannot be had) becomes the result false, with what it changed before
 * the failure kept, and only the logging form logs.
 */
#include "base/alloc.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/report.h"
#include "tests/testutil.h"

using testutil::StderrCapture;

TEST(Alloc, StepThatRunsThroughIsTrueAndSilent)
{
    std::string text;
    StderrCapture cap;
    EXPECT_TRUE(alloc_ok([&] { text = "made"; }));
    EXPECT_TRUE(alloc_ok_or_log([&] { text += " twice"; }, "Could not make %s\n", "text"));
    EXPECT_EQ(cap.finish(), "");
    EXPECT_EQ(text, "made twice");
}

TEST(Alloc, OutOfMemoryIsFalseAfterWhatTheStepDid)
{
    int steps = 0;
    auto failing = [&] {
        ++steps;
        throw std::bad_alloc();
    };
    StderrCapture cap;
    EXPECT_FALSE(alloc_ok(failing));
    EXPECT_EQ(cap.finish(), "");
    EXPECT_EQ(steps, 1);

    StderrCapture logged;
    EXPECT_FALSE(alloc_ok_or_log(failing, "Could not make %s for line %d\n", "text", 7));
    EXPECT_EQ(logged.finish(), "Could not make text for line 7\n");
    EXPECT_EQ(steps, 2);
}

TEST(Alloc, SizeThatCannotBeHadIsFalse)
{
    std::string text = "kept";
    EXPECT_FALSE(alloc_ok([&] { text.resize(text.max_size() + 1); })); /* std::length_error */
    EXPECT_EQ(text, "kept");
}

TEST(Alloc, MallocTextIsFreedByItsOwner)
{
    malloc_text text(strdup("owned"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "owned");
    text.reset(strdup("replaced")); /* the first one freed: LeakSanitizer checks */
    EXPECT_STREQ(text.get(), "replaced");
}
