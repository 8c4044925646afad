/*
 * The command line's informational options, the detach's start-up report
 * and the readiness notifications to a service manager, on the staged
 * binary ($QZUP2D_BIN) in a temporary install root.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

namespace {

class EntryTest : public DaemonRoot {
protected:
    EntryTest() : DaemonRoot("/bin") {}

    void SetUp() override
    {
        DaemonRoot::SetUp();
        unsetenv("NOTIFY_SOCKET");
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        write_file(root + "/etc/qzup2d.conf", "stderr_allowed yes\n");
    }
};

TEST_F(EntryTest, HelpAndVersionPrintAndExitZero)
{
    struct Case {
        const char *arg;
        const char *starts_with;
    } cases[] = {{"--help", "Usage: qzup2d "}, {"--version", "qzup2d "}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        std::remove((root + "/var/run/qzup2d.pid").c_str());
        auto child = spawn({c.arg});
        EXPECT_TRUE(exited_with(child->wait(10s), 0));
        EXPECT_EQ(read_file(out).rfind(c.starts_with, 0), 0u) << read_file(out);
        /* Nothing was started: no configuration dump, no pid file. */
        EXPECT_FALSE(file_exists(root + "/var/run/qzup2d.qzup2d.conf"));
        EXPECT_FALSE(file_exists(root + "/var/run/qzup2d.pid"));
    }
}

/* A detached start whose start-up fails is reported by the parent: exit
 * status 1, and the child's reason and the failure on the standard error
 * it was started with; the child removed the pid file it wrote and is gone. */
TEST_F(EntryTest, DetachReportsFailedStartup)
{
    std::remove((root + "/etc/qzup2d.conf").c_str());
    auto child = spawn({"-d"});
    int status = child->wait(20s);
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_EQ(read_file(err), "Could not read the configuration file " + root +
                                  "/etc/qzup2d.conf: No such file or directory\n"
                                  "Initialization failed\n");
    EXPECT_FALSE(file_exists(root + "/var/run/qzup2d.pid"));
    /* The detached child, adopted by this process. */
    int st = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(-1, &st, WNOHANG) > 0; }, 10s));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
}

/* A successful detached start: the parent exits 0 only once start-up is
 * complete, so the running-configuration dump already exists. */
TEST_F(EntryTest, DetachExitsZeroAfterStartup)
{
    auto child = spawn({"-d"});
    int status = child->wait(20s);
    ASSERT_TRUE(exited_with(status, 0)) << "status " << status;
    EXPECT_TRUE(file_exists(root + "/var/run/qzup2d.qzup2d.conf"));
    pid_t pid = (pid_t)strtol(read_file(root + "/var/run/qzup2d.pid").c_str(), nullptr, 10);
    ASSERT_GT(pid, 0);
    /* The child holds the single-instance lock, close-on-exec, and wrote
     * its pid into the lock file. */
    EXPECT_EQ(read_file(root + "/var/run/qzup2d.lock"), std::to_string(pid) + "\n");
    bool lock_seen = false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &e : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() != root + "/var/run/qzup2d.lock")
            continue;
        lock_seen = true;
        std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                     e.path().filename().string());
        size_t at = info.find("flags:");
        ASSERT_NE(at, std::string::npos) << info;
        EXPECT_NE(strtoul(info.c_str() + at + 6, nullptr, 8) & O_CLOEXEC, 0u) << info;
    }
    EXPECT_TRUE(lock_seen);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int st = 0;
    bool reaped = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20s);
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(reaped && WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

/* The unit restarts the daemon after a stop with status 1 (a failed
 * start-up or a fatal condition), a few times, and systemd accepts it. The installed
 * unit sits beside the staged binary: STAGE/sbin/qzup2d. */
TEST_F(EntryTest, UnitRestartsOnFailure)
{
    if (testutil::sanitized)
        GTEST_SKIP() << "systemd-analyze runs in the plain build only";
    const std::string stage = std::filesystem::path(bin).parent_path().parent_path().string();
    const std::string unit = stage + "/lib/systemd/system/qzup2d.service";
    const std::string text = "\n" + read_file(unit);
    EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;
    /* ... but not for ever when it fails at once, and start-up's two
     * bounded checks fit the start time-out. */
    EXPECT_NE(text.find("\nStartLimitIntervalSec=120\nStartLimitBurst=5\n"), std::string::npos);
    EXPECT_NE(text.find("\nTimeoutStartSec=150\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecStart=" + stage + "/sbin/qzup2d\n"), std::string::npos) << text;
    Child verify({"/usr/bin/systemd-analyze", "verify", "--man=no", unit}, {}, "", out, err);
    EXPECT_TRUE(exited_with(verify.wait(60s), 0)) << read_file(out) << read_file(err);
}


bool has_prefix(const std::string &s, const std::string &prefix)
{
    return s.rfind(prefix, 0) == 0;
}

/* Readiness once start-up is done, a status after every pass, reloading
 * and ready around a SIGHUP pass, stopping at shutdown. */
TEST_F(EntryTest, NotifiesServiceManager)
{
    testutil::NotifySocket sock(tmp / "notify");
    ASSERT_TRUE(sock.ok());
    auto child = spawn({}, {"NOTIFY_SOCKET=" + tmp / "notify"});
    const std::vector<std::string> &seen = sock.received();
    auto count = [&](const std::string &prefix) {
        sock.received();
        int n = 0;
        for (const std::string &m : seen)
            n += has_prefix(m, prefix);
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return count("STATUS=") >= 1; }, 20s)) << read_file(err);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "READY=1");
    EXPECT_TRUE(has_prefix(seen[1], "STATUS=Pass 1 at ")) << seen[1];
    EXPECT_NE(seen[1].find(": 0 downloaded, 0 installed, 0 failed"), std::string::npos)
        << seen[1];

    /* A reload made before the daemon waits is not remembered: repeat it
     * only if it was lost that way. */
    bool second = false;
    for (int attempt = 0; attempt < 3 && !second; ++attempt) {
        std::this_thread::sleep_for(100ms);
        child->signal(SIGHUP);
        second = wait_until([&] { return count("STATUS=Pass 2 ") == 1; }, 10s);
    }
    ASSERT_TRUE(second);
    EXPECT_TRUE(wait_until([&] { return count("READY=1") == 2; }, 5s));
    EXPECT_EQ(count("RELOADING=1"), 1);
    child->signal(SIGTERM);
    EXPECT_TRUE(exited_with(child->wait(20s), 0));
    count("");
    EXPECT_EQ(seen.back(), "STOPPING=1");
}

}  // namespace
