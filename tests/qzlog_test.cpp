// Reporting calls before the log module exists (routing to standard error,
// the throttled allocation-failure report), then the log module on real
// files in temporary directories: line format, buffering, rotation,
// clamping, the dump, forced rotation after the clock went back, files
// renamed, removed or truncated by another program, the folding of
// repeated lines (by an injected clock), syslog copies captured on a
// /dev/log socket of the test's own, the failure paths that stop the
// daemon with SIGTERM (each in a child process), and threads logging while
// the module terminates.
#include "lib/qzlog.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/alloc_counter.h"

#include "lib/config.h"
#include "lib/qztime.h"
#include "tests/testutil.h"

using testutil::file_exists;
using testutil::read_file;
using testutil::TempDir;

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

/* ---- the log module ---- */


constexpr time_t kT0 = 1700000000;
using testutil::fake_clock;
using testutil::fake_now;

/* current_time_str as it reads for `t`. */
std::string stamp(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[20];
    return std::string(buf, strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

/* A configuration store with the given lines. */
struct Config {
    configuration *store = config_configuration_create();
    explicit Config(const std::vector<std::string> &lines)
    {
        for (const std::string &l : lines)
            config_configuration_add_line(store, "%s", l.c_str());
    }
    ~Config() { config_configuration_free(store); }
};

/*
 * Each test starts the module on files in its own directory, with the
 * time service's cached clock at kT0 (the service's threads are not
 * running: tick() runs one cron pass, which is the maintenance task).
 */
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_clock = qztime_clock.load();
        qztime_clock.store(fake_clock);
        set_clock(kT0);
    }
    void TearDown() override
    {
        qzlog_silent_mode = 1; /* no "Shutdown Completed" on our stderr */
        qzlog_config_terminate(1, nullptr);
        qzlog_silent_mode = 0;
        qzlog_force_rotate = 0;
        qztime_clock.store(saved_clock);
        current_time = 0;
        qztime_reset_time = 0;
    }
    /* Moves the cached clock to `t` without a clock-change report. */
    static void set_clock(time_t t)
    {
        current_time = 0;
        fake_now = t;
        qztime_update_time();
        qztime_reset_time = 0;
    }
    /* `extra`, then the keys naming all four files in dir (the first
     * occurrence of a key wins). */
    std::vector<std::string> lines(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> l = extra;
        l.push_back("program_name t");
        for (const char *w : {"message", "remoteadmin", "debug", "error"})
            l.push_back(std::string("log_") + w + "_filename " + path(w));
        return l;
    }
    int init(const std::vector<std::string> &extra = {})
    {
        Config c(lines(extra));
        return qzlog_config_initialize(1, c.store, nullptr, nullptr);
    }
    std::string path(const std::string &which) const { return dir / (which + ".log"); }
    std::string file(const std::string &which) const { return read_file(path(which)); }
    static void tick() { qztime_cron_run_pass(); }

    TempDir dir;
    time_t (*saved_clock)() = nullptr;
};

TEST_F(LogTest, LineFormatAndBufferedUntilTheTick)
{
    ASSERT_EQ(init({"log_debug_enabled 1"}), 0);
    qzlog_send(QZLOG_MESSAGE, "hello %d\n", 7);
    qzlog_send(QZLOG_MESSAGE, "a\nb\n");
    qzlog_send(QZLOG_MESSAGE, "runs on ");
    qzlog_send(QZLOG_MESSAGE, "%s\n", "100%");
    qzlog_send(QZLOG_ERROR, "err\n");
    qzlog_send(QZLOG_DEBUG, "dbg\n");
    qzlog_send(QZLOG_REMOTEADMIN, "ra\n");
    /* Nothing is written before the tick. */
    for (const char *w : {"message", "error", "debug", "remoteadmin"}) {
        EXPECT_TRUE(file_exists(path(w))) << w;
        EXPECT_EQ(file(w), "") << w;
    }
    /* A line into a buffer and the tick that writes it allocate nothing. */
    long before = g_allocations.load();
    for (int i = 0; i < 100; ++i)
        qzlog_send(QZLOG_DEBUG, "n %d\n", i);
    tick();
    EXPECT_EQ(g_allocations.load(), before);
    const std::string s = stamp(kT0);
    EXPECT_EQ(s.size(), 19u);
    EXPECT_EQ(file("message"),
              s + " hello 7\n" + s + " a\nb\n" + s + " runs on " + s + " 100%\n");
    EXPECT_EQ(file("error"), s + " err\n");
    std::string numbered;
    for (int i = 0; i < 100; ++i)
        numbered += s + " n " + std::to_string(i) + "\n";
    EXPECT_EQ(file("debug"), s + " dbg\n" + numbered);
    EXPECT_EQ(file("remoteadmin"), s + " ra\n");
    struct stat st;
    ASSERT_EQ(stat(path("message").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = umask(0); umask(m); return m; }());

    /* Appending to an existing file; the terminate flush writes the rest. */
    qzlog_config_terminate(1, nullptr);
    set_clock(kT0 + 5);
    ASSERT_EQ(init(), 0);
    qzlog_send(QZLOG_MESSAGE, "again\n");
    qzlog_config_terminate(1, nullptr);
    std::string m = file("message");
    const std::string tail = stamp(kT0) + " Shutdown Completed\n" + stamp(kT0 + 5) + " again\n" +
                             stamp(kT0 + 5) + " Shutdown Completed\n";
    ASSERT_GE(m.size(), tail.size());
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
}

TEST_F(LogTest, FullBufferIsWrittenBeforeTheLineThatDoesNotFit)
{
    ASSERT_EQ(init(), 0);
    const std::string s = stamp(kT0);
    /* Numbered lines of 999 bytes, so that none repeats the one before;
     * with "\n": 1000 bytes, 1020 with stamp. */
    const std::string body(996, 'x');
    for (int i = 0; i < 32; ++i)        /* 32640 of 32768 bytes pending */
        qzlog_send(QZLOG_ERROR, "%03d%s\n", i, body.c_str());
    EXPECT_EQ(file("error"), "");
    qzlog_send(QZLOG_ERROR, "%03d%s\n", 32, body.c_str());
    EXPECT_EQ(file("error").size(), 32u * 1020);

    /* Longer than an empty buffer: never written; the pending line is. */
    const std::string huge(40000, 'h');
    qzlog_send(QZLOG_ERROR, "%s\n", huge.c_str());
    EXPECT_EQ(file("error").size(), 33u * 1020);
    tick();
    EXPECT_EQ(file("error").size(), 33u * 1020);
    EXPECT_EQ(file("error").find('h'), std::string::npos);

    /* The longest line that fits an empty buffer: 32768 - 19 - 1 - 1. */
    const std::string longest(32747 - 1, 'L');
    qzlog_send(QZLOG_ERROR, "%s\n", longest.c_str());
    tick();
    EXPECT_EQ(file("error").size(), 33u * 1020 + 20 + 32747);
}

/* Forced rotations between lines X1..X5: generation names and contents. */
TEST_F(LogTest, RotationKeepsHistoryGenerations)
{
    struct Case {
        int history;
        std::map<std::string, std::string> files; /* suffix -> line; "" is the file */
        std::vector<std::string> absent;
    } cases[] = {
        {0, {{"", "X5"}}, {".0"}},
        {1, {{"", "X5"}, {".0", "X4"}}, {".1"}},
        {3, {{"", "X5"}, {".0", "X4"}, {".1", "X3"}, {".2", "X2"}}, {".3"}},
    };
    const std::string s = stamp(kT0);
    for (const Case &c : cases) {
        SCOPED_TRACE("history " + std::to_string(c.history));
        TempDir d;
        std::string name = d / "e.log";
        Config conf(lines({"log_error_filename " + name,
                           "log_error_history " + std::to_string(c.history)}));
        ASSERT_EQ(qzlog_config_initialize(1, conf.store, nullptr, nullptr), 0);
        for (int i = 1; i <= 5; ++i) {
            qzlog_send(QZLOG_ERROR, "X%d\n", i);
            tick();
            if (i < 5) {
                qzlog_force_rotate = 1;
                tick();
                EXPECT_EQ(qzlog_force_rotate.load(), 0);
            }
        }
        for (const auto &[suffix, line] : c.files)
            EXPECT_EQ(read_file(name + suffix), s + " " + line + "\n") << suffix;
        for (const std::string &suffix : c.absent)
            EXPECT_FALSE(file_exists(name + suffix)) << suffix;
        qzlog_config_terminate(1, nullptr);
    }
}

TEST_F(LogTest, SizeLimitRotatesByArithmetic)
{
    ASSERT_EQ(init({"log_error_max_size 1", "log_error_history 1"}), 0);  /* raised to 100000 */
    const std::string body(999, 'y');
    std::string all;
    for (int i = 0; i < 98; ++i) {
        qzlog_send(QZLOG_ERROR, "%02d%s\n", i, body.c_str() + 2);
        all += stamp(kT0) + " " + (i < 10 ? "0" : "") + std::to_string(i) + body.substr(2) + "\n";
    }
    EXPECT_FALSE(file_exists(path("error") + ".0"));
    /* 99 lines of 1020 bytes reach the limit of 100000. */
    qzlog_send(QZLOG_ERROR, "98%s\n", body.c_str() + 2);
    all += stamp(kT0) + " 98" + body.substr(2) + "\n";
    EXPECT_TRUE(file_exists(path("error") + ".0"));
    EXPECT_EQ(file("error"), "");
    tick();
    std::string old = read_file(path("error") + ".0");
    EXPECT_FALSE(old.empty());
    /* The pending lines went into the new file, none lost or doubled. */
    EXPECT_EQ(old + file("error"), all);
}

TEST_F(LogTest, LimitsClampedWithCautionLinesAndDump)
{
    qzlog_config_terminate(1, nullptr);
    testutil::StderrCapture err;
    ASSERT_EQ(init({"stderr_allowed 1", "log_message_max_size 5000", "log_debug_max_size 5000",
                    "log_remoteadmin_max_size 2g", "log_debug_history -2",
                    "log_error_max_size 200k", "log_error_history 0", "log_syslog_enabled yes"}),
              0);
    tick();
    /* The message log's own CAUTION: created after the error log only. */
    EXPECT_EQ(err.finish(),
              "CAUTION: " + path("message") + " max_size is less than 100000, set to 100000.\n");
    const std::string s = stamp(kT0) + " ";
    EXPECT_EQ(file("message"),
              s + "CAUTION: " + path("remoteadmin") + " max_size is larger than 1g, set to 1g\n" +
              s + "CAUTION: " + path("debug") + " max_size is less than 100000, set to 100000.\n" +
              s + "CAUTION: " + path("debug") + " history less than zero, set to zero\n");
    std::optional<std::string> dump = qzlog_config_dump(nullptr, nullptr);
    ASSERT_TRUE(dump);
    EXPECT_EQ(*dump, "log_syslog_enabled 0\nlog_fold_repeats 0\n"
                     "log_remoteadmin_enabled 1\nlog_remoteadmin_filename " + path("remoteadmin") +
                     "\nlog_remoteadmin_max_size 1000000000\nlog_remoteadmin_history 5\n"
                     "log_message_enabled 1\nlog_message_filename " + path("message") +
                     "\nlog_message_max_size 100000\nlog_message_history 5\n"
                     "log_debug_enabled 0\nlog_debug_filename " + path("debug") +
                     "\nlog_debug_max_size 100000\nlog_debug_history 0\n"
                     "log_error_enabled 1\nlog_error_filename " + path("error") +
                     "\nlog_error_max_size 200000\nlog_error_history 0\n");
    qzlog_config_terminate(1, nullptr);
    dump = qzlog_config_dump(nullptr, nullptr);
    ASSERT_TRUE(dump);
    std::string empty = "log_syslog_enabled 0\nlog_fold_repeats 0\n";
    for (const char *w : {"remoteadmin", "message", "debug", "error"})
        empty += std::string("log_") + w + "_enabled 0\nlog_" + w + "_filename \nlog_" + w +
                 "_max_size 0\nlog_" + w + "_history 0\n";
    EXPECT_EQ(*dump, empty);
}

TEST_F(LogTest, DefaultNamesAndDisabledDebugLeaveNoTrace)
{
    /* Default names are relative: run in a directory of our own. */
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    testutil::make_dirs(dir / "logs");
    testutil::make_dirs(dir / "sbin");
    ASSERT_EQ(chdir((dir / "sbin").c_str()), 0);
    Config c({"program_name qz", "stderr_allowed 1"});
    testutil::StderrCapture err;
    int rc = qzlog_config_initialize(1, c.store, nullptr, nullptr);
    qzlog_send(QZLOG_DEBUG, "nowhere\n");
    qzlog_send(QZLOG_MESSAGE, "m\n");
    qzlog_config_terminate(1, nullptr);
    EXPECT_EQ(chdir(old), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err.finish(), "");
    for (const char *w : {"error", "message", "remoteadmin"})
        EXPECT_TRUE(file_exists(dir / ("logs/qz_" + std::string(w) + ".log"))) << w;
    EXPECT_FALSE(file_exists(dir / "logs/qz_debug.log"));
    EXPECT_EQ(read_file(dir / "logs/qz_message.log"),
              stamp(kT0) + " m\n" + stamp(kT0) + " Shutdown Completed\n");
}

TEST_F(LogTest, ClockSetBackRotatesAllFourLogs)
{
    ASSERT_EQ(init({"log_remoteadmin_enabled 0"}), 0);
    qzlog_send(QZLOG_MESSAGE, "before\n");
    qzlog_send(QZLOG_ERROR, "before\n");
    tick();
    fake_now = kT0 - 3600;
    qztime_update_time();
    ASSERT_EQ(qztime_reset_time.load(), 1);
    tick();
    EXPECT_EQ(qztime_reset_time.load(), 0);
    const std::string old = stamp(kT0) + " before\n";
    EXPECT_EQ(read_file(path("message") + ".0"), old);
    EXPECT_EQ(read_file(path("error") + ".0"), old);
    EXPECT_EQ(file("error"), "");
    EXPECT_FALSE(file_exists(path("debug")));
    EXPECT_FALSE(file_exists(path("debug") + ".0"));
    EXPECT_FALSE(file_exists(path("remoteadmin") + ".0"));
    /* Nothing was flushed in the rotating tick; the next one writes. */
    EXPECT_EQ(file("message"), "");
    tick();
    /* The clock change is reported before the time text moves. */
    const std::string s = stamp(kT0 - 3600) + " ";
    EXPECT_EQ(file("message"), stamp(kT0) + " Logger: Detected Clock Change! Rotating Log Files.\n" + s +
                                   "Rotated log file " + path("message") + "\n" + s +
                                   "Rotated log file " + path("remoteadmin") + "\n" + s +
                                   "Rotated log file " + path("debug") + "\n" + s +
                                   "Rotated log file " + path("error") + "\n" + s +
                                   "All Log files rotated forcefully.\n");
}

/*
 * Rotation by another program between two ticks: the error log's file is
 * renamed (and perhaps a new one made in its place, as logrotate's
 * "create" does) or removed. The line written before lands in the old
 * file, the pending line and every later one in the file now at the path.
 */
TEST_F(LogTest, RenamedOrRemovedFileIsReopened)
{
    struct Case {
        const char *name;
        bool rename_away, make_new;
    } cases[] = {
        {"renamed", true, false},
        {"renamed, new file made", true, true},
        {"removed", false, false},
    };
    const std::string s = stamp(kT0) + " ";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string name = d / "e.log", old = d / "e.log.1";
        Config conf(lines({"log_error_filename " + name, "log_message_filename " + (d / "m.log")}));
        ASSERT_EQ(qzlog_config_initialize(1, conf.store, nullptr, nullptr), 0);
        qzlog_send(QZLOG_ERROR, "before\n");
        tick();
        if (c.rename_away)
            ASSERT_EQ(rename(name.c_str(), old.c_str()), 0);
        else
            ASSERT_EQ(unlink(name.c_str()), 0);
        if (c.make_new)
            testutil::write_file(name, "");
        qzlog_send(QZLOG_ERROR, "pending\n");
        tick();
        qzlog_send(QZLOG_ERROR, "after\n");
        tick();
        EXPECT_EQ(read_file(name), s + "pending\n" + s + "after\n");
        if (c.rename_away) {
            EXPECT_EQ(read_file(old), s + "before\n");
        }
        qzlog_config_terminate(1, nullptr);
        EXPECT_TRUE(ends_with(read_file(d / "m.log"),
                              s + "Reopened log file " + name + " (renamed or removed)\n" + s +
                                  "Shutdown Completed\n"))
            << read_file(d / "m.log");
    }
}

/*
 * Truncation in place (logrotate's "copytruncate"): the size limit counts
 * from the file's new length, so the next lines do not rotate it, and
 * they land at its start.
 */
TEST_F(LogTest, TruncatedFileCountsFromItsLength)
{
    ASSERT_EQ(init({"log_error_max_size 100000", "log_error_history 1"}), 0);
    const std::string body(996, 'z'); /* 1020 bytes a line with stamp */
    for (int i = 0; i < 97; ++i)      /* 98940 of 100000 bytes */
        qzlog_send(QZLOG_ERROR, "%03d%s\n", i, body.c_str());
    tick();
    ASSERT_EQ(file("error").size(), 97u * 1020);
    ASSERT_EQ(truncate(path("error").c_str(), 0), 0);
    tick();
    for (int i = 97; i < 100; ++i)
        qzlog_send(QZLOG_ERROR, "%03d%s\n", i, body.c_str());
    tick();
    EXPECT_FALSE(file_exists(path("error") + ".0"));
    const std::string s = stamp(kT0) + " ";
    EXPECT_EQ(file("error"), s + "097" + body + "\n" + s + "098" + body + "\n" + s + "099" + body +
                                 "\n");
}

/*
 * Repeated lines of the error log, step by step: at second `at` (from kT0)
 * either a line is sent, a tick runs (null), or the log is closed
 * ("<close>"); then the whole error log, as (second, text) lines.
 */
TEST_F(LogTest, RepeatedLinesAreFolded)
{
    struct Step {
        int at;
        const char *send;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<std::pair<int, std::string>> expect;
    };
    const std::string r = "Last message repeated ";
    const Case cases[] = {
        {"a different line ends the run",
         {{0, "A\n"}, {1, "A\n"}, {2, "A\n"}, {3, "A\n"}, {4, "B\n"}, {5, nullptr}},
         {{0, "A\n"}, {4, r + "3 times.\n"}, {4, "B\n"}}},
        {"a single repeat is counted too",
         {{0, "A\n"}, {0, "A\n"}, {1, "B\n"}, {1, nullptr}},
         {{0, "A\n"}, {1, r + "1 times.\n"}, {1, "B\n"}}},
        {"only a line like the last one counts",
         {{0, "A\n"}, {0, "B\n"}, {0, "A\n"}, {0, "A 2\n"}, {0, "A\n"}, {0, nullptr}},
         {{0, "A\n"}, {0, "B\n"}, {0, "A\n"}, {0, "A 2\n"}, {0, "A\n"}}},
        {"ticks flush the line but keep counting",
         {{0, "A\n"}, {0, nullptr}, {1, "A\n"}, {2, nullptr}, {3, "A\n"}, {4, nullptr},
          {5, "B\n"}, {5, nullptr}},
         {{0, "A\n"}, {5, r + "2 times.\n"}, {5, "B\n"}}},
        {"the tick 10 minutes after the first line writes the count",
         {{0, "A\n"}, {10, "A\n"}, {599, "A\n"}, {599, nullptr}, {600, nullptr},
          {601, "A\n"}, {602, "A\n"}, {603, "<close>"}},
         {{0, "A\n"}, {600, r + "2 times.\n"}, {601, "A\n"}, {603, r + "1 times.\n"}}},
        {"a repeat after 10 minutes, before the tick, is written",
         {{0, "A\n"}, {1, "A\n"}, {600, "A\n"}, {600, nullptr}},
         {{0, "A\n"}, {600, r + "1 times.\n"}, {600, "A\n"}}},
        {"the clock set back ends the run",
         {{100, "A\n"}, {101, "A\n"}, {50, "A\n"}, {50, nullptr}},
         {{100, "A\n"}, {50, r + "1 times.\n"}, {50, "A\n"}}},
        {"closing the log writes the count",
         {{0, "A\n"}, {1, "A\n"}, {2, "<close>"}},
         {{0, "A\n"}, {2, r + "1 times.\n"}}},
        {"parts of a line are never folded",
         {{0, "part "}, {0, "part "}, {0, "end\n"}, {0, nullptr}},
         {{0, "part "}, {0, "part "}, {0, "end\n"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string name = d / "e.log";
        set_clock(kT0);
        Config conf(lines({"log_error_filename " + name, "log_fold_repeats yes"}));
        ASSERT_EQ(qzlog_config_initialize(1, conf.store, nullptr, nullptr), 0);
        for (const Step &step : c.steps) {
            set_clock(kT0 + step.at);
            if (!step.send)
                tick();
            else if (std::string(step.send) == "<close>")
                qzlog_config_terminate(1, nullptr);
            else
                qzlog_send(QZLOG_ERROR, "%s", step.send);
        }
        qzlog_config_terminate(1, nullptr);
        std::string expect;
        for (const auto &[at, text] : c.expect)
            expect += stamp(kT0 + at) + " " + text;
        EXPECT_EQ(read_file(name), expect);
    }
}

/* Without log_fold_repeats (the default, or "no") every line is written
 * as sent, through ticks, a rotation and the close, and no count line
 * appears; with it the same lines are folded. */
TEST_F(LogTest, IdenticalLinesAreWrittenUnfoldedUnlessFoldingIsOn)
{
    const std::string s = stamp(kT0) + " ";
    const struct {
        std::vector<std::string> extra;
        std::string before, after; /* the rotated generation and the new file */
    } cases[] = {
        /* The lines pending at the rotation go to the new file. */
        {{}, s + "A\n", s + "A\n" + s + "A\n" + s + "A\n" + s + "A\n" + s + "B\n"},
        {{"log_fold_repeats no"}, s + "A\n",
         s + "A\n" + s + "A\n" + s + "A\n" + s + "A\n" + s + "B\n"},
        {{"log_fold_repeats yes"}, s + "A\n",
         s + "Last message repeated 2 times.\n" + s + "A\n" + s + "Last message repeated 1 times.\n" +
             s + "B\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra.empty() ? "default" : c.extra[0]);
        TempDir d;
        Config conf(lines([&] {
            std::vector<std::string> l = c.extra;
            l.push_back("log_error_filename " + d / "e.log");
            return l;
        }()));
        ASSERT_EQ(qzlog_config_initialize(1, conf.store, nullptr, nullptr), 0);
        qzlog_send(QZLOG_ERROR, "A\n");
        tick();
        qzlog_send(QZLOG_ERROR, "A\n");
        qzlog_send(QZLOG_ERROR, "%s\n", "A");
        qzlog_force_rotate = 1;
        tick();
        qzlog_send(QZLOG_ERROR, "A\n");
        qzlog_send(QZLOG_ERROR, "A\n");
        qzlog_send(QZLOG_ERROR, "B\n");
        qzlog_config_terminate(1, nullptr);
        EXPECT_EQ(read_file(d / "e.log.0"), c.before);
        EXPECT_EQ(read_file(d / "e.log"), c.after);
    }
}

/* A rotation ends the run: its count goes into the pending text, which
 * the new file receives; the next line is written in full. */
TEST_F(LogTest, RotationEndsTheRunOfRepeats)
{
    ASSERT_EQ(init({"log_fold_repeats yes"}), 0);
    qzlog_send(QZLOG_ERROR, "A\n");
    tick();
    qzlog_send(QZLOG_ERROR, "A\n");
    qzlog_force_rotate = 1;
    tick();
    qzlog_send(QZLOG_ERROR, "A\n");
    tick();
    const std::string s = stamp(kT0) + " ";
    EXPECT_EQ(read_file(path("error") + ".0"), s + "A\n");
    EXPECT_EQ(file("error"), s + "Last message repeated 1 times.\n" + s + "A\n");
}

/* Threads sending the same line: every repeat is counted once. */
TEST_F(LogTest, RepeatsFromManyThreadsAreAllCounted)
{
    ASSERT_EQ(init({"log_fold_repeats yes"}), 0);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kLines; ++i)
                qzlog_send(QZLOG_ERROR, "same %s\n", "line");
        });
    std::thread cron([] {
        for (int i = 0; i < 200; ++i)
            qztime_cron_run_pass();
    });
    for (std::thread &th : threads)
        th.join();
    cron.join();
    qzlog_config_terminate(1, nullptr);
    const std::string s = stamp(kT0) + " ";
    EXPECT_EQ(file("error"), s + "same line\n" + s + "Last message repeated " +
                                 std::to_string(kThreads * kLines - 1) + " times.\n");
}

TEST_F(LogTest, UnwritableLogDirectory)
{
    const std::string bad = "log_error_filename " + (dir / "missing/e.log");
    {
        SCOPED_TRACE("stderr not allowed");
        testutil::StderrCapture err;
        EXPECT_EQ(init({bad}), 1);
        qzlog_send(QZLOG_ERROR, "lost\n");
        EXPECT_EQ(err.finish(), "");
        qzlog_config_terminate(1, nullptr);
    }
    {
        SCOPED_TRACE("stderr allowed");
        testutil::StderrCapture err;
        EXPECT_EQ(init({bad, "stderr_allowed 1"}), 0);
        qzlog_send(QZLOG_ERROR, "to stderr %d\n", 1);
        qzlog_send(QZLOG_MESSAGE, "to file\n");
        tick();
        EXPECT_EQ(err.finish(), "Could not open log file " + (dir / "missing/e.log") +
                                    "\nFailed to open error log file " +
                                    (dir / "missing/e.log") + "\nto stderr 1\n");
        EXPECT_TRUE(ends_with(file("message"), stamp(kT0) + " to file\n")) << file("message");
    }
    {
        SCOPED_TRACE("no program name");
        qzlog_config_terminate(1, nullptr);
        testutil::StderrCapture err;
        Config c({"stderr_allowed 1"});
        EXPECT_EQ(qzlog_config_initialize(1, c.store, nullptr, nullptr), 1);
        EXPECT_EQ(err.finish(), "Could not get program name from configuration.  Required for "
                                "log file name generation.\n");
    }
    /* Not at start-up: nothing read, nothing opened. */
    TempDir other;
    Config c({"program_name t", "log_message_filename " + (other / "m.log")});
    EXPECT_EQ(qzlog_config_initialize(0, c.store, nullptr, nullptr), 0);
    EXPECT_FALSE(file_exists(other / "m.log"));
}

/*
 * Runs `body` in a child process with a mount namespace of its own, where
 * /dev is a small private tmpfs and /dev/log a datagram socket the child
 * has bound itself, so that syslog() really delivers. `body` gets the
 * socket and returns a text for the parent; the child counts the SIGTERMs
 * it sends itself. Returns false (skip) where namespaces are not allowed.
 */
struct Isolated {
    bool supported = false;
    int sigterms = 0;
    std::string text;
    std::vector<std::string> datagrams;
};

volatile sig_atomic_t child_sigterms = 0;
void count_sigterm(int)
{
    child_sigterms = child_sigterms + 1;
}

Isolated run_isolated(const TempDir &tmp, const std::function<std::string(int sock)> &body)
{
    Isolated r;
    std::string out = tmp / "isolated.out";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0 ||
            mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0)
            _exit(78);
        int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, (struct sockaddr *)&sa, sizeof sa) != 0)
            _exit(79);
        struct sigaction act;
        memset(&act, 0, sizeof act);
        act.sa_handler = count_sigterm;
        sigaction(SIGTERM, &act, nullptr);
        std::string text = body(sock);
        /* Everything queued on the socket, each datagram ended by a NUL. */
        std::string grams;
        char buf[70000];
        for (ssize_t n; (n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) >= 0;)
            grams += std::string(buf, (size_t)n) + '\0';
        std::string all = std::to_string(child_sigterms) + "\n" + std::to_string(text.size()) +
                          "\n" + text + grams;
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, all.data(), all.size()) != (ssize_t)all.size())
            _exit(80);
        close(fd);
        _exit(0);
    }
    int status = 0;
    /* The bodies take well under a second; the test's time-out bounds it. */
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return r;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::string all = read_file(out);
    size_t a = all.find('\n'), b = all.find('\n', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return r;
    r.supported = true;
    r.sigterms = atoi(all.c_str());
    size_t len = strtoul(all.c_str() + a + 1, nullptr, 10);
    r.text = all.substr(b + 1, len);
    for (size_t pos = b + 1 + len; pos < all.size();) {
        size_t end = all.find('\0', pos);
        r.datagrams.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    return r;
}

TEST_F(LogTest, SyslogCopiesWithPriorityAndFacility)
{
    Isolated r = run_isolated(dir, [&](int) {
        /* A word is not a number: syslog stays off. */
        if (init({"log_syslog_enabled yes", "log_debug_enabled 1"}) != 0)
            return std::string("init yes failed");
        qzlog_send(QZLOG_MESSAGE, "not copied\n");
        qzlog_config_terminate(1, nullptr);
        if (init({"log_syslog_enabled 2", "log_debug_enabled 1", "log_remoteadmin_enabled 0"}) != 0)
            return std::string("init failed");
        qzlog_send(QZLOG_MESSAGE, "m 100%% sure %s\n", "%d%s%n");
        qzlog_send(QZLOG_REMOTEADMIN, "disabled: not copied\n");
        qzlog_send(QZLOG_DEBUG, "d %d%%\n", 5);
        qzlog_send(QZLOG_ERROR, "e %d\n", 4);
        qzlog_send(QZLOG_WARNING, "w\n");
        tick();
        return file("message");
    });
    if (!r.supported)
        GTEST_SKIP() << "no private mount namespace here";
    const std::string s = stamp(kT0) + " ";
    EXPECT_EQ(r.text.substr(r.text.find(s + "m 100%")), s + "m 100% sure %d%s%n\n");
    struct Expect {
        const char *prefix, *text;
    } expect[] = {
        {"<13>", "m 100% sure %d%s%n\n"},  /* LOG_USER | LOG_NOTICE */
        {"<15>", "d 5%\n"},                /* LOG_USER | LOG_DEBUG */
        {"<11>", "e 4\n"},                 /* LOG_USER | LOG_ERR */
        {"<11>", "w\n"},
    };
    ASSERT_EQ(r.datagrams.size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
        const std::string &g = r.datagrams[i];
        EXPECT_EQ(g.rfind(expect[i].prefix, 0), 0u) << g;
        /* glibc may drop the final newline; the text itself is verbatim. */
        std::string t = expect[i].text;
        EXPECT_TRUE(ends_with(g, ": " + t) || ends_with(g, ": " + t.substr(0, t.size() - 1))) << g;
    }
}

TEST_F(LogTest, WriteErrorOnFullDiskSendsOneSigterm)
{
    Isolated r = run_isolated(dir, [&](int) -> std::string {
        std::string full = dir / "full";
        testutil::make_dirs(full);
        if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
            return "mount failed";
        if (init({"log_message_filename " + full + "/m.log", "log_syslog_enabled 1"}) != 0)
            return "init failed";
        /* Fill the file system. */
        int fd = open((full + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        char block[4096] = {};
        for (int i = 0; i < 1000 && write(fd, block, sizeof block) > 0; ++i) {
        }
        close(fd);
        std::string seen;
        qzlog_send(QZLOG_MESSAGE, "first\n");
        tick();
        seen += std::to_string(child_sigterms);
        qzlog_send(QZLOG_MESSAGE, "second\n");
        tick();
        qzlog_send(QZLOG_MESSAGE, "third\n");
        qzlog_config_terminate(1, nullptr); /* fails once more at the final flush */
        seen += std::to_string(child_sigterms);
        return seen;
    });
    if (!r.supported)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.text, "11");
    EXPECT_EQ(r.sigterms, 1);
    size_t errors = 0;
    for (const std::string &g : r.datagrams)
        if (g.rfind("<11>", 0) == 0 && ends_with(g, ": Error writing log file to disk. Terminate program."))
            ++errors;
    EXPECT_EQ(errors, 3u);  /* every failed write is reported */
}

TEST_F(LogTest, RotationThatCannotReopenSendsOneSigterm)
{
    Isolated r = run_isolated(dir, [&](int) -> std::string {
        std::string sub = dir / "sub";
        testutil::make_dirs(sub);
        if (init({"log_error_filename " + sub + "/e.log", "log_error_history 0",
                  "stderr_allowed 1"}) != 0)
            return "init failed";
        if (rename(sub.c_str(), (dir / "moved").c_str()) != 0)
            return "rename failed";
        qzlog_force_rotate = 1;
        tick();
        std::string seen = std::to_string(child_sigterms);
        qzlog_force_rotate = 1;
        tick();
        seen += std::to_string(child_sigterms);
        /* The error log has no file now: its lines go to standard error. */
        testutil::StderrCapture err;
        qzlog_send(QZLOG_ERROR, "fallback\n");
        return seen + err.finish();
    });
    if (!r.supported)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.text, "11fallback\n");
    EXPECT_EQ(r.sigterms, 1);
    /* The other logs rotated as usual. */
    EXPECT_TRUE(file_exists(path("message") + ".0"));
}

TEST_F(LogTest, SyslogCopiesAreFoldedLikeTheFile)
{
    Isolated r = run_isolated(dir, [&](int) {
        if (init({"log_syslog_enabled 1", "log_fold_repeats yes"}) != 0)
            return std::string("init failed");
        for (int i = 0; i < 3; ++i)
            qzlog_send(QZLOG_ERROR, "e %d\n", 4);
        qzlog_send(QZLOG_ERROR, "other\n");
        tick();
        return file("error");
    });
    if (!r.supported)
        GTEST_SKIP() << "no private mount namespace here";
    const std::string s = stamp(kT0) + " ";
    EXPECT_EQ(r.text, s + "e 4\n" + s + "Last message repeated 2 times.\n" + s + "other\n");
    const char *expect[] = {"e 4", "Last message repeated 2 times.", "other"};
    ASSERT_EQ(r.datagrams.size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); ++i) {
        const std::string &g = r.datagrams[i];
        EXPECT_EQ(g.rfind("<11>", 0), 0u) << g;
        EXPECT_TRUE(ends_with(g, std::string(": ") + expect[i] + "\n") ||
                    ends_with(g, std::string(": ") + expect[i]))
            << g;
    }
}

/*
 * The file was removed with its directory: the path cannot be opened
 * anew. The daemon stops (one SIGTERM) and says why in the old file,
 * which it keeps writing until then.
 */
TEST_F(LogTest, RemovedFileThatCannotBeReopenedSendsOneSigterm)
{
    Isolated r = run_isolated(dir, [&](int) -> std::string {
        std::string sub = dir / "sub";
        testutil::make_dirs(sub);
        std::string name = sub + "/e.log";
        if (init({"log_error_filename " + name, "log_fold_repeats yes"}) != 0)
            return "init failed";
        int keep = open(name.c_str(), O_RDONLY);
        if (keep < 0 || unlink(name.c_str()) != 0 || rmdir(sub.c_str()) != 0)
            return "remove failed";
        tick();
        tick();
        std::string seen = std::to_string(child_sigterms);
        qzlog_config_terminate(1, nullptr);
        char buf[4096];
        ssize_t n = pread(keep, buf, sizeof buf, 0);
        close(keep);
        return seen + "|" + std::string(buf, n > 0 ? (size_t)n : 0);
    });
    if (!r.supported)
        GTEST_SKIP() << "no private mount namespace here";
    const std::string s = stamp(kT0) + " ";
    const std::string why =
        s + "Could not reopen log file " + (dir / "sub/e.log") + ": No such file or directory\n";
    /* The second tick's report repeats the first: counted, written at the close. */
    EXPECT_EQ(r.text, "1|" + why + s + "Last message repeated 1 times.\n");
    EXPECT_EQ(r.sigterms, 1);
}

/*
 * Eight threads log numbered lines to all four logs while another thread
 * runs maintenance ticks (with forced rotations) and the main thread
 * terminates the module. Every line that reached a file is whole, and per
 * thread and log the numbers form an unbroken run from 0: nothing torn,
 * interleaved, lost or doubled before the termination.
 */
TEST_F(LogTest, ConcurrentSendersMaintenanceAndTermination)
{
    ASSERT_EQ(init({"log_debug_enabled 1", "log_message_max_size 100000",
                    "log_error_max_size 100000", "log_debug_max_size 100000",
                    "log_remoteadmin_max_size 100000", "log_message_history 40",
                    "log_error_history 40", "log_debug_history 40",
                    "log_remoteadmin_history 40"}),
              0);
    constexpr int kThreads = 8, kLines = 3000;
    const int levels[] = {QZLOG_MESSAGE, QZLOG_REMOTEADMIN, QZLOG_DEBUG, QZLOG_ERROR};
    const std::string pad(60, 'p');
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                qzlog_send(levels[(t + i) % 4], "T%d N%d %s E\n", t, i / 4, pad.c_str());
                sent.fetch_add(1, std::memory_order_relaxed);
            }
        });
    std::thread cron([&] {
        for (int n = 0; !stop; ++n) {
            if (n % 50 == 10)
                qzlog_force_rotate = 1;
            qztime_cron_run_pass();
            std::this_thread::yield();
        }
    });
    go = true;
    testutil::wait_until([&] { return sent.load() >= kThreads * kLines / 2; },
                         std::chrono::seconds(30));
    qzlog_config_terminate(1, nullptr);
    stop = true;
    cron.join();
    for (std::thread &th : threads)
        th.join();

    const std::string s = stamp(kT0) + " ";
    size_t total = 0;
    for (int level = 0; level < 4; ++level) {
        const char *w = (const char *[]){"message", "remoteadmin", "debug", "error"}[level];
        SCOPED_TRACE(w);
        std::string text;
        for (int g = 40; g >= 0; --g)
            text += read_file(path(w) + (g ? "." + std::to_string(g - 1) : ""));
        std::vector<int> next(kThreads, 0);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            ASSERT_NE(nl, std::string::npos) << "torn last line";
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            if (line.compare(0, s.size(), s) != 0) {
                ADD_FAILURE() << "bad line: " << line;
                break;
            }
            std::string rest = line.substr(s.size());
            if (rest.rfind("T", 0) != 0)
                continue; /* the module's own messages */
            int t = -1, n = -1;
            char tail[128] = "";
            ASSERT_EQ(sscanf(rest.c_str(), "T%d N%d %127s", &t, &n, tail), 3) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(rest, "T" + std::to_string(t) + " N" + std::to_string(n) + " " + pad + " E");
            ASSERT_EQ(n, next[t]) << "thread " << t << ": " << line;
            ++next[t];
            ++total;
        }
    }
    EXPECT_GE(total, (size_t)kThreads * kLines / 2);
}

}  // namespace
