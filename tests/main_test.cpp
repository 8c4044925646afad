/*
 * The daemon's entry, signals and main loop.
 *
 * DaemonTest runs the installed binary ($QZUP2D_BIN) in a temporary
 * install root (QZ_PATH) with the working directory ROOT/sbin, so the
 * relative "../var/run/" is ROOT/var/run, and sends it real signals.
 * Passes are counted from the "Update pass N started." lines. Once the log
 * module is initialised the daemon's messages go to ROOT/logs (silent mode:
 * nothing more on standard error), so the tests read standard error and
 * the message log together.
 *
 * LoopTest drives main_loop() in this process with real signals sent to
 * the process itself, with a pass that blocks until the test lets it go.
 */
#include "qzup2d/main.h"

#include <ctype.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/version.h>

#include "lib/common.h"
#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

using testutil::TempDir;

namespace {

const char *const TEST_CONF = "# test configuration\nmodule_config_dump yes\n";

bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isdigit((unsigned char)c); });
}

/* Lines "Update pass N started." in `text` (std::regex is avoided: it
 * trips -Wmaybe-uninitialized in sanitizer builds). */
int count_passes(const std::string &text)
{
    static const std::string head = "Update pass ", tail = " started.\n";
    int n = 0;
    for (size_t pos = text.find(head); pos != std::string::npos; pos = text.find(head, pos + 1)) {
        size_t i = pos + head.size(), j = i;
        while (j < text.size() && isdigit((unsigned char)text[j]))
            ++j;
        if (j > i && text.compare(j, tail.size(), tail) == 0)
            ++n;
    }
    return n;
}

/* Waits up to `timeout` for a child of this process (also one adopted as
 * subreaper); its wait status, or -1 on time-out. */
int wait_pid(pid_t pid, std::chrono::milliseconds timeout)
{
    int status = -1;
    bool done = wait_until(
        [&] {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) != pid)
                return false;
            status = st;
            return true;
        },
        timeout);
    return done ? status : -1;
}

/* A detached daemon we adopted: killed and reaped unless already reaped. */
struct Adopted {
    pid_t pid = -1;
    ~Adopted()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class DaemonTest : public DaemonRoot {
protected:
    void SetUp() override
    {
        DaemonRoot::SetUp();
        /* Detached daemons are orphaned: adopt them so we can reap them. */
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        write_file(root + "/etc/qzup2d.conf", TEST_CONF);
    }

    /* Everything the daemon reported: standard error (before the log
     * module starts) followed by the message log. */
    std::string messages() const { return read_file(err) + read_file(msglog); }
    int passes() const { return count_passes(messages()); }

    std::string pidfile = root + "/var/run/qzup2d.pid";
    std::string dumpfile = root + "/var/run/qzup2d.qzup2d.conf";
    std::string msglog = root + "/logs/qzup2d_message.log";
};

/* Foreground command lines, each ended by one of the shutdown signals. */
TEST_F(DaemonTest, ForegroundShutdownSignalsExitZero)
{
    struct Case {
        std::vector<std::string> args;
        int sig;
    } cases[] = {
        {{}, SIGTERM},           {{"-d", "x"}, SIGINT}, {{"x"}, SIGQUIT},
        {{"-x", "-d"}, SIGUSR1}, {{"d"}, SIGUSR2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("signal ") + strsignal(c.sig) + ", " +
                     std::to_string(c.args.size()) + " args");
        std::remove(dumpfile.c_str());
        std::remove(msglog.c_str());
        auto child = spawn(c.args);
        ASSERT_TRUE(wait_until([&] { return passes() >= 1; }, 20s)) << messages();
        child->signal(c.sig);
        int status = child->wait(20s);
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status << "\n" << read_file(err);
        EXPECT_EQ(passes(), 1);
        /* Silent mode by default: once the logs are open nothing more
         * reaches standard error; the log has stamped lines up to the
         * module's own last one. */
        EXPECT_EQ(count_passes(read_file(err)), 0) << read_file(err);
        std::string log = read_file(msglog);
        const std::string last = " Shutdown Completed\n";
        ASSERT_GE(log.size(), 19 + last.size()) << log;
        EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
        EXPECT_FALSE(file_exists(pidfile));
        EXPECT_EQ(read_file(out), "");

        /* The running-configuration dump, named from the persistent
         * program name and the configuration file's base name. */
        std::string dump = read_file(dumpfile);
        EXPECT_EQ(dump.rfind("# Module Configuration Dump Start: ", 0), 0u) << dump;
        EXPECT_NE(dump.find("\n# running configuration file " + root + "/etc/qzup2d.conf\n"),
                  std::string::npos)
            << dump;
        const std::string done = "\n# Module Configuration Dump Complete: ";
        size_t at = dump.rfind(done);
        ASSERT_NE(at, std::string::npos) << dump;
        std::string stamp = dump.substr(at + done.size());
        size_t dot = stamp.find('.');
        EXPECT_TRUE(dot != std::string::npos && stamp.back() == '\n' &&
                    all_digits(stamp.substr(0, dot)) &&
                    all_digits(stamp.substr(dot + 1, stamp.size() - dot - 2)))
            << dump;
    }
}

TEST_F(DaemonTest, SighupWhileWaitingRunsExactlyOneMorePass)
{
    auto child = spawn({});
    ASSERT_TRUE(wait_until([&] { return passes() >= 1; }, 20s)) << messages();
    /* Give the daemon a moment to reach the wait, and repeat the request
     * only if no pass followed it. */
    std::this_thread::sleep_for(100ms);
    bool second = false;
    for (int attempt = 0; attempt < 3 && !second; ++attempt) {
        child->signal(SIGHUP);
        second = wait_until([&] { return passes() >= 2; }, 10s);
    }
    ASSERT_TRUE(second) << messages();
    /* The configuration is not read again for a reload. */
    std::string text = messages();
    EXPECT_NE(text.find("Configuration data loading.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Configuration data loading.\n"),
              text.rfind("Configuration data loading.\n"));
    child->signal(SIGTERM);
    int status = child->wait(20s);
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    EXPECT_EQ(passes(), 2) << messages();
}

/* "-d" and any single argument beginning with it detach and write the pid
 * file, which stays after shutdown. */
TEST_F(DaemonTest, DetachWritesPidFile)
{
    for (const char *arg : {"-d", "-dfoo"}) {
        SCOPED_TRACE(arg);
        std::remove(pidfile.c_str());
        std::remove(dumpfile.c_str());
        auto child = spawn({arg});
        pid_t parent = child->pid();
        int status = child->wait(20s);
        ASSERT_TRUE(exited_with(status, 0)) << "status " << status;

        std::string text = read_file(pidfile);
        ASSERT_TRUE(all_digits(text)) << "pid file: '" << text << "'";
        Adopted daemon;
        daemon.pid = (pid_t)strtol(text.c_str(), nullptr, 10);
        EXPECT_NE(daemon.pid, parent);
        /* The dump is written during start-up, after the handlers. */
        ASSERT_TRUE(wait_until([&] { return file_exists(dumpfile); }, 20s));
        ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
        status = wait_pid(daemon.pid, 20s);
        EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
        if (status != -1)
            daemon.pid = -1;
        EXPECT_EQ(read_file(pidfile), text);
        /* Standard output and error went to /dev/null before the fork. */
        EXPECT_EQ(read_file(out), "");
        EXPECT_EQ(read_file(err), "");
    }
}

TEST_F(DaemonTest, MissingConfigurationFailsStartup)
{
    std::remove((root + "/etc/qzup2d.conf").c_str());
    auto child = spawn({});
    int status = child->wait(20s);
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_EQ(read_file(out), "Initialization failed\n");
    std::string e = read_file(err);
    EXPECT_NE(e.find("Could not load configuration data for file '" + root +
                     "/etc/qzup2d.conf'\n"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find("Initialization failed\n"), std::string::npos) << e;
    EXPECT_EQ(passes(), 0);
    EXPECT_FALSE(file_exists(dumpfile));
}

/* A "-d" start whose fork fails exits 1: run as nobody with no process
 * left to create. */
TEST_F(DaemonTest, DetachForkFailureExitsOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become nobody";
    /* A copy of the binary in a directory nobody can enter. */
    TempDir bindir;
    chmod(bindir.path().c_str(), 0755);
    std::string copy = bindir / "qzup2d";
    std::filesystem::copy_file(bin, copy);
    chmod(copy.c_str(), 0755);
    chmod(tmp.path().c_str(), 0755);
    chmod(root.c_str(), 0777);
    chmod((root + "/var/run").c_str(), 0777);

    std::string qzpath = "QZ_PATH=" + root;
    const char *argv[] = {copy.c_str(), "-d", nullptr};
    const char *envp[] = {qzpath.c_str(), nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        /* Only async-signal-safe calls between fork and exec. */
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        struct rlimit rl = {0, 0};
        if (setrlimit(RLIMIT_NPROC, &rl) != 0)
            _exit(91);
        if (chdir(cwd.c_str()) != 0)
            _exit(92);
        execve(argv[0], const_cast<char **>(argv), const_cast<char **>(envp));
        _exit(93);
    }
    int status = wait_pid(pid, 20s);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
    EXPECT_FALSE(file_exists(pidfile));
}

/* A second daemon on the same install root, detached or not, fails
 * start-up with exit status 1 and the holder's pid on standard error,
 * before it touches any file of the root (no log line, no dump, no pid
 * file rewrite). */
TEST_F(DaemonTest, SecondInstanceFailsBeforeTouchingAnyFile)
{
    /* Without the apply-settings check the first daemon is idle after its pass. */
    write_file(root + "/etc/qzup2d.conf",
               "webdb_url http://127.0.0.1:1/x?api=\nwebdb_applysettingscheck_enabled no\n"
               "webdb_diskcache_directory " + tmp / "cache" + "\n");
    auto first = spawn({"-d"});
    ASSERT_TRUE(exited_with(first->wait(20s), 0)) << read_file(err);
    Adopted holder;
    holder.pid = (pid_t)strtol(read_file(pidfile).c_str(), nullptr, 10);
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(wait_until([&] { return passes() >= 1; }, 20s)) << messages();
    /* The first daemon's pending lines reach the log within a second. */
    std::this_thread::sleep_for(2s);
    auto snapshot = [&] {
        std::vector<std::string> files;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
            struct stat st;
            if (lstat(e.path().c_str(), &st) == 0)
                files.push_back(e.path().string() + " " + std::to_string(st.st_size) + " " +
                                std::to_string(st.st_mtim.tv_sec) + "." +
                                std::to_string(st.st_mtim.tv_nsec));
        }
        std::sort(files.begin(), files.end());
        return files;
    };
    std::vector<std::string> before = snapshot();
    const std::string line = "Another qzup2d is already running on " + root + " (pid " +
                             std::to_string(holder.pid) + ").\n";
    for (const char *arg : {"-d", ""}) {
        SCOPED_TRACE(*arg ? "detached" : "foreground");
        auto second = spawn(*arg ? std::vector<std::string>{arg} : std::vector<std::string>{});
        int status = second->wait(20s);
        EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
        EXPECT_EQ(read_file(err), line + "Initialization failed\n");
        EXPECT_EQ(snapshot(), before);
    }

    /* The same in syslog: a detached start in a mount namespace whose
     * /dev/log is a datagram socket of the test's. */
    const std::string sock = tmp / "log.sock", seen = tmp / "syslog";
    const char *capture =
        "import socket, subprocess, sys\n"
        "sock, seen, bin = sys.argv[1:4]\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
        "s.bind(sock)\n"
        "subprocess.run(['mount', '--bind', sock, '/dev/log'], check=True)\n"
        "rc = subprocess.run([bin, '-d']).returncode\n"
        "s.setblocking(False)\n"
        "got = []\n"
        "while True:\n"
        "    try:\n"
        "        got.append(s.recv(65536).decode(errors='replace'))\n"
        "    except BlockingIOError:\n"
        "        break\n"
        "open(seen, 'w').write('rc=%d\\n' % rc + '\\n'.join(got) + '\\n')\n";
    Child in_namespace({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                        "mount --make-rprivate / && mount -t tmpfs -o size=1m tmpfs /dev && "
                        "mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/urandom c 1 9 && "
                        "touch /dev/log && exec /usr/bin/python3 -c \"$0\" \"$@\"",
                        capture, sock, seen, bin},
                       {"QZ_PATH=" + root}, cwd, out, err);
    EXPECT_TRUE(exited_with(in_namespace.wait(20s), 0)) << read_file(err);
    std::string logged = read_file(seen);
    EXPECT_EQ(logged.rfind("rc=1\n", 0), 0u) << logged;
    EXPECT_NE(logged.find(line.substr(0, line.size() - 1)), std::string::npos) << logged;
    EXPECT_EQ(snapshot(), before);
    ASSERT_EQ(kill(holder.pid, SIGTERM), 0);
    int status = wait_pid(holder.pid, 20s);
    EXPECT_TRUE(exited_with(status, 0)) << "status " << status;
    if (status != -1)
        holder.pid = -1;
}

/* Each failed start-up names what failed and why on the standard error it
 * was started with, before "Initialization failed" and before the lines of
 * the modules a failed load stops (a missing file); a detached one
 * too (the parent relays it), and it removes the pid file it wrote. */
TEST_F(DaemonTest, FailedStartupNamesItsReason)
{
    testutil::make_dirs(root + "/bin");
    struct Case {
        const char *what;
        std::string conf;
        std::string dir; /* working directory */
        std::string reason;
    } cases[] = {
        {"started outside bin/", TEST_CONF, root,
         root + "/etc/qzup2d.conf: log file ../logs/qzup2d_error.log cannot be opened: No such "
                "file or directory\n"},
        {"log in a missing directory", "log_message_filename ../nolog/message.log\n",
         root + "/bin",
         root + "/etc/qzup2d.conf:1: log file ../nolog/message.log cannot be opened: No such "
                "file or directory\n"},
        {"configuration missing", "", root + "/bin",
         "Could not read the configuration file " + root +
             "/etc/qzup2d.conf: No such file or directory\n"},
        {"configuration a directory", "/", root + "/bin",
         "Could not read the configuration file " + root +
             "/etc/qzup2d.conf: not a regular file\n"},
    };
    for (const Case &c : cases) {
        for (const char *arg : {"", "-d"}) {
            SCOPED_TRACE(std::string(c.what) + (*arg ? ", detached" : ""));
            std::remove((root + "/etc/qzup2d.conf").c_str());
            if (c.conf == "/")
                testutil::make_dirs(root + "/etc/qzup2d.conf");
            else if (!c.conf.empty())
                write_file(root + "/etc/qzup2d.conf", c.conf);
            std::remove(pidfile.c_str());
            auto child =
                spawn(*arg ? std::vector<std::string>{arg} : std::vector<std::string>{}, {}, c.dir);
            int status = child->wait(20s);
            EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
            /* The reason first, then the lines of the modules a failed
             * load stops, then "Initialization failed". */
            std::string e = read_file(err);
            const size_t reason = e.find(c.reason);
            EXPECT_NE(reason, std::string::npos) << e;
            EXPECT_LT(reason, e.find("Initialization failed\n")) << e;
            EXPECT_LT(reason, e.find("SNMP: service stopping...\n")) << e;
            EXPECT_TRUE(e.ends_with("Initialization failed\n")) << e;
            EXPECT_EQ(count_of(e, c.reason), 1) << e;
            EXPECT_FALSE(file_exists(pidfile));
        }
    }
}

/* Stops the daemon did not start itself and stops it did: both orderly,
 * but only SIGTERM from outside exits 0. A log that can no longer be
 * written (a full file system) stops the daemon with status 1. */
class FaultStopTest : public DaemonFixture {};

TEST_F(FaultStopTest, FullLogDiskStopsWithStatusOne)
{
    /* A 1 MB file system over ROOT/logs in the daemon's own mount
     * namespace; on the test's sign a helper there fills it, the message
     * log's last page included. */
    const std::string logs = root + "/logs", go = tmp / "fill", filled = tmp / "filled";
    start({}, {},
          "mount -t tmpfs -o size=1m,mode=0755 tmpfs '" + logs + "' || exit 99; (i=0; while [ ! -e '" +
              go + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; for f in " +
              "qzup2d_message.log qzup2d_error.log fill; do cat /dev/zero >> '" + logs +
              "'/$f 2>/dev/null; done; touch '" + filled + "') & ");
    ASSERT_TRUE(passes_done(1)) << messages();
    write_file(go, "");
    ASSERT_TRUE(wait_until([&] { return file_exists(filled); }, 20s));
    /* Every pass logs lines; the first flush that finds no room stops it. */
    int status = -1;
    for (int attempt = 0; attempt < 20 && status == -1; ++attempt) {
        daemon->signal(SIGHUP);
        status = daemon->wait(1500ms);
    }
    EXPECT_TRUE(exited_with(status, 1)) << "status " << status << "\n" << read_file(err);
    if (status != -1)
        daemon.reset();
}

/* Started by a parent that ignores SIGCHLD and blocks the shutdown and
 * reload signals, the daemon still ends a pass whose check command runs,
 * and stops on SIGTERM. */
TEST_F(FaultStopTest, InheritedSignalStateIsReset)
{
    write_file(served + "/a", "new a\n");
    const std::string check = tmp / "check";
    write_file(check, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(check.c_str(), 0755), 0);
    start({"--file", "a=" + served + "/a"},
          {"update_instance a etc/a.conf", "update_check /etc/a.conf " + check},
          "", {"/usr/bin/python3", "-c",
               "import os, signal, sys\n"
               "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
               "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGHUP, "
               "signal.SIGINT})\n"
               "os.execv(sys.argv[1], sys.argv[1:])\n"});
    ASSERT_TRUE(passes_done(1)) << messages();
    stop();
    EXPECT_EQ(read_file(root + "/etc/a.conf"), "new a\n") << messages();
}

/* Check commands get the daemon's environment without NOTIFY_SOCKET and
 * with the password of WEBDBHOST (from webdb_host) masked. */
TEST_F(FaultStopTest, CommandsGetNoNotifySocketNorHostPassword)
{
    write_file(served + "/a", "new a\n");
    const std::string check = tmp / "check", seen = tmp / "env";
    write_file(check, "#!/bin/sh\nenv > '" + seen + "'\n");
    ASSERT_EQ(chmod(check.c_str(), 0755), 0);
    setenv("NOTIFY_SOCKET", (tmp / "no-such-socket").c_str(), 1);
    start({"--file", "a=" + served + "/a"},
          {"webdb_host updater:s3cret@127.0.0.1", "update_instance a etc/a.conf",
           "update_check /etc/a.conf " + check});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(passes_done(1)) << messages();
    stop();
    const std::string env = "\n" + read_file(seen);
    EXPECT_NE(env.find("\nWEBDBHOST=updater:****@127.0.0.1\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("s3cret"), std::string::npos) << env;
    EXPECT_EQ(env.find("\nNOTIFY_SOCKET="), std::string::npos) << env;
    EXPECT_NE(env.find("\nQZ_PATH=" + root + "\n"), std::string::npos) << env;
}

/* ---- main_loop() in this process ---- */

/* Gate of the blocking pass: pass N runs until `released` reaches N. */
std::mutex gate_mutex;
std::condition_variable gate_cv;
int released = 0;
std::atomic<int> loop_passes{0};
/* Run inside the first pass, before it blocks (may be null). */
void (*first_pass_hook)() = nullptr;

void blocking_pass()
{
    int n = loop_passes.fetch_add(1) + 1;
    if (n == 1 && first_pass_hook)
        first_pass_hook();
    std::unique_lock<std::mutex> lk(gate_mutex);
    gate_cv.wait(lk, [&] { return released >= n; });
}

void release_passes(int n)
{
    std::lock_guard<std::mutex> lk(gate_mutex);
    released = n;
    gate_cv.notify_all();
}

/* Sends `sig` to this process and waits until the relay passed it on. */
bool raise_relayed(int sig)
{
    unsigned long before = main_signals_relayed.load();
    kill(getpid(), sig);
    return wait_until([&] { return main_signals_relayed.load() > before; }, 10s);
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        main_shutdown = 0;
        loop_passes = 0;
        released = 0;
        first_pass_hook = nullptr;
        ASSERT_EQ(main_signals_start(), QZSUCCESS);
    }
    void TearDown() override
    {
        finish();
        main_signals_stop();
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
            signal(sig, SIG_DFL);
        main_shutdown = 0;
    }
    void start_loop()
    {
        loop = std::thread([this] {
            main_loop(blocking_pass);
            done = true;
        });
    }
    /* Joins the loop thread; a loop that does not end is a failure, and
     * is then woken for good so the test cannot hang. */
    void finish()
    {
        if (!loop.joinable())
            return;
        if (!wait_until([&] { return done.load(); }, 20s)) {
            ADD_FAILURE() << "main_loop did not return";
            release_passes(1000);
            main_shutdown_signal(0);
        }
        loop.join();
    }

    std::thread loop;
    std::atomic<bool> done{false};
};

/* SIGHUPs that arrive while a pass runs cause no further pass; one while
 * the loop waits runs one pass. Passes the check asks for during a pass
 * are remembered: any number make one more pass after it. */
TEST_F(LoopTest, SighupsDuringAPassCauseNoFurtherPassTheChecksOne)
{
    start_loop();
    ASSERT_TRUE(wait_until([] { return loop_passes.load() == 1; }, 10s));
    unsigned long waits = main_waits.load();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(raise_relayed(SIGHUP));
    release_passes(1);
    ASSERT_TRUE(wait_until([&] { return main_waits.load() == waits + 1; }, 10s));
    /* Give a request that was kept the chance to start a pass it must not. */
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(loop_passes.load(), 1);

    /* While waiting, one SIGHUP runs one pass; the check's requests during
     * it make pass 3, which starts without a wait. */
    ASSERT_TRUE(raise_relayed(SIGHUP));
    ASSERT_TRUE(wait_until([] { return loop_passes.load() == 2; }, 10s));
    waits = main_waits.load();
    main_check_pass_request();
    main_check_pass_request();
    release_passes(2);
    ASSERT_TRUE(wait_until([] { return loop_passes.load() == 3; }, 10s));
    EXPECT_EQ(main_waits.load(), waits);

    /* SIGTERM during that pass lets it complete and ends the loop without
     * another. */
    ASSERT_TRUE(raise_relayed(SIGTERM));
    EXPECT_EQ(main_shutdown.load(), 1);
    EXPECT_FALSE(done.load());
    release_passes(3);
    finish();
    EXPECT_EQ(loop_passes.load(), 3);
}

/* A shutdown request before the loop (during start-up) still lets the
 * first pass run; one during the first pass, while nobody waits, lets it
 * complete and is never lost. Either way no second pass runs. */
TEST_F(LoopTest, ShutdownBeforeOrDuringFirstPass)
{
    for (bool during : {false, true}) {
        SCOPED_TRACE(during ? "during the first pass" : "during start-up");
        SetUp();
        if (during)
            first_pass_hook = [] { ASSERT_TRUE(raise_relayed(SIGTERM)); };
        else
            ASSERT_TRUE(raise_relayed(SIGTERM));
        release_passes(1);
        done = false;
        start_loop();
        finish();
        EXPECT_EQ(loop_passes.load(), 1);
        TearDown();
    }
}

/* The command line's other runs against the reference server. */
using testutil::contains;

class CommandLineTest : public DaemonFixture {};

/* --once: the start-up and one pass, without the apply-settings check
 * thread (although the file turns it on; the start-up's one check request
 * stays) and without the SNMP agent; the pass's
 * summary on standard output and in the message log, after the starting
 * line; exit 0 only when every item succeeded. */
TEST_F(CommandLineTest, OnceRunsOnePassAndExitsByItsItems)
{
    write_file(served + "/a.conf", "a\n");
    end_marker = false; /* the marker is an item that fails */
    check_enabled = true;
    start_server({"--file", "a=" + served + "/a.conf"});
    auto version = spawn({"--version"});
    ASSERT_TRUE(exited_with(version->wait(10s), 0));
    const std::string starting_line = read_file(out).substr(0, read_file(out).size() - 1) +
                                      " starting (libcurl ";
    int checks = 0;
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int status;
        std::string summary;
    } cases[] = {
        {"every item succeeds", {"update_instance a etc/a.conf"}, 0,
         "1 downloaded, 1 installed, 0 unchanged, 0 failed.\n"},
        {"again: unchanged", {"update_instance a etc/a.conf"}, 0,
         "1 downloaded, 0 installed, 1 unchanged, 0 failed.\n"},
        {"an item the server does not know",
         {"update_instance a etc/a.conf", "update_instance gone etc/gone.conf"}, 1,
         "1 downloaded, 0 installed, 1 unchanged, 1 failed.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root + "/logs");
        testutil::make_dirs(root + "/logs");
        configure(c.lines);
        auto child = spawn({"--once"});
        const int status = child->wait(30s);
        EXPECT_TRUE(exited_with(status, c.status)) << status << messages();
        const std::string o = read_file(out);
        EXPECT_TRUE(o.starts_with("Update pass 1 finished in ")) << o;
        EXPECT_TRUE(o.ends_with(" seconds: " + c.summary)) << o;
        EXPECT_EQ(count_of(o, "\n"), 1) << o;
        const std::string m = log("message");
        const size_t starting = m.find(starting_line);
        EXPECT_NE(starting, std::string::npos) << m;
        EXPECT_TRUE(contains(m, ", net-snmp " + std::string(netsnmp_get_version()) + ")\n")) << m;
        EXPECT_TRUE(contains(m, " seconds: " + c.summary)) << m;
        EXPECT_LT(starting, m.find("Update pass 1 finished in ")) << m;
        EXPECT_FALSE(contains(messages(), "check thread started")) << messages();
        EXPECT_FALSE(contains(messages(), "SNMP: ")) << messages();
        /* The start-up's own check request, and no thread's. */
        EXPECT_EQ(srv->requests_for("applysettingscheck"), ++checks);
    }
    EXPECT_EQ(read_file(root + "/etc/a.conf"), "a\n");
}

/* --dry-run: the downloads and comparisons of --once, one line per item
 * that would change, and nothing installed: the destination keeps its
 * inode and change time, no directory is made, no list put in place, no
 * check or notify command runs. */
TEST_F(CommandLineTest, DryRunShowsWhatWouldChangeAndChangesNothing)
{
    write_file(served + "/a.conf", "a\n");
    testutil::make_dirs(served + "/d");
    write_file(served + "/d/old", "o\n");
    end_marker = false;
    start_server({"--file", "a=" + served + "/a.conf", "--dir", "d=" + served + "/d"});
    const std::string ran = tmp / "ran", mark = tmp / "mark.sh";
    write_file(mark, "echo \"$1\" >> " + ran + "\n");
    const std::vector<std::string> lines = {
        "update_instance a etc/a.conf", "update_directory d etc/d",
        "update_check /etc/a.conf /bin/sh " + mark + " check",
        "update_notify /etc /bin/sh " + mark + " notify"};
    configure(lines);
    ASSERT_TRUE(exited_with(spawn({"--once"})->wait(30s), 0)) << messages();
    ASSERT_EQ(read_file(ran), "check\nnotify\n"); /* the commands do run in a pass */
    std::filesystem::remove(ran);
    write_file(served + "/a.conf", "abc\n");
    testutil::make_dirs(served + "/d/sub");
    write_file(served + "/d/sub/f", "f\n");
    struct stat before;
    ASSERT_EQ(stat((root + "/etc/a.conf").c_str(), &before), 0);

    auto child = spawn({"--dry-run"});
    EXPECT_TRUE(exited_with(child->wait(30s), 0)) << messages();
    const std::string o = read_file(out);
    EXPECT_TRUE(contains(o, "would install " + root + "/etc/a.conf: size 2 -> 4, mtime ")) << o;
    EXPECT_TRUE(contains(o, "would create directory " + root + "/etc/d/sub\n")) << o;
    EXPECT_TRUE(contains(o, "would install " + root + "/etc/d/sub/f: size 0 -> 2, mtime none -> "))
        << o;
    EXPECT_FALSE(contains(o, "/etc/d/old")) << o; /* unchanged */
    EXPECT_TRUE(contains(o, ", 0 installed, ")) << o;
    struct stat after;
    ASSERT_EQ(stat((root + "/etc/a.conf").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(read_file(root + "/etc/a.conf"), "a\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/d/sub"));
    EXPECT_FALSE(std::filesystem::exists(root + "/etc/d/filelist.dat"));
    EXPECT_FALSE(std::filesystem::exists(ran)) << read_file(ran);
}

/* A single unknown "--" argument is named on standard error and in the
 * error log, once each, and the daemon runs in the foreground as before;
 * --help lists --once. */
TEST_F(CommandLineTest, UnknownOptionIsReportedAndRunsInTheForeground)
{
    start_server({});
    configure({});
    const std::string line =
        "qzup2d: unknown option '--frobnicate'; running in the foreground (see --help)\n";
    daemon = spawn({"--frobnicate"});
    ASSERT_TRUE(passes_done(1)) << messages();
    EXPECT_FALSE(file_exists(root + "/var/run/qzup2d.pid"));
    stop();
    EXPECT_EQ(count_of(read_file(err), line), 1) << read_file(err);
    EXPECT_EQ(count_of(log("error"), line), 1) << log("error");

    auto help = spawn({"--help"});
    EXPECT_TRUE(exited_with(help->wait(10s), 0));
    EXPECT_TRUE(contains(read_file(out), "\n  --once     run the start-up and one update pass")) << read_file(out);
}

}  // namespace
