// The real logrotate (with a state file and a configuration of the test's
// own, forced with -f) rotating the logs under "create" and under
// "copytruncate": first the log module in this process, writing numbered
// lines, some still pending at each rotation; then the staged daemon
// between two update passes. After each rotation the new lines land in the
// file now at the path, and across the files none is lost or doubled.
// Plain build only (a third-party program).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "lib/qzlog.h"
#include "lib/qztime.h"
#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

namespace {

/* The two ways logrotate hands over a file that a program keeps open. */
const char *const kModes[] = {"create", "copytruncate"};

/*
 * Runs logrotate -f over `logs` (a glob) with directive `mode`, keeping
 * two generations (NAME.1, NAME.2); its state file and configuration go
 * to `dir`. Returns logrotate's wait status; its messages to `dir`/lr.err.
 */
int run_logrotate(const testutil::TempDir &dir, const std::string &logs, const std::string &mode)
{
    const std::string conf = dir / "logrotate.conf";
    testutil::write_file(conf, logs + " {\n    rotate 2\n    missingok\n    nocompress\n    " +
                                   mode + "\n}\n");
    testutil::Child lr({"/usr/sbin/logrotate", "-f", "-s", dir / "logrotate.state", conf}, {}, "",
                       "/dev/null", dir / "lr.err");
    return lr.wait(std::chrono::seconds(30));
}

/* The numbers of the lines "... L<n> ..." in `text`, in order. */
std::vector<int> numbers(const std::string &text)
{
    std::vector<int> out;
    for (size_t at = text.find(" L"); at != std::string::npos; at = text.find(" L", at + 1))
        out.push_back(atoi(text.c_str() + at + 2));
    return out;
}

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

/*
 * The error log of this process, 1000-byte lines, the size limit at
 * 100000: two rounds of 40 lines written, 20 pending, logrotate, a tick;
 * then 10 lines and the close. The 130000 bytes in all would pass the
 * limit, but each rotation restarts the count: the module's own rotation
 * never starts (no NAME.0).
 */
TEST(Logrotate, LogModuleLinesSplitAtEachRotation)
{
    for (const char *mode : kModes) {
        SCOPED_TRACE(mode);
        testutil::TempDir dir;
        const std::string name = dir / "e.log";
        qztime_update_time();
        configuration *c = config_configuration_create();
        config_configuration_add_line(c, "program_name t");
        config_configuration_add_line(c, "log_error_filename %s", name.c_str());
        config_configuration_add_line(c, "log_error_max_size 100000");
        config_configuration_add_line(c, "log_error_history 1");
        for (const char *w : {"message", "remoteadmin", "debug"})
            config_configuration_add_line(c, "log_%s_filename %s", w, (dir / w).c_str());
        ASSERT_EQ(qzlog_config_initialize(1, c, nullptr, nullptr), 0);
        config_configuration_free(c);
        const std::string pad(972, 'p');
        int next = 0;
        auto send = [&](int lines) {
            for (int i = 0; i < lines; ++i, ++next)
                qzlog_send(QZLOG_ERROR, "L%05d %s\n", next, pad.c_str());
        };
        for (int round = 0; round < 2; ++round) {
            send(40);
            qztime_cron_run_pass();
            send(20);
            int status = run_logrotate(dir, name, mode);
            EXPECT_TRUE(exited_with(status, 0)) << status << read_file(dir / "lr.err");
            qztime_cron_run_pass();
        }
        send(10);
        qzlog_silent_mode = 1;
        qzlog_config_terminate(1, nullptr);
        qzlog_silent_mode = 0;

        const std::string current = read_file(name);
        EXPECT_EQ(current.find('\0'), std::string::npos);
        EXPECT_EQ(numbers(read_file(name + ".2")), range(0, 40));
        EXPECT_EQ(numbers(read_file(name + ".1")), range(40, 100));
        EXPECT_EQ(numbers(current), range(100, 130));
        EXPECT_FALSE(file_exists(name + ".0"));
    }
}

/*
 * The staged daemon with the recipe's settings (its own limits at their
 * maximum): pass 1, logrotate over all its logs, pass 2, stop.
 */
class LogrotateDaemon : public DaemonFixture {};

TEST_F(LogrotateDaemon, PassesSplitAcrossTheRotation)
{
    const std::string src = tmp / "data.src";
    write_file(src, "payload\n");
    start({"--file", "data=" + src},
          {"update_instance data etc/data", "log_message_max_size 1g", "log_error_max_size 1g",
           "log_debug_max_size 1g"});
    ASSERT_TRUE(srv && srv->started());
    int passes = 0;
    for (const char *mode : kModes) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(passes == 0 ? passes_done(++passes) : reload_to(++passes));
        const std::string before = "Update pass " + std::to_string(passes) + " started.\n";
        /* Written within a second; then the daemon is idle. */
        ASSERT_TRUE(wait_until([&] { return log("message").find(before) != std::string::npos; },
                               10s));
        std::this_thread::sleep_for(1500ms);
        int status = run_logrotate(tmp, root + "/logs/qzup2d_*.log", mode);
        ASSERT_TRUE(exited_with(status, 0)) << status << read_file(tmp / "lr.err");
        EXPECT_NE(read_file(root + "/logs/qzup2d_message.log.1").find(before), std::string::npos);
        EXPECT_EQ(log("message").find(before), std::string::npos);
    }
    ASSERT_TRUE(reload_to(++passes));
    ASSERT_TRUE(wait_until(
        [&] { return log("message").find("Update pass 3 started.\n") != std::string::npos; }, 10s));
    stop();

    const std::string older = read_file(root + "/logs/qzup2d_message.log.2");
    const std::string newer = read_file(root + "/logs/qzup2d_message.log.1");
    const std::string current = log("message");
    /* "create": pass 1 in .2, pass 2 in .1 (which the daemon reopened, so
     * "copytruncate" copied it with the report of that), pass 3 now. */
    const std::string all = older + newer + current;
    for (int pass = 1; pass <= 3; ++pass)
        EXPECT_EQ(count_of(all, "Update pass " + std::to_string(pass) + " started.\n"), 1) << pass;
    EXPECT_NE(older.find("Update pass 1 started.\n"), std::string::npos);
    EXPECT_NE(newer.find("Update pass 2 started.\n"), std::string::npos);
    EXPECT_NE(newer.find("Reopened log file ../logs/qzup2d_message.log (renamed or removed)\n"),
              std::string::npos);
    EXPECT_NE(current.find("Update pass 3 started.\n"), std::string::npos);
    EXPECT_NE(current.find("Shutdown Completed\n"), std::string::npos);
    EXPECT_EQ(current.find('\0'), std::string::npos);
    EXPECT_EQ(count_of(all, "Reopened log file ../logs/qzup2d_message.log"), 1);
    EXPECT_FALSE(file_exists(root + "/logs/qzup2d_message.log.0"));
}

}  // namespace
