/*
 * The updater in the installed daemon against the reference server
 * (DaemonFixture): real files, real SIGHUP and SIGTERM. Messages are read
 * from standard error and the logs together, so the checks hold whether
 * or not a log module writes the files.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

namespace {

uid_t account_uid(const char *name)
{
    struct passwd *pw = getpwnam(name);
    return pw ? pw->pw_uid : 0;
}

using UpdateDaemonTest = DaemonFixture;

TEST_F(UpdateDaemonTest, FileInstalledAndReinstalledOnSighup)
{
    std::string src = served + "/a.conf", dest = root + "/etc/a.conf";
    write_file(src, "one\n");
    struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimes(src.c_str(), tv), 0);
    start({"--file", "conf=" + src}, {"update_instance conf etc/a.conf"});
    ASSERT_TRUE(passes_done(1)) << messages();
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account_uid("nobody"));
    EXPECT_EQ(st.st_gid, account_uid("apache"));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(read_file(dest), "one\n");

    /* Unchanged: downloaded, not installed again. */
    ASSERT_EQ(chmod(dest.c_str(), 0700), 0);
    ASSERT_TRUE(reload_to(2)) << messages();
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    /* Changed on the server: installed on the next SIGHUP. */
    write_file(src, "two two\n");
    ASSERT_TRUE(reload_to(3)) << messages();
    EXPECT_EQ(read_file(dest), "two two\n");
    stop();

    std::string log = messages();
    EXPECT_EQ(message_count("No stat for file " + dest + "\n"), 1) << log;
    EXPECT_EQ(message_count("Successfully updated file " + dest + "\n"), 2) << log;
}

TEST_F(UpdateDaemonTest, DirectoryKeptInSync)
{
    std::string tree = served + "/tree", dest = root + "/var/tree";
    testutil::make_dirs(tree + "/sub");
    write_file(tree + "/sub/x.txt", "x");
    write_file(tree + "/top", "t");
    start({"--dir", "tree=" + tree}, {"update_directory tree var/tree"});
    ASSERT_TRUE(passes_done(1)) << messages();
    EXPECT_EQ(read_file(dest + "/sub/x.txt"), "x");
    EXPECT_EQ(read_file(dest + "/top"), "t");
    EXPECT_FALSE(testutil::file_exists(dest + "/filelist.dat"));

    write_file(tree + "/sub/y.txt", "y");
    ASSERT_TRUE(reload_to(2)) << messages();
    EXPECT_EQ(read_file(dest + "/sub/y.txt"), "y");
    stop();
    EXPECT_EQ(message_count("Created nested directory to update directory " + dest + "/sub.\n"), 1)
        << messages();
}

/* The daemon under strace: the holding file is synced before it is
 * renamed over the destination, and the destination's directory after. */
TEST_F(UpdateDaemonTest, InstallSyncsFileThenRenamesThenSyncsDirectory)
{
    std::string src = served + "/a.conf", trace = tmp / "trace";
    write_file(src, "durable\n");
    /* LeakSanitizer cannot work under ptrace: off for the traced daemon
     * of a sanitizer build (ignored otherwise). */
    start({"--file", "conf=" + src}, {"update_instance conf etc/a.conf"}, "",
          {"/usr/bin/strace", "-f", "--seccomp-bpf", "-y", "-e", "trace=fsync,fdatasync,rename",
           "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(passes_done(1)) << messages();
    /* strace blocks fatal signals: end the daemon itself, strace's child
     * (the trace's first line may name a thread that is gone). */
    std::string strace_pid = std::to_string(daemon->pid());
    std::string kids = read_file("/proc/" + strace_pid + "/task/" + strace_pid + "/children");
    pid_t pid = static_cast<pid_t>(strtol(kids.c_str(), nullptr, 10));
    ASSERT_GT(pid, 0) << kids;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    /* Traced, and in a sanitizer build on a busy machine, the stop is slow. */
    int status = daemon->wait(60s);
    std::string text = read_file(trace);
    EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << text << messages();

    const std::string holding = root + "/var/run/qzup2d.updateholding";
    /* Only fsync and fdatasync take a descriptor, shown with its path. */
    size_t sync_file = text.find("<" + holding + ">) = 0");
    size_t moved = text.find("rename(\"" + holding + "\", \"" + root + "/etc/a.conf\") = 0");
    size_t sync_dir = text.find("<" + root + "/etc>) = 0", moved == std::string::npos ? 0 : moved);
    ASSERT_NE(sync_file, std::string::npos) << text;
    ASSERT_NE(moved, std::string::npos) << text;
    ASSERT_NE(sync_dir, std::string::npos) << text;
    EXPECT_LT(sync_file, moved) << text;
    EXPECT_EQ(read_file(root + "/etc/a.conf"), "durable\n");
}

/* The holding file on a 1 MiB tmpfs (a private mount namespace around the
 * daemon): a 2 MiB answer fills it, is rejected, nothing is installed. */
TEST_F(UpdateDaemonTest, FullDiskLeavesDestination)
{
    std::string src = served + "/big", dest = root + "/etc/big";
    write_file(src, std::string(2 << 20, 'n'));
    write_file(dest, "previous");
    start({"--file", "big=" + src}, {"update_instance big /etc/big"},
          "mount --make-rprivate / && mount -t tmpfs -o size=1m tmpfs '" + root + "/var/run' && ");
    ASSERT_TRUE(passes_done(1)) << messages();
    stop();
    EXPECT_EQ(read_file(dest), "previous");
    EXPECT_EQ(message_count("Failed to update the file: " + dest + "\n"), 1) << messages();
    EXPECT_EQ(message_count("Failed to update big, could not download by webdb: "), 1)
        << messages();
}

}  // namespace
