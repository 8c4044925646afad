/*
 * The metrics file: written whole with the current counters, accepted by
 * promtool and served by node_exporter's textfile collector (Debian's
 * prometheus and prometheus-node-exporter, started on a free loopback
 * port; the third-party programs run in the plain build only). Then the
 * staged daemon (DaemonFixture) against the reference server: answers
 * from the cache in the metrics file and the service status, and the
 * configuration check of the file's directory.
 */
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qzup2d/metrics.h"
#include "qzup2d/stats.h"
#include "tests/daemon_fixture.h"
#include "tests/testutil.h"

using testutil::contains;
using testutil::sanitized;
using testutil::TempDir;

namespace {

/* The value of the sample `name` in a metrics text, -1 when it has none. */
long long sample(const std::string &text, const std::string &name)
{
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : strtoll(text.c_str() + at + name.size() + 2, nullptr, 10);
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

/* Runs `argv` with standard input from `in`; its exit status (-1 when it
 * did not end in time) and output in *out. */
int run(const std::vector<std::string> &argv, const std::string &in, std::string *out,
        const TempDir &tmp)
{
    const std::string script = tmp / "run.sh", output = tmp / "run.out";
    std::string line = "exec";
    for (const std::string &a : argv)
        line += " '" + a + "'";
    testutil::write_file(script, line + " < '" + in + "'\n");
    Child child({"/bin/sh", script}, {}, "", output, output);
    int status = child.wait(20s);
    *out = read_file(output);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qzup2d_stats.updateSuccessDownloadsNumber = 3;
        qzup2d_stats.updateFailureDownloadsNumber = 1;
        qzup2d_stats.updateDownloadBytesNumber = -5; /* a wrapped pass total */
        qzup2d_stats.updateSuccessDownloadsCounter = 4294967301ul;
        qzup2d_stats.updateFailureDownloadsCounter = 7;
        qzup2d_stats.updateDownloadBytesCounter = 5000000000ul; /* over 32 bits */
        qzup2d_stats.updateApplysettingReloadsCounter = 9;
        qzup2d_stats.webdbApplysettingPerformCounter = 11;
        qzup2d_stats.webdbApplysettingCheckCounter = 12;
        qzup2d_stats.webdbApplysettingSignalCounter = 13;
        qzup2d_stats.updateFromCacheDownloadsCounter = 2;
        qzup2d_stats.updateLastServerContactTime = 1699999990;
        pass.started = 1700000000;
        pass.duration = 0.25;
        pass.installed = 2;
        pass.check_failures = 5;
    }
    TempDir tmp;
    metrics_pass pass;
};

TEST_F(MetricsTest, WrittenWholeWithCurrentValues)
{
    const std::string dir = tmp / "textfile", path = dir + "/qzup2d.prom";
    testutil::make_dirs(dir);
    /* mode 0644 whatever the umask */
    mode_t saved = umask(077);
    const long long before = time(nullptr);
    int rc = metrics_write(path, pass);
    umask(saved);
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"qzup2d.prom"});
    std::string text = read_file(path);
    for (const char *sample :
         {"\nqzup2d_pass_downloads_succeeded 3\n", "\nqzup2d_pass_downloads_failed 1\n",
          "\nqzup2d_pass_download_bytes 5000000000\n",
          "\nqzup2d_downloads_succeeded_total 4294967301\n",
          "\nqzup2d_downloads_failed_total 7\n", "\nqzup2d_download_bytes_total 5000000000\n",
          "\nqzup2d_last_pass_success 0\n", "# TYPE qzup2d_last_pass_success gauge\n",
          "# TYPE qzup2d_last_pass_end_time_seconds gauge\n",
          "# TYPE qzup2d_build_info gauge\n", "\nqzup2d_build_info{version=\"",
          "\nqzup2d_downloads_from_cache_total 2\n",
          "# TYPE qzup2d_downloads_from_cache_total counter\n",
          "\nqzup2d_last_server_contact_time_seconds 1699999990\n",
          "# TYPE qzup2d_last_server_contact_time_seconds gauge\n",
          "\nqzup2d_update_passes_total 9\n", "\nqzup2d_webdb_applysetting_performs_total 11\n",
          "\nqzup2d_webdb_applysetting_checks_total 12\n",
          "\nqzup2d_webdb_applysetting_signals_total 13\n",
          "\nqzup2d_last_pass_start_time_seconds 1700000000\n",
          "\nqzup2d_last_pass_duration_seconds 0.250000\n",
          "\nqzup2d_last_pass_files_installed 2\n", "\nqzup2d_check_failures_total 5\n",
          "# TYPE qzup2d_check_failures_total counter\n",
          "# TYPE qzup2d_last_pass_files_installed gauge\n"})
        EXPECT_TRUE(contains(text, sample)) << sample << text;
    EXPECT_GE(sample(text, "qzup2d_last_pass_end_time_seconds"), before) << text;
    EXPECT_TRUE(contains(text, "\"} 1\n")) << text;

    if (!sanitized) {
        std::string out;
        EXPECT_EQ(run({"/usr/bin/promtool", "check", "metrics"}, path, &out, tmp), 0) << out << text;
        EXPECT_EQ(out, "");
    }

    /* Rewritten in place of the old file, by the next pass (its bytes
     * alone; no failure in it) and by a refresh (the counters of now, the
     * pass kept); a missing directory fails with nothing left behind. */
    qzup2d_stats.updateFailureDownloadsCounter = 8;
    qzup2d_stats.updateFailureDownloadsNumber = 0;
    qzup2d_stats.updateDownloadBytesCounter = 5000000100ul;
    ASSERT_EQ(metrics_write(path, pass), 0);
    text = read_file(path);
    EXPECT_TRUE(contains(text, "\nqzup2d_downloads_failed_total 8\n"));
    EXPECT_TRUE(contains(text, "\nqzup2d_pass_download_bytes 100\n")) << text;
    EXPECT_TRUE(contains(text, "\nqzup2d_last_pass_success 1\n")) << text;
    qzup2d_stats.webdbApplysettingCheckCounter = 14;
    ASSERT_EQ(metrics_refresh(), 0);
    text = read_file(path);
    EXPECT_TRUE(contains(text, "\nqzup2d_webdb_applysetting_checks_total 14\n")) << text;
    EXPECT_TRUE(contains(text, "\nqzup2d_pass_download_bytes 100\n")) << text;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"qzup2d.prom"});
    testutil::StderrCapture cap;
    EXPECT_EQ(metrics_write(tmp / "missing/qzup2d.prom", pass), 1);
    EXPECT_TRUE(contains(cap.finish(), "Failed to write metrics file " + tmp / "missing/qzup2d.prom" +
                                           ": No such file or directory.\n"));
}

TEST_F(MetricsTest, ServedByNodeExporterTextfileCollector)
{
    if (sanitized)
        GTEST_SKIP() << "node_exporter runs in the plain build";
    const std::string dir = tmp / "textfile";
    testutil::make_dirs(dir);
    ASSERT_EQ(metrics_write(dir + "/qzup2d.prom", pass), 0);
    const int port = testutil::free_port();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    Child exporter({"/usr/bin/prometheus-node-exporter", "--web.listen-address=" + listen,
                    "--collector.disable-defaults", "--collector.textfile",
                    "--collector.textfile.directory=" + dir},
                   {}, "", tmp / "exporter.out", tmp / "exporter.out");
    const std::string page = tmp / "metrics";
    auto fetch = [&] {
        std::string out;
        return run({"/usr/bin/curl", "-sf", "-o", page, "http://" + listen + "/metrics"}, "/dev/null",
                   &out, tmp) == 0;
    };
    ASSERT_TRUE(testutil::wait_until(fetch, 10s)) << read_file(tmp / "exporter.out");
    std::string text = read_file(page);
    EXPECT_TRUE(contains(text, "\nqzup2d_downloads_succeeded_total 4.294967301e+09\n")) << text;
    EXPECT_TRUE(contains(text, "\nqzup2d_check_failures_total 5\n")) << text;
    EXPECT_TRUE(contains(text, "\nqzup2d_last_pass_duration_seconds 0.25\n")) << text;
    /* the collector read the file without complaint */
    EXPECT_TRUE(contains(text, "\nnode_textfile_scrape_error 0\n")) << text;

    /* The next file's values on the next scrape. */
    pass.check_failures = 6;
    ASSERT_EQ(metrics_write(dir + "/qzup2d.prom", pass), 0);
    ASSERT_TRUE(fetch());
    EXPECT_TRUE(contains(read_file(page), "\nqzup2d_check_failures_total 6\n"));
    exporter.signal(SIGTERM);
    EXPECT_NE(exporter.wait(10s), -1);
}

/* ---- the staged daemon ---- */


/* The counts of a status line: the text after "at DATE TIME: ". */
std::string counts(const std::string &status)
{
    size_t at = status.find(": ");
    return at == std::string::npos ? status : status.substr(at + 2);
}

class MetricsDaemonTest : public DaemonFixture {
protected:
    std::string metrics_dir = root + "/var/lib/qzup2d/metrics";
    std::string metrics_file = metrics_dir + "/qzup2d.prom";
};

/*
 * An outage made visible: two files, then the server failing for one of
 * them (the other answered "NOUPDATE"), then for both, each time with the
 * cache present. The answers from the cache count as downloads, as before,
 * and are told apart in the status line and the metrics file; the last
 * contact with the server stops at the last pass that reached it.
 */
TEST_F(MetricsDaemonTest, AnswersFromTheCacheAreCountedApart)
{
    write_file(served + "/a.conf", "a\n");
    write_file(served + "/b.conf", "b\n");
    testutil::make_dirs(metrics_dir);
    testutil::NotifySocket sock(tmp / "notify");
    /* The STATUS= message of pass `n` received so far, or "". */
    auto status_of = [&](int n) {
        return sock.first_with("STATUS=Pass " + std::to_string(n) + " at ");
    };
    ASSERT_TRUE(sock.ok());
    const long long t0 = time(nullptr);
    start({"--file", "a=" + served + "/a.conf", "--file", "b=" + served + "/b.conf"},
          {"update_instance a etc/a.conf", "update_instance b etc/b.conf",
           "stats_textfile var/lib/qzup2d/metrics/qzup2d.prom"},
          "", {"/usr/bin/env", "NOTIFY_SOCKET=" + tmp / "notify"});
    ASSERT_TRUE(srv && srv->started());
    /* Pass n over and reported; SIGHUP (up to five times) for n > 1. */
    auto pass = [&](int n) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (n > 1)
                daemon->signal(SIGHUP);
            if (wait_until([&] { return !status_of(n).empty(); }, n > 1 ? 4s : 20s))
                return true;
        }
        return false;
    };

    /* Every answer from the server; the marker fails (it has no cache). */
    ASSERT_TRUE(pass(1)) << messages();
    EXPECT_EQ(counts(status_of(1)), "2 downloaded, 2 installed, 1 failed");
    std::string text = read_file(metrics_file);
    EXPECT_EQ(sample(text, "qzup2d_downloads_from_cache_total"), 0) << text;
    const long long contact1 = sample(text, "qzup2d_last_server_contact_time_seconds");
    EXPECT_GE(contact1, t0) << text;

    /* b fails, its cache answers; a's "NOUPDATE" is the server's answer. */
    std::this_thread::sleep_for(1100ms); /* a later second for the contact time */
    srv->fault(R"({"kind": "http404", "count": 1, "api": "b"})");
    ASSERT_TRUE(pass(2)) << messages();
    EXPECT_EQ(counts(status_of(2)), "2 downloaded, 1 from cache, 0 installed, 2 failed");
    text = read_file(metrics_file);
    EXPECT_EQ(sample(text, "qzup2d_downloads_from_cache_total"), 1) << text;
    EXPECT_EQ(sample(text, "qzup2d_downloads_succeeded_total"), 4) << text;
    const long long contact2 = sample(text, "qzup2d_last_server_contact_time_seconds");
    EXPECT_GT(contact2, contact1) << text;
    if (!sanitized) {
        std::string report;
        EXPECT_EQ(run({"/usr/bin/promtool", "check", "metrics"}, metrics_file, &report, tmp), 0)
            << report << text;
        EXPECT_EQ(report, "");
    }

    /* Both fail: the contact time stays, although this pass began later. */
    std::this_thread::sleep_for(1100ms);
    srv->fault(R"({"kind": "http404", "count": 1, "api": "a"})");
    srv->fault(R"({"kind": "http404", "count": 1, "api": "b"})");
    ASSERT_TRUE(pass(3)) << messages();
    EXPECT_EQ(counts(status_of(3)), "2 downloaded, 2 from cache, 0 installed, 3 failed");
    text = read_file(metrics_file);
    EXPECT_EQ(sample(text, "qzup2d_downloads_from_cache_total"), 3) << text;
    EXPECT_EQ(sample(text, "qzup2d_last_server_contact_time_seconds"), contact2) << text;
    EXPECT_GT(sample(text, "qzup2d_last_pass_start_time_seconds"), contact2) << text;

    /* The server again: no cache in the status line. */
    ASSERT_TRUE(pass(4)) << messages();
    EXPECT_EQ(counts(status_of(4)), "2 downloaded, 0 installed, 1 failed");
    stop();
    EXPECT_EQ(message_count("WEBDB: ignored error message: "), 3) << messages();
}

/* The install makes the metrics directory of the example configuration;
 * --check-config reports a metrics file whose directory does not exist
 * (the daemon would fail to write it after every pass). */
TEST_F(MetricsDaemonTest, CheckConfigReportsAMissingDirectory)
{
    const std::string stage = std::filesystem::path(bin).parent_path().parent_path();
    EXPECT_TRUE(testutil::file_exists(stage + "/var/lib/qzup2d/metrics"));
    /* (the source's: an install keeps a configuration already there) */
    EXPECT_TRUE(contains(read_file(testutil::env_or("QZ_SOURCE_DIR", ".") + "/dist/qzup2d.conf"),
                         "\n#stats_textfile /var/lib/qzup2d/metrics/qzup2d.prom\n"));
    testutil::make_dirs(metrics_dir);
    struct Case {
        const char *value;
        int status;
        std::string report;
    } cases[] = {
        {"var/lib/qzup2d/metrics/qzup2d.prom", 0, ""},
        {"/var/lib/qzup2d/metrics/qzup2d.prom", 0, ""},
        {"var/lib/prometheus/qzup2d.prom", 1,
         ":1: stats_textfile: value 'var/lib/prometheus/qzup2d.prom' names a directory that "
         "does not exist (" + root + "/var/lib/prometheus/)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const std::string conf = root + "/etc/qzup2d.conf";
        write_file(conf, std::string("stats_textfile ") + c.value + "\n");
        Child child({bin, "--check-config"}, {"QZ_PATH=" + root}, cwd, out, err);
        EXPECT_TRUE(exited_with(child.wait(20s), c.status));
        EXPECT_EQ(read_file(out), conf + (c.report.empty() ? ": configuration is valid\n" : c.report))
            << read_file(err);
    }
}

/* The apply-settings check thread rewrites the file after each check, so
 * its counts there keep up with the checks between passes (here no pass
 * follows the first: nothing fails, nothing is applied). */
TEST_F(MetricsDaemonTest, RewrittenAfterEveryCheck)
{
    write_file(served + "/a.conf", "a\n");
    testutil::make_dirs(metrics_dir);
    check_enabled = true;
    end_marker = false; /* a failing item would make the schedule retry */
    start({"--file", "a=" + served + "/a.conf"},
          {"update_instance a etc/a.conf", "stats_textfile var/lib/qzup2d/metrics/qzup2d.prom",
           "webdb_applysettingscheck_delay 50", "webdb_applysettingscheck_web_totaltime 100"});
    ASSERT_TRUE(srv && srv->started());
    ASSERT_TRUE(wait_until([&] { return file_exists(metrics_file); }, 20s)) << messages();
    auto checks = [&] { return sample(read_file(metrics_file), "qzup2d_webdb_applysetting_checks_total"); };
    const long long after_pass = checks();
    ASSERT_TRUE(wait_until([&] { return checks() >= after_pass + 3; }, 20s))
        << read_file(metrics_file) << messages();
    const std::string text = read_file(metrics_file);
    EXPECT_EQ(sample(text, "qzup2d_update_passes_total"), 1) << text;
    EXPECT_EQ(sample(text, "qzup2d_last_pass_success"), 1) << text;
    EXPECT_EQ(sample(text, "qzup2d_last_pass_files_installed"), 1) << text;
    EXPECT_EQ(sample(text, "qzup2d_pass_download_bytes"), 2) << text;
    if (!sanitized) {
        std::string report;
        EXPECT_EQ(run({"/usr/bin/promtool", "check", "metrics"}, metrics_file, &report, tmp), 0)
            << report << text;
        EXPECT_EQ(report, "");
    }
    stop();
}

}  // namespace
