// Reporting calls before the log module exists: routing to standard error
// and the throttled allocation-failure report.
#include "lib/qzlog.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/qztime.h"
#include "tests/testutil.h"

namespace {

// Runs `fn` with standard error redirected to a file; returns what it wrote.
template <typename F>
std::string capture_stderr(F fn)
{
    testutil::StderrCapture cap;
    fn();
    return cap.finish();
}

TEST(QzlogSend, RoutesByLevelToStandardError)
{
    struct Case {
        int level;
        const char *expected;
    } cases[] = {
        {QZLOG_MESSAGE, "m 100% 7\n"},
        {QZLOG_REMOTEADMIN, "m 100% 7\n"},
        {QZLOG_ERROR, "m 100% 7\n"},
        {QZLOG_DEBUG, ""},  // no debug log yet: dropped
        {0, ""},            // unknown levels produce nothing
        {5, ""},
    };
    for (const Case &c : cases) {
        std::string out = capture_stderr([&] { qzlog_send(c.level, "m 100%% %d\n", 7); });
        EXPECT_EQ(out, c.expected) << "level " << c.level;
    }
}

TEST(QzlogSend, SilentModeDropsEverything)
{
    qzlog_silent_mode = 1;
    std::string out = capture_stderr([] { qzlog_send(QZLOG_ERROR, "x\n"); });
    qzlog_silent_mode = 0;
    EXPECT_EQ(out, "");
}

TEST(QzlogMemoryError, ThrottledToOneReportAMinute)
{
    // The throttle reads the time service's cached clock; drive it by hand.
    current_time = 1000000;
    std::string first = capture_stderr([] { qzlog_memory_error__("a.cpp", 10); });
    EXPECT_EQ(first, "Failed to allocate memory in file a.cpp line 10\n");

    current_time = 1000010;
    std::string second = capture_stderr([] { qzlog_memory_error__("a.cpp", 11); });
    EXPECT_EQ(second, "");

    current_time = 1000061;
    std::string third = capture_stderr([] { qzlog_memory_error__("b.cpp", 12); });
    EXPECT_EQ(third,
              "Failed to allocate memory in file b.cpp line 12 (failed 1 times in last 61 "
              "seconds)\n");
    current_time = 0;
}

}  // namespace
