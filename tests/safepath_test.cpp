/*
 * The daemon's own places and files (lib/safepath.h) and what the daemon
 * keeps to itself.
 *
 * SafepathTest judges real directories and files in a temporary tree, a
 * second owner being the real user nobody (chown). OwnPlacesTest runs the
 * staged daemon ($QZUP2D_BIN) in a temporary install root against the
 * reference server: directories others can write, links planted at the
 * names of its own files (each pointing at a root-owned 0600 victim that
 * must stay as it was), the dump, the cache modes, the SNMP agent's
 * listeners, core dumps and the plain-http password warning.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/safepath.h"
#include "qzup2d/main_startup.h"
#include "tests/daemon_fixture.h"

namespace {

const uid_t NOBODY = 65534;

std::string mode_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[16];
    snprintf(text, sizeof text, "%o", (unsigned)(st.st_mode & 07777));
    return text;
}

/* A root-owned 0600 file with `content`: what a planted link aims at. */
void make_victim(const std::string &path, const std::string &content)
{
    write_file(path, content);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
}

TEST(SafepathTest, DirectoriesOthersCanChangeAreNamed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to nobody";
    testutil::TempDir tmp;
    const std::string t = tmp.path();
    struct Case {
        std::string name;
        std::string dir;    /* judged */
        std::string expect; /* "" or the start of the problem */
    };
    testutil::make_dirs(t + "/ok/sub");
    testutil::make_dirs(t + "/open/sub");
    chmod((t + "/open").c_str(), 0777);
    testutil::make_dirs(t + "/group");
    chmod((t + "/group").c_str(), 0775);
    testutil::make_dirs(t + "/sticky/rootsub");
    testutil::make_dirs(t + "/sticky/usersub");
    chmod((t + "/sticky").c_str(), 01777);
    ASSERT_EQ(chown((t + "/sticky/usersub").c_str(), NOBODY, NOBODY), 0);
    testutil::make_dirs(t + "/theirs/sub");
    ASSERT_EQ(chown((t + "/theirs").c_str(), NOBODY, NOBODY), 0);
    /* A link in the sticky directory that nobody owns, aiming at a good one. */
    ASSERT_EQ(symlink((t + "/ok").c_str(), (t + "/sticky/userlink").c_str()), 0);
    ASSERT_EQ(lchown((t + "/sticky/userlink").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(symlink((t + "/ok").c_str(), (t + "/sticky/rootlink").c_str()), 0);
    /* A root's link leading out of a good directory into a bad one. */
    ASSERT_EQ(symlink("../open/sub", (t + "/ok/toopen").c_str()), 0);

    const std::string open = "Directory " + t + "/open is writable by users other than root "
                             "(mode 777, owner 0); make it owned by root and not writable by "
                             "group or others";
    const Case cases[] = {
        {"good", t + "/ok/sub", ""},
        {"missing below good", t + "/ok/none/deeper", ""},
        {"world-writable above", t + "/open/sub", open},
        {"world-writable itself", t + "/open", open},
        {"missing below world-writable", t + "/open/none", open},
        {"group-writable", t + "/group", "Directory " + t + "/group is writable by users other"},
        {"sticky with root's entry", t + "/sticky/rootsub", ""},
        {"sticky itself", t + "/sticky", "Directory " + t + "/sticky is writable by users"},
        {"sticky with another's entry", t + "/sticky/usersub",
         "Directory " + t + "/sticky/usersub is owned by user 65534, not root"},
        {"another's link in sticky", t + "/sticky/userlink/sub",
         "Symbolic link " + t + "/sticky/userlink in the directory " + t + "/sticky"},
        {"root's link in sticky", t + "/sticky/rootlink/sub", ""},
        {"owned by another above", t + "/theirs/sub",
         "Directory " + t + "/theirs is owned by user 65534, not root"},
        {"link into a bad directory", t + "/ok/toopen", open},
        {"dot-dot after a link", t + "/ok/toopen/../../ok", open},
    };
    for (const Case &c : cases) {
        std::string problem = safepath_directory_problem(c.dir.c_str());
        if (c.expect.empty())
            EXPECT_EQ(problem, "") << c.name;
        else
            EXPECT_EQ(problem.compare(0, c.expect.size(), c.expect), 0)
                << c.name << ": " << problem;
    }
    /* Relative names are judged from the working directory. */
    std::string here = std::filesystem::current_path();
    ASSERT_EQ(chdir((t + "/open/sub").c_str()), 0);
    std::string relative = safepath_directory_problem("../sub");
    ASSERT_EQ(chdir(here.c_str()), 0);
    EXPECT_EQ(relative, open);
}

/* A link, another user's file and a hard link at the name of an own file
 * are refused and the target is left as it was; a missing file is made
 * with the mode given, a good one is opened. */
TEST(SafepathTest, OwnFilesRefuseLinksAndOthersFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to nobody";
    testutil::TempDir tmp;
    make_victim(tmp / "victim", "secret");
    ASSERT_EQ(symlink((tmp / "victim").c_str(), (tmp / "soft").c_str()), 0);
    ASSERT_EQ(link((tmp / "victim").c_str(), (tmp / "hard").c_str()), 0);
    write_file(tmp / "theirs", "x");
    ASSERT_EQ(chown((tmp / "theirs").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    const struct {
        const char *name, *why;
    } refused[] = {{"soft", "is a symbolic link"},
                   {"hard", "has 2 links"},
                   {"theirs", "is owned by user 65534, not root"},
                   {"fifo", "No such device or address"}};
    for (const auto &r : refused) {
        std::string why;
        int fd = safepath_open_own((tmp / r.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644,
                                   &why);
        EXPECT_EQ(fd, -1) << r.name;
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(why, r.why) << r.name;
    }
    EXPECT_EQ(read_file(tmp / "victim"), "secret");
    int fd = safepath_open_own((tmp / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600,
                               nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    EXPECT_EQ(mode_of(tmp / "new"), "600");
}

/* The core dump switch of start-up, in a child of its own. */
TEST(SafepathTest, CoreDumpsOffAtStartUp)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
        main_core_dumps_off();
        struct rlimit now;
        getrlimit(RLIMIT_CORE, &now);
        _exit(prctl(PR_GET_DUMPABLE) == 0 && now.rlim_cur == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(exited_with(status, 0)) << status;
}

class OwnPlacesTest : public DaemonFixture {
protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon's places are judged for root";
    }
    /* --check-config from the working directory: its exit status and output. */
    std::pair<int, std::string> check_config()
    {
        auto check = spawn({"--check-config"});
        int status = check->wait(20s);
        return {status, read_file(out)};
    }
    /* Starts the daemon and waits for it to fail start-up. */
    int failed_start()
    {
        start_daemon();
        int status = daemon->wait(20s);
        daemon.reset();
        return status;
    }
    std::string pidfile = root + "/var/run/qzup2d.pid";
    std::string lockfile = root + "/var/run/qzup2d.lock";
    std::string victim = tmp / "victim";
};

/* A working directory, a directory above it or a configured cache
 * directory that others can write: start-up fails naming it before any
 * file is touched, and --check-config reports the same. */
TEST_F(OwnPlacesTest, DirectoriesOthersCanWriteFailStartUp)
{
    start_server({});
    const struct {
        std::string dir;
        mode_t mode;
        bool configured; /* found only once the configuration is read */
    } cases[] = {{cwd, 0777, false}, {root, 0757, false}, {cache, 0770, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        configure({});
        ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
        char mode[8];
        snprintf(mode, sizeof mode, "%o", (unsigned)c.mode);
        const std::string problem = "Directory " + c.dir +
                                    " is writable by users other than root (mode " + mode +
                                    ", owner 0); make it owned by root and not writable by group "
                                    "or others";
        EXPECT_TRUE(exited_with(failed_start(), 1));
        std::string e = read_file(err);
        EXPECT_NE(e.find(problem + "\nInitialization failed\n"), std::string::npos) << e;
        if (!c.configured) {
            EXPECT_FALSE(file_exists(lockfile));
            EXPECT_FALSE(file_exists(root + "/logs/qzup2d_error.log"));
        }
        auto [status, report] = check_config();
        EXPECT_TRUE(exited_with(status, 1)) << status;
        EXPECT_NE(report.find(problem + "\n"), std::string::npos) << report;
        ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);
        std::filesystem::remove_all(root + "/logs");
        std::filesystem::remove(lockfile);
        testutil::make_dirs(root + "/logs");
    }
}

/* An included file another user owns, or one group-writable, is not read:
 * its update_notify never runs as root; start-up logs why and the check
 * reports it. */
TEST_F(OwnPlacesTest, UntrustedIncludeIsNotRead)
{
    write_file(served + "/a", "content a");
    start_server({"--file", "a=" + served + "/a"});
    const std::string inc = root + "/etc/local.conf", ran = tmp / "ran";
    write_file(inc, "update_notify /etc/a /bin/touch " + ran + "\n");
    const struct {
        uid_t owner;
        mode_t mode;
        std::string why;
    } cases[] = {{NOBODY, 0644, "is owned by user 65534, not root"},
                 {0, 0664, "is writable by group or others (mode 664)"}};
    int pass = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(chown(inc.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(inc.c_str(), c.mode), 0);
        configure({"update_instance a /etc/a", "include local.conf"});
        auto [status, report] = check_config();
        EXPECT_NE(report.find("include 'local.conf' not read (" + c.why + ")"), std::string::npos)
            << report;
        unlink((root + "/etc/a").c_str());
        start_daemon();
        ASSERT_TRUE(passes_done(++pass)) << messages();
        stop();
        EXPECT_EQ(read_file(root + "/etc/a"), "content a");
        EXPECT_NE(messages().find("Configuration file '" + inc + "' included from '" + root +
                                  "/etc/qzup2d.conf' " + c.why + "; include ignored.\n"),
                  std::string::npos)
            << messages();
        EXPECT_FALSE(file_exists(ran));
    }
}

/* Links at the names of the pid, lock and log files: nothing is written
 * through them. The pid file's is a warning, the lock's and a log's fail
 * start-up. */
TEST_F(OwnPlacesTest, LinksAtOwnFileNamesAreRefused)
{
    start_server({});
    configure({});
    make_victim(victim, "secret");

    /* Pid file: a symbolic link. */
    ASSERT_EQ(symlink(victim.c_str(), pidfile.c_str()), 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto parent = spawn({"-d"});
    ASSERT_TRUE(exited_with(parent->wait(20s), 0)) << read_file(err);
    pid_t pid = (pid_t)strtol(read_file(lockfile).c_str(), nullptr, 10);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(passes_done(1));
    kill(pid, SIGTERM);
    int status = -1;
    wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read_file(victim), "secret");
    EXPECT_NE(messages().find("WARNING: Could not write the pid file " + pidfile +
                              ": is a symbolic link; start-up goes on.\n"),
              std::string::npos)
        << messages();
    unlink(pidfile.c_str());

    /* Lock file: a hard link (as root, allowed whatever
     * fs.protected_hardlinks says), and a symbolic link. */
    unlink(lockfile.c_str());
    ASSERT_EQ(link(victim.c_str(), lockfile.c_str()), 0);
    EXPECT_TRUE(exited_with(failed_start(), 1));
    EXPECT_NE(read_file(err).find("Could not open the lock file " + lockfile + ": has 2 links\n"),
              std::string::npos)
        << read_file(err);
    unlink(lockfile.c_str());
    ASSERT_EQ(symlink(victim.c_str(), lockfile.c_str()), 0);
    EXPECT_TRUE(exited_with(failed_start(), 1));
    EXPECT_NE(read_file(err).find("Could not open the lock file " + lockfile +
                                  ": is a symbolic link\n"),
              std::string::npos)
        << read_file(err);
    unlink(lockfile.c_str());
    EXPECT_EQ(read_file(victim), "secret");

    /* A log file: start-up fails, the check names it. */
    const std::string errlog = root + "/logs/qzup2d_error.log";
    std::filesystem::remove_all(root + "/logs");
    testutil::make_dirs(root + "/logs");
    ASSERT_EQ(symlink(victim.c_str(), errlog.c_str()), 0);
    EXPECT_TRUE(exited_with(failed_start(), 1));
    EXPECT_NE(read_file(err).find("log file ../logs/qzup2d_error.log cannot be opened: it is a "
                                  "symbolic link"),
              std::string::npos)
        << read_file(err);
    EXPECT_EQ(read_file(victim), "secret");
}

/* The running daemon: the dump is a new 0600 file (a link at its name is
 * replaced, not followed), the answer caches are 0600, its core size
 * limit is 0; no warning for a password it has none of. */
TEST_F(OwnPlacesTest, RunningDaemonKeepsItsOwn)
{
    write_file(served + "/a", "content a");
    const std::string dump = root + "/var/run/qzup2d.qzup2d.conf";
    make_victim(victim, "secret");
    ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
    start({"--file", "a=" + served + "/a"}, {"update_instance a /etc/a"}, "",
          {"/usr/bin/prlimit", "--core=unlimited", "--"});
    ASSERT_TRUE(passes_done(1)) << messages();
    EXPECT_EQ(read_file(victim), "secret");
    EXPECT_EQ(mode_of(dump), "600");
    EXPECT_NE(read_file(dump).find("# Module Configuration Dump Start"), std::string::npos);
    EXPECT_EQ(mode_of(cache + "/a.cache"), "600");

    const std::string pid = std::to_string(daemon->pid());
    std::string limits = read_file("/proc/" + pid + "/limits");
    EXPECT_NE(limits.find("Max core file size        0 "), std::string::npos) << limits;

    stop();
    EXPECT_EQ(messages().find("Web database password"), std::string::npos);
}

/* The agent listens on no TCP port (199, SMUX, included) and answers on
 * its own UDP port. The daemon runs in a network namespace of its own,
 * where no other program can hold port 199 (its passes fail: no server
 * there). */
TEST_F(OwnPlacesTest, AgentOpensNoSmuxPort)
{
    end_marker = false;
    start_server({});
    configure({});
    start_daemon("", {"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$@\"",
                      "sh"});
    ASSERT_TRUE(wait_until([&] { return messages().find("Update pass") != std::string::npos; }, 20s))
        << messages();
    const std::string in_ns = "nsenter -t " + std::to_string(daemon->pid()) + " -n ";
    testutil::TempDir t;
    ASSERT_EQ(system((in_ns + "ss -Hltn > " + t / "tcp").c_str()), 0);
    EXPECT_EQ(read_file(t / "tcp"), "");
    /* The agent of this test (tests/CMakeLists.txt) answers. */
    const std::string conf = read_file(testutil::env_or("SNMPCONFPATH", "") + "/qzup2d-snmp.conf");
    const std::string tag = "agentaddress udp:";
    const size_t at = conf.find(tag);
    ASSERT_NE(at, std::string::npos) << conf;
    const std::string peer = conf.substr(at + tag.size(), conf.find('\n', at) - at - tag.size());
    const std::string get = in_ns + "snmpget -v2c -c public -r 0 -t 5 -On " + peer +
                            " .1.3.6.1.2.1.1.3.0 > " + t / "get";
    EXPECT_EQ(system(get.c_str()), 0);
    EXPECT_NE(read_file(t / "get").find(".1.3.6.1.2.1.1.3.0 = Timeticks:"), std::string::npos)
        << read_file(t / "get");
    stop();
}

/* debug_core_dumps yes leaves the core size limit the daemon was started
 * with, and a SIGSEGV then dumps core, which it does not without the flag
 * (the limit 0 and the process not dumpable). */
TEST_F(OwnPlacesTest, DebugCoreDumpsAllowsThem)
{
    if (testutil::sanitized)
        GTEST_SKIP() << "the sanitizers handle SIGSEGV and turn core files off";
    end_marker = false;
    start_server({});
    for (const char *flag : {"no", "yes"}) {
        SCOPED_TRACE(flag);
        configure({std::string("debug_core_dumps ") + flag});
        start_daemon("", {"/usr/bin/prlimit", "--core=unlimited", "--"});
        const std::string limits = "/proc/" + std::to_string(daemon->pid()) + "/limits";
        ASSERT_TRUE(wait_until([&] { return messages().find("Update pass") != std::string::npos; },
                               20s))
            << messages();
        const bool allowed = std::string(flag) == "yes";
        EXPECT_EQ(read_file(limits).find("Max core file size        0 ") == std::string::npos,
                  allowed)
            << read_file(limits);
        daemon->signal(SIGSEGV);
        int status = daemon->wait(60s);
        daemon.reset();
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << status;
        EXPECT_EQ(WCOREDUMP(status) != 0, allowed) << status;
        for (const auto &entry : std::filesystem::directory_iterator(cwd))
            if (entry.path().filename().string().rfind("core", 0) == 0)
                std::filesystem::remove(entry.path());
        std::filesystem::remove(lockfile);
        std::filesystem::remove_all(root + "/logs");
        testutil::make_dirs(root + "/logs");
    }
}

/* A password over http is warned of once, with the URL masked; over https
 * it is not. */
TEST_F(OwnPlacesTest, PlainHttpPasswordIsWarnedOf)
{
    end_marker = false;
    start_server({});
    const std::string http = srv->url_prefix();
    ASSERT_EQ(http.rfind("http://", 0), 0u) << http;
    const std::string at_url = "http://qz:urlpw@" + http.substr(7);
    const struct {
        std::vector<std::string> lines;
        std::string shown; /* "" for no warning */
    } cases[] = {
        {{"webdb_download_password pw"}, http},
        {{"webdb_url " + at_url}, "http://qz:****@" + http.substr(7)},
        {{"webdb_url https://127.0.0.1:1/x?api=", "webdb_download_password pw"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines.back());
        /* The first webdb_url wins: the case's own goes before the server's. */
        std::string conf = "webdb_applysettingscheck_enabled no\nwebdb_diskcache_directory " +
                           cache + "\n";
        for (const std::string &line : c.lines)
            conf += line + "\n";
        write_file(root + "/etc/qzup2d.conf", conf + "webdb_url " + http + "\n");
        start_daemon();
        ASSERT_TRUE(wait_until([&] { return messages().find("Update pass") != std::string::npos; },
                               20s))
            << messages();
        stop();
        const std::string text = messages();
        if (c.shown.empty()) {
            EXPECT_EQ(text.find("Web database password"), std::string::npos) << text;
        } else {
            EXPECT_EQ(message_count("Web database password is sent over plain http to " +
                                    c.shown + "; use https.\n"),
                      1)
                << text;
            EXPECT_EQ(text.find("urlpw"), std::string::npos);
        }
        std::filesystem::remove_all(root + "/logs");
        testutil::make_dirs(root + "/logs");
    }
}

}  // namespace
