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
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "lib/qzpath.h"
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
using updatetest::account_uid;
using updatetest::contains;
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
    EXPECT_EQ(counts().success, 1);
    EXPECT_EQ(counts().failure, 0);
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
    EXPECT_TRUE(contains(log, "Failed to update the file: " + root + "/etc/big\n")) << log;
    EXPECT_TRUE(contains(log, "Failed to update big, could not download by webdb: ")) << log;
    EXPECT_EQ(read_file(result), "previous\n0 1");
}

}  // namespace
