/*
 * Fixtures of the tests that run the staged daemon ($QZUP2D_BIN) in a
 * temporary install root, passed as QZ_PATH, with the working directory
 * ROOT/sbin (or ROOT/bin), so that the daemon's "../var/run/" and
 * "../logs/" are in the root.
 *
 * DaemonRoot is the bare root. DaemonFixture adds the reference server, a
 * configuration pointing at it and one daemon; a pass is known to be over
 * when the server has been asked for the marker directory "endmark" (the
 * last item of every pass, unknown to the server) that many times. Log
 * lines reach the files about once a second: read messages after stop().
 */
#ifndef QZ_TESTS_DAEMON_FIXTURE_H
#define QZ_TESTS_DAEMON_FIXTURE_H

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include "tests/webdb_server.h"

/* The helpers every daemon test uses, by their short names. */
using namespace std::chrono_literals;
using testutil::Child;
using testutil::count_of;
using testutil::file_exists;
using testutil::read_file;
using testutil::wait_until;
using testutil::write_file;

/* True when `status` (a wait status, -1 for none) is a normal exit with `code`. */
inline bool exited_with(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

/*
 * `text` of a log file with each "Last message repeated N times.\n" line
 * replaced by N copies (under its stamp) of the message before it: every
 * line as the daemon sent it, so that counts do not depend on the log's
 * folding of repeats.
 */
inline std::string unfold_repeats(const std::string &text)
{
    const std::string tag = "Last message repeated ";
    auto stamped = [](const std::string &l) {
        return l.size() > 20 && l[4] == '-' && l[7] == '-' && l[10] == ' ' && l[13] == ':' &&
               l[16] == ':' && l[19] == ' ';
    };
    std::string out;
    size_t message = std::string::npos; /* where the last message's text starts in out */
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        if (stamped(line) && line.compare(20, tag.size(), tag) == 0 &&
            message != std::string::npos) {
            std::string repeated = out.substr(message);
            for (int n = atoi(line.c_str() + 20 + tag.size()); n > 0; --n)
                out += line.substr(0, 20) + repeated;
            continue;
        }
        if (stamped(line))
            message = out.size() + 20;
        out += line;
    }
    return out;
}

/* A field of /proc/PID/status in kB (or a count), -1 when unreadable. */
inline long proc_status(pid_t pid, const std::string &key)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("\n" + key + ":");
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

/* Open descriptors of process `pid` (0 when unreadable). */
inline long open_fds(pid_t pid)
{
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

class DaemonRoot : public ::testing::Test {
protected:
    /* `dir`: the daemon's working directory under the root. */
    explicit DaemonRoot(const std::string &dir = "/sbin") : cwd(root + dir) {}

    /* Reads QZUP2D_BIN (a fatal failure when unset), makes the root
     * (testutil::make_daemon_root) and `served`. */
    void SetUp() override
    {
        const char *b = getenv("QZUP2D_BIN");
        ASSERT_TRUE(b && *b) << "QZUP2D_BIN must name the daemon binary";
        bin = b;
        testutil::make_daemon_root(root, cwd);
        testutil::make_dirs(served);
    }

    /* Starts the daemon with `args`, the environment plus `env` and
     * QZ_PATH, in `dir` (default the working directory), standard output
     * to `out` and standard error to `err`. */
    std::unique_ptr<Child> spawn(const std::vector<std::string> &args = {},
                                 std::vector<std::string> env = {},
                                 const std::string &dir = "") const
    {
        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("QZ_PATH=" + root);
        return std::make_unique<Child>(argv, env, dir.empty() ? cwd : dir, out, err);
    }

    /* The log ROOT/logs/qzup2d_KIND.log ("" when missing). */
    std::string log(const std::string &kind) const
    {
        return read_file(root + "/logs/qzup2d_" + kind + ".log");
    }

    std::string bin;
    testutil::TempDir tmp;
    std::string root = tmp / "root";
    std::string cwd;
    std::string served = tmp / "served"; /* what the server is to serve */
    std::string out = tmp / "stdout";
    std::string err = tmp / "stderr";
};

class DaemonFixture : public DaemonRoot {
protected:
    void SetUp() override
    {
        DaemonRoot::SetUp();
        testutil::make_dirs(cache);
    }

    /* A daemon still running gets SIGTERM and up to 10 s to end. */
    void TearDown() override
    {
        if (alive()) {
            daemon->signal(SIGTERM);
            daemon->wait(10s);
        }
        daemon.reset();
        srv.reset();
    }

    /* Starts the server with `args` as `srv` (a fatal failure when it does not start). */
    void start_server(const std::vector<std::string> &args)
    {
        srv = std::make_unique<WebdbServer>(args);
        ASSERT_TRUE(srv->started());
    }

    /* Writes ROOT/etc/qzup2d.conf: the server's URL, `cache`, the
     * apply-settings check only with `check_enabled`, `lines`, then (with
     * `end_marker`) the marker. */
    void configure(const std::vector<std::string> &lines)
    {
        std::string conf = "webdb_url " + srv->url_prefix() + "\nwebdb_diskcache_directory " +
                           cache + "\nwebdb_applysettingscheck_enabled " +
                           (check_enabled ? "yes" : "no") + "\n";
        if (!test_keepalive())
            conf += "webdb_keepalive no\n";
        for (const std::string &line : lines)
            conf += line + "\n";
        for (const std::string &line : test_pipeline_lines())
            conf += line + "\n";
        if (end_marker)
            conf += "update_directory endmark /endmark\n";
        write_file(root + "/etc/qzup2d.conf", conf);
    }

    /* Starts the daemon as `daemon`, replacing one held before. With
     * `namespace_setup` it runs in a private mount namespace after those
     * shell commands (exec keeps its pid); `wrapper` is a command put in
     * front (strace, for one). */
    void start_daemon(const std::string &namespace_setup = "",
                      const std::vector<std::string> &wrapper = {})
    {
        std::vector<std::string> argv = {bin};
        if (!namespace_setup.empty())
            argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                    namespace_setup + "exec '" + bin + "'"};
        argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
        daemon.reset();
        daemon = std::make_unique<Child>(argv, std::vector<std::string>{"QZ_PATH=" + root}, cwd,
                                         out, err);
    }

    /* start_server, configure and start_daemon; no daemon without a server. */
    void start(const std::vector<std::string> &args, const std::vector<std::string> &lines,
               const std::string &namespace_setup = "",
               const std::vector<std::string> &wrapper = {})
    {
        start_server(args);
        if (!srv->started())
            return;
        configure(lines);
        start_daemon(namespace_setup, wrapper);
    }

    /* Standard error and each file ROOT/logs/qzup2d_* (the logs and their
     * rotated generations, repeats unfolded), concatenated. */
    std::string messages() const
    {
        std::string text;
        for (const std::string &t : message_sources())
            text += t;
        return text;
    }

    /* Occurrences of `part` in the one source (standard error or a log
     * file) that has most of them: a line copied to two logs counts once. */
    int message_count(const std::string &part) const
    {
        int n = 0;
        for (const std::string &t : message_sources())
            n = std::max(n, count_of(t, part));
        return n;
    }

    /* Passes over so far: requests for the marker. Without the marker a
     * fixture overrides it. */
    virtual int passes_seen() const { return srv->requests_for("endmark"); }

    /* Waits up to `pass_wait` for pass `n` to be over. */
    bool passes_done(int n)
    {
        return wait_until([&] { return passes_seen() >= n; }, pass_wait);
    }

    /* SIGHUP, then up to `reload_wait` for pass `n` to be over; up to five
     * times, in case a pass outlasts one wait. */
    bool reload_to(int n)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            daemon->signal(SIGHUP);
            if (wait_until([&] { return passes_seen() >= n; }, reload_wait))
                return true;
        }
        return false;
    }

    /* A daemon is held and has not ended. */
    bool alive() { return daemon && daemon->running() && daemon->wait(0ms) == -1; }

    /* SIGTERM, up to 20 s for the daemon to end, a failure unless it
     * exited with status 0; then the daemon is dropped. */
    void stop()
    {
        daemon->signal(SIGTERM);
        int status = daemon->wait(20s);
        EXPECT_TRUE(exited_with(status, 0)) << status;
        daemon.reset();
    }

    std::string cache = tmp / "cache";
    /* Set before start(): whether configure() adds the marker and turns
     * the apply-settings check on, and the waits of passes_done() and of
     * each attempt of reload_to(). */
    bool end_marker = true;
    bool check_enabled = false;
    std::chrono::milliseconds pass_wait = 20s, reload_wait = 4s;
    std::unique_ptr<WebdbServer> srv;
    std::unique_ptr<Child> daemon;

private:
    std::vector<std::string> message_sources() const
    {
        std::vector<std::string> texts = {read_file(err)};
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(root + "/logs", ec))
            if (entry.path().filename().string().rfind("qzup2d_", 0) == 0)
                texts.push_back(unfold_repeats(read_file(entry.path().string())));
        return texts;
    }
};

#endif
