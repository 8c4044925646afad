/*
 * The install steps on real directories in a temporary tree: names
 * resolved below a directory descriptor on both routes (openat2 and the
 * openat walk), the walk taking over where a seccomp filter refuses
 * openat2, and a file installed with everything set before its name
 * appears. Runs as root, so owners can be checked.
 */
#include "qzup2d/install.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

using testutil::file_exists;
using testutil::read_file;
using testutil::StderrCapture;
using testutil::TempDir;
using testutil::write_file;

namespace {

/* top/a/b, a regular file, links that stay inside and links that leave. */
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testutil::make_dirs(top + "/a/b");
        write_file(top + "/file", "x");
        ASSERT_EQ(symlink("a", (top + "/inlink").c_str()), 0);
        ASSERT_EQ(symlink(tmp.path().c_str(), (top + "/outlink").c_str()), 0);
        ASSERT_EQ(symlink("../..", (top + "/a/up").c_str()), 0);
        topfd.reset(open(top.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(topfd.get(), 0);
    }
    void TearDown() override
    {
        install_force_walk(false);
        install_force_named_holding(false);
    }

    /* Whether `fd` is the directory at `path`. */
    static bool same(int fd, const std::string &path)
    {
        struct stat a, b;
        return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    }

    TempDir tmp;
    std::string top = tmp / "top";
    unique_fd topfd;
};

TEST_F(InstallTest, NamesResolveBelowWithoutLinks)
{
    struct Case {
        const char *relative;
        const char *found; /* below top; null: refused */
        int err;           /* when not refused and not found */
    } cases[] = {
        {"", "", 0},          {"a", "a", 0},          {"a//b/.", "a/b", 0},
        {"./a/b/", "a/b", 0}, {"inlink", nullptr, 0}, {"inlink/b", nullptr, 0},
        {"outlink", nullptr, 0}, {"a/up", nullptr, 0}, {"a/up/top", nullptr, 0},
        {"..", nullptr, 0},   {"a/../a", nullptr, 0}, {"file", nullptr, 0},
        {"file/x", nullptr, 0}, {"missing", nullptr, ENOENT}, {"a/missing/b", nullptr, ENOENT},
    };
    for (bool walk : {false, true}) {
        install_force_walk(walk);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(walk ? "walk: " : "openat2: ") + "'" + c.relative + "'");
            unique_fd dir;
            int err = install_open_below(topfd.get(), c.relative, &dir);
            if (c.found) {
                ASSERT_EQ(err, 0) << strerror(err);
                EXPECT_TRUE(same(dir.get(), top + "/" + c.found));
                EXPECT_TRUE(fcntl(dir.get(), F_GETFD) & FD_CLOEXEC);
                continue;
            }
            if (c.err) {
                EXPECT_EQ(err, c.err) << strerror(err);
                EXPECT_FALSE(install_refused(err));
            } else {
                EXPECT_TRUE(install_refused(err)) << strerror(err);
            }
            EXPECT_EQ(dir.get(), -1);
        }
        EXPECT_EQ(install_walking(), walk);
    }

    unique_fd dir;
    std::string leaf;
    ASSERT_EQ(install_open_parent(topfd.get(), "a/b/new.txt", &dir, &leaf), 0);
    EXPECT_TRUE(same(dir.get(), top + "/a/b"));
    EXPECT_EQ(leaf, "new.txt");
    ASSERT_EQ(install_open_parent(topfd.get(), "./file/", &dir, &leaf), 0);
    EXPECT_TRUE(same(dir.get(), top));
    EXPECT_EQ(leaf, "file");
    EXPECT_EQ(install_open_parent(topfd.get(), "./", &dir, &leaf), EINVAL);
    EXPECT_TRUE(install_refused(install_open_parent(topfd.get(), "inlink/x", &dir, &leaf)));
    EXPECT_TRUE(install_refused(install_open_parent(topfd.get(), "a/..", &dir, &leaf)));
}

/* Under a seccomp filter that answers openat2 with EPERM (as container
 * runtimes do), names still resolve, by the walk, and links are still
 * refused. In a child, so that the filter stays there. */
TEST_F(InstallTest, WalkTakesOverWhereOpenat2IsRefused)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(10);
        if (syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != EPERM)
            _exit(11);
        unique_fd dir;
        if (install_walking() || install_open_below(topfd.get(), "a/b", &dir) != 0 ||
            !same(dir.get(), top + "/a/b"))
            _exit(12);
        if (!install_walking())
            _exit(13);
        if (!install_refused(install_open_below(topfd.get(), "inlink/b", &dir)))
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/* A holding file for `path` holding `content`. */
void holding_with(const std::string &path, const std::string &content, install_holding *h)
{
    ASSERT_EQ(install_holding_open(path, h), 0);
    ASSERT_EQ(write(h->fd(), content.data(), content.size()), (ssize_t)content.size());
}

/* Owner, mode and times are on the file before it is renamed into the
 * directory, on both routes (an unnamed holding file, one at the holding
 * path); nothing is left at the holding path or beside the destination;
 * a second install of the same download finds nothing to install. */
TEST_F(InstallTest, FileInstalledWithItsAttributes)
{
    std::string holding = tmp / "holding";
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        install_force_named_holding(named);
        install_holding h;
        ASSERT_NO_FATAL_FAILURE(holding_with(holding, "content", &h));
        EXPECT_EQ(h.named, named);
        EXPECT_EQ(file_exists(holding), named);
        unique_fd dir;
        ASSERT_EQ(install_open_below(topfd.get(), "a", &dir), 0);
        install_attributes attributes;
        attributes.owner = 65534;
        attributes.group = 65534;
        attributes.mode = 0751;
        attributes.set_times = true;
        attributes.times[0].tv_sec = 1400000000;
        attributes.times[1].tv_sec = 1400000001;
        StderrCapture cap;
        EXPECT_EQ(install_file(&h, dir.get(), "new", attributes, "shown"),
                  install_result::installed);
        EXPECT_EQ(cap.finish(), "");
        struct stat st;
        ASSERT_EQ(lstat((top + "/a/new").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_atime, 1400000000);
        EXPECT_EQ(st.st_mtime, 1400000001);
        EXPECT_EQ(read_file(top + "/a/new"), "content");
        EXPECT_FALSE(file_exists(holding));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(top + "/a"),
                                std::filesystem::directory_iterator()),
                  3); /* b, up, new */

        StderrCapture cap2;
        EXPECT_EQ(install_file(&h, dir.get(), "other", attributes, "shown"),
                  install_result::failed);
        EXPECT_EQ(cap2.finish(), "Failed to move temporary holding file " + holding +
                                     " to update instance shown: No such file or directory.\n");
        EXPECT_FALSE(file_exists(top + "/a/other"));
        ASSERT_EQ(unlink((top + "/a/new").c_str()), 0);
    }
    install_force_named_holding(false);
}

}  // namespace
