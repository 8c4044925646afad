/*
 * The start-up warning about a configuration file that holds a password
 * other users can read: which files of a real read (with includes) are
 * reported, and the one line the staged daemon logs at start-up.
 */
#include "qzup2d/confsecret.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "tests/daemon_fixture.h"

namespace {

struct conf_file {
    // Relative to the temporary directory of the case. An included file must be called "inc", the
    // one name the test body rewrites to a full path.
    std::string name;
    std::string text;
    mode_t mode;
};

struct exposure_case {
    const char *what;
    std::vector<conf_file> files; /* the first is the one read */
    // Names from `files`, in no particular order; each is expected once, however many passwords
    // the file holds.
    std::vector<std::string> exposed;
};

TEST(ConfsecretTest, ReportsEachReadableFileThatSetsAPassword)
{
    const std::vector<exposure_case> cases = {
        {"password, world-readable", {{"main", "webdb_download_password secret\n", 0644}}, {"main"}},
        {"password, group only", {{"main", "webdb_download_password secret\n", 0640}}, {}},
        {"password without a value", {{"main", "webdb_download_password\n", 0644}}, {}},
        {"no password", {{"main", "webdb_download_username qzup2d\nwebdb_host h\n", 0644}}, {}},
        {"URL with user and password",
         {{"main", "webdb_url http://u:pw@h/webdb/download.php?api=\n", 0604}},
         {"main"}},
        {"URL with a user only", {{"main", "webdb_url http://u@h/webdb/download.php?api=\n", 0644}},
         {}},
        {"password after the @ of the path",
         {{"main", "webdb_url http://h/a:b@c?api=\n", 0644}},
         {}},
        {"host with user and password", {{"main", "webdb_host u:pw@h\n", 0644}}, {"main"}},
        {"a later, losing line counts too",
         {{"main", "webdb_download_password a\nwebdb_download_password b\n", 0644}},
         {"main"}},
        {"readable include holds it",
         {{"main", "include inc\nwebdb_host h\n", 0600},
          {"inc", "webdb_download_password secret\n", 0644}},
         {"inc"}},
        {"readable main, private include holds it",
         {{"main", "include inc\n", 0644}, {"inc", "webdb_download_password secret\n", 0600}},
         {}},
        {"both, each once",
         {{"main", "include inc\nwebdb_download_password a\nwebdb_url http://u:p@h/?api=\n", 0644},
          {"inc", "webdb_host u:p@h\n", 0644}},
         {"main", "inc"}},
    };
    for (const exposure_case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir;
        for (const conf_file &f : c.files) {
            // A copy, since the cases are const. Only a first line "include inc" is rewritten, and
            // the text from its newline on is kept.
            std::string text = f.text;
            /* Includes name the file by its full path. */
            if (text.rfind("include ", 0) == 0)
                text = "include " + (dir / "inc") + text.substr(text.find('\n'));
            write_file(dir / f.name, text);
            // Set explicitly because the mode of a newly created file depends on the umask.
            ASSERT_EQ(chmod((dir / f.name).c_str(), f.mode), 0);
        }
        configuration *store = config_configuration_create();
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(config_configuration_readfile(store, (dir / c.files[0].name).c_str()), 0);
        std::vector<std::string> expected;
        for (const std::string &name : c.exposed)
            expected.push_back(dir / name);
        std::vector<std::string> got = confsecret_exposed_files(store);
        // Sorting makes the order of the report irrelevant, but duplicates remain: reporting main
        // twice in the last case would still fail.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        config_configuration_free(store);
    }
}

// Adds nothing to the fixture; it gives the daemon test a suite name of its own.
class ConfsecretDaemonTest : public DaemonFixture {};

/* The staged daemon warns once at start-up while the file is readable by
 * others, and not once it is not. */
TEST_F(ConfsecretDaemonTest, StartupWarnsOnceForAReadablePasswordFile)
{
    const std::string conf = root + "/etc/qzup2d.conf";
    const std::string line =
        "Configuration file " + conf + " holds a password and is readable by other users.\n";
    // The server and its request counts are kept for both rounds, while the daemon is started anew
    // in each.
    for (mode_t mode : {0644, 0640}) {
        SCOPED_TRACE(mode);
        // The previous daemon has been stopped by now, so its logs can go. Without this the second
        // round would find the warning of the first.
        std::filesystem::remove_all(root + "/logs");
        testutil::make_dirs(root + "/logs");
        if (!srv)
            start_server({});
        // Needs the running server, whose URL it writes. The mode is set after writing and before
        // the start, since the daemon checks the file at start-up.
        configure({"webdb_download_password secret"});
        ASSERT_EQ(chmod(conf.c_str(), mode), 0);
        start_daemon();
        // The server's count runs on from the first round, so the second daemon's first pass is
        // number 2.
        ASSERT_TRUE(passes_done(mode == 0644 ? 1 : 2));
        // Ends the daemon before the log is read, as its last lines may not have reached the file
        // earlier.
        stop();
        EXPECT_EQ(count_of(log("error"), line), mode == 0644 ? 1 : 0) << log("error");
    }
}

} // namespace
