/*
 * The command runner with real programs: outcomes and their reasons, the
 * time-out with its process group, collected output, and what a command
 * inherits (descriptors, signals, group, standard input).
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qzup2d/command.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;
using testutil::read_file;
using testutil::TempDir;

namespace {

TEST(CommandTest, OutcomesAndReasons)
{
    TempDir tmp;
    const std::string script = tmp / "script";
    testutil::write_file(script, "echo no shebang\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> argv;
        command_outcome outcome;
        const char *reason;
    } cases[] = {
        {{"/bin/true"}, command_outcome::success, ""},
        {{"true"}, command_outcome::success, ""}, /* looked up in PATH */
        {{"/bin/sh", "-c", "exit 3"}, command_outcome::exit_status, "exit status 3"},
        {{"/bin/sh", "-c", "kill -9 $$"}, command_outcome::signalled, "killed by signal 9"},
        {{"/nonexistent/program"}, command_outcome::not_started, "No such file or directory"},
        {{"/etc"}, command_outcome::not_started, "Permission denied"},
        /* no shell runs a script without an interpreter line */
        {{script}, command_outcome::not_started, "Exec format error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0]);
        command_result r = command_run(c.argv, 5);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(command_reason(r), c.reason);
    }
}

/* A command past its time-out is sent SIGTERM with its group; one that
 * ignores it (and a child that inherited the ignoring) is killed 2 s
 * later. Either way nothing it started is left. */
TEST(CommandTest, TimeOutEndsTheWholeGroup)
{
    TempDir tmp;
    for (const char *trap : {"", "trap '' TERM; "}) {
        SCOPED_TRACE(trap);
        const std::string pidfile = tmp / "pid";
        unlink(pidfile.c_str());
        auto began = std::chrono::steady_clock::now();
        command_result r = command_run(
            {"/bin/sh", "-c", std::string(trap) + "sleep 30 & echo $! > " + pidfile + "; wait"}, 1);
        auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(r.outcome, command_outcome::timed_out);
        EXPECT_EQ(command_reason(r), "killed after 1 s");
        EXPECT_LT(took, 10s);
        pid_t child = static_cast<pid_t>(strtol(read_file(pidfile).c_str(), nullptr, 10));
        ASSERT_GT(child, 0);
        /* Gone, or a zombie on its way to being reaped by init. */
        EXPECT_TRUE(testutil::wait_until(
            [&] {
                std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
                size_t paren = stat.rfind(')');
                return stat.empty() || (paren != std::string::npos && stat[paren + 2] == 'Z');
            },
            5s));
    }
}

TEST(CommandTest, OutputCollectedUpToTheLimit)
{
    command_result r =
        command_run({"/bin/sh", "-c", "echo out; echo err >&2; head -c 100000 /dev/zero | tr '\\0' x"}, 5);
    EXPECT_EQ(r.outcome, command_outcome::success);
    ASSERT_EQ(r.out.size(), static_cast<size_t>(COMMAND_OUTPUT_MAX));
    EXPECT_EQ(r.out.substr(0, 5), "out\nx");
    EXPECT_EQ(r.err, "err\n");

    /* Output of a command that ends leaves with it, even while something
     * it started keeps the pipes open. */
    auto began = std::chrono::steady_clock::now();
    r = command_run({"/bin/sh", "-c", "echo before; sleep 3 & exit 0"}, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(r.out, "before\n");
}

TEST(CommandTest, ArgumentsArriveLiterally)
{
    TempDir tmp;
    const std::vector<std::string> args = {"a b", "$(touch " + tmp / "x" + ")", "; touch " + tmp / "y",
                                           "*", "'\"", ""};
    std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    command_result r = command_run(argv, 5);
    EXPECT_EQ(r.outcome, command_outcome::success);
    std::string expected;
    for (const std::string &a : args)
        expected += "[" + a + "]\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(testutil::file_exists(tmp / "x"));
    EXPECT_FALSE(testutil::file_exists(tmp / "y"));
}

/* Descriptors this process holds with and without close-on-exec, a
 * blocked and an ignored signal: none reaches the command, which runs in
 * a group of its own with /dev/null as input. */
TEST(CommandTest, InheritsOnlyStandardDescriptorsAndDefaults)
{
    int plain = open("/dev/null", O_RDONLY);
    int fds[2];
    ASSERT_GE(plain, 0);
    ASSERT_EQ(pipe(fds), 0);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ignore, saved;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);

    command_result fd_list = command_run({"/bin/ls", "-l", "/proc/self/fd/"}, 5);
    command_result status = command_run({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 5);
    command_result group = command_run({"/bin/sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"}, 5);

    sigaction(SIGPIPE, &saved, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(plain);
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(fd_list.outcome, command_outcome::success) << fd_list.err;
    std::istringstream lines(fd_list.out);
    std::string line;
    std::vector<std::string> open_fds;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue; /* "total 0" */
        size_t name = line.rfind(' ', arrow - 1) + 1;
        std::string fd = line.substr(name, arrow - name), target = line.substr(arrow + 4);
        /* ls's own handle on the directory it lists */
        if (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
            target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        open_fds.push_back(fd + " " + target.substr(0, 5));
    }
    EXPECT_EQ(open_fds, (std::vector<std::string>{"0 /dev/", "1 pipe:", "2 pipe:"})) << fd_list.out;
    EXPECT_NE(fd_list.out.find("0 -> /dev/null\n"), std::string::npos) << fd_list.out;

    /* The C library keeps its two internal signals (32 and 33) out of
     * reach; the 31 standard signals are what the daemon could change. */
    unsigned long long blocked = 1, ignored = 1;
    ASSERT_EQ(sscanf(status.out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << status.out;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << status.out;
    std::istringstream ids(group.out);
    std::string pid, pgid;
    ids >> pid >> pgid;
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid, pgid) << group.out;
}

/* A command reaped by the kernel (this process ignores SIGCHLD) still
 * ends the wait, with its status lost, instead of waiting for ever. */
TEST(CommandTest, CommandReapedByTheKernelEndsTheWait)
{
    struct sigaction ignore, saved;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
    auto began = std::chrono::steady_clock::now();
    command_result r = command_run({"/bin/sh", "-c", "exit 0"}, 20);
    auto took = std::chrono::steady_clock::now() - began;
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(r.outcome, command_outcome::status_lost);
    EXPECT_EQ(command_reason(r), "exit status lost");
    EXPECT_LT(took, 15s);
}

/* The command gets only the allowed variables of this process's
 * environment: the locale, time zone, PATH, QZ_PATH and WEBDBHOST with its
 * password masked; no proxy variable (they may carry credentials), no
 * NOTIFY_SOCKET, nothing else. */
TEST(CommandTest, EnvironmentFromTheAllowListOnly)
{
    const struct {
        const char *name, *value;
        bool passes;
    } vars[] = {
        {"WEBDBHOST", "updater:s3cret@10.0.0.1:8080", true}, /* checked masked below */
        {"LANG", "C.UTF-8", true},
        {"LC_TIME", "C", true},
        {"TZ", "UTC", true},
        {"QZ_PATH", "/srv/qz", true},
        {"NOTIFY_SOCKET", "/run/systemd/notify", false},
        {"http_proxy", "http://u:proxypw@proxy:3128", false},
        {"https_proxy", "http://u:proxypw@proxy:3128", false},
        {"HTTP_PROXY", "http://u:proxypw@proxy:3128", false},
        {"HTTPS_PROXY", "http://u:proxypw@proxy:3128", false},
        {"ALL_PROXY", "socks5://u:proxypw@proxy:1080", false},
        {"no_proxy", "localhost", false},
        {"QZ_COMMAND_TEST", "not passed", false},
    };
    for (const auto &v : vars)
        ASSERT_EQ(setenv(v.name, v.value, 1), 0);
    command_result r = command_run({"/usr/bin/env"}, 5);
    for (const auto &v : vars)
        unsetenv(v.name);
    ASSERT_EQ(r.outcome, command_outcome::success) << r.err;
    const std::string env = "\n" + r.out;
    EXPECT_NE(env.find("\nWEBDBHOST=updater:****@10.0.0.1:8080\n"), std::string::npos) << r.out;
    EXPECT_EQ(env.find("s3cret"), std::string::npos) << r.out;
    EXPECT_EQ(env.find("proxypw"), std::string::npos) << r.out;
    EXPECT_NE(env.find("\nPATH="), std::string::npos) << r.out;
    for (const auto &v : vars) {
        if (strcmp(v.name, "WEBDBHOST") == 0)
            continue;
        const std::string line = std::string("\n") + v.name + "=" + v.value + "\n";
        EXPECT_EQ(env.find(line) != std::string::npos, v.passes) << v.name << "\n" << r.out;
    }
}

}  // namespace
