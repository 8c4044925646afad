/*
 * When the daemon runs a pass, and how long a check may keep it waiting:
 * the retry pause after failed passes (a unit test with its own clock and
 * random source), then the staged daemon against the reference server
 * (DaemonFixture): an apply that arrives during a pass, a server that
 * accepts requests and never answers while the daemon starts, a server
 * answering 502 to every download, a server down for a while (the check
 * pause), a download that fell back to the cache, a shutdown during an
 * apply's splay, and a 40 KB error page.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qzup2d/webdb.h"
#include "tests/daemon_fixture.h"
#include "tests/testutil.h"
#include "tests/webdb_server.h"

namespace {

/* ---- the retry pause ------------------------------------------------------ */

/* Random sources that pick the lowest and the highest value allowed, and
 * one that records the range it was asked for. */
long long lowest(long long low, long long) { return low; }
long long highest(long long, long long high) { return high; }
long long asked_low = -1, asked_high = -1;
long long recorded(long long low, long long high)
{
    asked_low = low;
    asked_high = high;
    return (low + high) / 2;
}

/* Failed passes double the pause from the check delay up to the cap, each
 * pause lies between half and all of the current value, and a pass
 * without a failed download starts over. */
TEST(RetryPause, DoublesFromTheCheckDelayUpToTheCapWithJitter)
{
    webdb_retry_backoff b{1000, 5000, 0};
    struct Step {
        bool failed;
        long long (*random)(long long, long long);
        long long now, due;
    } steps[] = {
        {true, highest, 100, 1100},  /* 1000 */
        {true, highest, 200, 2200},  /* 2000 */
        {true, lowest, 300, 2300},   /* 4000, low half */
        {true, highest, 400, 5400},  /* 8000 capped to 5000 */
        {true, lowest, 500, 3000},   /* the cap stays */
        {false, highest, 600, 0},    /* a good pass: no retry owed */
        {true, highest, 700, 1700},  /* and the pause starts over */
        {true, lowest, 800, 1800},
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        EXPECT_EQ(webdb_retry_after_pass(&b, s.failed, s.now, s.random), s.due);
    }

    /* The range handed to the random source, for a cap that is not a power
     * of two of the start, and a first value above the cap. */
    b = webdb_retry_backoff{300, 1000, 0};
    const long long ranges[][2] = {{150, 300}, {300, 600}, {500, 1000}, {500, 1000}};
    for (const auto &r : ranges) {
        webdb_retry_after_pass(&b, true, 0, recorded);
        EXPECT_EQ(asked_low, r[0]);
        EXPECT_EQ(asked_high, r[1]);
    }
    b = webdb_retry_backoff{10000, 2000, 0};
    webdb_retry_after_pass(&b, true, 0, recorded);
    EXPECT_EQ(asked_high, 2000);
    EXPECT_EQ(asked_low, 1000);
}

/* ---- the daemon ------------------------------------------------------------- */

/* The content `text` put in place of `path` by a rename, so that an answer
 * the server is streaming from the old file is not changed. */
void replace_file(const std::string &path, const std::string &text)
{
    write_file(path + ".new", text);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

/* Seconds since `t0`. */
double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class ReloadTest : public DaemonFixture {
protected:
    /* Requests the server has logged for `api`. */
    int requests_for(const std::string &api) const { return srv->requests_for(api); }
};

/* Settings applied on the server while a pass downloads (the server
 * applies them when the pass asks for the file, and answers 1.5 s later):
 * the check, held at that moment, learns it during the pass, and one more
 * pass installs what the server has after that pass; then none. */
TEST_F(ReloadTest, ApplyDuringAPassRunsOneMorePass)
{
    const std::string src = served + "/conf", dest = root + "/etc/conf";
    write_file(src, "version 1\n");
    check_enabled = true;
    start({"--file", "conf=" + src},
          {"update_instance conf etc/conf", "webdb_applysettingscheck_delay 50"});
    ASSERT_TRUE(passes_done(1)) << messages();
    ASSERT_EQ(read_file(dest), "version 1\n");
    ASSERT_TRUE(wait_until([&] { return srv->held_checks() == 1; }, 10s)) << messages();

    replace_file(src, "version 2 \n");
    srv->fault(R"({"kind": "apply", "api": "conf"})");
    srv->fault(R"({"kind": "delay", "api": "conf", "ms": 1500})");
    daemon->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return requests_for("conf") == 2; }, 10s)) << messages();
    /* Pass 2 has its answer (version 2); the server changes after it. */
    replace_file(src, "version 3  \n");
    ASSERT_EQ(passes_seen(), 1) << "pass 2 ended before the test saw it begin";
    ASSERT_TRUE(passes_done(3)) << messages();
    EXPECT_EQ(read_file(dest), "version 3  \n");
    ASSERT_TRUE(wait_until([&] { return srv->held_checks() == 1; }, 10s)) << messages();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(passes_seen(), 3);
    EXPECT_EQ(requests_for("conf"), 3);
    stop();
    EXPECT_EQ(message_count("WEBDB: applysettings check file updates\n"), 1) << messages();
}

/* Established TCP connections whose far end is 127.0.0.1:`port` (the
 * clients' ends; a test's server port is its own). */
int connections_to(int port)
{
    std::istringstream in(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = remote.find(':');
        if (state == "01" && colon != std::string::npos &&
            strtol(remote.c_str() + colon + 1, nullptr, 16) == port)
            ++count;
    }
    return count;
}

/* With connections kept: while a check is held after a pass (the first
 * one, and one a SIGHUP asks for) the daemon holds exactly one connection
 * to the server, the check's; the downloads' kept connection was closed at
 * the pass's end, and the next pass opens a new one. */
TEST_F(ReloadTest, AfterAPassOnlyTheChecksConnectionStaysOpen)
{
    if (!test_keepalive())
        GTEST_SKIP() << "connections are not kept in this run";
    const std::string src = served + "/conf", dest = root + "/etc/conf";
    write_file(src, "version 1\n");
    check_enabled = true;
    start({"--file", "conf=" + src},
          {"update_instance conf etc/conf", "webdb_applysettingscheck_delay 50"});
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        ASSERT_TRUE(passes_done(pass)) << messages();
        ASSERT_TRUE(wait_until([&] { return srv->held_checks() == 1; }, 10s)) << messages();
        EXPECT_TRUE(wait_until([&] { return connections_to(srv->port()) == 1; }, 5s))
            << connections_to(srv->port()) << " connections";
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(connections_to(srv->port()), 1);
        if (pass == 1)
            daemon->signal(SIGHUP); /* the second pass; none after it */
    }
    std::set<long> download_ports;
    for (const webdbtest::Json &r : webdbtest::logged(*srv))
        if (r["api"].str == "conf")
            download_ports.insert((long)r["client_port"].num);
    EXPECT_EQ(download_ports.size(), 2u) << "each pass opens its own connection";
    stop();
}

/* A server that accepts every request and never answers: a SIGTERM while
 * the start-up check waits for it ends the daemon within seconds (the goal
 * is 2 s; without a bound the check waits for ever), with the check
 * thread on or off, in the foreground and detached, where `qzup2d -d`
 * returns too. The first pass still runs, and its download is bounded by
 * the stall limit (2 s here). */
TEST_F(ReloadTest, ShutdownWhileTheStartupCheckGetsNoAnswer)
{
    struct Case {
        bool check, detach;
    } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.check ? "check thread" : "no check thread") +
                     (c.detach ? ", detached" : ", foreground"));
        srv.reset();
        check_enabled = c.check;
        start_server({});
        srv->fault(R"({"kind": "hang", "count": 1000})");
        configure({"update_instance conf etc/conf", "webdb_stall_timeout 2"});
        const std::string pidfile = root + "/var/run/qzup2d.pid";
        unlink(pidfile.c_str());
        std::unique_ptr<Child> parent;
        if (c.detach)
            parent = spawn({"-d"});
        else
            start_daemon();
        ASSERT_TRUE(wait_until([&] { return requests_for("applysettingscheck") >= 1; }, 20s))
            << messages();
        pid_t pid = daemon ? daemon->pid() : -1;
        if (c.detach) {
            ASSERT_TRUE(wait_until([&] { return !read_file(pidfile).empty(); }, 10s));
            pid = static_cast<pid_t>(strtol(read_file(pidfile).c_str(), nullptr, 10));
            ASSERT_GT(pid, 0);
        }
        std::this_thread::sleep_for(300ms);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        double took = -1;
        if (c.detach) {
            EXPECT_TRUE(exited_with(parent->wait(15s), 0));
            /* Gone, or a zombie left for whoever adopted it. */
            const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
            bool gone = wait_until(
                [&] {
                    std::string text = read_file(stat);
                    size_t paren = text.rfind(')');
                    return text.empty() || (paren != std::string::npos && text[paren + 2] == 'Z');
                },
                15s);
            took = since(t0);
            EXPECT_TRUE(gone);
            if (!gone)
                kill(pid, SIGKILL);
        } else {
            int status = daemon->wait(15s);
            took = since(t0);
            EXPECT_TRUE(exited_with(status, 0)) << status;
            daemon.reset();
        }
        printf("stopped %.2f s after SIGTERM\n", took);
        /* A bound far above the goal: it fails only when the daemon waits
         * for the server. */
        EXPECT_LT(took, 8) << messages();
        EXPECT_EQ(requests_for("conf"), 1);
        srv.reset();
    }
}

/* Every download answered 502 while the checks are answered: passes are
 * retried with a growing pause (not once per check), and once the server
 * answers again the file arrives and the retries end. */
TEST_F(ReloadTest, FailingServerIsRetriedWithAGrowingPauseUntilItRecovers)
{
    const std::string src = served + "/conf", dest = root + "/etc/conf";
    write_file(src, "served\n");
    end_marker = false;
    check_enabled = true;
    start_server({"--file", "conf=" + src});
    srv->fault(R"({"kind": "http_error", "api": "conf", "count": 1000})");
    configure({"update_instance conf etc/conf", "webdb_applysettingscheck_delay 200",
               "webdb_applysettingscheck_web_totaltime 100", "webdb_retry_max_delay 2"});
    start_daemon();
    ASSERT_TRUE(wait_until([&] { return requests_for("conf") >= 1; }, 20s)) << messages();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const int failed = requests_for("conf");
    const int checks = requests_for("applysettingscheck");
    printf("in %.1f s: %d passes, %d checks\n", since(t0), failed, checks);
    /* A pass after every check would be about one per 0.3 s. The pauses
     * (0.1-0.2, 0.2-0.4, 0.4-0.8, 0.8-1.6 s, then 1-2 s) allow 12 at most. */
    EXPECT_GE(checks, 15);
    EXPECT_GE(failed, 4);
    EXPECT_LE(failed, 13);
    /* The pause reached the cap: from the sixth pass on, a second at least. */
    std::vector<double> at;
    for (const webdbtest::Json &r : webdbtest::logged(*srv))
        if (r["api"].str == "conf")
            at.push_back(r["received"].num);
    for (size_t i = 6; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 0.9) << "pass " << i + 1;

    srv->reset();
    ASSERT_TRUE(wait_until([&] { return read_file(dest) == "served\n"; }, 10s)) << messages();
    const int recovered = requests_for("conf");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(requests_for("conf"), recovered) << "retries went on after a good pass";
    stop();
    EXPECT_GE(message_count("could not download by webdb: <html> <head><title>502 Bad Gateway"), failed) << messages();
}

/* The server down (every request dropped unanswered) for 9 s: once the
 * check pause has grown to its cap (2 s) the checks come about once a
 * second at most instead of every 0.3 s, and no pass is made. When the
 * server answers again, the retry pass installs what changed meanwhile
 * within the cap and a margin. */
TEST_F(ReloadTest, ChecksBackOffWhileTheServerIsDownAndFilesArriveWhenItReturns)
{
    const std::string src = served + "/conf", dest = root + "/etc/conf";
    write_file(src, "version 1\n");
    check_enabled = true;
    start({"--file", "conf=" + src},
          {"update_instance conf etc/conf", "webdb_applysettingscheck_delay 100",
           "webdb_applysettingscheck_web_totaltime 200", "webdb_retry_max_delay 2"});
    ASSERT_TRUE(passes_done(1)) << messages();
    ASSERT_EQ(read_file(dest), "version 1\n");
    replace_file(src, "version 2, longer\n");
    srv->fault(R"({"kind": "drop", "count": 100000})");
    std::this_thread::sleep_for(3s);
    const int checks_before = requests_for("applysettingscheck");
    const int passes_before = passes_seen();
    std::this_thread::sleep_for(6s);
    const int checks_down = requests_for("applysettingscheck") - checks_before;
    printf("checks in 6 s while down: %d\n", checks_down);
    EXPECT_LE(checks_down, 8);
    EXPECT_EQ(passes_seen(), passes_before);
    EXPECT_EQ(read_file(dest), "version 1\n");

    srv->reset();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return read_file(dest) == "version 2, longer\n"; }, 20s))
        << messages();
    printf("converged %.1f s after the server's return\n", since(t0));
    EXPECT_LT(since(t0), 12);
    stop();
    EXPECT_GE(message_count("WEBDB: applysettingscheck reached the server again\n"), 1)
        << messages();
}

/* A download that stalls once (stall limit 1 s) falls back to the cached
 * old answer; that counts as failed, so a retry pass follows and
 * installs the new file without another SIGHUP. (No end marker: its
 * failed download would make every pass a failed one.) */
TEST_F(ReloadTest, DownloadThatFellBackToTheCacheIsRetried)
{
    const std::string src = served + "/conf", dest = root + "/etc/conf";
    write_file(src, "version 1\n");
    end_marker = false;
    check_enabled = true;
    start({"--file", "conf=" + src},
          {"update_instance conf etc/conf", "webdb_applysettingscheck_delay 100",
           "webdb_applysettingscheck_web_totaltime 200", "webdb_retry_max_delay 2",
           "webdb_stall_timeout 1"});
    ASSERT_TRUE(wait_until([&] { return read_file(dest) == "version 1\n"; }, 20s))
        << messages();
    replace_file(src, "version 2, longer\n");
    srv->fault(R"({"kind": "stall_after", "api": "conf", "bytes": 20})");
    daemon->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return requests_for("conf") >= 2; }, 20s)) << messages();
    ASSERT_TRUE(wait_until([&] { return read_file(dest) == "version 2, longer\n"; }, 20s))
        << messages();
    EXPECT_GE(requests_for("conf"), 3);
    stop();
    EXPECT_EQ(message_count("WEBDB: ignored error message: "), 1) << messages();
}

/* A SIGTERM while an apply's pass waits out its splay ends the daemon at
 * once, without that pass. (The splay is a day, so that the random pause
 * is never shorter than the test's wait; no end marker: its failed
 * download would make the apply's check start a retry pass as well.) */
TEST_F(ReloadTest, ShutdownDuringTheSplayMakesNoPass)
{
    write_file(served + "/conf", "x\n");
    end_marker = false;
    check_enabled = true;
    start({"--file", "conf=" + served + "/conf"},
          {"update_instance conf etc/conf", "webdb_applysettingscheck_delay 50",
           "webdb_apply_splay 1d"});
    ASSERT_TRUE(wait_until([&] { return requests_for("conf") >= 1; }, 20s)) << messages();
    ASSERT_TRUE(wait_until([&] { return srv->held_checks() == 1; }, 10s)) << messages();
    srv->apply();
    ASSERT_TRUE(wait_until(
        [&] { return srv->state().find("\"apply_pending\": false") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(requests_for("conf"), 1);
    auto t0 = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    EXPECT_TRUE(exited_with(daemon->wait(15s), 0));
    EXPECT_LT(since(t0), 8);
    daemon.reset();
    EXPECT_EQ(requests_for("conf"), 1) << messages();
}

/* A 40 KB error page: the failure is logged, its text cut to 1024 bytes
 * and marked. */
TEST_F(ReloadTest, LargeErrorPageIsLoggedCut)
{
    const std::string page(40000, 'e');
    start_server({"--file", "conf=" + served + "/conf"});
    write_file(served + "/conf", "x\n");
    srv->fault(R"({"kind": "http_error", "api": "conf", "status": 500, "text": ")" + page + "\"}");
    configure({"update_instance conf etc/conf"});
    start_daemon();
    ASSERT_TRUE(passes_done(1)) << messages();
    stop();
    EXPECT_EQ(message_count("Failed to update conf, could not download by webdb: " +
                            page.substr(0, 1024) + " [...] (" + srv->url_prefix() + "conf"),
              1)
        << messages().substr(0, 4000);
}

}  // namespace

namespace {

/* The names of the files in `dir` that begin with `prefix`. */
std::vector<std::string> files_starting(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

/* The disk is given back: after a pass in which every download succeeded,
 * the cache files of an entry the server's list no longer names, and of a
 * configured file the configuration no longer names (after a restart),
 * are removed; the others stay. A pass with a failed download removes
 * nothing. */
TEST_F(ReloadTest, CacheFilesOfNamesNoLongerAskedForAreRemoved)
{
    write_file(served + "/a", "a\n");
    write_file(served + "/b", "b\n");
    testutil::make_dirs(served + "/d");
    write_file(served + "/d/x", "x\n");
    write_file(served + "/d/y", "y\n");
    end_marker = false; /* its failed download would keep every pass from giving back */
    const std::vector<std::string> server = {"--file", "a=" + served + "/a", "--file",
                                             "b=" + served + "/b", "--dir", "d=" + served + "/d"};
    start(server, {"update_instance a etc/a", "update_instance b etc/b", "update_directory d etc/d"});
    auto finished = [&](int n) {
        return wait_until(
            [&] { return message_count("Update pass " + std::to_string(n) + " finished") == 1; },
            20s);
    };
    ASSERT_TRUE(finished(1)) << messages();
    ASSERT_EQ(files_starting(cache, "y_").size(), 1u) << messages();
    ASSERT_EQ(files_starting(cache, "b.").size(), 1u);

    /* A pass whose download of b fails keeps y's file although the list
     * no longer names y. */
    std::filesystem::remove(served + "/d/y");
    srv->fault(R"({"kind": "http_error", "api": "b", "status": 502, "count": 1})");
    daemon->signal(SIGHUP);
    ASSERT_TRUE(finished(2)) << messages();
    EXPECT_EQ(files_starting(cache, "y_").size(), 1u);
    /* The next, all good, gives it back. */
    daemon->signal(SIGHUP);
    ASSERT_TRUE(finished(3)) << messages();
    EXPECT_TRUE(files_starting(cache, "y_").empty());
    EXPECT_EQ(files_starting(cache, "x_").size(), 1u);
    stop();

    /* Restarted without b: b's cache file goes, a's stays. */
    srv.reset();
    std::filesystem::remove(root + "/logs/qzup2d_message.log");
    start(server, {"update_instance a etc/a", "update_directory d etc/d"});
    ASSERT_TRUE(finished(1)) << messages();
    EXPECT_TRUE(files_starting(cache, "b.").empty());
    EXPECT_EQ(files_starting(cache, "a.").size(), 1u);
    EXPECT_EQ(files_starting(cache, "d.").size(), 1u);
    stop();
}

/* `qzup2d -d` waits for its child's start-up: a child that ends before it
 * reported ready (killed while its start-up check waits for a server that
 * never answers) makes the parent exit 1, not 0. */
TEST_F(ReloadTest, DetachParentFailsWhenTheChildEndsBeforeReady)
{
    start_server({});
    srv->fault(R"({"kind": "hang", "count": 1000})");
    configure({"update_instance conf etc/conf", "webdb_stall_timeout 30"});
    const std::string pidfile = root + "/var/run/qzup2d.pid";
    unlink(pidfile.c_str());
    auto parent = spawn({"-d"});
    ASSERT_TRUE(wait_until([&] { return !read_file(pidfile).empty(); }, 10s)) << messages();
    ASSERT_TRUE(wait_until([&] { return requests_for("applysettingscheck") >= 1; }, 20s))
        << messages();
    const pid_t child = static_cast<pid_t>(strtol(read_file(pidfile).c_str(), nullptr, 10));
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_TRUE(exited_with(parent->wait(15s), 1));
}
