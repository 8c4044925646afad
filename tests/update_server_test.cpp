/*
 * Update passes in this process against the reference server over
 * loopback: the "webdb" module is initialised from a configuration store
 * (check thread off), the updater from the same store, and update_run()
 * is called directly, so that the counters of qzup2d_stats can be read
 * after each pass. Destinations are real files in a temporary install
 * root; the tests run as root, so owners are checked.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "lib/qzpath.h"
#include "qzup2d/checkconfig.h"
#include "qzup2d/schedule.h"
#include "qzup2d/stats.h"
#include "qzup2d/update.h"
#include "qzup2d/webdb.h"
#include "tests/testutil.h"
#include "tests/update_fixture.h"
#include "tests/webdb_server.h"
#include "tests/webdb_testutil.h"

using testutil::file_exists;
using testutil::read_file;
using testutil::StderrCapture;
using testutil::TempDir;
using testutil::write_file;
using testutil::account_uid;
using testutil::contains;
using updatetest::set_mtime;

namespace {

/* `bytes` as a JSON string whose characters are the bytes (the server
 * encodes a "body" fault's text as latin-1). */
std::string json_bytes(const std::string &bytes)
{
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : bytes) {
        snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
    }
    return out + "\"";
}

/* The counters of the latest pass. */
struct PassCounts {
    int success, failure, bytes;
};
PassCounts counts()
{
    return {qzup2d_stats.updateSuccessDownloadsNumber.load(),
            qzup2d_stats.updateFailureDownloadsNumber.load(),
            qzup2d_stats.updateDownloadBytesNumber.load()};
}

using UpdateServerTest = updatetest::UpdatePassTest;

TEST_F(UpdateServerTest, NewFileInstalledThenLeftAlone)
{
    std::string src = served + "/a.conf", dest = root + "/etc/a.conf";
    write_file(src, "setting 1\n");
    set_mtime(src, 1600000000);
    start({"--file", "conf=" + src}, {"update_instance conf /etc/a.conf"});
    unsigned long total = qzup2d_stats.updateSuccessDownloadsCounter;

    std::string log = pass();
    EXPECT_TRUE(contains(log, "No stat for file " + dest + "\n")) << log;
    EXPECT_TRUE(contains(log, "Successfully updated file " + dest + "\n")) << log;
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(read_file(dest), "setting 1\n");
    EXPECT_EQ(st.st_uid, account_uid("nobody"));
    EXPECT_EQ(st.st_gid, account_uid("apache"));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(counts().success, 1);
    EXPECT_EQ(counts().failure, 0);
    EXPECT_EQ(counts().bytes, 10);

    /* Unchanged: downloaded ("NOUPDATE", the cached answer) and counted,
     * not installed; the Number fields describe this pass only. */
    log = pass();
    EXPECT_FALSE(contains(log, "Successfully updated file")) << log;
    EXPECT_FALSE(contains(log, "No stat")) << log;
    EXPECT_EQ(counts().success, 1);
    EXPECT_EQ(counts().bytes, 10);
    EXPECT_EQ(qzup2d_stats.updateSuccessDownloadsCounter, total + 2);

    /* A changed size, then a changed time on the server: installed again. */
    write_file(src, "setting 22\n");
    set_mtime(src, 1600000000);
    log = pass();
    EXPECT_TRUE(contains(log, "Successfully updated file " + dest + "\n")) << log;
    EXPECT_EQ(read_file(dest), "setting 22\n");
    set_mtime(src, 1600000100);
    log = pass();
    EXPECT_TRUE(contains(log, "Successfully updated file " + dest + "\n")) << log;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000100);

    /* A destination removed locally is restored. */
    ASSERT_EQ(unlink(dest.c_str()), 0);
    log = pass();
    EXPECT_TRUE(contains(log, "Successfully updated file " + dest + "\n")) << log;
    EXPECT_EQ(read_file(dest), "setting 22\n");
}

/* A status text of two fields installs on every pass, with the times of
 * the destination's previous status (the epoch for a new file). */
TEST_F(UpdateServerTest, TwoFieldStatusInstallsEveryPass)
{
    std::string src = served + "/a.conf", dest = root + "/etc/b.conf";
    write_file(src, "x");
    start({"--file", "two=" + src}, {"update_instance two etc/b.conf"});
    std::string body = webdbtest::answer("4 1600000000", {{"body"}}, true);
    srv->fault(R"({"kind": "body", "api": "two", "count": 3, "text": )" + json_bytes(body) + "}");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::string log = pass();
        EXPECT_TRUE(contains(log, "Successfully updated file " + dest + "\n")) << log;
        EXPECT_EQ(read_file(dest), "body");
        EXPECT_EQ(counts().success, 1);
    }
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 0);
}

TEST_F(UpdateServerTest, DirectoryTreeIsCopied)
{
    std::string tree = served + "/tree", dest = root + "/var/tree";
    testutil::make_dirs(tree + "/sub/nested");
    testutil::make_dirs(served + "/empty");
    write_file(tree + "/top.txt", "top");
    write_file(tree + "/sub/a b.txt", "a b");
    write_file(tree + "/sub/nested/deep", std::string(70000, 'd'));
    start({"--dir", "tree=" + tree, "--dir", "empty=" + served + "/empty"},
          {"update_directory tree /var/tree", "update_directory empty /var/empty"});

    std::string log = pass();
    EXPECT_EQ(read_file(dest + "/top.txt"), "top");
    EXPECT_EQ(read_file(dest + "/sub/a b.txt"), "a b");
    EXPECT_EQ(read_file(dest + "/sub/nested/deep"), std::string(70000, 'd'));
    EXPECT_FALSE(file_exists(dest + "/filelist.dat"));
    EXPECT_TRUE(contains(log, "Created nested directory to update directory " + dest + ".\n"));
    EXPECT_TRUE(contains(log, "Created nested directory to update directory " + dest +
                                  "/sub/nested.\n"));
    struct stat st;
    ASSERT_EQ(stat((dest + "/sub/a b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_uid, account_uid("nobody"));
    /* two lists and three files */
    EXPECT_EQ(counts().success, 5);
    EXPECT_EQ(counts().failure, 0);
    /* the empty list: the directory is made, nothing in it */
    EXPECT_TRUE(std::filesystem::is_empty(root + "/var/empty"));

    log = pass();
    EXPECT_FALSE(contains(log, "Successfully updated file")) << log;
    EXPECT_EQ(counts().success, 5);
}

/* A list that names places outside the destination: those lines are
 * logged and skipped, the valid ones are still processed. */
TEST_F(UpdateServerTest, DirectoryListTraversalRejected)
{
    std::string tree = served + "/tree", dest = root + "/var/tree";
    testutil::make_dirs(tree + "/sub");
    write_file(tree + "/sub/ok", "ok");
    write_file(served + "/secret", "secret");
    testutil::make_dirs(dest);
    ASSERT_EQ(symlink(tmp.path().c_str(), (dest + "/link").c_str()), 0);
    start({"--dir", "tree=" + tree}, {"update_directory tree /var/tree"});
    const std::vector<std::string> bad = {"f ../../../secret", "f /tmp/secret", "d ../escape",
                                          "f link/secret", "f sub/../../x", "d"};
    std::string text = tree + "/\n";
    for (const std::string &b : bad)
        text += b + "\n";
    text += "d sub\nf sub/ok\n";
    std::string body = webdbtest::answer(std::to_string(text.size()) + " 1 2 3", {{text}}, true);
    srv->fault(R"({"kind": "body", "api": "tree", "text": )" + json_bytes(body) + "}");

    std::string log = pass();
    for (const std::string &b : bad)
        EXPECT_TRUE(contains(log, "Invalid directory list to update " + b + ".\n")) << b << log;
    EXPECT_EQ(read_file(dest + "/sub/ok"), "ok");
    EXPECT_FALSE(file_exists(tmp / "secret"));
    EXPECT_FALSE(file_exists(tmp / "escape"));
    EXPECT_FALSE(file_exists(root + "/escape"));
    EXPECT_EQ(counts().success, 2);
}

/* Failures end only the item concerned; the counters follow case by case. */
TEST_F(UpdateServerTest, FailuresAndFallbacks)
{
    std::string a = served + "/a", b = served + "/b";
    write_file(a, "aaaa");
    write_file(b, "bbbb");
    start({"--file", "a=" + a, "--file", "b=" + b},
          {"update_instance a /etc/a", "update_instance b /etc/b"});

    /* No cached answer: a refused or corrupted answer fails its download. */
    srv->fault(R"({"kind": "http404", "api": "a"})");
    srv->fault(R"({"kind": "corrupt_md5", "api": "b"})");
    std::string log = pass();
    EXPECT_TRUE(contains(log, "Failed to update a, could not download by webdb: ")) << log;
    EXPECT_TRUE(contains(log, "Failed to update b, could not download by webdb: ")) << log;
    EXPECT_FALSE(file_exists(root + "/etc/a"));
    EXPECT_EQ(counts().success, 0);
    EXPECT_EQ(counts().failure, 2);
    EXPECT_EQ(webdb_failed.load(), 1);

    log = pass();
    EXPECT_EQ(counts().success, 2) << log;
    EXPECT_EQ(read_file(root + "/etc/b"), "bbbb");

    /* With a cached answer (download_canfail on by default), a failed
     * transfer delivers it: a success, nothing new installed. */
    write_file(b, "new b");
    srv->fault(R"({"kind": "corrupt_md5", "api": "b"})");
    srv->fault(R"({"kind": "drop", "api": "a"})");
    log = pass();
    EXPECT_TRUE(contains(log, "WEBDB: ignored error message: ")) << log;
    EXPECT_FALSE(contains(log, "Successfully updated file")) << log;
    EXPECT_EQ(counts().success, 2);
    EXPECT_EQ(counts().failure, 0);
    EXPECT_EQ(read_file(root + "/etc/b"), "bbbb");

    /* A holding file that cannot be opened: logged, no counter changes. */
    std::string holding = root + "/var/run/qzup2d.updateholding";
    unlink(holding.c_str());
    testutil::make_dirs(holding);
    log = pass();
    EXPECT_TRUE(contains(log, "Failed to open temporary holding file " + holding +
                                  " to update " + root + "/etc/a.\n"))
        << log;
    EXPECT_EQ(counts().success, 0);
    EXPECT_EQ(counts().failure, 0);
    rmdir(holding.c_str());

    log = pass();
    EXPECT_EQ(read_file(root + "/etc/b"), "new b");
}

/* A destination on another file system: the download is a success, the
 * failed rename is logged, the destination is left as it was. */
TEST_F(UpdateServerTest, DestinationOnOtherFileSystem)
{
    std::string shm = "/dev/shm/qzup2d-update-test-" + std::to_string(getpid());
    testutil::make_dirs(shm);
    ASSERT_EQ(symlink(shm.c_str(), (root + "/shm").c_str()), 0);
    write_file(served + "/a", "new");
    write_file(shm + "/a", "old");
    set_mtime(shm + "/a", 1000);
    start({"--file", "a=" + served + "/a"}, {"update_instance a /shm/a"});
    std::string log = pass();
    EXPECT_TRUE(contains(log, "Failed to move temporary holding file " + root +
                                  "/var/run/qzup2d.updateholding to update instance " + root +
                                  "/shm/a: Invalid cross-device link.\n"))
        << log;
    /* Delivered, so a successful download; the install failed. */
    EXPECT_EQ(counts().success, 1);
    EXPECT_EQ(counts().failure, 0);
    EXPECT_EQ(qzup2d_stats.updateFailureInstallsNumber.load(), 1);
    EXPECT_EQ(webdb_failed.load(), 1);
    EXPECT_EQ(read_file(shm + "/a"), "old");
    std::filesystem::remove_all(shm);
}

/* A transfer cut after some rows, answered from the cache instead: the
 * holding file, and so the reinstalled destination, holds only the cached
 * answer. */
TEST_F(UpdateServerTest, CutTransferInstallsOnlyCachedAnswer)
{
    std::string src = served + "/big", dest = root + "/etc/big";
    std::string old_content(200000, 'o'), new_content(300000, 'n');
    write_file(src, old_content);
    start({"--file", "big=" + src}, {"update_instance big /etc/big"});
    pass();
    ASSERT_TRUE(read_file(dest) == old_content);

    write_file(src, new_content);
    ASSERT_EQ(unlink(dest.c_str()), 0);
    srv->fault(R"({"kind": "close_after", "bytes": 200000, "api": "big"})");
    std::string log = pass();
    EXPECT_TRUE(contains(log, "WEBDB: ignored error message: ")) << log;
    std::string got = read_file(dest);
    EXPECT_EQ(got.size(), old_content.size());
    EXPECT_TRUE(got == old_content) << "the holding file kept rows of the cut transfer";
    EXPECT_EQ(counts().success, 1);
    EXPECT_EQ(counts().bytes, static_cast<int>(old_content.size()));
}

/* A disk that fills while the holding file is written (a 1 MiB tmpfs in a
 * private mount namespace, in a child process): the answer is rejected,
 * nothing is installed and the previous destination stays. */
TEST_F(UpdateServerTest, DiskFullKeepsDestination)
{
    std::string src = served + "/big";
    write_file(src, std::string(2 << 20, 'b'));
    std::string result = tmp / "result", messages = tmp / "messages";
    srv = std::make_unique<WebdbServer>(std::vector<std::string>{"--file", "big=" + src});
    ASSERT_TRUE(srv->started());
    std::string url = srv->url_prefix();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0) {
            perror("namespace");
            _exit(2);
        }
        mkdir((root + "/etc").c_str(), 0755);
        mkdir((root + "/var").c_str(), 0755);
        mkdir((root + "/var/run").c_str(), 0755);
        write_file(root + "/etc/big", "previous");
        configuration *config = config_configuration_create();
        config_configuration_add_line(config, "webdb_url %s", url.c_str());
        config_configuration_add_line(config, "webdb_diskcache_directory %s", cache.c_str());
        config_configuration_add_line(config, "webdb_applysettingscheck_enabled no");
        config_configuration_add_line(config, "update_instance big /etc/big");
        if (webdb_config_initialize(1, config, nullptr, nullptr) != 0)
            _exit(3);
        update_init(config);
        update_run();
        PassCounts c = counts();
        write_file(result, read_file(root + "/etc/big") + "\n" + std::to_string(c.success) +
                               " " + std::to_string(c.failure));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string log = read_file(messages);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log;
    EXPECT_TRUE(contains(log, "Could not write temporary holding file " + root +
                                  "/var/run/qzup2d.updateholding to update " + root +
                                  "/etc/big: No space left on device.\n"))
        << log;
    EXPECT_TRUE(contains(log, "Failed to update big, could not download by webdb: ")) << log;
    EXPECT_EQ(read_file(result), "previous\n0 1");
}

/* Two unchanged files of 1 MiB around a changed one: the unchanged are
 * delivered from the cache ("NOUPDATE") and counted with all their bytes,
 * but the holding file that the last one leaves holds nothing; the changed
 * one between them is installed whole. */
TEST_F(UpdateServerTest, UnchangedFilesCountedButNotWritten)
{
    const std::string big(1 << 20, 'u');
    write_file(served + "/first", big);
    write_file(served + "/changed", "before\n");
    write_file(served + "/last", big);
    start({"--file", "first=" + served + "/first", "--file", "changed=" + served + "/changed",
           "--file", "last=" + served + "/last"},
          {"update_instance first /etc/first", "update_instance changed /etc/changed",
           "update_instance last /etc/last"});
    std::string log = pass();
    ASSERT_EQ(read_file(root + "/etc/last"), big) << log;

    const std::string after(300000, 'c');
    write_file(served + "/changed", after);
    log = pass();
    EXPECT_TRUE(read_file(root + "/etc/changed") == after) << log;
    EXPECT_EQ(read_file(root + "/etc/first"), big);
    EXPECT_EQ(counts().success, 3);
    EXPECT_EQ(counts().bytes, 2 * (1 << 20) + 300000);
    struct stat st;
    ASSERT_EQ(stat((root + "/var/run/qzup2d.updateholding").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(contains(log, "Successfully updated file " + root + "/etc/changed\n")) << log;
    EXPECT_FALSE(contains(log, "Successfully updated file " + root + "/etc/first\n")) << log;
    EXPECT_FALSE(contains(log, "Successfully updated file " + root + "/etc/last\n")) << log;

    /* A new answer (other bytes, the same size and time) is sent whole, as
     * it arrives its first line shows the destination unchanged: counted,
     * not written, not installed. */
    ASSERT_EQ(stat((served + "/last").c_str(), &st), 0);
    write_file(served + "/last", std::string(1 << 20, 'v'));
    set_mtime(served + "/last", st.st_mtime);
    log = pass();
    EXPECT_EQ(counts().bytes, 2 * (1 << 20) + 300000) << log;
    ASSERT_EQ(stat((root + "/var/run/qzup2d.updateholding").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(read_file(root + "/etc/last") == big);
    EXPECT_FALSE(contains(log, "Successfully updated file")) << log;
}

/* A transfer that fails (cut after some rows, stalled, or dropped) falls
 * back to the cached answer, which is compared with the destination again:
 * an unchanged destination is left alone and nothing of either answer stays
 * in the holding file; a destination removed locally gets the cached
 * answer, whole. */
TEST_F(UpdateServerTest, CachedAnswerAfterFailedTransferComparedAgain)
{
    const std::string src = served + "/f", dest = root + "/etc/f";
    const std::string cached(300000, 'o'), fresh(400000, 'n');
    start({"--file", "f=" + src}, {"update_instance f /etc/f", "webdb_stall_timeout 1"});
    const std::string holding = root + "/var/run/qzup2d.updateholding";
    for (const char *fault : {R"({"kind": "close_after", "bytes": 200000, "api": "f"})",
                              R"({"kind": "stall_after", "bytes": 200000, "api": "f"})",
                              R"({"kind": "drop", "api": "f"})"}) {
        SCOPED_TRACE(fault);
        write_file(src, cached);
        set_mtime(src, 1600000000);
        std::string log = pass();
        ASSERT_TRUE(read_file(dest) == cached) << log;

        write_file(src, fresh);
        srv->fault(fault);
        log = pass();
        EXPECT_TRUE(contains(log, "WEBDB: ignored error message: ")) << log;
        EXPECT_FALSE(contains(log, "Successfully updated file")) << log;
        EXPECT_TRUE(read_file(dest) == cached);
        EXPECT_EQ(read_file(holding).size(), 0u);
        EXPECT_EQ(counts().success, 1);
        EXPECT_EQ(counts().bytes, static_cast<int>(cached.size()));

        /* Its message once, where it always was: after the download. */
        ASSERT_EQ(unlink(dest.c_str()), 0);
        srv->fault(fault);
        log = pass();
        const size_t ignored = log.find("WEBDB: ignored error message: ");
        const size_t no_stat = log.find("No stat for file " + dest + "\n");
        EXPECT_NE(ignored, std::string::npos) << log;
        EXPECT_NE(no_stat, std::string::npos) << log;
        EXPECT_LT(ignored, no_stat) << log;
        EXPECT_EQ(log.find("No stat for file ", no_stat + 1), std::string::npos) << log;
        EXPECT_TRUE(contains(log, "Successfully updated file " + dest + "\n")) << log;
        EXPECT_TRUE(read_file(dest) == cached) << "not the cached answer, whole";
        EXPECT_EQ(counts().bytes, static_cast<int>(cached.size()));
    }
}

/* strace attached to this process's main thread, which runs the passes,
 * from construction to finish(): the calls `calls`, descriptors shown with
 * their paths, strings up to 4 KiB; `inject` is an -e inject= expression
 * ("" none), whose counts start at the attach. */
class SelfTrace {
public:
    SelfTrace(const std::string &trace, const std::string &calls, const std::string &inject = "")
        : trace_(trace)
    {
        const std::string probe = trace + ".probe";
        std::vector<std::string> argv = {"/usr/bin/strace", "-y", "-s", "4096", "-o", trace,
                                         "-e", "trace=" + calls + ",access,faccessat,faccessat2"};
        if (!inject.empty())
            argv.insert(argv.end(), {"-e", "inject=" + inject});
        argv.insert(argv.end(), {"-p", std::to_string(getpid())});
        child_ = std::make_unique<testutil::Child>(argv);
        /* Attached once a probe of this thread is in the trace. */
        attached_ = testutil::wait_until(
            [&] {
                (void)access(probe.c_str(), F_OK);
                return read_file(trace).find(probe) != std::string::npos;
            },
            std::chrono::seconds(20));
    }
    bool attached() const { return attached_; }
    /* Detaches strace and gives the trace. */
    std::string finish()
    {
        child_->signal(SIGINT);
        EXPECT_NE(child_->wait(std::chrono::seconds(20)), -1);
        return read_file(trace_);
    }

private:
    std::string trace_;
    std::unique_ptr<testutil::Child> child_;
    bool attached_ = false;
};

/* The lines of `text` that hold every one of `parts`, as offsets. */
std::vector<size_t> lines_with(const std::string &text, const std::vector<std::string> &parts)
{
    std::vector<size_t> found;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        bool all = true;
        for (const std::string &part : parts)
            all = all && line.find(part) != std::string::npos;
        if (all)
            found.push_back(start);
        start = end + 1;
    }
    return found;
}

/* A list of five files in two subdirectories: each file's messages come
 * in list order, its success line after its own rename and the sync of
 * its directory, and before the next file's messages. When a directory's
 * sync fails, that file (installed all the same) gets the failure message
 * instead, and the next files go on. */
TEST_F(UpdateServerTest, DirectoryListReportsEachFileAfterItsSyncs)
{
    const std::string tree = served + "/tree", dest = root + "/var/tree";
    const std::vector<std::string> files = {"d1/a", "d2/b", "d1/c", "d2/d", "d1/e"};
    testutil::make_dirs(tree + "/d1");
    testutil::make_dirs(tree + "/d2");
    for (const std::string &f : files)
        write_file(tree + "/" + f, "first " + f);
    start({"--dir", "tree=" + tree}, {"update_directory tree /var/tree"});
    std::string list = std::filesystem::canonical(tree).string() + "/\nd d1\nd d2\n";
    for (const std::string &f : files)
        list += "f " + f + "\n";
    srv->fault(R"({"kind": "list", "api": "tree", "count": 2, "text": )" + json_bytes(list) + "}");

    std::string log, text;
    {
        SelfTrace trace(tmp / "trace", "fsync,renameat,write,mkdirat");
        ASSERT_TRUE(trace.attached());
        log = pass();
        text = trace.finish();
    }
    std::string tail;
    for (const std::string &f : files)
        tail += "No stat for file " + dest + "/" + f + "\nSuccessfully updated file " + dest + "/" +
                f + "\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;

    /* Each new directory is synced into its parent after its mkdirat and
     * before any success line: the destination itself into var, d1 and d2
     * into the destination. */
    std::vector<size_t> first_success = lines_with(text, {"write(2<", "Successfully updated file "});
    ASSERT_FALSE(first_success.empty()) << text;
    for (const auto &[made, parent] : std::vector<std::pair<std::string, std::string>>{
             {"\"tree\"", root + "/var"}, {"\"d1\"", dest}, {"\"d2\"", dest}}) {
        SCOPED_TRACE(made);
        std::vector<size_t> mkdirs = lines_with(text, {"mkdirat(", "<" + parent + ">, " + made});
        ASSERT_EQ(mkdirs.size(), 1u) << text;
        bool synced = false;
        for (size_t at : lines_with(text, {"fsync(", "<" + parent + ">)"}))
            synced = synced || (at > mkdirs[0] && at < first_success[0]);
        EXPECT_TRUE(synced) << text;
    }
    /* File k: its rename, then its directory's sync, then its success
     * line, then file k+1's "No stat" line. */
    std::vector<size_t> success = lines_with(text, {"write(2<", "Successfully updated file "});
    std::vector<size_t> nostat = lines_with(text, {"write(2<", "No stat for file "});
    ASSERT_EQ(success.size(), files.size()) << text;
    ASSERT_EQ(nostat.size(), files.size()) << text;
    std::map<std::string, size_t> seen;
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k]);
        const std::string dir = dest + "/" + files[k].substr(0, 2);
        std::vector<size_t> renames = lines_with(text, {"renameat(", "<" + dir + ">, "});
        std::vector<size_t> syncs = lines_with(text, {"fsync(", "<" + dir + ">)"});
        const size_t n = seen[dir]++;
        ASSERT_GT(renames.size(), n) << text;
        ASSERT_GT(syncs.size(), n) << text;
        EXPECT_LT(nostat[k], renames[n]) << text;
        EXPECT_LT(renames[n], syncs[n]) << text;
        EXPECT_LT(syncs[n], success[k]) << text;
        if (k + 1 < files.size()) {
            EXPECT_LT(success[k], nostat[k + 1]) << text;
            EXPECT_LT(success[k], renames.size() > n + 1 ? renames[n + 1] : text.size()) << text;
        }
    }

    /* Three files changed; the sync of d1 after the first of them (the
     * second fsync: the file's, then its directory's) fails. */
    for (const char *f : {"d1/a", "d2/b", "d1/c"})
        write_file(tree + "/" + f, std::string("second ") + f);
    {
        SelfTrace trace(tmp / "trace2", "fsync", "fsync:error=EIO:when=2");
        ASSERT_TRUE(trace.attached());
        log = pass();
        text = trace.finish();
    }
    tail = "Failed to sync the directory of updated file " + dest +
           "/d1/a: Input/output error.\nSuccessfully updated file " + dest +
           "/d2/b\nSuccessfully updated file " + dest + "/d1/c\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log << text;
    EXPECT_EQ(read_file(dest + "/d1/a"), "second d1/a");
    EXPECT_EQ(read_file(dest + "/d1/c"), "second d1/c");
    EXPECT_EQ(qzup2d_stats.updateFailureInstallsNumber.load(), 1);
}

/* A list with failing, duplicate and invalid entries, synchronised with
 * one download at a time and with four under way at once: the same
 * messages in the same order, the same files, the same counts, on a first
 * pass and on one after a change. With four, the request after a held-back
 * answer reaches the server before that answer is sent; with one, after. */
TEST_F(UpdateServerTest, PipelinedListBehavesAsOneAtATime)
{
    const std::string tree = served + "/tree", dest = root + "/var/tree";
    testutil::make_dirs(tree + "/d1");
    testutil::make_dirs(tree + "/d2");
    const std::vector<std::string> names = {"d1/a", "d2/b", "d1/c", "d2/e", "d1/g", "d2/h",
                                            "d1/i", "d2/j", "d1/k", "d2/l"};
    for (const std::string &f : names)
        write_file(tree + "/" + f, "first " + f);
    std::string list = std::filesystem::canonical(tree).string() + "/\nd d1\nd d2\n";
    for (const std::string &f : names)
        list += "f " + f + "\n";
    list += "f ./d1/a\nf d1/a\nx\nf d2/missing\nf d1/../../escape\nf d2/b\n";

    struct outcome {
        std::vector<std::string> logs;
        std::vector<std::string> files;
        std::vector<int> counts;
        double after_held = 0; /* from the held-back request to the next one, seconds */
    };
    auto run = [&](int width) {
        outcome out;
        if (initialised) {
            update_terminate();
            webdb_config_terminate(1, nullptr);
            initialised = false;
        }
        std::filesystem::remove_all(dest);
        std::filesystem::remove_all(cache);
        testutil::make_dirs(cache);
        for (const std::string &f : names)
            write_file(tree + "/" + f, "first " + f);
        start({"--dir", "tree=" + tree},
              {"update_directory tree /var/tree",
               "webdb_download_pipeline " + std::to_string(width)});
        for (int round = 0; round < 2; ++round) {
            srv->fault(R"({"kind": "list", "api": "tree", "text": )" + json_bytes(list) + "}");
            srv->fault(R"({"kind": "drop", "api": "d1/c"})");
            srv->fault(R"({"kind": "corrupt_md5", "api": "d2/e"})");
            srv->fault(R"({"kind": "delay", "api": "d1/g", "ms": 1000})");
            if (round == 1)
                write_file(tree + "/d2/j", "second d2/j, longer");
            /* The server's address (a new port each run) left out. */
            std::string log = pass();
            const std::string url = srv->url_prefix();
            const std::string where = url.substr(0, url.find('/', url.find("//") + 2));
            for (size_t at; (at = log.find(where)) != std::string::npos;)
                log.replace(at, where.size(), "SERVER");
            out.logs.push_back(log);
            out.counts.push_back(counts().success);
            out.counts.push_back(counts().failure);
            out.counts.push_back(counts().bytes);
        }
        for (const std::string &f : names)
            out.files.push_back(file_exists(dest + "/" + f) ? read_file(dest + "/" + f) : "-");
        double held = -1;
        for (const webdbtest::Json &r : webdbtest::logged(*srv)) {
            if (r["api"].str == "d1/g" && held < 0)
                held = r["received"].num;
            else if (r["api"].str == "d2/h" && held >= 0 && out.after_held == 0)
                out.after_held = r["received"].num - held;
        }
        return out;
    };
    const outcome one = run(1);
    const outcome four = run(4);
    ASSERT_EQ(one.logs.size(), 2u);
    EXPECT_TRUE(contains(one.logs[0], "Successfully updated file " + dest + "/d1/a\n"))
        << one.logs[0];
    EXPECT_TRUE(contains(one.logs[0], "could not download by webdb")) << one.logs[0];
    for (size_t i = 0; i < one.logs.size(); ++i)
        EXPECT_EQ(four.logs[i], one.logs[i]) << "pass " << i;
    EXPECT_EQ(four.files, one.files);
    EXPECT_EQ(four.counts, one.counts);
    EXPECT_EQ(one.files[7], "second d2/j, longer");
    EXPECT_GE(one.after_held, 0.99);
    EXPECT_GT(four.after_held, 0.0);
    EXPECT_LT(four.after_held, 0.9);
}

/* `content` as the new copy of `path`, a new inode (so that the
 * server's first line changes even when size and time do not), with the
 * modification time `mtime`. */
void replace_file(const std::string &path, const std::string &content, time_t mtime)
{
    write_file(path + ".new", content);
    set_mtime(path + ".new", mtime);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

/* A change that keeps size and time: installed only with
 * update_compare_content, and then once; the rule of size and time stays
 * the default. */
TEST_F(UpdateServerTest, SameSizeSameSecondChangeNeedsContentComparison)
{
    for (bool compare : {false, true}) {
        SCOPED_TRACE(compare ? "update_compare_content yes" : "default");
        TearDown();
        initialised = false;
        std::filesystem::remove_all(cache);
        testutil::make_dirs(cache);
        SetUp();
        const std::string src = served + "/same", dest = root + "/etc/same";
        std::remove(dest.c_str());
        replace_file(src, "version A\n", 1700000000);
        std::vector<std::string> lines = {"update_instance same /etc/same"};
        if (compare)
            lines.push_back("update_compare_content yes");
        start({"--file", "same=" + src}, lines);
        std::string log = pass();
        ASSERT_EQ(read_file(dest), "version A\n") << log;

        replace_file(src, "version B\n", 1700000000);
        log = pass();
        EXPECT_EQ(read_file(dest), compare ? "version B\n" : "version A\n") << log;
        EXPECT_EQ(contains(log, "Successfully updated file " + dest + "\n"), compare) << log;
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1700000000);
        EXPECT_EQ(counts().success, 1);

        /* The same answer again, and a new answer of equal content: left alone. */
        log = pass();
        replace_file(src, compare ? "version B\n" : "version A\n", 1700000000);
        log += pass();
        EXPECT_FALSE(contains(log, "Successfully updated file ")) << log;
        EXPECT_EQ(update_installed_count(), 0);
    }
}

/* A file line and a directory line of one API name would share the cached
 * answer: the later line is refused at start-up, with its place, and by
 * the configuration check. */
TEST_F(UpdateServerTest, FileAndDirectoryOfOneApiNameRefused)
{
    const std::string conf = root + "/etc/dup.conf";
    write_file(conf, "update_instance same /etc/same\n"
                     "update_instance other /etc/other\n"
                     "update_directory same /var/same\n"
                     "update_directory tree /var/tree\n");
    configuration store;
    ASSERT_EQ(config_configuration_readfile(&store, conf.c_str()), 0);
    StderrCapture cap;
    std::vector<update_instance_ptr> dirs =
        update_parse_instances(&store, "update_directory", VA2V_DIRECTORY);
    std::vector<update_instance_ptr> files =
        update_parse_instances(&store, "update_instance", VA2V_FILE);
    const std::string log = cap.finish();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0]->api, "tree");
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(log, conf + ":3: Duplicate API name same for /var/same; line ignored.\n");

    TempDir out_dir;
    const std::string out_path = out_dir / "out";
    FILE *out = fopen(out_path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(checkconfig_run(conf.c_str(), out), 1);
    fclose(out);
    const std::string report = read_file(out_path);
    EXPECT_TRUE(contains(report, conf + ":3: update_directory: value 'same /var/same' has the "
                                        "API name 'same' of the update_instance line at " +
                                        conf + ":1"))
        << report;
    EXPECT_EQ(testutil::count_of(report, "API name"), 1) << report;
}

/* Whether the file system of `dir` keeps the modification time `t`. */
bool keeps_time(const std::string &dir, time_t t)
{
    const std::string probe = dir + "/.time-probe";
    write_file(probe, "");
    struct timespec times[2] = {{t, 0}, {t, 0}};
    struct stat st;
    const bool kept = utimensat(AT_FDCWD, probe.c_str(), times, 0) == 0 &&
                      stat(probe.c_str(), &st) == 0 && st.st_mtime == t;
    std::remove(probe.c_str());
    return kept;
}

/* Answers whose rows or time contradict their first line: never
 * installed, not on the first pass and not on the two after it, and each
 * pass says why. A size refused is a failed download; a time the file
 * system cannot keep, a failed install. */
TEST_F(UpdateServerTest, AnswersThatContradictTheirFirstLineAreRefused)
{
    const std::string dest = root + "/etc/lie";
    const std::string big_time = "1099511627776"; /* 2^40 */
    const bool kept = keeps_time(root + "/etc", static_cast<time_t>(1LL << 40));
    struct Case {
        const char *what;
        size_t size;        /* of the served file */
        std::string status; /* the first line's description */
        std::string message;
        bool download_fails;
    } cases[] = {
        {"10 bytes for 100", 10, "100 1700000000 1 0",
         "The answer for " + dest + " declares 100 bytes but carries 10; not installed.\n", true},
        {"300 bytes for 100", 300, "100 1700000000 1 0",
         "The answer for " + dest +
             " is longer than the 100 bytes its first line declares (300 bytes received); "
             "abandoned.\n",
         true},
        {"empty time", 100, "100  1 0",
         "The answer for " + dest +
             " gives the modification time '', no whole number of seconds; not installed.\n",
         true},
        {"fractional time", 100, "100 1700000000.5 1 0",
         "The answer for " + dest +
             " gives the modification time '1700000000.5', no whole number of seconds; not "
             "installed.\n",
         true},
        {"garbage time", 100, "100 garbage 1 0",
         "The answer for " + dest +
             " gives the modification time 'garbage', no whole number of seconds; not "
             "installed.\n",
         true},
        {"time of 2^40", 100, "100 " + big_time + " 1 0",
         "Failed to set the modification time " + big_time + " of " + dest +
             ": the file system cannot store it.\n",
         false},
    };
    const std::string src = served + "/lie";
    int test_case = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (test_case++) {
            TearDown();
            initialised = false;
        }
        std::filesystem::remove_all(cache);
        testutil::make_dirs(cache);
        SetUp();
        write_file(src, std::string(c.size, 'x'));
        write_file(dest, "previous");
        start({"--file", "lie=" + src}, {"update_instance lie /etc/lie"});
        srv->fault(R"({"kind": "firstline", "api": "lie", "count": 10, "text": ")" + c.status +
                   "\"}");
        std::string log;
        for (int round = 0; round < 3; ++round) {
            const int retries = webdb_failed_count.load();
            log += pass();
            EXPECT_EQ(webdb_failed_count.load(), retries + 1) << "round " << round;
            if (c.download_fails || !kept) {
                EXPECT_EQ(counts().failure, c.download_fails ? 1 : 0) << "round " << round;
                EXPECT_EQ(qzup2d_stats.updateFailureInstallsNumber.load(),
                          c.download_fails ? 0 : 1)
                    << "round " << round;
            }
        }
        if (!c.download_fails && kept) {
            /* This file system keeps the time: one install, then left alone. */
            EXPECT_EQ(testutil::count_of(log, "Successfully updated file " + dest + "\n"), 1)
                << log;
            continue;
        }
        EXPECT_EQ(read_file(dest), "previous");
        EXPECT_FALSE(contains(log, "Successfully updated file ")) << log;
        EXPECT_EQ(testutil::count_of(log, c.message), 3) << log;
    }
}

/* A failed install step after a delivered download: the download stays a
 * success, the install failure is counted (pass counters, status summary,
 * metrics file), logged with its reason, and asks for the retry pass. */
TEST_F(UpdateServerTest, FailedInstallStepsAreCountedAndRetried)
{
    const std::string src = served + "/f", dest = root + "/etc/f";
    const std::string metrics = root + "/var/run/metrics.prom";
    const std::string holding = root + "/var/run/qzup2d.updateholding";
    struct Case {
        const char *inject;
        std::string message;
    } cases[] = {
        {"fsync:error=EIO:when=1",
         "Failed to sync temporary holding file " + holding + " to update " + dest +
             ": Input/output error.\n"},
        {"fsync:error=EIO:when=2",
         "Failed to sync the directory of updated file " + dest + ": Input/output error.\n"},
        {"renameat:error=EIO",
         "Failed to move temporary holding file " + holding + " to update instance " + dest +
             ": Input/output error.\n"},
        {"renameat:error=EROFS",
         "Failed to move temporary holding file " + holding + " to update instance " + dest +
             ": Read-only file system.\n"},
    };
    start({"--file", "f=" + src},
          {"update_instance f /etc/f", "stats_textfile /var/run/metrics.prom"});
    unsigned long installs_failed = qzup2d_stats.updateFailureInstallsCounter.load();
    int version = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inject);
        write_file(src, "version " + std::to_string(++version));
        set_mtime(src, 1600000000 + version);
        const int retries = webdb_failed_count.load();
        const double began = stats_clock();
        std::string log, text;
        {
            /* A trace file of its own: an earlier one holds the probe. */
            SelfTrace trace(tmp / ("trace" + std::to_string(version)), "fsync,renameat",
                            c.inject);
            ASSERT_TRUE(trace.attached());
            log = pass();
            text = trace.finish();
        }
        EXPECT_TRUE(contains(log, c.message)) << log << text;
        EXPECT_FALSE(contains(log, "Successfully updated file ")) << log;
        EXPECT_EQ(counts().success, 1);
        EXPECT_EQ(counts().failure, 0);
        EXPECT_EQ(qzup2d_stats.updateFailureInstallsNumber.load(), 1);
        EXPECT_EQ(qzup2d_stats.updateFailureInstallsCounter.load(), ++installs_failed);
        EXPECT_GT(webdb_failed_count.load(), retries);
        const stats_pass_summary &done = stats_pass_summarise(began, update_installed_count(), 0);
        EXPECT_EQ(done.install_failed, 1);
        EXPECT_GE(done.failed, 1);
        EXPECT_TRUE(contains(read_file(metrics),
                             "\nqzup2d_install_failures_total " + std::to_string(installs_failed) +
                                 "\n"))
            << read_file(metrics);
        EXPECT_TRUE(contains(read_file(metrics), "\nqzup2d_last_pass_success 0\n"));
    }
    /* Nothing injected: installed, and nothing counted. */
    const int retries = webdb_failed_count.load();
    std::string log = pass();
    EXPECT_TRUE(contains(log, "Successfully updated file " + dest + "\n")) << log;
    EXPECT_EQ(qzup2d_stats.updateFailureInstallsNumber.load(), 0);
    EXPECT_EQ(webdb_failed_count.load(), retries);
}

}  // namespace
