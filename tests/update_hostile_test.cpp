/*
 * The updater against a hostile user of the same host: user nobody, which
 * owns the directories the updater creates, swaps symbolic links into a
 * synchronised directory while passes run. Passes run in this process
 * (update_run()) against the reference server over loopback; the
 * attackers are real processes running as nobody (setpriv, or a forked
 * child that drops to nobody), the victims root-owned files and
 * directories. Each attack runs on both routes of name resolution
 * (openat2, and the openat walk that stands in where openat2 is missing).
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "lib/qzpath.h"
#include "qzup2d/install.h"
#include "qzup2d/update.h"
#include "qzup2d/webdb.h"
#include "tests/testutil.h"
#include "tests/update_fixture.h"
#include "tests/webdb_server.h"

using namespace std::chrono_literals;
using testutil::sanitized;
using testutil::file_exists;
using testutil::read_file;
using testutil::StderrCapture;
using testutil::TempDir;
using testutil::write_file;
using testutil::account_uid;
using testutil::contains;
using updatetest::set_mtime;

namespace {

const uid_t NOBODY = 65534;

/* Runs the shell command `script` as nobody (setpriv); its exit status. */
int run_as_nobody(const std::string &script)
{
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '" +
                          script + "'";
    return system(command.c_str());
}

/* Both routes of name resolution, by name for the traces. */
struct Route {
    const char *name;
    bool walk;
};
const Route ROUTES[] = {{"openat2", false}, {"walk", true}};

/* An install root and a served tree, both reachable by nobody; the
 * "webdb" module and the updater initialised from one store. */
class UpdateHostileTest : public updatetest::UpdatePassTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        UpdatePassTest::SetUp();
    }
    void TearDown() override
    {
        install_force_walk(false);
        UpdatePassTest::TearDown();
    }
};

/* During the slow download of sub/x, nobody renames sub away and puts a
 * link to a root-owned directory in its place: nothing is created there,
 * the entries under sub are refused, the next entry is still installed. */
TEST_F(UpdateHostileTest, DirectorySwappedForLinkDuringDownload)
{
    std::string tree = served + "/tree", dest = root + "/var/tree", victim = tmp / "victim";
    testutil::make_dirs(tree + "/sub");
    testutil::make_dirs(tree + "/t");
    testutil::make_dirs(victim);
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "tree=" + tree}, {"update_directory tree var/tree"}));
    for (const Route &route : ROUTES) {
        SCOPED_TRACE(route.name);
        install_force_walk(route.walk);
        std::string version = route.name;
        for (const char *name : {"sub/x", "sub/y", "t/w"})
            write_file(tree + "/" + name, version + " " + name);
        std::string log = pass();
        ASSERT_EQ(read_file(dest + "/sub/x"), version + " sub/x") << log;
        ASSERT_EQ(read_file(dest + "/t/w"), version + " t/w") << log;
        EXPECT_EQ(install_walking(), route.walk);

        version += " again";
        for (const char *name : {"sub/x", "sub/y", "t/w"})
            write_file(tree + "/" + name, version + " " + name);
        int before = srv->requests_for("sub/x");
        srv->fault(R"({"kind": "delay", "api": "sub/x", "ms": 2000})");
        std::thread updater([&] { log = pass(); });
        bool asked = testutil::wait_until([&] { return srv->requests_for("sub/x") > before; }, 20s);
        int swapped = asked ? run_as_nobody("cd " + dest + " && mv sub sub.away && ln -s " +
                                            victim + " sub")
                            : -1;
        updater.join();
        ASSERT_TRUE(asked) << log;
        ASSERT_EQ(swapped, 0) << log;

        EXPECT_TRUE(std::filesystem::is_empty(victim)) << log;
        EXPECT_TRUE(contains(log, "Invalid directory list to update f sub/x.\n")) << log;
        EXPECT_FALSE(contains(log, "Successfully updated file " + dest + "/sub/x\n")) << log;
        EXPECT_EQ(read_file(dest + "/t/w"), version + " t/w") << log;
        EXPECT_EQ(read_file(dest + "/sub.away/x"), std::string(route.name) + " sub/x");

        ASSERT_EQ(unlink((dest + "/sub").c_str()), 0);
        ASSERT_EQ(rename((dest + "/sub.away").c_str(), (dest + "/sub").c_str()), 0);
    }
}

/* The racer: as nobody, watches `dir`. While the updater works on the
 * directory (from the arrival of its "filelist.dat" to its removal, at
 * most 2 s) it keeps swapping the name `file` between a symbolic link to
 * `victim` and a regular file of its own, as fast as it can; when the
 * subdirectory `subdir` is created it replaces it by such a link. Runs
 * until `stop` is readable or closed, at most 120 s; writes one byte to
 * `ready` once it watches. */
[[noreturn]] void racer(const std::string &dir, const std::string &file, const std::string &subdir,
                        const std::string &victim, int stop, int ready)
{
    if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        setresuid(NOBODY, NOBODY, NOBODY) != 0)
        _exit(2);
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0 || inotify_add_watch(in, dir.c_str(), IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0)
        _exit(3);
    if (write(ready, "r", 1) != 1)
        _exit(4);
    const std::string target = dir + "/" + file, link = dir + "/.link", own = dir + "/.own";
    const std::string sub = dir + "/" + subdir;
    bool spinning = false;
    auto spin_end = std::chrono::steady_clock::now();
    alignas(struct inotify_event) char buf[8192];
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
        struct pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, spinning ? 0 : 1000) < 0 || fds[1].revents)
            break;
        ssize_t n = read(in, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            auto *event = reinterpret_cast<struct inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *event + event->len);
            std::string name = event->len ? event->name : "";
            if (name == "filelist.dat") {
                spinning = (event->mask & IN_MOVED_TO) != 0;
                spin_end = std::chrono::steady_clock::now() + 2s;
            } else if (name == subdir && (event->mask & IN_CREATE) && (event->mask & IN_ISDIR)) {
                (void)rmdir(sub.c_str());
                /* A lost race (the daemon made its directory first) is just retried. */
                if (symlink(victim.c_str(), sub.c_str()) != 0)
                    continue;
            }
        }
        if (spinning && std::chrono::steady_clock::now() > spin_end)
            spinning = false;
        if (!spinning)
            continue;
        /* Fast, yet leaving the processor to whoever else waits for it. */
        sched_yield();
        if (symlink(victim.c_str(), link.c_str()) == 0)
            (void)rename(link.c_str(), target.c_str());
        int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
            (void)rename(own.c_str(), target.c_str());
        }
    }
    _exit(0);
}

/* Passes that each install a file and create a directory in a directory
 * nobody owns, while the racer swaps links to a root-owned 0600 file in:
 * the victim keeps owner, mode and times every time. 200 passes per
 * route, or 20 s for both routes (6 s under a sanitizer). */
TEST_F(UpdateHostileTest, RacerNeverReachesVictim)
{
    std::string tree = served + "/tree", dest = root + "/var/tree", victim = tmp / "victim";
    testutil::make_dirs(tree + "/sub");
    write_file(tree + "/f", "f");
    write_file(victim, "secret");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    set_mtime(victim, 1000000000);
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "tree=" + tree}, {"update_directory tree var/tree"}));
    std::string log = pass();
    ASSERT_EQ(read_file(dest + "/f"), "f") << log;

    const auto limit = sanitized ? 3s : 10s; /* per route */
    for (const Route &route : ROUTES) {
        SCOPED_TRACE(route.name);
        install_force_walk(route.walk);
        int stop[2], ready[2];
        ASSERT_EQ(pipe(stop), 0);
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(stop[1]);
            close(ready[0]);
            racer(dest, "f", "sub", victim, stop[0], ready[1]);
        }
        close(stop[0]);
        close(ready[1]);
        char byte = 0;
        bool watching = read(ready[0], &byte, 1) == 1;
        close(ready[0]);

        int passes = 0, installs = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        for (; watching && passes < 200 && std::chrono::steady_clock::now() < end; ++passes) {
            /* Installed whenever its place is free: another size each time. */
            write_file(tree + "/f", std::string(100 + passes % 2, 'f'));
            std::error_code ec;
            std::filesystem::remove(dest + "/sub", ec);
            log = pass();
            installs += contains(log, "Successfully updated file " + dest + "/f\n");
            struct stat st;
            ASSERT_EQ(lstat(victim.c_str(), &st), 0);
            ASSERT_EQ(st.st_uid, 0u) << "pass " << passes << "\n" << log;
            ASSERT_EQ(st.st_mode & 07777, 0600u) << "pass " << passes << "\n" << log;
            ASSERT_EQ(st.st_mtime, 1000000000) << "pass " << passes << "\n" << log;
        }
        close(stop[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(watching);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read_file(victim), "secret");
        printf("%s: %d passes, %d installed\n", route.name, passes, installs);
        EXPECT_GT(installs, 0);
    }
}

/* The installed file has its final owner, mode and times at the moment
 * its name appears: a watcher stats it right after IN_MOVED_TO. */
TEST_F(UpdateHostileTest, InstalledFileAppearsFinished)
{
    std::string tree = served + "/tree", dest = root + "/var/tree";
    testutil::make_dirs(tree);
    write_file(tree + "/f", "f");
    ASSERT_NO_FATAL_FAILURE(start({"--dir", "tree=" + tree}, {"update_directory tree var/tree"}));
    std::string log = pass();
    ASSERT_EQ(read_file(dest + "/f"), "f") << log;

    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, dest.c_str(), IN_MOVED_TO), 0);
    struct Seen {
        uid_t uid;
        mode_t mode;
        time_t mtime;
    };
    std::vector<Seen> seen;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        alignas(struct inotify_event) char buf[4096];
        while (!done) {
            struct pollfd pfd = {in, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            ssize_t n = read(in, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                auto *event = reinterpret_cast<struct inotify_event *>(buf + at);
                at += static_cast<ssize_t>(sizeof *event + event->len);
                struct stat st;
                if (event->len && std::string(event->name) == "f" &&
                    lstat((dest + "/f").c_str(), &st) == 0)
                    seen.push_back({st.st_uid, st.st_mode & 07777, st.st_mtime});
            }
        }
    });
    const int passes = sanitized ? 10 : 50;
    for (int i = 0; i < passes; ++i) {
        write_file(tree + "/f", std::string(10 + i, 'f'));
        set_mtime(tree + "/f", 1500000000 + i);
        log = pass();
        if (!contains(log, "Successfully updated file " + dest + "/f\n"))
            ADD_FAILURE() << log;
    }
    /* The last event has been read when its file's stat is in. */
    std::this_thread::sleep_for(200ms);
    done = true;
    watcher.join();
    close(in);
    ASSERT_EQ(seen.size(), static_cast<size_t>(passes));
    for (int i = 0; i < passes; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].uid, account_uid("nobody"));
        EXPECT_EQ(seen[i].mode, 0777u);
        /* This pass's server time, or a later pass's when the watcher
         * lagged; never the holding file's own. */
        EXPECT_GE(seen[i].mtime, 1500000000 + i);
        EXPECT_LT(seen[i].mtime, 1500000000 + passes);
    }
}

}  // namespace
