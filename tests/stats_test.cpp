/*
 * The daemon's statistics as an SNMP manager sees them: the module's agent
 * runs in this process, stats_init() registers the ten objects, and the
 * fields are set here and read back with snmpget and snmpwalk. The MIB
 * module is the installed one (beside $QZUP2D_BIN).
 */
#include "qzup2d/stats.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/snmp_lib.h"
#include "tests/snmp_testutil.h"
#include "tests/testutil.h"

using snmptest::AgentConf;

using testutil::sanitized;

namespace {

const char *const AGENT = "qzstatstest-snmp";
const std::string BASE = ".1.3.6.1.4.1." + std::to_string(QZ_ENTERPRISE_NUMBER) + ".1.9";

/* The ten objects: registration name, identifier below BASE, SNMP type. */
struct Object {
    const char *name;
    const char *oid;
    const char *type;
};
const Object OBJECTS[] = {
    {"qzup2dUpdateSuccessDownloadsNumber", ".1.1", "INTEGER"},
    {"qzup2dUpdateFailureDownloadsNumber", ".1.2", "INTEGER"},
    {"qzup2dUpdateDownloadBytesNumber", ".1.3", "INTEGER"},
    {"qzup2dUpdateSuccessDownloadsCounter", ".1.4", "Counter32"},
    {"qzup2dUpdateFailureDownloadsCounter", ".1.5", "Counter32"},
    {"qzup2dUpdateDownloadBytesCounter", ".1.6", "Counter32"},
    {"qzup2dUpdateApplysettingReloadsCounter", ".1.7", "Counter32"},
    {"qzup2dWebdbApplysettingPerformCounter", ".2.1", "Counter32"},
    {"qzup2dWebdbApplysettingCheckCounter", ".2.2", "Counter32"},
    {"qzup2dWebdbApplysettingSignalCounter", ".2.3", "Counter32"},
};

std::vector<std::string> all_oids()
{
    std::vector<std::string> oids;
    for (const Object &o : OBJECTS)
        oids.push_back(BASE + o.oid);
    return oids;
}

/* The agent of this test program, started once; stats_init() once. */
class StatsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        conf = new AgentConf(AGENT);
        conf->activate();
        ASSERT_EQ(snmp_lib_init(AGENT), 0);
        /* Counts made before stats_init() are discarded. */
        qzup2d_stats.updateApplysettingReloadsCounter.store(9);
        qzup2d_stats.webdbApplysettingPerformCounter.store(3);
        qzup2d_stats.updateDownloadBytesNumber.store(-1);
        testutil::StderrCapture cap;
        init_result = stats_init();
        init_stderr = cap.finish();
    }
    static void TearDownTestSuite()
    {
        snmp_lib_terminate();
        delete conf;
        conf = nullptr;
    }
    static AgentConf *conf;
    static int init_result;
    static std::string init_stderr;
};
AgentConf *StatsTest::conf = nullptr;
int StatsTest::init_result = -1;
std::string StatsTest::init_stderr;

TEST_F(StatsTest, AllTenReadZeroAfterInitThenEachServesItsOwnField)
{
    EXPECT_EQ(init_result, 0);
    EXPECT_EQ(init_stderr, "");
    auto vars = snmptest::snmpget(conf->peer(), all_oids());
    for (const Object &o : OBJECTS)
        EXPECT_EQ(vars[BASE + o.oid], std::string(o.type) + ": 0") << o.name;

    /* A pass of two downloads (100 and 250 bytes) and one failure, more
     * than 2^31 bytes in all, after 2^32 + 5 bytes in earlier passes; a
     * skipped check raised only the perform counter. Distinct values show
     * that each object serves its own field. */
    qzup2d_stats.updateSuccessDownloadsNumber.store(2);
    qzup2d_stats.updateFailureDownloadsNumber.store(1);
    qzup2d_stats.updateDownloadBytesNumber.store((int)(unsigned)2500000000U);
    qzup2d_stats.updateSuccessDownloadsCounter.store(12);
    qzup2d_stats.updateFailureDownloadsCounter.store(4294967296UL + 13);
    qzup2d_stats.updateDownloadBytesCounter.store(4294967296UL + 5);
    qzup2d_stats.updateApplysettingReloadsCounter.store(1);
    qzup2d_stats.webdbApplysettingPerformCounter.store(7);
    qzup2d_stats.webdbApplysettingCheckCounter.store(6);
    qzup2d_stats.webdbApplysettingSignalCounter.store(8589934592UL + 2);
    const char *expected[] = {
        "INTEGER: 2",     "INTEGER: 1",     "INTEGER: -1794967296", "Counter32: 12",
        "Counter32: 13",  "Counter32: 5",   "Counter32: 1",         "Counter32: 7",
        "Counter32: 6",   "Counter32: 2",
    };
    vars = snmptest::snmpget(conf->peer(), all_oids());
    for (size_t i = 0; i < std::size(OBJECTS); ++i)
        EXPECT_EQ(vars[BASE + OBJECTS[i].oid], expected[i]) << OBJECTS[i].name;
}

TEST_F(StatsTest, RegisteringAgainReportsEachNameAsDuplicate)
{
    testutil::StderrCapture cap;
    EXPECT_EQ(stats_load_register_snmp(), 0);
    std::string expected;
    for (const Object &o : OBJECTS)
        expected += std::string("SNMP: Duplicate Bind ") + o.name + "\n";
    EXPECT_EQ(cap.finish(), expected);
    EXPECT_EQ(snmptest::snmpget(conf->peer(), all_oids()).size(), std::size(OBJECTS));
}

/* The shipped MIB module names every object at the identifier it is
 * registered at: snmptranslate resolves each name to it, and a walk with
 * the module loaded prints each object under its name. */
TEST_F(StatsTest, MibNamesTheObjectsAsRegistered)
{
    const char *bin = getenv("QZUP2D_BIN");
    ASSERT_TRUE(bin && *bin);
    std::filesystem::path stage = std::filesystem::path(bin).parent_path().parent_path();
    std::string mibs = (stage / "share/snmp/mibs").string();
    ASSERT_TRUE(testutil::file_exists(mibs + "/QZUP2D-MIB.txt")) << mibs;
    /* Debian ships no standard modules: a stub of the one we import. */
    testutil::TempDir stub;
    testutil::write_file(stub / "SNMPv2-SMI.txt",
                         "SNMPv2-SMI DEFINITIONS ::= BEGIN\n"
                         "enterprises OBJECT IDENTIFIER ::= { iso 3 6 1 4 1 }\nEND\n");
    std::string path = mibs + ":" + stub.path();

    for (const Object &o : OBJECTS) {
        snmptest::ToolResult r = snmptest::run_tool(
            "snmptranslate", {"-M", path, "-m", "QZUP2D-MIB", "-On", std::string("QZUP2D-MIB::") + o.name});
        EXPECT_TRUE(r.ok()) << o.name << ": " << r.err;
        EXPECT_EQ(r.out, BASE + o.oid + "\n") << o.name;
        EXPECT_EQ(r.err, "") << o.name;
    }

    snmptest::ToolResult walk = snmptest::run_tool(
        "snmpwalk", {"-v2c", "-c", "public", "-r", "0", "-t", "5", "-M", path, "-m", "QZUP2D-MIB",
                     conf->peer(), BASE});
    ASSERT_TRUE(walk.ok()) << walk.err;
    auto vars = snmptest::parse_vars(walk.out);
    EXPECT_EQ(vars.size(), std::size(OBJECTS)) << walk.out;
    for (const Object &o : OBJECTS)
        EXPECT_TRUE(vars.count(std::string("QZUP2D-MIB::") + o.name)) << o.name << "\n" << walk.out;
}

/* smilint (libsmi) finds nothing to report at level 4 in the installed
 * module, every object being in a conformance group that a compliance
 * statement requires. Debian ships no standard modules: stand-ins of the two
 * it imports from define what it uses (libsmi skips macro bodies). Third-
 * party tool: plain build only. */
TEST(StatsMib, SmilintCleanAtLevel4)
{
    if (sanitized)
        GTEST_SKIP() << "smilint runs in the plain build";
    const char *bin = getenv("QZUP2D_BIN");
    ASSERT_TRUE(bin && *bin);
    std::filesystem::path stage = std::filesystem::path(bin).parent_path().parent_path();
    const std::string mib = (stage / "share/snmp/mibs/QZUP2D-MIB.txt").string();
    ASSERT_TRUE(testutil::file_exists(mib)) << mib;
    testutil::TempDir stub;
    testutil::write_file(stub / "SNMPv2-SMI",
                         "SNMPv2-SMI DEFINITIONS ::= BEGIN\n"
                         "enterprises OBJECT IDENTIFIER ::= { iso 3 6 1 4 1 }\n"
                         "MODULE-IDENTITY MACRO ::= BEGIN END\n"
                         "OBJECT-TYPE MACRO ::= BEGIN END\n"
                         "Integer32 ::= INTEGER (-2147483648..2147483647)\n"
                         "Counter32 ::= [APPLICATION 1] IMPLICIT INTEGER (0..4294967295)\n"
                         "END\n");
    testutil::write_file(stub / "SNMPv2-CONF",
                         "SNMPv2-CONF DEFINITIONS ::= BEGIN\n"
                         "OBJECT-GROUP MACRO ::= BEGIN END\n"
                         "MODULE-COMPLIANCE MACRO ::= BEGIN END\n"
                         "END\n");
    /* SMIPATH without a leading or trailing ":" replaces libsmi's path. */
    const std::string output = stub / "smilint.out";
    testutil::Child lint({"/usr/bin/smilint", "-l", "4", mib}, {"SMIPATH=" + stub.path()}, "",
                         output, output);
    int status = lint.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    /* smilint exits 0 even with errors: its report is the verdict. */
    EXPECT_EQ(testutil::read_file(output), "");
}

}  // namespace
