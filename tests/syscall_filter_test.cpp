/*
 * The confinement the other "_confined" tests run the daemon under
 * ($QZ_DAEMON_WRAPPER, tools/syscall-filter.cpp with the packaged unit):
 * that it is really in place, so that a daemon passing under it proves
 * something. A probe in Python runs once bare and once wrapped.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace {

using namespace std::chrono_literals;
using testutil::contains;

/* One line per probe: its name and "ok" or the errno it failed with. */
const char *const PROBE = R"(
import ctypes, os, resource, socket
libc = ctypes.CDLL(None, use_errno=True)
def probe(name, f):
    try:
        f()
        print(name, "ok")
    except OSError as e:
        print(name, e.errno)
def named_tmpfile():
    fd = os.open(".", os.O_TMPFILE | os.O_WRONLY, 0o600)
    try:
        if libc.linkat(fd, b"", -100, b"linked", 0x1000) != 0:  # AT_FDCWD, AT_EMPTY_PATH
            raise OSError(ctypes.get_errno(), "linkat")
    finally:
        os.close(fd)
def not_dumpable():
    if libc.prctl(4, 0, 0, 0, 0) != 0:  # PR_SET_DUMPABLE
        raise OSError(ctypes.get_errno(), "prctl")
probe("affinity", lambda: os.sched_setaffinity(0, os.sched_getaffinity(0)))
probe("netlink", lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0).close())
probe("inet6", lambda: socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).close())
probe("lookup", lambda: socket.getaddrinfo("localhost", 80, flags=socket.AI_ADDRCONFIG))
probe("chown", lambda: os.chown(os.environ["PROBE_FILE"], -1, -1))
probe("tmpfile", named_tmpfile)
probe("core", lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
probe("dumpable", not_dumpable)
print("umask %03o" % os.umask(0))
with open("/proc/self/status") as f:
    for line in f:
        if line.startswith("CapBnd:"):
            print("bounding", line.split()[1])
os.execv("/bin/sh", ["sh", "-c", "echo shell ran; exit 3"])
)";

class SyscallFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wrapper = testutil::daemon_wrapper();
        if (wrapper.empty())
            GTEST_SKIP() << "QZ_DAEMON_WRAPPER is not set";
        testutil::write_file(tmp / "file", "x");
    }

    /* The probe's output and exit status, under `prefix`. */
    std::string run(std::vector<std::string> prefix, int *status)
    {
        prefix.insert(prefix.end(), {"/usr/bin/python3", "-c", PROBE});
        std::filesystem::remove(tmp / "linked");
        testutil::Child child(prefix, {"PROBE_FILE=" + tmp / "file"}, tmp.path(), tmp / "out",
                              tmp / "err");
        *status = child.wait(60s);
        return testutil::read_file(tmp / "out") + testutil::read_file(tmp / "err");
    }

    std::vector<std::string> wrapper;
    testutil::TempDir tmp;
};

TEST_F(SyscallFilterTest, RefusesWithEperm)
{
    int status = -1;
    std::string bare = run({}, &status);
    ASSERT_TRUE(contains(bare, "affinity ok\n")) << bare;
    ASSERT_TRUE(contains(bare, "netlink ok\n")) << bare;

    std::string out = run(wrapper, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    /* The shell exec'd last ran (execve allowed, /bin/sh works). */
    EXPECT_EQ(WEXITSTATUS(status), 3) << out;
    EXPECT_TRUE(contains(out, "shell ran\n")) << out;
    /* @resources is taken out of @system-service: EPERM, as the unit says. */
    EXPECT_TRUE(contains(out, "affinity 1\n")) << out;
    /* socket() of a family outside RestrictAddressFamilies=. */
    EXPECT_TRUE(contains(out, "netlink 97\n")) << out;
    EXPECT_TRUE(contains(out, "inet6 ok\n")) << out;
    EXPECT_TRUE(contains(out, "lookup ok\n")) << out;
    EXPECT_TRUE(contains(out, "chown ok\n")) << out;
    /* What the daemon does at start-up and to name a holding file. */
    EXPECT_TRUE(contains(out, "tmpfile ok\n")) << out;
    EXPECT_TRUE(contains(out, "core ok\n")) << out;
    EXPECT_TRUE(contains(out, "dumpable ok\n")) << out;
    EXPECT_TRUE(contains(out, "umask 022\n")) << out;
}

TEST_F(SyscallFilterTest, BoundsTheCapabilities)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: no capabilities to bound";
    int status = -1;
    std::string out = run(wrapper, &status);
    if (contains(out, "capabilities not bounded"))
        GTEST_SKIP() << "no CAP_SETPCAP here";
    /* CHOWN, DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER and NET_BIND_SERVICE. */
    EXPECT_TRUE(contains(out, "bounding 000000000000040f\n")) << out;
}

} // namespace
