/*
 * The configuration check (--check-config) of the staged binary: what it
 * reports, with file and line, its exit status, that it leaves the
 * install root as it found it, and that start-up agrees with it.
 */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

namespace {

/* Lines of `log` ending in "; ignored." */
size_t count_of_ignored(const std::string &log)
{
    // The searched text ends in the line break, so a message counts only when its line ends there;
    // the words inside a longer line add nothing.
    size_t n = 0;
    for (size_t at = log.find("; ignored.\n"); at != std::string::npos;
         at = log.find("; ignored.\n", at + 1))
        ++n;
    return n;
}

/* The root's logs are opened from the working directory ROOT/bin. */
class CheckConfigTest : public DaemonRoot {
protected:
    CheckConfigTest() : DaemonRoot("/bin") {}

    /* Runs --check-config on `conf`; returns the exit status (-1 if it
     * did not end). */
    int check(const std::string &conf)
    {
        // The configuration is overwritten on each call, so a test can loop over many of them. The
        // run's output goes to the files `out` and `err`, which the next child process uses again:
        // read them before starting another one.
        write_file(conf_path, conf);
        Child child({bin, "--check-config"}, {"QZ_PATH=" + root}, cwd, out, err);
        int status = child.wait(20s);
        // A run killed by a signal also gives -1, so a crash is not mistaken for the status 1 of a
        // reported problem.
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Paths of everything below the root, names only and in no particular order; sort them before
    // comparing two results.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root))
            names.push_back(e.path().string());
        return names;
    }

    /* What a clean check writes. */
    std::string valid() const { return conf_path + ": configuration is valid\n"; }

    std::string conf_path = root + "/etc/qzup2d.conf";
};

TEST_F(CheckConfigTest, ReportsEachProblemWithFileAndLine)
{
    struct Case {
        const char *line;
        const char *report; /* after "FILE:1: " */
    } cases[] = {
        {"bogus_key 1", "unknown key 'bogus_key'"},
        {"log_debug_enabled maybe", "log_debug_enabled: value 'maybe' is not a boolean (yes or no)"},
        {"log_syslog_enabled yes", "log_syslog_enabled: value 'yes' is not a number"},
        {"webdb_stall_timeout 5ms", "webdb_stall_timeout: value '5ms' is not a duration in seconds"},
        {"webdb_applysettingscheck_delay soon",
         "webdb_applysettingscheck_delay: value 'soon' is not a duration"},
        {"log_error_max_size 10q", "log_error_max_size: value '10q' is not a size"},
        {"webdb_url", "webdb_url: value '' has no value"},
        {"snmp_thread_stacksize \t5", "snmp_thread_stacksize: value '\t5' is not a number"},
        {"update_directory lists", "update_directory: value 'lists' needs an API name and a path"},
        {"include missing.conf", "include 'missing.conf' not read (not readable)"},
        {"update_check /etc/a.conf", "update_check: value '/etc/a.conf' needs a path and a program"},
        {"update_notify /etc  ", "update_notify: value '/etc  ' needs a path and a program"},
        {"update_command_timeout 500ms",
         "update_command_timeout: value '500ms' is not a duration in seconds"},
        /* Values that do not fit, or whose meaning nothing defines. */
        {"webdb_stall_timeout -5", "webdb_stall_timeout: value '-5' is out of range (0 to 86400)"},
        {"webdb_stall_timeout 99999999999999999999",
         "webdb_stall_timeout: value '99999999999999999999' is out of range (0 to 86400)"},
        {"webdb_retry_max_delay -1", "webdb_retry_max_delay: value '-1' is out of range (0 to 86400)"},
        {"webdb_apply_splay -1 s", "webdb_apply_splay: value '-1 s' is out of range (0 to 86400000)"},
        {"webdb_applysettingscheck_delay -1",
         "webdb_applysettingscheck_delay: value '-1' is out of range (0 to 86400000)"},
        {"webdb_applysettingscheck_web_totaltime -1",
         "webdb_applysettingscheck_web_totaltime: value '-1' is out of range (0 to 86400000)"},
        {"webdb_connect_timeout 99999999999999999999",
         "webdb_connect_timeout: value '99999999999999999999' is out of range "
         "(-2147483648 to 2147483647)"},
        {"webdb_thread_stacksize 99999999999999",
         "webdb_thread_stacksize: value '99999999999999' is out of range (16384 to 2147483647)"},
        {"webdb_url notaurl", "webdb_url: value 'notaurl' is not an http:// or https:// URL"},
        {"update_command_timeout 0", "update_command_timeout: value '0' is out of range (1 to 86400)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(check(std::string(c.line) + "\n"), 1);
        EXPECT_EQ(read_file(out), conf_path + ":1: " + c.report + "\n");
    }
}

/* The TLS keys name files the daemon reads at every transfer: one that
 * cannot be read now is reported (a pin of sha256// hashes is no file). */
TEST_F(CheckConfigTest, ReportsTlsFilesThatCannotBeRead)
{
    const std::string pem = root + "/etc/ca.pem", dir = root + "/etc";
    write_file(pem, "-----BEGIN CERTIFICATE-----\n");
    struct Case {
        std::string line;
        const char *reason; /* null: nothing to report */
    } cases[] = {
        {"webdb_tls_ca_file " + pem, nullptr},
        {"webdb_tls_ca_file " + root + "/nothing.pem", "No such file or directory"},
        {"webdb_tls_ca_path " + dir, nullptr},
        {"webdb_tls_ca_path " + pem, "Not a directory"},
        {"webdb_tls_client_cert " + dir, "Is a directory"},
        {"webdb_tls_client_key " + root + "/nothing.key", "No such file or directory"},
        {"webdb_tls_pinned_public_key sha256//AAAA=;sha256//BBBB=", nullptr},
        {"webdb_tls_pinned_public_key " + pem, nullptr},
        {"webdb_tls_pinned_public_key " + root + "/nothing.der", "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(check(c.line + "\n"), c.reason ? 1 : 0);
        std::string key = c.line.substr(0, c.line.find(' '));
        std::string value = c.line.substr(c.line.find(' ') + 1);
        EXPECT_EQ(read_file(out), c.reason ? conf_path + ":1: " + key + ": value '" + value +
                                                 "' cannot be read (" + c.reason + ")\n"
                                           : valid());
    }
}

TEST_F(CheckConfigTest, CleanConfigurationExitsZeroAndSaysSo)
{
    /* Included files are read as start-up reads them, relative names
     * beside the including file; only the first line of a key read once
     * is judged, every line of a key read line by line. */
    write_file(root + "/etc/more.conf", "# included\nupdate_instance b etc/b.conf\n");
    std::vector<std::string> before = entries();
    EXPECT_EQ(check("module_config_dump yes\nwebdb_connect_timeout 2min\n"
                    "webdb_connect_timeout never\nlog_debug_max_size 2m\n"
                    "update_instance a etc/a.conf\ninclude more.conf\n"),
              0)
        << read_file(out);
    EXPECT_EQ(read_file(out), valid());
    before.push_back(conf_path); /* written by the test itself */
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    std::vector<std::string> after = entries();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

TEST_F(CheckConfigTest, ReportsProblemsInsideIncludesAndCycles)
{
    write_file(root + "/etc/inner.conf", "# inner\n\nwebdb_hots x\ninclude qzup2d.conf\n");
    EXPECT_EQ(check("module_config_dump yes\ninclude inner.conf\n"), 1);
    EXPECT_EQ(read_file(out), root + "/etc/inner.conf:3: unknown key 'webdb_hots'\n" + root +
                                  "/etc/inner.conf:4: include 'qzup2d.conf' not read "
                                  "(includes itself)\n");
}

/* The example as installed: its default root replaced by this one, whose
 * cache directory the installation makes. */
TEST_F(CheckConfigTest, ShippedExampleConfigurationIsClean)
{
    std::string example = read_file(testutil::env_or("QZ_SOURCE_DIR", ".") + "/dist/qzup2d.conf");
    ASSERT_FALSE(example.empty());
    for (size_t at = example.find("/usr/local/quenzar"); at != std::string::npos;
         at = example.find("/usr/local/quenzar", at + root.size()))
        example.replace(at, strlen("/usr/local/quenzar"), root);
    testutil::make_dirs(root + "/var/lib/qzup2d");
    EXPECT_EQ(check(example), 0) << read_file(out);
    EXPECT_EQ(read_file(out), valid());
}

/* What the passes will meet: a destination's directory that is missing
 * (a file's, or a directory's parent), the cache directory, an encrypted
 * client key without its pass phrase, a destination on another file
 * system than the holding directory, and programs that cannot be run. */
TEST_F(CheckConfigTest, ReportsWhatThePassesWillMeet)
{
    testutil::make_dirs(root + "/var/run");
    testutil::make_dirs(root + "/etc/sub");
    testutil::make_dirs(root + "/cache");
    const std::string key = root + "/etc/host.key", plain_key = root + "/etc/plain.key";
    write_file(key, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n");
    write_file(root + "/etc/trad.key", "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                                       "DEK-Info: AES-256-CBC,00\n\nAAAA\n");
    write_file(plain_key, "-----BEGIN PRIVATE KEY-----\nMIIB\n");
    const std::string script = root + "/etc/check.sh", unrunnable = root + "/etc/data.txt";
    write_file(script, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    write_file(unrunnable, "not a program\n");
    struct Case {
        std::string lines;
        std::string report; /* after "FILE:1: "; empty: valid */
    } cases[] = {
        {"update_instance a etc/sub/a.conf", ""},
        {"update_instance a etc/nothere/a.conf",
         "update_instance: directory " + root + "/etc/nothere of " + root +
             "/etc/nothere/a.conf does not exist"},
        {"update_directory d etc/new", ""},
        {"update_directory d etc/nothere/new",
         "update_directory: directory " + root + "/etc/nothere of " + root +
             "/etc/nothere/new does not exist"},
        {"webdb_diskcache_directory " + root + "/cache/", ""},
        {"webdb_diskcache_directory " + root + "/nocache/",
         "webdb_diskcache_directory: directory " + root + "/nocache/ does not exist"},
        {"webdb_diskcache_directory " + root + "/nocache/\nwebdb_diskcache_enabled no", ""},
        {"webdb_tls_client_key " + key,
         "webdb_tls_client_key: client key " + key +
             " is encrypted and no webdb_tls_client_key_password is set"},
        {"webdb_tls_client_key " + root + "/etc/trad.key",
         "webdb_tls_client_key: client key " + root +
             "/etc/trad.key is encrypted and no webdb_tls_client_key_password is set"},
        {"webdb_tls_client_cert " + key,
         "webdb_tls_client_cert: client key " + key +
             " is encrypted and no webdb_tls_client_key_password is set"},
        {"webdb_tls_client_key " + key + "\nwebdb_tls_client_key_password sesame", ""},
        {"webdb_tls_client_key " + plain_key, ""},
        {"update_check /etc/a.conf " + script + " %f", ""},
        {"update_check /etc/a.conf sh -c true", ""},
        {"update_check /etc/a.conf " + root + "/etc/none.sh",
         "update_check: program " + root + "/etc/none.sh does not exist"},
        {"update_notify /etc " + unrunnable,
         "update_notify: program " + unrunnable + " is not executable"},
        {"update_notify /etc qz-no-such-program-here",
         "update_notify: program qz-no-such-program-here not found in PATH"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(check(c.lines + "\n"), c.report.empty() ? 0 : 1);
        EXPECT_EQ(read_file(out), c.report.empty() ? valid() : conf_path + ":1: " + c.report + "\n");
    }

    /* Another file system: a directory of the root that is a tmpfs mount's
     * (through a link), when /dev/shm is one. */
    struct stat here, shm;
    if (stat(root.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char elsewhere[] = "/dev/shm/qz-checkconfig-XXXXXX";
    ASSERT_NE(mkdtemp(elsewhere), nullptr);
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } removed{elsewhere};
    ASSERT_EQ(symlink(elsewhere, (root + "/etc/shm").c_str()), 0);
    EXPECT_EQ(check("update_instance a etc/shm/a.conf\nupdate_directory d etc/shm/d\n"), 1);
    const std::string other = " is on another file system than the holding directory " + root +
                              "/var/run\n";
    EXPECT_EQ(read_file(out), conf_path + ":1: update_instance: " + root + "/etc/shm/a.conf" +
                                  other + conf_path + ":2: update_directory: " + root +
                                  "/etc/shm/d" + other);
}

TEST_F(CheckConfigTest, MissingConfigurationFails)
{
    // Started directly because check() would create the configuration file. The report has no line
    // number, as no line was read.
    Child child({bin, "--check-config"}, {"QZ_PATH=" + root}, cwd, out, err);
    int status = child.wait(20s);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(read_file(out), conf_path + ": could not be read\n");
}

/*
 * One table of bad configurations, each through --check-config and a real
 * start-up: the check reports a line exactly when start-up fails naming
 * that line as its reason, or starts and logs the line as ignored.
 */
TEST_F(CheckConfigTest, AgreesWithStartup)
{
    for (const char *var : {"WEBDBHOST", "configip", "configdb"})
        unsetenv(var);
    testutil::make_dirs(root + "/var/run");
    testutil::make_dirs(tmp / "cache");
    const std::string key = root + "/etc/host.key";
    write_file(key, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n");
    const std::string key_line = "webdb_tls_client_key " + key;
    const std::string cache_line = "webdb_diskcache_directory " + root + "/nocache/";
    const std::string check_line = "update_check /etc/a.conf " + root + "/etc/none.sh";
    enum class expect { clean, fatal, ignored };
    struct Case {
        const char *lines; /* ahead of the common ones, so their first values win */
        expect result;
    } cases[] = {
        {"", expect::clean},
        {"webdb_host 127.0.0.1:1\nwebdb_url http://$WEBDBHOST/x?api=", expect::clean},
        {"thread_stacksize -1", expect::fatal},
        {"snmp_thread_stacksize -1", expect::fatal},
        {"webdb_thread_stacksize -1", expect::ignored},
        {"webdb_url http://$WEBDBHOST/x?api=", expect::fatal},
        {"webdb_url http://$configip/x?api=", expect::fatal},
        {"webdb_database $configdb", expect::fatal},
        {"log_error_filename ../missing/error.log", expect::fatal},
        {"log_message_filename ../etc/qzup2d.conf/message.log", expect::fatal},
        {"stderr_allowed yes\nlog_debug_enabled yes\nlog_debug_filename ../missing/debug.log",
         expect::ignored},
        {"update_command_timeout 0", expect::ignored},
        {"webdb_stall_timeout -5", expect::ignored},
        {"webdb_retry_max_delay 99999999999999999999", expect::ignored},
        {"webdb_url notaurl", expect::fatal},
        {"program_name other", expect::ignored},
        {"log_remoteadmin_enabled 1", expect::ignored},
        {"bogus_key 1", expect::ignored},
        {"log_debug_enabled maybe", expect::ignored},
        {"update_directory tree  etc/tree", expect::ignored},
        {"update_instance conf /", expect::ignored},
        {"update_directory tree etc/../..", expect::ignored},
        /* What the passes will meet: the daemon starts and logs it. */
        {"update_instance conf etc/nothere/conf", expect::ignored},
        {"update_directory tree etc/nothere/tree", expect::ignored},
        {cache_line.c_str(), expect::ignored},
        {key_line.c_str(), expect::ignored},
        {check_line.c_str(), expect::ignored},
        {"update_notify /etc qz-no-such-program-here", expect::ignored},
    };
    const std::string common = "\nwebdb_url http://127.0.0.1:1/x?api=\n"
                               "webdb_applysettingscheck_enabled no\n"
                               "webdb_diskcache_directory " + tmp / "cache" + "\n";
    const std::string errlog = root + "/logs/qzup2d_error.log";
    const std::string msglog = root + "/logs/qzup2d_message.log";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        std::remove(errlog.c_str());
        std::remove(msglog.c_str());
        int checked = check(c.lines + common);
        std::vector<std::string> reported;
        std::istringstream lines(read_file(out));
        for (std::string line; std::getline(lines, line);)
            if (line + "\n" != valid())
                reported.push_back(line);
        EXPECT_EQ(read_file(out) == valid(), reported.empty()) << read_file(out);
        EXPECT_EQ(checked, reported.empty() ? 0 : 1);
        EXPECT_EQ(reported.empty(), c.result == expect::clean) << read_file(out);

        Child daemon({bin}, {"QZ_PATH=" + root}, cwd, out, err);
        int status = daemon.wait(0ms);
        bool ran = testutil::wait_until(
            [&] {
                status = daemon.wait(0ms);
                return status != -1 ||
                       read_file(msglog).find("Update pass 1 started.\n") != std::string::npos;
            },
            20s);
        ASSERT_TRUE(ran) << read_file(err);
        if (status == -1) {
            daemon.signal(SIGTERM);
            status = daemon.wait(20s);
            ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_NE(c.result, expect::fatal);
            const std::string log = read_file(errlog);
            for (const std::string &line : reported) {
                const std::string daemon_line = " is set by the daemon itself";
                size_t at = line.find(daemon_line);
                std::string logged = line + "; ignored.\n";
                if (at != std::string::npos) {
                    size_t name = line.rfind(' ', at - 1) + 1;
                    logged = "Configuration line " + line.substr(name, at - name) +
                             daemon_line + "; ignored.\n";
                }
                EXPECT_NE(log.find(logged), std::string::npos) << logged << log;
            }
            EXPECT_EQ(count_of_ignored(log), reported.size()) << log;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_EQ(c.result, expect::fatal);
            const std::string e = read_file(err);
            bool named = false;
            for (const std::string &line : reported)
                named = named || e.find(line + "\nInitialization failed\n") != std::string::npos;
            EXPECT_TRUE(named) << e;
        }
    }
}

}  // namespace
