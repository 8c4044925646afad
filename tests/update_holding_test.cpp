/*
 * The holding file and the destinations against other local users: no
 * other user can open a download's file at any moment of a pass, a
 * failed install leaves nothing reachable, the holding path does not
 * follow what another user put there, the umask changes no mode, names
 * the server chose reach the log escaped, and nested or deep lists stop
 * where they must. Passes run in this process (update_run()) against the
 * reference server over loopback; the other user is nobody, in a forked
 * child or through setpriv.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qzup2d/install.h"
#include "qzup2d/update.h"
#include "tests/testutil.h"
#include "tests/update_fixture.h"

using namespace std::chrono_literals;
using testutil::contains;
using testutil::file_exists;
using testutil::read_file;
using testutil::StderrCapture;
using testutil::write_file;

namespace {

const uid_t NOBODY = 65534;

/* The names in `dir`, "." and ".." aside. */
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename());
    return names;
}

/* Both holding routes, by name for the traces: unnamed files, and files
 * made at the holding path. */
struct Route {
    const char *name;
    bool named;
};
const Route ROUTES[] = {{"unnamed", false}, {"named", true}};

/* An install root nobody can look into (as the hostile tests'). */
class UpdateHoldingTest : public updatetest::UpdatePassTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        UpdatePassTest::SetUp();
    }
    void TearDown() override
    {
        install_force_walk(false);
        install_force_named_holding(false);
        UpdatePassTest::TearDown();
    }
    std::string run = root + "/var/run";
};

/* As nobody: watches the directories `dirs` and tries to open for writing
 * every name that appears, changes or is moved there, and every name
 * there after each batch of events. Writes each name it opened to `out`;
 * ends when `stop` is readable or closed, at most 60 s. */
[[noreturn]] void opener(const std::vector<std::string> &dirs, int stop, int ready, int out)
{
    if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        setresuid(NOBODY, NOBODY, NOBODY) != 0)
        _exit(2);
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::vector<int> watches;
    for (const std::string &dir : dirs)
        watches.push_back(inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB |
                                                               IN_CLOSE_WRITE));
    for (int w : watches)
        if (w < 0)
            _exit(3);
    if (write(ready, "r", 1) != 1)
        _exit(4);
    auto try_open = [&](const std::string &path) {
        int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            std::string line = path + "\n";
            (void)!write(out, line.data(), line.size());
        }
    };
    alignas(struct inotify_event) char buf[8192];
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        struct pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0 || fds[1].revents)
            break;
        ssize_t n = read(in, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            auto *event = reinterpret_cast<struct inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *event + event->len);
            for (size_t i = 0; i < watches.size(); ++i)
                if (event->wd == watches[i] && event->len)
                    try_open(dirs[i] + "/" + event->name);
        }
        for (const std::string &dir : dirs)
            if (DIR *d = opendir(dir.c_str())) {
                while (struct dirent *e = readdir(d))
                    if (e->d_name[0] != '.' || e->d_name[1] == 'q')
                        try_open(dir + "/" + e->d_name);
                closedir(d);
            }
    }
    _exit(0);
}

/* Passes of 40 files (installed files root's, 0644) while nobody tries to
 * open for writing whatever appears in var/run and in the destinations'
 * directory: it never opens anything, on either route. */
TEST_F(UpdateHoldingTest, NoOtherUserOpensAHoldingFile)
{
    std::string tree = served + "/tree", dest = root + "/var/tree";
    testutil::make_dirs(tree);
    testutil::make_dirs(dest);
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "tree=" + tree},
                                  {"update_directory tree var/tree", "update_file_owner root",
                                   "update_file_group root", "update_file_mode 0644"}));
    int stop[2], ready[2], out[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(stop[1]);
        close(ready[0]);
        close(out[0]);
        opener({run, dest}, stop[0], ready[1], out[1]);
    }
    close(stop[0]);
    close(ready[1]);
    close(out[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    std::string log;
    for (const Route &route : ROUTES) {
        install_force_named_holding(route.named);
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 40; ++i) {
                const std::string f = tree + "/f" + std::to_string(i);
                write_file(f, std::string(route.name) + std::to_string(round) + "/" +
                                  std::to_string(i));
                updatetest::set_mtime(f, 1500000000 + 10 * round + (route.named ? 100 : 0));
            }
            log += pass();
        }
    }
    close(stop[1]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string opened;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        opened.append(buf, static_cast<size_t>(n));
    close(out[0]);
    close(ready[0]);
    EXPECT_TRUE(opened.empty()) << opened.substr(0, 2000);
    EXPECT_EQ(read_file(dest + "/f7"), "named2/7") << log;
    struct stat st;
    ASSERT_EQ(stat((dest + "/f7").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

/* Installs that fail (a listed name that is a directory at the
 * destination, a configured name too long for the file system): the
 * failure is logged, nothing is left at the holding path or beside the
 * destination, on either route. */
TEST_F(UpdateHoldingTest, FailedInstallLeavesNothingReachable)
{
    std::string tree = served + "/tree", dest = root + "/var/tree";
    testutil::make_dirs(tree);
    write_file(tree + "/taken", "x");
    write_file(served + "/long", "y");
    testutil::make_dirs(dest + "/taken");
    const std::string long_name = "etc/" + std::string(300, 'l');
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "tree=" + tree, "--file", "long=" + served + "/long"},
                                  {"update_directory tree var/tree",
                                   "update_instance long " + long_name}));
    for (const Route &route : ROUTES) {
        SCOPED_TRACE(route.name);
        install_force_named_holding(route.named);
        std::string log = pass();
        EXPECT_TRUE(contains(log, "Failed to move temporary holding file " + run +
                                      "/qzup2d.updateholding to update instance " + dest +
                                      "/taken: Is a directory.\n"))
            << log;
        EXPECT_TRUE(contains(log, "Failed to move temporary holding file " + run +
                                      "/qzup2d.updateholding to update instance " + root + "/" +
                                      long_name + ": File name too long.\n"))
            << log;
        std::vector<std::string> left = names_in(run);
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_EQ(names_in(dest), std::vector<std::string>{"taken"});
        EXPECT_EQ(names_in(root + "/etc"), std::vector<std::string>{});
    }
}

/* A user who can write var/run plants a link at the holding path to a
 * root-owned file: a pass that installs one file and leaves another (not
 * changed) at the holding path writes nothing through it and changes
 * neither its content nor its owner nor its mode; what is left at the
 * holding path is the daemon's own 0600 file. */
TEST_F(UpdateHoldingTest, LinkAtTheHoldingPathNotFollowed)
{
    const std::string victim = tmp / "victim", holding = run + "/qzup2d.updateholding";
    write_file(victim, "root's");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(chown(run.c_str(), NOBODY, NOBODY), 0);
    write_file(served + "/a", "new a");
    ASSERT_NO_FATAL_FAILURE(start({"--file", "a=" + served + "/a"}, {"update_instance a etc/a"}));
    for (const Route &route : ROUTES) {
        SCOPED_TRACE(route.name);
        install_force_named_holding(route.named);
        for (int round = 0; round < 2; ++round) { /* installed, then unchanged and kept */
            unlink(holding.c_str());
            std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups ln -s " +
                                  victim + " " + holding;
            ASSERT_EQ(system(command.c_str()), 0);
            std::string log = pass();
            struct stat st;
            ASSERT_EQ(stat(victim.c_str(), &st), 0);
            EXPECT_EQ(read_file(victim), "root's") << log;
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(read_file(root + "/etc/a"), "new a") << log;
            if (round == 1) {
                ASSERT_EQ(lstat(holding.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, 0u);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            }
        }
        ASSERT_EQ(unlink((root + "/etc/a").c_str()), 0);
    }
}

/* Under umask 000: the holding file is 0600 while the download writes it
 * (an answer of two rows, trickled: the file exists from the first row
 * on), a directory the updater makes gets update_directory_mode (0755). */
TEST_F(UpdateHoldingTest, UmaskChangesNoMode)
{
    std::string tree = served + "/tree";
    testutil::make_dirs(tree + "/sub");
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "tree=" + tree}, {"update_directory tree var/tree"}));
    for (const Route &route : ROUTES) {
        SCOPED_TRACE(route.name);
        /* A new answer each time: a cached one would not be trickled. */
        const std::string slow = std::string(200 << 10, 's') + route.name;
        write_file(tree + "/sub/slow", slow);
        install_force_named_holding(route.named);
        std::filesystem::remove_all(root + "/var/tree");
        const mode_t old = umask(0);
        srv->fault(R"({"kind": "trickle", "api": "sub/slow", "bytes": 4096, "ms": 20})");
        std::string log;
        std::thread updater([&] { log = pass(); });
        /* The download's file, seen through this process's descriptors. */
        std::vector<mode_t> seen;
        testutil::wait_until(
            [&] {
                for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
                    std::error_code ec;
                    std::string target = std::filesystem::read_symlink(e.path(), ec);
                    struct stat st;
                    if (!ec && target.rfind(run + "/", 0) == 0 &&
                        target.find("qzup2d.lock") == std::string::npos &&
                        target.find("qzup2d.pid") == std::string::npos &&
                        stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                        seen.push_back(st.st_mode & 07777);
                }
                return !seen.empty();
            },
            10s);
        updater.join();
        umask(old);
        ASSERT_FALSE(seen.empty()) << log;
        for (mode_t mode : seen)
            EXPECT_EQ(mode, 0600u);
        struct stat st;
        ASSERT_EQ(stat((root + "/var/tree/sub").c_str(), &st), 0) << log;
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_TRUE(read_file(root + "/var/tree/sub/slow") == slow) << log;
    }
}

/* A configured file below another line's synchronised directory, whose
 * directories nobody owns: refused at start-up; when nobody swaps the
 * directory for a link to a root-owned directory, nothing lands there. */
TEST_F(UpdateHoldingTest, DestinationInsideASynchronisedDirectoryRefused)
{
    std::string tree = served + "/outer", victim = tmp / "victim";
    testutil::make_dirs(tree + "/sub");
    write_file(tree + "/sub/keep", "k");
    write_file(served + "/inner", "inner");
    testutil::make_dirs(victim);
    StderrCapture cap;
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "outer=" + tree, "--file", "inner=" + served + "/inner"},
                                  {"update_directory outer /dest/outer",
                                   "update_instance inner /dest/outer/sub/inner.conf"}));
    EXPECT_EQ(cap.finish(),
              "Invalid destination /dest/outer/sub/inner.conf for update_instance; line ignored.\n");
    testutil::make_dirs(root + "/dest");
    std::string log = pass();
    ASSERT_EQ(read_file(root + "/dest/outer/sub/keep"), "k") << log;
    std::string swap = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cd " + root +
                       "/dest/outer && mv sub sub.away && ln -s " + victim + " sub'";
    ASSERT_EQ(system(swap.c_str()), 0);
    log = pass();
    EXPECT_TRUE(names_in(victim).empty()) << log;
}

/* Control bytes of names the server chose are escaped in the log. */
TEST_F(UpdateHoldingTest, ServerNamesEscapedInTheLog)
{
    std::string tree = served + "/tree";
    testutil::make_dirs(tree + "/d\x1b[1m");
    write_file(tree + "/esc\x1b[31mRED", "red");
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "tree=" + tree}, {"update_directory tree var/tree"}));
    std::string log = pass();
    const std::string dest = root + "/var/tree";
    EXPECT_EQ(read_file(dest + "/esc\x1b[31mRED"), "red") << log;
    EXPECT_TRUE(contains(log, "Created nested directory to update directory " + dest +
                                  "/d\\x1b[1m.\n"))
        << log;
    EXPECT_TRUE(contains(log, "Successfully updated file " + dest + "/esc\\x1b[31mRED\n")) << log;
    EXPECT_FALSE(contains(log, "\x1b")) << log;
}

/* A list of 2100 nested directories ("d a", "d a/a", ...): both routes
 * stop at the same depth, where the name reaches PATH_MAX, and log the
 * rest as invalid. */
TEST_F(UpdateHoldingTest, DeepListStopsAtTheSameDepthOnBothRoutes)
{
    const int levels = 2100;
    std::string list = "/server/tree/\n", name = "a";
    for (int i = 0; i < levels; ++i, name += "/a")
        list += "d " + name + "\n";
    testutil::make_dirs(served + "/tree");
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "tree=" + served + "/tree"},
                                  {"update_directory tree var/tree"}));
    std::vector<int> depths;
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "openat2");
        install_force_walk(walk);
        std::string text;
        for (unsigned char c : list) /* JSON: the newlines escaped */
            text += c == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(c));
        srv->fault(R"({"kind": "list", "api": "tree", "text": ")" + text + "\"}");
        std::string log = pass();
        int depth = 0;
        int at = open((root + "/var/tree").c_str(), O_RDONLY | O_DIRECTORY);
        while (at >= 0) {
            int next = openat(at, "a", O_RDONLY | O_DIRECTORY);
            close(at);
            at = next;
            depth += next >= 0;
        }
        depths.push_back(depth);
        EXPECT_EQ(testutil::count_of(log, "Invalid directory list to update d a/"),
                  levels - depth)
            << log.substr(0, 2000);
        ASSERT_EQ(system(("rm -rf " + root + "/var/tree").c_str()), 0);
    }
    EXPECT_EQ(depths[0], 2049);
    EXPECT_EQ(depths[1], depths[0]);
}

}  // namespace
