/*
 * The metrics file: written whole with the current counters, accepted by
 * promtool and served by node_exporter's textfile collector (Debian's
 * prometheus and prometheus-node-exporter, started on a free loopback
 * port).
 */
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qzup2d/metrics.h"
#include "qzup2d/stats.h"
#include "tests/testutil.h"

using namespace std::chrono_literals;
using testutil::Child;
using testutil::read_file;
using testutil::TempDir;

namespace {

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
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
        qzup2d_stats.updateDownloadBytesCounter = 123456;
        qzup2d_stats.updateApplysettingReloadsCounter = 9;
        qzup2d_stats.webdbApplysettingPerformCounter = 11;
        qzup2d_stats.webdbApplysettingCheckCounter = 12;
        qzup2d_stats.webdbApplysettingSignalCounter = 13;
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
          "\nqzup2d_pass_download_bytes -5\n", "\nqzup2d_downloads_succeeded_total 4294967301\n",
          "\nqzup2d_downloads_failed_total 7\n", "\nqzup2d_download_bytes_total 123456\n",
          "\nqzup2d_update_passes_total 9\n", "\nqzup2d_webdb_applysetting_performs_total 11\n",
          "\nqzup2d_webdb_applysetting_checks_total 12\n",
          "\nqzup2d_webdb_applysetting_signals_total 13\n",
          "\nqzup2d_last_pass_start_time_seconds 1700000000\n",
          "\nqzup2d_last_pass_duration_seconds 0.250000\n",
          "\nqzup2d_last_pass_files_installed 2\n", "\nqzup2d_check_failures_total 5\n",
          "# TYPE qzup2d_check_failures_total counter\n",
          "# TYPE qzup2d_last_pass_files_installed gauge\n"})
        EXPECT_TRUE(contains(text, sample)) << sample << text;

    std::string out;
    EXPECT_EQ(run({"/usr/bin/promtool", "check", "metrics"}, path, &out, tmp), 0) << out << text;
    EXPECT_EQ(out, "");

    /* Rewritten in place of the old file; a missing directory fails with
     * nothing left behind. */
    qzup2d_stats.updateFailureDownloadsCounter = 8;
    ASSERT_EQ(metrics_write(path, pass), 0);
    EXPECT_TRUE(contains(read_file(path), "\nqzup2d_downloads_failed_total 8\n"));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"qzup2d.prom"});
    testutil::StderrCapture cap;
    EXPECT_EQ(metrics_write(tmp / "missing/qzup2d.prom", pass), 1);
    EXPECT_TRUE(contains(cap.finish(), "Failed to write metrics file " + tmp / "missing/qzup2d.prom" +
                                           ": No such file or directory.\n"));
}

TEST_F(MetricsTest, ServedByNodeExporterTextfileCollector)
{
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

}  // namespace
