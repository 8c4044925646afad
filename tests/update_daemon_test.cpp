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

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

using testutil::account_uid;
using testutil::contains;

namespace {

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

/* The first line of `text` at or after `from` that holds every one of
 * `parts`, as an offset (npos when none). */
size_t find_line(const std::string &text, const std::vector<std::string> &parts, size_t from = 0)
{
    for (size_t start = from; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        bool all = true;
        for (const std::string &part : parts)
            all = all && line.find(part) != std::string::npos;
        if (all)
            return start;
        start = end + 1;
    }
    return std::string::npos;
}

class UpdateTraceTest : public UpdateDaemonTest {
protected:
    /* Runs the daemon under strace, tracing `calls`, for `passes` passes
     * (the later ones on SIGHUP) with `args` and `lines`; then ends it and
     * returns the trace. */
    std::string traced_pass(const std::vector<std::string> &args,
                            const std::vector<std::string> &lines, const std::string &calls,
                            int passes = 1)
    {
        std::string trace = tmp / "trace";
        /* LeakSanitizer cannot work under ptrace: off for the traced
         * daemon of a sanitizer build (ignored otherwise). */
        start(args, lines, "",
              {"/usr/bin/strace", "-f", "--seccomp-bpf", "-y", "-e", "trace=" + calls, "-o", trace,
               "-E", "ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_TRUE(passes_done(1)) << messages();
        /* strace blocks fatal signals and ends on SIGHUP: signal the
         * daemon itself, strace's child (the trace's first line may name a
         * thread that is gone). */
        std::string strace_pid = std::to_string(daemon->pid());
        std::string kids = read_file("/proc/" + strace_pid + "/task/" + strace_pid + "/children");
        pid_t pid = static_cast<pid_t>(strtol(kids.c_str(), nullptr, 10));
        EXPECT_GT(pid, 0) << kids;
        for (int n = 2; pid > 0 && n <= passes; ++n) {
            bool done = false;
            for (int attempt = 0; attempt < 5 && !done; ++attempt) {
                EXPECT_EQ(kill(pid, SIGHUP), 0);
                done = wait_until([&] { return passes_seen() >= n; }, reload_wait);
            }
            EXPECT_TRUE(done) << "pass " << n << "\n" << messages();
        }
        if (pid > 0) {
            EXPECT_EQ(kill(pid, SIGTERM), 0);
        }
        /* Traced, and in a sanitizer build on a busy machine, the stop is slow. */
        int status = daemon->wait(60s);
        std::string text = read_file(trace);
        EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << text << messages();
        return text;
    }
};

/* The daemon under strace: the holding file, an unnamed file in var/run
 * (shown by its inode, deleted), is synced before it is linked under a
 * temporary name into the destination's directory and renamed over the
 * destination, and the destination's directory after. */
TEST_F(UpdateTraceTest, InstallSyncsFileThenRenamesThenSyncsDirectory)
{
    std::string src = served + "/a.conf";
    write_file(src, "durable\n");
    std::string text = traced_pass({"--file", "conf=" + src}, {"update_instance conf etc/a.conf"},
                                   "fsync,fdatasync,link,linkat,rename,renameat,renameat2");

    const std::string holding = "<" + root + "/var/run/#";
    const std::string etc = "<" + root + "/etc>";
    /* Only fsync and fdatasync take a descriptor, shown with its path. */
    size_t sync_file = find_line(text, {"fsync(", holding, "(deleted)) = 0"});
    size_t linked = find_line(text, {"linkat(", holding, "(deleted), \"\", ", etc + ", \".qzup2d.tmp."});
    size_t moved =
        find_line(text, {"renameat(", etc + ", \".qzup2d.tmp.", etc + ", \"a.conf\") = 0"});
    size_t sync_dir = text.find(etc + ") = 0", moved == std::string::npos ? 0 : moved);
    ASSERT_NE(sync_file, std::string::npos) << text;
    ASSERT_NE(linked, std::string::npos) << text;
    ASSERT_NE(moved, std::string::npos) << text;
    ASSERT_NE(sync_dir, std::string::npos) << text;
    EXPECT_LT(sync_file, linked) << text;
    EXPECT_LT(linked, moved) << text;
    EXPECT_EQ(text.find(root + "/var/run/qzup2d.updateholding"), std::string::npos) << text;
    EXPECT_EQ(read_file(root + "/etc/a.conf"), "durable\n");
}

/* An unchanged file of 1 MiB, downloaded again by the second pass: its
 * bytes are counted, but no call writes to the holding file once the first
 * pass has renamed it into place. */
TEST_F(UpdateTraceTest, UnchangedFileWritesNothingToHoldingFile)
{
#if defined(__SANITIZE_THREAD__)
    /* Every write traced, the sanitizer's own among them: too slow to stop
     * within bounds on a busy machine; the other builds check the calls. */
    GTEST_SKIP() << "traced writes: plain and address-sanitizer builds";
#endif
    const std::string src = served + "/big", content(1 << 20, 'b');
    write_file(src, content);
    testutil::make_dirs(root + "/var/lib");
    std::string text =
        traced_pass({"--file", "big=" + src},
                    {"update_instance big etc/big", "stats_textfile var/lib/qzup2d.prom"},
                    "write,pwrite64,writev,pwritev,pwritev2,ftruncate,fallocate,copy_file_range,"
                    "sendfile,splice,rename,renameat,renameat2",
                    2);
    EXPECT_EQ(srv->requests_for("big"), 2);
    EXPECT_TRUE(read_file(root + "/etc/big") == content);

    /* Every download's holding file: unnamed in var/run, or, kept after
     * the second pass, at the holding path. */
    const std::string unnamed = "<" + root + "/var/run/#";
    const std::string kept = root + "/var/run/qzup2d.updateholding";
    size_t moved = find_line(text, {"renameat(", "<" + root + "/etc>, \"big\") = 0"});
    ASSERT_NE(moved, std::string::npos) << text;
    const size_t after = text.find('\n', moved) + 1;
    /* Before the rename the rows went to it. */
    EXPECT_NE(find_line(text, {"write(", unnamed}), std::string::npos) << text;
    for (const char *call : {"write(", "pwrite64(", "writev(", "pwritev(", "pwritev2(",
                             "ftruncate(", "fallocate(", "copy_file_range(", "sendfile(",
                             "splice(", "rename"}) {
        for (const std::string &holding : {unnamed, kept}) {
            size_t at = find_line(text, {call, holding}, after);
            EXPECT_EQ(at, std::string::npos)
                << call << ": " << text.substr(at, text.find('\n', at) - at);
        }
    }
    const std::string metrics = read_file(root + "/var/lib/qzup2d.prom");
    EXPECT_NE(metrics.find("\nqzup2d_pass_download_bytes 1048576\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nqzup2d_download_bytes_total 2097152\n"), std::string::npos) << metrics;
    EXPECT_EQ(message_count("Successfully updated file " + root + "/etc/big\n"), 1) << messages();
}

/* Owner, mode and times go on the holding file's descriptor before the
 * link and rename; after the rename, no call names the installed file (a
 * configured one and one from a directory list): no chown, chmod,
 * utimensat with a path, or open of it. */
TEST_F(UpdateTraceTest, NothingNamesTheInstalledFileAfterItsRename)
{
    std::string src = served + "/a.conf", tree = served + "/tree";
    write_file(src, "conf\n");
    testutil::make_dirs(tree + "/sub");
    write_file(tree + "/sub/f", "f\n");
    std::string text = traced_pass(
        {"--file", "conf=" + src, "--dir", "tree=" + tree},
        {"update_instance conf etc/a.conf", "update_directory tree var/tree"},
        "chown,lchown,fchown,fchownat,chmod,fchmod,fchmodat,utimensat,utimes,utime,open,openat,"
        "creat,truncate,fsync,rename,renameat,renameat2");
    const std::string holding = "<" + root + "/var/run/#"; /* unnamed */
    const char *named_calls[] = {"chown(",   "lchown(",   "fchownat(", "chmod(", "fchmodat(",
                                 "utimensat(", "utimes(", "utime(",    "open(",  "openat(",
                                 "creat(",   "truncate("};
    struct Installed {
        std::string dir, name;
    };
    for (const Installed &f : {Installed{root + "/etc", "a.conf"}, Installed{root + "/var/tree/sub", "f"}}) {
        SCOPED_TRACE(f.name);
        /* The rename into place, into the directory's descriptor or to
         * the path. */
        size_t moved = std::min(
            find_line(text, {"renameat(", "<" + f.dir + ">, \"" + f.name + "\") = 0"}),
            find_line(text, {"rename(", ", \"" + f.dir + "/" + f.name + "\") = 0"}));
        ASSERT_NE(moved, std::string::npos) << text;
        /* The holding file's descriptor got everything since the
         * previous rename. */
        for (const char *call : {"fchown(", "fchmod(", "utimensat("}) {
            size_t at = std::string::npos;
            for (size_t next = find_line(text, {call, holding}); next < moved;
                 next = find_line(text, {call, holding}, next + 1))
                at = next;
            EXPECT_NE(at, std::string::npos) << call;
            if (at != std::string::npos) {
                EXPECT_EQ(find_line(text, {"rename"}, at), moved) << call << "\n" << text;
            }
        }
        const std::string path = "\"" + f.dir + "/" + f.name + "\"";
        const std::string relative = "<" + f.dir + ">, \"" + f.name + "\"";
        for (const char *call : named_calls) {
            for (const std::string &named : {path, relative}) {
                size_t at = find_line(text, {std::string(" ") + call, named}, moved);
                EXPECT_EQ(at, std::string::npos)
                    << call << " " << named << ": " << text.substr(at, text.find('\n', at) - at);
            }
        }
    }
    EXPECT_EQ(read_file(root + "/var/tree/sub/f"), "f\n");
}

/* Lines whose destination is empty (two blanks, a trailing blank) or the
 * install root itself: refused at start-up, nothing of the served tree
 * lands in the root, and --check-config reports each with its line. */
TEST_F(UpdateDaemonTest, DestinationsOverTheDaemonsOwnFilesRefused)
{
    std::string tree = served + "/tree";
    testutil::make_dirs(tree + "/etc");
    write_file(tree + "/etc/qzup2d.conf", "webdb_url http://127.0.0.1:1/\n");
    write_file(tree + "/x", "x");
    start({"--dir", "tree=" + tree},
          {"update_directory tree  etc/tree", "update_directory tree ", "update_directory tree /",
           "update_directory tree var/run"});
    const std::string conf = read_file(root + "/etc/qzup2d.conf");
    ASSERT_TRUE(passes_done(1)) << messages();
    stop();
    EXPECT_EQ(read_file(root + "/etc/qzup2d.conf"), conf);
    for (const std::string &p : {root + "/x", root + "/filelist.dat", root + "/etc/tree",
                                 root + "/var/run/x", root + "/etc/etc"})
        EXPECT_FALSE(file_exists(p)) << p;
    EXPECT_EQ(message_count("Invalid destination  for update_directory; line ignored.\n"), 2)
        << messages();
    EXPECT_EQ(message_count("Invalid destination / for update_directory; line ignored.\n"), 1);
    EXPECT_EQ(message_count("Invalid destination var/run for update_directory; line ignored.\n"),
              1);

    std::unique_ptr<Child> check = spawn({"--check-config"});
    int status = check->wait(20s);
    EXPECT_TRUE(exited_with(status, 1)) << status;
    /* The fixture's three lines come first. */
    const std::string file = root + "/etc/qzup2d.conf";
    EXPECT_EQ(read_file(out),
              file + ":4: update_directory: value 'tree  etc/tree' has an invalid destination ''\n" +
                  file + ":5: update_directory: value 'tree ' has an invalid destination ''\n" +
                  file + ":6: update_directory: value 'tree /' has an invalid destination '/'\n" +
                  file + ":7: update_directory: value 'tree var/run' has an invalid destination "
                         "'var/run' (holds the daemon's own file " +
                  root + "/var/run/qzup2d.updateholding)\n");
}

/* The holding file on a 1 MiB tmpfs (a private mount namespace around the
 * daemon): a 2 MiB answer fills it, is rejected, nothing is installed. */
TEST_F(UpdateDaemonTest, FullDiskLeavesDestination)
{
    std::string src = served + "/big", dest = root + "/etc/big";
    write_file(src, std::string(2 << 20, 'n'));
    write_file(dest, "previous");
    start({"--file", "big=" + src}, {"update_instance big /etc/big"},
          "mount --make-rprivate / && mount -t tmpfs -o size=1m,mode=0755 tmpfs '" + root + "/var/run' && ");
    ASSERT_TRUE(passes_done(1)) << messages();
    stop();
    EXPECT_EQ(read_file(dest), "previous");
    EXPECT_EQ(message_count("Could not write temporary holding file " + root +
                            "/var/run/qzup2d.updateholding to update " + dest +
                            ": No space left on device.\n"),
              1)
        << messages();
    EXPECT_EQ(message_count("Failed to update the file: " + dest + "\n"), 1) << messages();
    EXPECT_EQ(message_count("Failed to update big, could not download by webdb: "), 1)
        << messages();
}


/* The daemon's own places as destinations, one line each, and a
 * destination below a directory nobody owns: --check-config names each
 * line with its reason; at start-up each is refused and nothing of the
 * server's reaches them, while a destination beside them is installed
 * with the configured owner and mode. */
TEST_F(UpdateDaemonTest, OwnPlacesAndUntrustedDirectoriesRefused)
{
    const std::string served_file = served + "/f";
    write_file(served_file, "SERVED\n");
    testutil::make_dirs(root + "/nob");
    ASSERT_EQ(chown((root + "/nob").c_str(), 65534, 65534), 0);
    testutil::make_dirs(root + "/var/log");
    testutil::make_dirs(cache);
    ASSERT_EQ(symlink(cache.c_str(), (root + "/cachelink").c_str()), 0);
    write_file(root + "/etc/inc.conf", "webdb_connect_timeout 5\n");
    struct Case {
        const char *line; /* "update_instance f PATH" or "update_directory f PATH" */
        std::string reason;
    } cases[] = {
        {"update_instance f var/run/qzup2d.lock", "is the daemon's own file " + root + "/var/run/qzup2d.lock"},
        {"update_instance f var/run/qzup2d.pid", "is the daemon's own file " + root + "/var/run/qzup2d.pid"},
        {"update_instance f var/run/qzup2d.updateholding", "is the daemon's own file " + root + "/var/run/qzup2d.updateholding"},
        {"update_instance f var/run/qzup2d.qzup2d.conf", "is the daemon's own file " + root + "/var/run/qzup2d.qzup2d.conf"},
        {"update_instance f etc/qzup2d.conf", "is the daemon's own file " + root + "/etc/qzup2d.conf"},
        {"update_instance f etc/inc.conf", "is the daemon's own file " + root + "/etc/inc.conf"},
        {"update_instance f logs/qzup2d_error.log", "is the daemon's own file " + root + "/logs/qzup2d_error.log"},
        {"update_instance f var/log/debug.log", "is the daemon's own file " + root + "/var/log/debug.log"},
        {"update_directory f cachelink/sub", "lies in the daemon's own directory " + cache},
        {"update_directory f var/lib/qzd/config/x", "lies in the daemon's own directory " + root + "/var/lib/qzd/config"},
        {"update_instance f bin/qzup2d", "lies in the daemon's own directory " + root + "/bin"},
        {"update_instance f sbin/qzup2d", "lies in the daemon's own directory " + root + "/sbin"},
        {"update_instance f lib/libwebdb.a", "lies in the daemon's own directory " + root + "/lib"},
        {"update_instance f nob/x.conf", "directory " + root + "/nob can be changed by a user other than root"},
    };
    std::vector<std::string> lines = {"include " + root + "/etc/inc.conf",
                                      "log_debug_filename ../var/log/debug.log",
                                      "update_file_owner root", "update_file_group root",
                                      "update_file_mode 0640", "update_instance f etc/other.conf"};
    const int first = 3 + static_cast<int>(lines.size()) + 1; /* the fixture's lines come first */
    for (const Case &c : cases)
        lines.push_back(c.line);
    start({"--file", "f=" + served_file}, lines);
    ASSERT_TRUE(passes_done(1)) << messages();
    stop();
    struct stat st;
    ASSERT_EQ(stat((root + "/etc/other.conf").c_str(), &st), 0) << messages();
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    for (const Case &c : cases) {
        std::string path = std::string(c.line).substr(std::string(c.line).rfind(' ') + 1);
        std::string name = std::string(c.line).substr(0, std::string(c.line).find(' '));
        EXPECT_EQ(message_count("Invalid destination " + path + " for " + name +
                                "; line ignored.\n"),
                  1)
            << c.line << "\n" << messages();
        EXPECT_FALSE(contains(read_file(root + "/" + path), "SERVED")) << c.line;
    }
    EXPECT_FALSE(file_exists(cache + "/sub"));

    std::unique_ptr<Child> check = spawn({"--check-config"});
    EXPECT_TRUE(exited_with(check->wait(20s), 1));
    const std::string report = read_file(out), file = root + "/etc/qzup2d.conf";
    int lineno = first;
    for (const Case &c : cases) {
        std::string line = c.line;
        std::string name = line.substr(0, line.find(' ')), value = line.substr(line.find(' ') + 1);
        std::string path = line.substr(line.rfind(' ') + 1);
        EXPECT_TRUE(contains(report, file + ":" + std::to_string(lineno++) + ": " + name +
                                         ": value '" + value + "' has an invalid destination '" +
                                         path + "' (" + c.reason + ")\n"))
            << c.line << "\n" << report;
    }
    EXPECT_FALSE(contains(report, "etc/other.conf")) << report;
    EXPECT_EQ(testutil::count_of(report, "\n"), static_cast<int>(std::size(cases))) << report;
}

}  // namespace
