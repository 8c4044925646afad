/*
 * The whole daemon as an operator meets it: the staged binary
 * ($QZUP2D_BIN) in a temporary install root against the reference server,
 * with its SNMP agent, real signals and real files. Each test is one
 * scenario: the server down at a cold start and at a warm restart, a
 * shutdown during a long download of a detached daemon, a configuration a
 * module rejects, and the dump files relative to the working directory.
 *
 * Messages are read from the log files after shutdown (they reach the
 * files about once a second while the daemon runs).
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

namespace {

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ScenarioTest : public DaemonRoot {
protected:
    ScenarioTest() : DaemonRoot("/bin") {}

    void SetUp() override
    {
        DaemonRoot::SetUp();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const char *d : {"/var/lib/qzup2d", "/var/lib/qzd/config"})
            testutil::make_dirs(root + d);
        write_file(served + "/a.conf", "alpha\n");
        write_file(served + "/b.conf", "beta\n");
    }

    void TearDown() override
    {
        if (detached > 0) {
            kill(detached, SIGKILL);
            waitpid(detached, nullptr, 0);
        }
    }

    std::vector<std::string> server_args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"--file", "a=" + served + "/a.conf", "--file",
                                         "b=" + served + "/b.conf"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    /* The configuration: the server at `port`, the two files, `extra`. */
    void configure(int port, const std::vector<std::string> &extra = {})
    {
        std::string conf = "webdb_url http://127.0.0.1:" + std::to_string(port) +
                           "/webadmin/webdb/download.php?api=\n"
                           "webdb_diskcache_directory " + root + "/var/lib/qzup2d/\n"
                           "update_instance a etc/a.conf\nupdate_instance b etc/b.conf\n";
        for (const std::string &line : extra)
            conf += line + "\n";
        write_file(root + "/etc/qzup2d.conf", conf);
    }

    int stop(Child &d)
    {
        d.signal(SIGTERM);
        return d.wait(30s);
    }

    pid_t detached = -1;
};

/* A cold start with the server down and no cache: every download fails,
 * the daemon runs on, and once the server is back the apply-settings
 * check (through the failed-download flag) brings every file in. */
TEST_F(ScenarioTest, ColdStartWithServerDownRecoversWhenItComesBack)
{
    int port = testutil::free_port();
    /* The server holds a check for up to the total time (1 s here). */
    configure(port, {"webdb_applysettingscheck_delay 200", "webdb_connect_timeout 2",
                     "webdb_applysettingscheck_web_totaltime 1000"});
    auto d = spawn();
    ASSERT_TRUE(wait_until([&] { return log("error").find("Failed to update a, could not download") !=
                                        std::string::npos; },
                           20s))
        << log("error") << read_file(err);
    EXPECT_FALSE(file_exists(root + "/etc/a.conf"));
    EXPECT_TRUE(d->running());

    WebdbServer srv(server_args({"--port", std::to_string(port)}));
    ASSERT_TRUE(srv.started());
    ASSERT_TRUE(wait_until([&] { return read_file(root + "/etc/a.conf") == "alpha\n" &&
                                        read_file(root + "/etc/b.conf") == "beta\n"; },
                           20s))
        << log("message");
    EXPECT_TRUE(exited_with(stop(*d), 0));
    EXPECT_NE(log("message").find("WEBDB: applysettings check file updates\n"), std::string::npos);
}

/* A warm restart with the server down and a cache: the cached answers are
 * delivered and the files already installed stay as they are. */
TEST_F(ScenarioTest, WarmRestartWithServerDownKeepsInstalledFiles)
{
    int port = 0;
    {
        WebdbServer srv(server_args());
        ASSERT_TRUE(srv.started());
        port = srv.port();
        configure(port, {"webdb_applysettingscheck_enabled no"});
        auto d = spawn();
        ASSERT_TRUE(wait_until([&] { return file_exists(root + "/etc/b.conf"); }, 20s));
        EXPECT_TRUE(exited_with(stop(*d), 0));
    }
    ino_t a_inode = inode_of(root + "/etc/a.conf");
    std::remove((root + "/logs/qzup2d_message.log").c_str());
    std::remove((root + "/logs/qzup2d_error.log").c_str());

    /* The server is gone; the daemon starts from its caches. */
    auto d = spawn();
    ASSERT_TRUE(wait_until([&] { return log("message").find("Update pass 1 started.\n") !=
                                        std::string::npos; },
                           20s));
    std::this_thread::sleep_for(1500ms); /* the pass and a log flush */
    EXPECT_TRUE(exited_with(stop(*d), 0));
    EXPECT_EQ(read_file(root + "/etc/a.conf"), "alpha\n");
    EXPECT_EQ(read_file(root + "/etc/b.conf"), "beta\n");
    EXPECT_EQ(inode_of(root + "/etc/a.conf"), a_inode) << "reinstalled";
    EXPECT_EQ(log("message").find("Successfully updated file"), std::string::npos);
    EXPECT_EQ(log("error").find("Failed to update a"), std::string::npos) << log("error");
    EXPECT_NE(log("error").find("WEBDB: ignored error message: "), std::string::npos);
}

/* A detached daemon stopped during a long download: the pass completes
 * (the file arrives whole), the modules stop last registered first, the
 * exit status is 0 and the pid file stays. */
TEST_F(ScenarioTest, SigtermDuringLongDownloadCompletesThePass)
{
    write_file(served + "/b.conf", std::string(40000, 'b'));
    WebdbServer srv(server_args());
    ASSERT_TRUE(srv.started());
    configure(srv.port(), {"webdb_applysettingscheck_enabled no", "log_debug_enabled yes"});
    /* About 2 s for b's answer: 1000 bytes every 50 ms. */
    srv.fault(R"({"kind": "trickle", "api": "b", "bytes": 1000, "ms": 50})");

    auto parent = spawn({"-d"});
    ASSERT_TRUE(exited_with(parent->wait(20s), 0));
    std::string pid_text = read_file(root + "/var/run/qzup2d.pid");
    detached = (pid_t)strtol(pid_text.c_str(), nullptr, 10);
    ASSERT_GT(detached, 0);
    ASSERT_TRUE(wait_until([&] { return srv.requests_for("b") > 0; }, 20s));
    ASSERT_EQ(kill(detached, SIGTERM), 0);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(detached, &status, WNOHANG) == detached; }, 30s));
    detached = -1;
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read_file(root + "/etc/b.conf"), std::string(40000, 'b'));
    EXPECT_EQ(read_file(root + "/var/run/qzup2d.pid"), pid_text);

    std::string debug = log("debug");
    size_t snmp = debug.rfind(": snmp_lib\n"), webdb = debug.rfind(": webdb\n"),
           qzlog = debug.rfind(": qzlog\n");
    ASSERT_NE(snmp, std::string::npos) << debug;
    EXPECT_LT(snmp, webdb);
    EXPECT_LT(webdb, qzlog);
    EXPECT_NE(debug.rfind("Module Terminate ", snmp), std::string::npos);
    EXPECT_EQ(read_file(out), "");
    EXPECT_NE(log("message").find("Successfully updated file " + root + "/etc/b.conf\n"),
              std::string::npos);
}

/* A configuration a module rejects: "Initialization failed", status 1,
 * no process left, and the dump written as the ".failed" form. */
TEST_F(ScenarioTest, RejectedConfigurationFailsStartup)
{
    unsetenv("configip");
    write_file(root + "/etc/qzup2d.conf",
               "webdb_url http://$configip/webadmin/webdb/download.php?api=\n");
    auto d = spawn();
    int status = d->wait(20s);
    EXPECT_TRUE(exited_with(status, 1)) << status;
    EXPECT_EQ(read_file(out), "Initialization failed\n");
    EXPECT_NE(log("error").find("webdb_url uses $configip, but $configip not set in environment\n"),
              std::string::npos)
        << log("error") << read_file(err);
    EXPECT_TRUE(file_exists(root + "/var/run/qzup2d.qzup2d.conf.failed"));
    EXPECT_FALSE(file_exists(root + "/var/run/qzup2d.qzup2d.conf"));
}

/* The dump goes to ../var/run relative to the working directory, not
 * under the install root. */
TEST_F(ScenarioTest, DumpFileIsRelativeToTheWorkingDirectory)
{
    std::string elsewhere = tmp / "elsewhere";
    testutil::make_daemon_root(elsewhere, elsewhere + "/bin");
    configure(testutil::free_port(), {"webdb_applysettingscheck_enabled no",
                                      "webdb_download_enabled no"});
    auto d = spawn({}, {}, elsewhere + "/bin");
    ASSERT_TRUE(wait_until([&] { return file_exists(elsewhere + "/var/run/qzup2d.qzup2d.conf"); },
                           20s))
        << read_file(err);
    EXPECT_TRUE(exited_with(stop(*d), 0));
    EXPECT_FALSE(file_exists(root + "/var/run/qzup2d.qzup2d.conf"));
    EXPECT_TRUE(file_exists(elsewhere + "/logs/qzup2d_message.log"));
    std::string dump = read_file(elsewhere + "/var/run/qzup2d.qzup2d.conf");
    for (const char *module : {"qzlog", "webdb", "snmp_lib"})
        EXPECT_NE(dump.find(std::string("# Module Dump ") + module + ": "), std::string::npos)
            << module;
}

}  // namespace
