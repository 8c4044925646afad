/*
 * The embedded SNMP agent, queried with Debian's snmpget and snmpwalk.
 *
 * AgentTest runs the module in this process: an agent of its own name with
 * a configuration of its own (tests/snmp_testutil.h), started and stopped
 * around every test. SnmpDaemonTest runs the installed daemon
 * ($QZUP2D_BIN) in a temporary install root with its working directory
 * ROOT/sbin, and reads what it reports through daemon_log().
 */
#include "lib/snmp_lib.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "lib/config.h"
#include "tests/daemon_fixture.h"
#include "tests/snmp_testutil.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;
using snmptest::AgentConf;
using testutil::contains;
using testutil::read_file;
using testutil::StderrCapture;
using testutil::wait_until;

/* net-snmp's base library does not free all it allocated when an agent is
 * shut down and started again in one process, as these tests do (the
 * daemon starts one agent per run). Those blocks are the library's; what
 * this module registers is allocated by the agent library and still
 * checked. */
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libnetsnmp.so\n";
}

namespace {

const char *const AGENT = "qzup2dtest-snmp";

/* Runs snmp_lib_terminate() on a thread of its own and waits up to 20 s
 * for it, so that a stop that never wakes the agent fails the test instead
 * of hanging it. The process ends at once if it hangs. */
void terminate_or_fail()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
        snmp_lib_terminate();
        done->store(true);
    }).detach();
    if (!wait_until([&] { return done->load(); }, 20s)) {
        ADD_FAILURE() << "snmp_lib_terminate() did not return: the agent thread was not woken";
        fflush(nullptr);
        _exit(1);
    }
}

TEST(SnmpLibWakePort, LastFieldOfTheFirstEntry)
{
    struct Case {
        const char *ports;
        int port;
    } cases[] = {
        {"udp:127.0.0.1:16161", 16161},
        {"udp:16161", 16161},
        {"16161", 16161},
        {"udp:1161,tcp:1161", 1161},
        {"udp:127.0.0.1:1161,udp:9", 1161},
        {"tcp:[::1]:9161", 9161},
        {"65535", 65535},
        {nullptr, 161},
        {"", 161},
        {"udp:", 161},
        {"udp:localhost", 161},
        {"unix:/run/agent.sock", 161},
        {"udp:127.0.0.1:0", 161},
        {"udp:65536", 161},
        {"udp:-5", 161},
        {"udp:16161x", 161},
        {",udp:16161", 161},
    };
    for (const Case &c : cases)
        EXPECT_EQ(snmp_lib_wake_port(c.ports), c.port) << (c.ports ? c.ports : "(null)");
}

/* A failed load stops every module, also one that never started. */
TEST(SnmpLibStop, WithoutAnAgentReturnsAtOnce)
{
    StderrCapture cap;
    terminate_or_fail();
    EXPECT_EQ(cap.finish(), "SNMP: service stopping...\nSNMP: service stopped successfully.\n");
}

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        conf.activate();
        ASSERT_EQ(snmp_lib_init(AGENT), 0);
    }
    void TearDown() override { terminate_or_fail(); }

    /* Variables to publish: they outlive the agent, which is stopped in
     * TearDown(). */
    std::atomic<int> *int_var(int v) { return &ints.emplace_back(v); }
    std::atomic<unsigned long> *counter_var(unsigned long v) { return &counters.emplace_back(v); }

    /* Identifier below a private test arc, as text. */
    static std::string oid_text(int a, int b) { return ".1.3.6.1.4.1.99999.7." + std::to_string(a) + "." + std::to_string(b); }

    AgentConf conf{AGENT};
    std::deque<std::atomic<int>> ints;
    std::deque<std::atomic<unsigned long>> counters;
};

TEST_F(AgentTest, ServesEachVariableAtItsExactIdentifierWhenAsked)
{
    std::atomic<int> &i_zero = *int_var(0), &i_neg = *int_var(-5);
    std::atomic<unsigned long> &c_zero = *counter_var(0);
    snmp_lib_add_int("tInt0", &i_zero, 1, 3, 6, 1, 4, 1, 99999, 7, 1, 1, 0);
    snmp_lib_add_int("tIntNeg", &i_neg, 1, 3, 6, 1, 4, 1, 99999, 7, 1, 2, 0);
    snmp_lib_add_int("tIntMax", int_var(INT_MAX), 1, 3, 6, 1, 4, 1, 99999, 7, 1, 3, 0);
    snmp_lib_add_int("tIntMin", int_var(INT_MIN), 1, 3, 6, 1, 4, 1, 99999, 7, 1, 4, 0);
    snmp_lib_add_counter32("tCnt0", &c_zero, 1, 3, 6, 1, 4, 1, 99999, 7, 2, 1, 0);
    snmp_lib_add_counter32("tCntTop", counter_var(4294967295UL), 1, 3, 6, 1, 4, 1, 99999, 7, 2,
                           2, 0);
    snmp_lib_add_counter32("tCntWrap", counter_var(4294967296UL), 1, 3, 6, 1, 4, 1, 99999, 7, 2,
                           3, 0);
    snmp_lib_add_counter32("tCntWrap7", counter_var(4294967296UL + 7), 1, 3, 6, 1, 4, 1, 99999,
                           7, 2, 4, 0);
    snmp_lib_add_counter32("tCntMax", counter_var(ULONG_MAX), 1, 3, 6, 1, 4, 1, 99999, 7, 2, 5,
                           0);

    struct Case {
        std::string oid;
        std::string value;
    } cases[] = {
        {oid_text(1, 1), "INTEGER: 0"},          {oid_text(1, 2), "INTEGER: -5"},
        {oid_text(1, 3), "INTEGER: 2147483647"}, {oid_text(1, 4), "INTEGER: -2147483648"},
        {oid_text(2, 1), "Counter32: 0"},        {oid_text(2, 2), "Counter32: 4294967295"},
        {oid_text(2, 3), "Counter32: 0"},        {oid_text(2, 4), "Counter32: 7"},
        {oid_text(2, 5), "Counter32: 4294967295"},
    };
    std::vector<std::string> oids;
    for (const Case &c : cases)
        oids.push_back(c.oid);
    auto vars = snmptest::snmpget(conf.peer(), oids);
    for (const Case &c : cases)
        EXPECT_EQ(vars[c.oid], c.value) << c.oid;

    /* The value is read at request time. */
    i_neg.store(12345);
    c_zero.store(4294967296UL * 3 + 99);
    vars = snmptest::snmpget(conf.peer(), {oid_text(1, 2), oid_text(2, 1)});
    EXPECT_EQ(vars[oid_text(1, 2)], "INTEGER: 12345");
    EXPECT_EQ(vars[oid_text(2, 1)], "Counter32: 99");

    /* No instance suffix: ".0" below the object is not an object. */
    vars = snmptest::snmpget(conf.peer(), {oid_text(1, 1) + ".0"});
    EXPECT_TRUE(contains(vars[oid_text(1, 1) + ".0"], "No Such")) << vars[oid_text(1, 1) + ".0"];

    /* A walk finds each object once, in identifier order; a set is refused. */
    snmptest::ToolResult walk =
        snmptest::run_tool("snmpwalk", snmptest::query_args(conf.peer(), {".1.3.6.1.4.1.99999.7"}));
    ASSERT_TRUE(walk.ok()) << walk.err;
    EXPECT_EQ(snmptest::parse_vars(walk.out).size(), std::size(cases)) << walk.out;
    snmptest::ToolResult set = snmptest::run_tool(
        "snmpset", snmptest::query_args(conf.peer(), {oid_text(1, 1), "i", "5"}));
    EXPECT_FALSE(set.ok());
    EXPECT_EQ(i_zero.load(), 0);
}

TEST_F(AgentTest, DuplicateIdentifierIsLoggedAndTheFirstStays)
{
    StderrCapture cap;
    snmp_lib_add_int("tFirst", int_var(11), 1, 3, 6, 1, 4, 1, 99999, 7, 3, 1, 0);
    snmp_lib_add_int("tSecond", int_var(22), 1, 3, 6, 1, 4, 1, 99999, 7, 3, 1, 0);
    std::string err = cap.finish();
    EXPECT_EQ(err, "SNMP: Duplicate Bind tSecond\n");
    auto vars = snmptest::snmpget(conf.peer(), {oid_text(3, 1)});
    EXPECT_EQ(vars[oid_text(3, 1)], "INTEGER: 11");
}

/* Several client processes query without pause while this thread keeps
 * registering new objects: every request is answered with the right
 * value, and every registration lands. Run under ThreadSanitizer this also
 * checks the agent thread and the registrations against each other. */
TEST_F(AgentTest, RegistrationsWhileClientsHammerTheAgent)
{
    snmp_lib_add_int("tFixed", int_var(4242), 1, 3, 6, 1, 4, 1, 99999, 7, 4, 1, 0);

    const int clients = 4, rounds = 25, most = 3000;
    testutil::TempDir tmp;
    std::vector<std::unique_ptr<testutil::Child>> children;
    std::string get = "/usr/bin/snmpget -v2c -c public -r 0 -t 5 -On " + conf.peer() + " " +
                      oid_text(4, 1) + " .1.3.6.1.2.1.1.3.0";
    for (int i = 0; i < clients; ++i) {
        std::string script = "for i in $(seq " + std::to_string(rounds) + "); do " + get +
                             " || exit 1; done";
        children.push_back(std::make_unique<testutil::Child>(
            std::vector<std::string>{"/bin/sh", "-c", script}, std::vector<std::string>{}, "",
            tmp / ("out" + std::to_string(i)), tmp / ("err" + std::to_string(i))));
    }
    /* Register for as long as the clients run (a bounded number). */
    std::vector<int> status(clients, -1);
    int objects = 0, running = clients;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (running > 0 && std::chrono::steady_clock::now() < deadline) {
        if (objects < most) {
            ++objects;
            std::string name = "tMany" + std::to_string(objects);
            snmp_lib_add_counter32(name.c_str(), counter_var(objects), 1, 3, 6, 1, 4, 1, 99999, 7,
                                   5, objects, 0);
        }
        std::this_thread::sleep_for(1ms);
        running = 0;
        for (int i = 0; i < clients; ++i) {
            if (status[i] == -1)
                status[i] = children[i]->wait(0ms);
            running += status[i] == -1;
        }
    }
    EXPECT_GT(objects, 1);
    for (int i = 0; i < clients; ++i) {
        std::string out = read_file(tmp / ("out" + std::to_string(i)));
        EXPECT_TRUE(status[i] != -1 && WIFEXITED(status[i]) && WEXITSTATUS(status[i]) == 0)
            << "client " << i << ": " << read_file(tmp / ("err" + std::to_string(i)));
        size_t answers = 0;
        for (size_t at = out.find(oid_text(4, 1) + " = INTEGER: 4242\n"); at != std::string::npos;
             at = out.find(oid_text(4, 1) + " = INTEGER: 4242\n", at + 1))
            ++answers;
        EXPECT_EQ(answers, (size_t)rounds) << "client " << i;
    }
    snmptest::ToolResult walk =
        snmptest::run_tool("snmpwalk", snmptest::query_args(conf.peer(), {".1.3.6.1.4.1.99999.7.5"}));
    ASSERT_TRUE(walk.ok()) << walk.err;
    auto seen = snmptest::parse_vars(walk.out);
    EXPECT_EQ(seen.size(), (size_t)objects);
    EXPECT_EQ(seen[oid_text(5, 1)], "Counter32: 1");
    EXPECT_EQ(seen[oid_text(5, objects)], "Counter32: " + std::to_string(objects));
}

/* Beside our objects the agent answers the system group, and only to the
 * community its rocommunity line grants, read-only. */
TEST_F(AgentTest, SystemGroupForTheGrantedCommunityOnly)
{
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string descr = ".1.3.6.1.2.1.1.1.0", object_id = ".1.3.6.1.2.1.1.2.0",
                      up = ".1.3.6.1.2.1.1.3.0", sys_name = ".1.3.6.1.2.1.1.5.0";
    const std::string name = std::string("STRING: \"") + host + "\"";
    auto vars = snmptest::snmpget(conf.peer(), {descr, object_id, up, sys_name});
    EXPECT_TRUE(vars[descr].starts_with("STRING: \"Linux ")) << vars[descr];
    EXPECT_EQ(vars[object_id], "OID: .1.3.6.1.4.1.8072.3.2.10");
    EXPECT_TRUE(vars[up].starts_with("Timeticks: (")) << vars[up];
    EXPECT_EQ(vars[sys_name], name);

    /* A community not granted (v2c and v1), and a SET with the read-only one. */
    const std::vector<std::string> refused[] = {
        {"snmpget", "-v2c", "-c", "private", "-r", "0", "-t", "1", conf.peer(), up},
        {"snmpget", "-v1", "-c", "private", "-r", "0", "-t", "1", conf.peer(), up},
        {"snmpset", "-v2c", "-c", "public", "-r", "0", "-t", "1", conf.peer(), sys_name, "s", "x"},
    };
    for (const auto &args : refused) {
        SCOPED_TRACE(args[0] + " " + args[2] + " " + args[4]);
        snmptest::ToolResult r =
            snmptest::run_tool(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
        EXPECT_FALSE(r.ok()) << r.out;
    }
    EXPECT_EQ(snmptest::snmpget(conf.peer(), {sys_name})[sys_name], name);
}

TEST(SnmpLibLog, EmergencyIsAnErrorEverythingElseDebug)
{
    struct Case {
        int priority;
        const char *stderr_text; /* debug messages never reach standard error */
    } cases[] = {
        {-1, "SNMP: library text\n"},
        {0 /* LOG_EMERG */, "SNMP: library text\n"},
        {1 /* LOG_ALERT */, ""},
        {3 /* LOG_ERR */, ""},
        {7 /* LOG_DEBUG */, ""},
    };
    for (const Case &c : cases) {
        snmp_log_message m = {c.priority, "library text\n"};
        StderrCapture cap;
        EXPECT_EQ(snmp_lib_log_callback(1, 2, &m, nullptr), 0);
        EXPECT_EQ(cap.finish(), c.stderr_text) << "priority " << c.priority;
    }
}

/* The three forms of a ports string: the stop wakes the agent thread with
 * a datagram to the named port, so it returns without waiting for a timer
 * (the agent has none pending: without the datagram it would wait
 * forever, and terminate_or_fail() would fail). */
TEST(SnmpLibStop, WakesTheAgentForEveryFormOfPortsString)
{
    for (std::string form : {"udp:127.0.0.1:", "udp:", ""}) {
        int port = testutil::free_port(SOCK_DGRAM);
        std::string address = form + std::to_string(port);
        SCOPED_TRACE(address);
        AgentConf conf(AGENT, address);
        conf.activate();
        ASSERT_EQ(snmp_lib_init(AGENT), 0);
        std::string peer = "127.0.0.1:" + std::to_string(port);
        auto vars = snmptest::snmpget(peer, {".1.3.6.1.2.1.1.3.0"});
        EXPECT_EQ(vars.size(), 1u);
        auto start = std::chrono::steady_clock::now();
        terminate_or_fail();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        RecordProperty("stop_seconds_" + address, std::to_string(took.count()));
        /* Stopped: nothing answers any more. */
        snmptest::ToolResult r = snmptest::run_tool(
            "snmpget", {"-v2c", "-c", "public", "-r", "0", "-t", "1", peer, ".1.3.6.1.2.1.1.3.0"});
        EXPECT_FALSE(r.ok());
    }
}

/* An agent the wake-up datagram cannot reach (it listens on TCP only, so
 * the datagram goes to a UDP port nobody holds) still stops at once: the
 * thread also watches a wake pipe of its own. */
TEST(SnmpLibStop, StopsWhenTheDatagramCannotReachTheAgent)
{
    int port = testutil::free_port();
    AgentConf conf(AGENT, "tcp:127.0.0.1:" + std::to_string(port));
    conf.activate();
    ASSERT_EQ(snmp_lib_init(AGENT), 0);
    auto vars = snmptest::snmpget("tcp:127.0.0.1:" + std::to_string(port), {".1.3.6.1.2.1.1.3.0"});
    EXPECT_EQ(vars.size(), 1u);
    terminate_or_fail();
}

TEST(SnmpLibConfig, AgentNameFromTheConfiguration)
{
    AgentConf conf("qzcfg-snmp");
    conf.activate();
    /* Not at start-up: nothing is read or started. */
    std::unique_ptr<configuration, void (*)(configuration *)> store(config_configuration_create(),
                                                                   config_configuration_free);
    config_configuration_add_line(store.get(), "program_name qzcfg");
    config_configuration_add_line(store.get(), "snmp_thread_stacksize 1048576");
    EXPECT_EQ(snmp_lib_config_initialize(0, store.get(), nullptr, nullptr), 0);
    EXPECT_EQ(*snmp_lib_config_dump(store.get(), nullptr),
              "snmp_thread_stacksize 2097152\n"
              "# snmp_agent can be generated from program_name in format program_name-snmp\n"
              "snmp_agent \n");

    /* At start-up: the name is program_name-snmp, whose configuration is
     * the one that listens on conf's port. */
    ASSERT_EQ(snmp_lib_config_initialize(1, store.get(), nullptr, nullptr), 0);
    EXPECT_EQ(*snmp_lib_config_dump(store.get(), nullptr),
              "snmp_thread_stacksize 1048576\n"
              "# snmp_agent can be generated from program_name in format program_name-snmp\n"
              "snmp_agent qzcfg-snmp\n");
    EXPECT_EQ(snmptest::snmpget(conf.peer(), {".1.3.6.1.2.1.1.3.0"}).size(), 1u);
    snmp_lib_config_terminate(0, nullptr); /* before a load: keeps running */
    EXPECT_EQ(snmptest::snmpget(conf.peer(), {".1.3.6.1.2.1.1.3.0"}).size(), 1u);
    snmp_lib_config_terminate(1, nullptr);
    EXPECT_TRUE(snmp_lib_config_dump(store.get(), nullptr)->ends_with("\nsnmp_agent \n"));

    /* snmp_agent wins over program_name. */
    AgentConf named("qznamed");
    named.activate();
    config_configuration_add_line(store.get(), "snmp_agent qznamed");
    ASSERT_EQ(snmp_lib_config_initialize(1, store.get(), nullptr, nullptr), 0);
    EXPECT_TRUE(snmp_lib_config_dump(store.get(), nullptr)->ends_with("\nsnmp_agent qznamed\n"));
    EXPECT_EQ(snmptest::snmpget(named.peer(), {".1.3.6.1.2.1.1.3.0"}).size(), 1u);
    snmp_lib_config_terminate(1, nullptr);

    /* Neither name: a failed start-up. */
    std::unique_ptr<configuration, void (*)(configuration *)> bare(config_configuration_create(),
                                                                  config_configuration_free);
    StderrCapture cap;
    EXPECT_EQ(snmp_lib_config_initialize(1, bare.get(), nullptr, nullptr), 1);
    EXPECT_EQ(cap.finish(), "SNMP: Could not parse snmp_agent or program_name from configuration\n");
}

/* ---- the daemon ---- */

class SnmpDaemonTest : public DaemonRoot {
protected:
    void SetUp() override
    {
        DaemonRoot::SetUp();
        testutil::write_file(root + "/etc/qzup2d.conf",
                             "module_config_dump yes\nwebdb_applysettingscheck_enabled no\n");
        conf.activate();
    }

    std::unique_ptr<testutil::Child> start() { return spawn(); }

    /* What the daemon reported: its log files ../logs/qzup2d_KIND.log
     * (relative to its working directory) and its standard error, where
     * messages go until its log files are open. `kind` "error" is the error
     * log and standard error, "debug" the debug log alone, "" everything. */
    std::string daemon_log(const std::string &kind = "") const
    {
        std::string text;
        for (const char *k : {"error", "message", "remoteadmin", "debug"})
            if (kind.empty() || kind == k)
                text += read_file(root + "/logs/qzup2d_" + k + ".log");
        if (kind != "debug")
            text += read_file(err);
        return text;
    }
    bool has_debug_log() const { return testutil::file_exists(root + "/logs/qzup2d_debug.log"); }

    bool passed_once() const { return contains(daemon_log(), "Update pass 1 started.\n"); }

    /* SIGTERM, then the exit status (20 s at most) and how long it took. */
    int stop(testutil::Child &child, double *seconds)
    {
        auto t0 = std::chrono::steady_clock::now();
        child.signal(SIGTERM);
        int status = child.wait(20s);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return status;
    }

    AgentConf conf{"qzup2d-snmp"};
};

TEST_F(SnmpDaemonTest, AgentServesTheTenCountersAndStopsOnSigterm)
{
    auto child = start();
    ASSERT_TRUE(wait_until([&] { return passed_once(); }, 20s)) << daemon_log();
    std::string base = ".1.3.6.1.4.1." + std::to_string(QZ_ENTERPRISE_NUMBER) + ".1.9";
    snmptest::ToolResult walk =
        snmptest::run_tool("snmpwalk", snmptest::query_args(conf.peer(), {base}));
    ASSERT_TRUE(walk.ok()) << walk.err;
    auto vars = snmptest::parse_vars(walk.out);
    EXPECT_EQ(vars.size(), 10u) << walk.out;
    for (const char *n : {".1.1", ".1.2", ".1.3"})
        EXPECT_EQ(vars[base + n], "INTEGER: 0") << n;
    for (const char *n : {".1.4", ".1.5", ".1.6", ".2.1", ".2.2", ".2.3"})
        EXPECT_EQ(vars[base + n], "Counter32: 0") << n;
    /* The first pass has run: the reload counter counts it. */
    EXPECT_EQ(vars[base + ".1.7"], "Counter32: 1");

    double seconds = 0;
    int status = stop(*child, &seconds);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    RecordProperty("sigterm_to_exit_seconds", std::to_string(seconds));
    std::string log = daemon_log();
    EXPECT_TRUE(contains(log, "SNMP: Service Started for agent qzup2d-snmp.\n")) << log;
    EXPECT_TRUE(contains(log, "SNMP: service stopped successfully.\n")) << log;
    EXPECT_EQ(daemon_log("error").find("SNMP: Duplicate"), std::string::npos);

    /* The running-configuration dump names the agent built from
     * program_name. */
    std::string dump = read_file(root + "/var/run/qzup2d.qzup2d.conf");
    EXPECT_TRUE(contains(dump, "\nsnmp_thread_stacksize 2097152\n")) << dump;
    EXPECT_TRUE(contains(dump, "\nsnmp_agent qzup2d-snmp\n")) << dump;
}

/* Started as the README says, with QZ_PATH alone (no SNMPCONFPATH or
 * SNMP_PERSISTENT_DIR): the agent reads the installed
 * ROOT/etc/snmp/qzup2d-snmp.conf (its address moved to a free port) and
 * keeps its state in ROOT/var/lib/snmp; the operator's variables, when
 * set, win. Either way it loads no MIB module, so its debug log has no
 * "Cannot find module" line although no snmp.conf turns MIB loading off. */
TEST_F(SnmpDaemonTest, AgentDirectoriesDefaultToTheInstallRoot)
{
    const std::string stage = std::filesystem::path(bin).parent_path().parent_path();
    const std::string shipped = read_file(stage + "/etc/snmp/qzup2d-snmp.conf");
    const std::string address = "\nagentaddress udp:127.0.0.1:16161\n";
    ASSERT_NE(shipped.find(address), std::string::npos) << shipped;
    /* The installed configuration with a free port, in `dir`. */
    auto write_agent_conf = [&](const std::string &dir, int port) {
        std::string text = shipped;
        text.replace(text.find(address), address.size(),
                     "\nagentaddress udp:127.0.0.1:" + std::to_string(port) + "\n");
        testutil::make_dirs(dir);
        testutil::write_file(dir + "/qzup2d-snmp.conf", text);
    };
    testutil::write_file(root + "/etc/qzup2d.conf", "module_config_dump yes\n"
                                                    "webdb_applysettingscheck_enabled no\n"
                                                    "log_debug_enabled yes\n");
    testutil::make_dirs(root + "/var/lib/snmp"); /* as the install makes it */
    const std::string own_conf = tmp / "operator-etc", own_state = tmp / "operator-state";
    struct Case {
        const char *what;
        bool operator_dirs; /* SNMPCONFPATH and SNMP_PERSISTENT_DIR set */
    } cases[] = {{"the operator's directories", true}, {"QZ_PATH alone", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int port = testutil::free_port(SOCK_DGRAM);
        const std::string conf_dir = c.operator_dirs ? own_conf : root + "/etc/snmp";
        const std::string state_dir = c.operator_dirs ? own_state : root + "/var/lib/snmp";
        write_agent_conf(conf_dir, port);
        std::filesystem::remove(root + "/logs/qzup2d_debug.log");
        std::filesystem::remove(root + "/logs/qzup2d_message.log");
        /* env keeps the pid, so the signals reach the daemon. */
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "SNMPCONFPATH", "-u",
                                         "SNMP_PERSISTENT_DIR"};
        if (c.operator_dirs) {
            argv.push_back("SNMPCONFPATH=" + own_conf);
            argv.push_back("SNMP_PERSISTENT_DIR=" + own_state);
        }
        argv.push_back(bin);
        testutil::Child child(argv, {"QZ_PATH=" + root}, cwd, tmp / "stdout", err);
        ASSERT_TRUE(wait_until([&] { return passed_once(); }, 20s)) << daemon_log();
        const std::string reloads =
            ".1.3.6.1.4.1." + std::to_string(QZ_ENTERPRISE_NUMBER) + ".1.9.1.7";
        auto vars = snmptest::snmpget("127.0.0.1:" + std::to_string(port), {reloads});
        EXPECT_EQ(vars[reloads], "Counter32: 1") << daemon_log();

        double seconds = 0;
        int status = stop(child, &seconds);
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        /* The library saves its state at shutdown: in the one directory. */
        EXPECT_TRUE(testutil::file_exists(state_dir + "/qzup2d-snmp.conf"));
        EXPECT_FALSE(testutil::file_exists(conf.persist() + "/qzup2d-snmp.conf"));
        if (c.operator_dirs) {
            EXPECT_FALSE(testutil::file_exists(root + "/var/lib/snmp/qzup2d-snmp.conf"));
        }
        const std::string debug = daemon_log("debug");
        EXPECT_TRUE(contains(debug, "SNMP: Registered qzup2dUpdateApplysettingReloadsCounter\n"))
            << debug;
        EXPECT_FALSE(contains(debug, "Cannot find module")) << debug.substr(0, 2000);
    }
}

TEST_F(SnmpDaemonTest, PortInUseDisablesTheAgentOnly)
{
    /* Another process holds the agent's port. */
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)conf.port());
    ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0) << strerror(errno);

    auto child = start();
    ASSERT_TRUE(wait_until([&] { return passed_once(); }, 20s)) << daemon_log();
    const std::string errors = daemon_log("error");
    const size_t failed = errors.find("SNMP: Failed to bind to port, SNMP service disabled\n");
    EXPECT_NE(failed, std::string::npos) << daemon_log();
    /* Then, on the next line, the address and the reason. */
    EXPECT_EQ(errors.find(" SNMP: Could not listen on udp:127.0.0.1:" +
                              std::to_string(conf.port()) + ": Address already in use\n"),
              errors.find('\n', failed) + 20)
        << errors;
    EXPECT_FALSE(contains(daemon_log(), "SNMP: Main Thread Active\n"));
    /* The library's own report (LOG_ERR) is a debug message, not an error. */
    const std::string endpoint = "SNMP: Error opening specified endpoint \"udp:127.0.0.1:";
    EXPECT_FALSE(contains(daemon_log("error"), endpoint)) << daemon_log("error");
    if (has_debug_log()) {
        EXPECT_TRUE(contains(daemon_log("debug"), endpoint)) << daemon_log("debug");
    }

    double seconds = 0;
    int status = stop(*child, &seconds);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    RecordProperty("sigterm_to_exit_seconds", std::to_string(seconds));
    EXPECT_TRUE(contains(daemon_log(), "SNMP: service stopped successfully.\n")) << daemon_log();
    close(fd);
}

/* The agent runs net-snmp's system group, VACM and USM modules: the
 * system group's lines of the agent's file are read (no "Unknown token")
 * and served beside our objects, and its view lines limit a community. */
TEST_F(SnmpDaemonTest, SystemGroupAndViewsFromTheAgentsFile)
{
    testutil::write_file(root + "/etc/qzup2d.conf",
                         "webdb_applysettingscheck_enabled no\nlog_debug_enabled yes\n");
    testutil::write_file(conf.dir() / "qzup2d-snmp.conf",
                         "agentaddress udp:" + conf.peer() +
                             "\nrocommunity public 127.0.0.1\n"
                             "syslocation Rack 7, row 2\nsyscontact ops@example.org\n"
                             "sysservices 72\n"
                             "view systemonly included .1.3.6.1.2.1.1\n"
                             "rocommunity sysview 127.0.0.1 -V systemonly\n");
    auto child = start();
    ASSERT_TRUE(wait_until([&] { return passed_once(); }, 20s)) << daemon_log();

    const std::string sys = ".1.3.6.1.2.1.1";
    snmptest::ToolResult walk = snmptest::run_tool("snmpwalk", snmptest::query_args(conf.peer(), {sys}));
    ASSERT_TRUE(walk.ok()) << walk.err;
    auto vars = snmptest::parse_vars(walk.out);
    EXPECT_EQ(vars[sys + ".4.0"], "STRING: \"ops@example.org\"") << walk.out;
    EXPECT_EQ(vars[sys + ".6.0"], "STRING: \"Rack 7, row 2\"") << walk.out;
    EXPECT_EQ(vars[sys + ".7.0"], "INTEGER: 72") << walk.out;
    EXPECT_TRUE(vars[sys + ".8.0"].starts_with("Timeticks: (")) << walk.out;
    EXPECT_EQ(snmptest::snmpget(conf.peer(), {sys + ".6.0"})[sys + ".6.0"],
              "STRING: \"Rack 7, row 2\"");

    /* The view: the system group, not our objects. */
    std::vector<std::string> args = snmptest::query_args(conf.peer(), {sys + ".6.0"});
    args[2] = "sysview";
    snmptest::ToolResult limited = snmptest::run_tool("snmpget", args);
    EXPECT_TRUE(contains(limited.out, "STRING: \"Rack 7, row 2\"")) << limited.out << limited.err;
    args.back() = ".1.3.6.1.4.1." + std::to_string(QZ_ENTERPRISE_NUMBER) + ".1.9.1.7";
    limited = snmptest::run_tool("snmpget", args);
    EXPECT_TRUE(contains(limited.out, "No Such Object")) << limited.out << limited.err;

    double seconds = 0;
    EXPECT_TRUE(exited_with(stop(*child, &seconds), 0));
    EXPECT_FALSE(contains(daemon_log(), "Unknown token")) << daemon_log("debug");
}

/* No agentaddress line: the agent listens on UDP 127.0.0.1:161 only (in a
 * network namespace of the test's own, whose port 161 is free), says so,
 * answers there and stops. */
TEST_F(SnmpDaemonTest, WithoutAnAddressListensOnLoopbackPort161)
{
    testutil::write_file(conf.dir() / "qzup2d-snmp.conf", "rocommunity public 127.0.0.1\n");
    auto child = std::make_unique<testutil::Child>(
        std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                 "ip link set lo up && exec \"$0\"", bin},
        std::vector<std::string>{"QZ_PATH=" + root}, cwd, out, err);
    ASSERT_TRUE(wait_until([&] { return passed_once(); }, 20s)) << daemon_log();
    EXPECT_TRUE(contains(daemon_log(),
                         "SNMP: Agent listening on udp:127.0.0.1:161 (no agentaddress configured).\n"))
        << daemon_log();
    /* The daemon's sockets in its namespace: local address 127.0.0.1:161. */
    const std::string udp = read_file("/proc/" + std::to_string(child->pid()) + "/net/udp");
    EXPECT_TRUE(contains(udp, " 0100007F:00A1 ")) << udp;
    EXPECT_FALSE(contains(udp, " 00000000:00A1 ")) << udp;
    std::vector<std::string> args = {"-t", std::to_string(child->pid()), "-n", "/usr/bin/snmpget"};
    for (const std::string &a : snmptest::query_args("127.0.0.1:161", {".1.3.6.1.2.1.1.3.0"}))
        args.push_back(a);
    snmptest::ToolResult get = snmptest::run_tool("nsenter", args);
    EXPECT_TRUE(contains(get.out, "Timeticks: (")) << get.out << get.err;

    double seconds = 0;
    EXPECT_TRUE(exited_with(stop(*child, &seconds), 0));
    EXPECT_TRUE(contains(daemon_log(), "SNMP: service stopped successfully.\n")) << daemon_log();
}

}  // namespace
