/*
 * The metrics file (see metrics.h).
 */
#include "qzup2d/metrics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/alloc.h"
#include "lib/qzlog.h"
#include "qzup2d/stats.h"

namespace {

/* Appends one metric: its help, its type and its single sample. */
void add(std::string *out, const char *name, const char *type, const char *help,
         const char *value)
{
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
    *out += name;
    *out += ' ';
    *out += value;
    *out += '\n';
}

void add_int(std::string *out, const char *name, const char *type, const char *help,
             long long value)
{
    char text[32];
    snprintf(text, sizeof text, "%lld", value);
    add(out, name, type, help, text);
}

void add_counter(std::string *out, const char *name, const char *help,
                 const std::atomic<unsigned long> &value)
{
    char text[32];
    snprintf(text, sizeof text, "%lu", value.load(std::memory_order_relaxed));
    add(out, name, "counter", help, text);
}

void add_gauge(std::string *out, const char *name, const char *help,
               const std::atomic<int> &value)
{
    add_int(out, name, "gauge", help, value.load(std::memory_order_relaxed));
}

/* Writes all of `text` to `fd`. 0, or errno. */
int write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

std::string metrics_text(const metrics_pass &pass)
{
    const qzup2d_stats_t &s = qzup2d_stats;
    std::string out;
    const bool complete = alloc_ok([&] {
        add_gauge(&out, "qzup2d_pass_downloads_succeeded",
                  "Downloads that succeeded in the current or last update pass.",
                  s.updateSuccessDownloadsNumber);
        add_gauge(&out, "qzup2d_pass_downloads_failed",
                  "Downloads that failed in the current or last update pass.",
                  s.updateFailureDownloadsNumber);
        add_gauge(&out, "qzup2d_pass_download_bytes",
                  "Bytes downloaded in the current or last update pass (32-bit, wraps).",
                  s.updateDownloadBytesNumber);
        add_counter(&out, "qzup2d_downloads_succeeded_total",
                    "Downloads that succeeded since start-up.", s.updateSuccessDownloadsCounter);
        add_counter(&out, "qzup2d_downloads_failed_total", "Downloads that failed since start-up.",
                    s.updateFailureDownloadsCounter);
        add_counter(&out, "qzup2d_downloads_from_cache_total",
                    "Downloads answered from a cache after a failed transfer since start-up "
                    "(also counted as succeeded).",
                    s.updateFromCacheDownloadsCounter);
        add_int(&out, "qzup2d_last_server_contact_time_seconds", "gauge",
                "Time of the last download the server answered itself (NOUPDATE included), "
                "in seconds since the epoch; 0 before the first.",
                s.updateLastServerContactTime.load(std::memory_order_relaxed));
        add_counter(&out, "qzup2d_download_bytes_total", "Bytes downloaded since start-up.",
                    s.updateDownloadBytesCounter);
        add_counter(&out, "qzup2d_update_passes_total", "Update passes started since start-up.",
                    s.updateApplysettingReloadsCounter);
        add_counter(&out, "qzup2d_webdb_applysetting_performs_total",
                    "Apply-settings check passes started since start-up.",
                    s.webdbApplysettingPerformCounter);
        add_counter(&out, "qzup2d_webdb_applysetting_checks_total",
                    "Apply-settings check passes that asked the server since start-up.",
                    s.webdbApplysettingCheckCounter);
        add_counter(&out, "qzup2d_webdb_applysetting_signals_total",
                    "Apply-settings check passes that started an update pass since start-up.",
                    s.webdbApplysettingSignalCounter);
        add_int(&out, "qzup2d_last_pass_start_time_seconds", "gauge",
                "Start of the last update pass, in seconds since the epoch.",
                static_cast<long long>(pass.started));
        char text[32];
        snprintf(text, sizeof text, "%.6f", pass.duration);
        add(&out, "qzup2d_last_pass_duration_seconds", "gauge",
            "Duration of the last update pass.", text);
        add_int(&out, "qzup2d_last_pass_files_installed", "gauge",
                "Files installed by the last update pass.", pass.installed);
        snprintf(text, sizeof text, "%lu", pass.check_failures);
        add(&out, "qzup2d_check_failures_total", "counter",
            "Downloaded files not installed because their check failed, since start-up.", text);
    });
    if (!complete)
        out.clear();
    return out;
}

int metrics_write(const std::string &path, const metrics_pass &pass)
{
    const std::string text = metrics_text(pass);
    if (text.empty()) {
        qzlog_send(QZLOG_ERROR, "Failed to write metrics file %s: %s.\n", path.c_str(),
                   strerror(ENOMEM));
        return 1;
    }
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        qzlog_send(QZLOG_ERROR, "Failed to write metrics file %s: %s.\n", path.c_str(),
                   strerror(errno));
        return 1;
    }
    int err = fchmod(fd, 0644) == 0 ? 0 : errno;
    if (!err)
        err = write_all(fd, text);
    if (close(fd) != 0 && !err)
        err = errno;
    if (!err && rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(temp.c_str());
        qzlog_send(QZLOG_ERROR, "Failed to write metrics file %s: %s.\n", path.c_str(),
                   strerror(err));
        return 1;
    }
    return 0;
}
