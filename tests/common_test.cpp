/* The time and process helpers of lib/common.h. */
#include "lib/common.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Checks two helpers against the running system. The deadline is bracketed between two clock
// readings taken around the call, so no exact time has to be predicted. The daemon set-up runs in
// a forked child, which reports what it finds through its exit status and leaves the test process
// untouched.
TEST(Common, QztimespecIsAbsoluteDeadlineWithNormalisedNanoseconds)
{
    struct Case {
        int seconds, msecs;
    } cases[] = {{1, 0}, {0, 0}, {1, 1500}, {1, -1500}, {0, 999}, {2, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + "s " + std::to_string(c.msecs) + "ms");
        struct timeval before, after;
        struct timespec ts;
        gettimeofday(&before, nullptr);
        qztimespec(&ts, c.seconds, c.msecs);
        gettimeofday(&after, nullptr);
        EXPECT_GE(ts.tv_nsec, 0);
        EXPECT_LT(ts.tv_nsec, 1000000000L);
        // The offset may be negative: 1 s with -1500 ms is 1000000 - 1500000 = -500000 us, a
        // deadline half a second in the past.
        long long off_us = (long long)c.seconds * 1000000 + (long long)c.msecs * 1000;
        long long got_us = (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
        long long lo = (long long)before.tv_sec * 1000000 + before.tv_usec + off_us;
        long long hi = (long long)after.tv_sec * 1000000 + after.tv_usec + off_us;
        EXPECT_GE(got_us, lo);
        EXPECT_LE(got_us, hi);
    }
}

TEST(Common, DaemonizePointsStandardDescriptorsAtDevNull)
{
    struct stat null_st;
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        daemonize();
        int bad = 0;
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode))
                bad |= 1 << fd;
        }
        if (write(1, "x", 1) != 1 || write(2, "x", 1) != 1)
            bad |= 8;
        // _exit skips the exit handlers and stdio flushing inherited from the test program.
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit n set: fd n is not /dev/null; 8: write failed";
}

}  // namespace
