/*
 * The updater in the installed daemon ($QZUP2D_BIN) against the reference
 * server: a temporary install root (QZ_PATH) with the working directory
 * ROOT/sbin, real files, real SIGHUP and SIGTERM.
 *
 * Messages are read through messages(): the daemon's standard error and
 * its log files ROOT/logs/qzup2d_*.log, concatenated, so the checks hold
 * whether or not a log module writes the files; they are checked after
 * shutdown, when buffered log lines have been written. A pass is known to
 * be over when the server has been asked for the marker directory, the
 * last item of every pass, that many times.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"
#include "tests/webdb_server.h"

using namespace std::chrono_literals;
using testutil::Child;
using testutil::read_file;
using testutil::TempDir;
using testutil::wait_until;
using testutil::write_file;

namespace {

int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

uid_t account_uid(const char *name)
{
    struct passwd *pw = getpwnam(name);
    return pw ? pw->pw_uid : 0;
}

class UpdateDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *b = getenv("QZUP2D_BIN");
        ASSERT_TRUE(b && *b) << "QZUP2D_BIN must name the daemon binary";
        bin = b;
        unsetenv("QZ_PATH");
        for (const char *d : {"/etc", "/var/run", "/sbin", "/logs"})
            testutil::make_dirs(root + d);
        testutil::make_dirs(served);
    }

    /* Starts the server with `args` and the daemon with `lines` and the
     * marker directory "endmark", which the server does not know. */
    void start(const std::vector<std::string> &args, const std::vector<std::string> &lines,
               const std::string &namespace_setup = "",
               const std::vector<std::string> &wrapper = {})
    {
        srv = std::make_unique<WebdbServer>(args);
        ASSERT_TRUE(srv->started());
        std::string conf = "webdb_url " + srv->url_prefix() + "\nwebdb_diskcache_directory " +
                           tmp / "cache" + "\nwebdb_applysettingscheck_enabled no\n";
        for (const std::string &line : lines)
            conf += line + "\n";
        conf += "update_directory endmark /endmark\n";
        testutil::make_dirs(tmp / "cache");
        write_file(root + "/etc/qzup2d.conf", conf);
        /* With namespace_setup, the daemon runs in a private mount
         * namespace after those shell commands (exec keeps its pid). */
        std::vector<std::string> argv = {bin};
        if (!namespace_setup.empty())
            argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", namespace_setup + "exec '" + bin + "'"};
        argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
        daemon = std::make_unique<Child>(argv, std::vector<std::string>{"QZ_PATH=" + root},
                                         root + "/sbin", tmp / "stdout", err);
    }

    /* Standard error, then each log file ROOT/logs/qzup2d_*.log. */
    std::vector<std::string> message_sources() const
    {
        std::vector<std::string> texts = {read_file(err)};
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(root + "/logs", ec)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("qzup2d_", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".log") == 0)
                texts.push_back(read_file(entry.path().string()));
        }
        return texts;
    }

    std::string messages() const
    {
        std::string text;
        for (const std::string &t : message_sources())
            text += t;
        return text;
    }

    /* Occurrences of `part` in the one source that has most of them (a
     * line copied to two logs is counted once). */
    int message_count(const std::string &part) const
    {
        int n = 0;
        for (const std::string &t : message_sources())
            n = std::max(n, count_of(t, part));
        return n;
    }

    /* Passes over so far: requests for the marker in the server's log. */
    int passes_seen() const
    {
        int n = 0;
        for (const std::string &line : srv->requests())
            n += line.find("\"api\": \"endmark\"") != std::string::npos;
        return n;
    }

    /* Waits for the end of pass `n`. */
    bool passes_done(int n)
    {
        return wait_until([&] { return passes_seen() >= n; }, 20s);
    }

    /* SIGHUP until pass `n` is over (a reload that arrives before the
     * daemon waits is not remembered). */
    bool reload_to(int n)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            daemon->signal(SIGHUP);
            if (wait_until([&] { return passes_seen() >= n; }, 4s))
                return true;
        }
        return false;
    }

    void stop()
    {
        daemon->signal(SIGTERM);
        int status = daemon->wait(20s);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::string bin;
    TempDir tmp;
    std::string root = tmp / "root";
    std::string served = tmp / "served";
    std::string err = tmp / "stderr";
    std::unique_ptr<WebdbServer> srv;
    std::unique_ptr<Child> daemon;
};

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
          {"/usr/bin/strace", "-f", "-y", "-e", "trace=fsync,fdatasync,rename", "-o", trace,
           "-E", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(passes_done(1)) << messages();
    /* strace blocks fatal signals: end the daemon itself, the process of
     * the trace's first line. */
    std::string text = read_file(trace);
    pid_t pid = static_cast<pid_t>(strtol(text.c_str(), nullptr, 10));
    ASSERT_GT(pid, 0) << text;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = daemon->wait(20s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    text = read_file(trace);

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
