/*
 * The metrics file (see metrics.h).
 *
 * DESIGN: two threads write the file, the main thread at the end of a
 * pass and the apply-settings check thread after each check, and they
 * share the path and the last pass; metrics_lock serialises them. The
 * write is not handed to the main thread: that thread is either inside a
 * pass, which can download for minutes, or waiting for a request that
 * must run a pass, so a check's counts would wait for the next pass. The
 * write is a few kilobytes to a temporary file and a rename, so holding
 * the lock across it costs the other writer little, and each file written
 * is whole and no older than the one before it.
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
#include "base/thread_safety.h"
#include "lib/qzlog.h"
#include "qzup2d/stats.h"

namespace {

/*
 * metrics_lock guards the state below and is held across each write of
 * the file. Taken while holding no other lock; qzlog's locks are taken
 * under it (a failed write is logged), nothing else (doc/locking.md).
 */
qz_mutex metrics_lock;
/* The file ("" before the first metrics_write()), the last pass, and the
 * byte counter and check failures at its end. */
std::string metrics_path QZ_GUARDED_BY(metrics_lock);
metrics_pass metrics_last QZ_GUARDED_BY(metrics_lock);
unsigned long metrics_bytes_before QZ_GUARDED_BY(metrics_lock) = 0;
unsigned long metrics_checks_before QZ_GUARDED_BY(metrics_lock) = 0;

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

// Formats the value in decimal and hands it to add(). The 32-byte buffer cannot truncate it: the
// longest 64-bit value, -9223372036854775808, takes 20 characters and the terminator.
void add_int(std::string *out, const char *name, const char *type, const char *help,
             long long value)
{
    char text[32];
    snprintf(text, sizeof text, "%lld", value);
    add(out, name, type, help, text);
}

// Takes one relaxed snapshot of a live counter, so a sample is never torn. Two samples of the same
// text may still come from slightly different moments if another thread counts in between.
void add_counter(std::string *out, const char *name, const char *help,
                 const std::atomic<unsigned long> &value)
{
    char text[32];
    snprintf(text, sizeof text, "%lu", value.load(std::memory_order_relaxed));
    add(out, name, "counter", help, text);
}

// Widens the int and goes through add_int(), which keeps its sign. A byte count that has wrapped
// is therefore printed as it stands: 2147483648 bytes in one pass appear as -2147483648.
void add_gauge(std::string *out, const char *name, const char *help,
               const std::atomic<int> &value)
{
    add_int(out, name, "gauge", help, value.load(std::memory_order_relaxed));
}

/* Writes all of `text` to `fd`. 0, or errno. */
int write_all(int fd, const std::string &text)
{
    // Counts the bytes already accepted, because write() may take only part of the text. If 4096
    // of 5000 bytes are taken, the next call starts at offset 4096 and asks for the remaining 904.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so it is reported as EIO; retrying it could loop forever.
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
        add_int(&out, "qzup2d_pass_download_bytes", "gauge",
                "Bytes downloaded in the last finished update pass.",
                static_cast<long long>(pass.download_bytes));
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
        add_counter(&out, "qzup2d_install_failures_total",
                    "Downloaded files whose install failed at a step after the download "
                    "(a sync, the rename, owner, mode or times), since start-up.",
                    s.updateFailureInstallsCounter);
        add_int(&out, "qzup2d_last_pass_end_time_seconds", "gauge",
                "End of the last update pass, in seconds since the epoch.",
                static_cast<long long>(pass.ended));
        add_int(&out, "qzup2d_last_pass_success", "gauge",
                "1 when no download, no check and no install failed in the last update pass, "
                "else 0.",
                pass.success ? 1 : 0);
        out += "# HELP qzup2d_build_info The daemon's version; always 1.\n"
               "# TYPE qzup2d_build_info gauge\n"
               "qzup2d_build_info{version=\"" QZ_VERSION "\"} 1\n";
    });
    if (!complete)
        out.clear();
    return out;
}

namespace {

/* Writes metrics_text(`pass`) to `path` (see metrics_write). */
int write_file(const std::string &path, const metrics_pass &pass) QZ_REQUIRES(metrics_lock)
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

}  // namespace

int metrics_write(const std::string &path, metrics_pass pass)
{
    qz_lock held(metrics_lock);
    const unsigned long bytes =
        qzup2d_stats.updateDownloadBytesCounter.load(std::memory_order_relaxed);
    pass.ended = time(nullptr);
    pass.download_bytes = bytes - metrics_bytes_before;
    pass.success =
        qzup2d_stats.updateFailureDownloadsNumber.load(std::memory_order_relaxed) == 0 &&
        qzup2d_stats.updateFailureInstallsNumber.load(std::memory_order_relaxed) == 0 &&
        pass.check_failures == metrics_checks_before;
    metrics_bytes_before = bytes;
    metrics_checks_before = pass.check_failures;
    metrics_last = pass;
    std::string copy;
    if (alloc_ok([&] { copy = path; })) {
        metrics_path = std::move(copy);
    } else {
        metrics_path.clear();
        sendMemoryMessage();
    }
    return write_file(path, pass);
}

int metrics_refresh()
{
    qz_lock held(metrics_lock);
    if (metrics_path.empty())
        return 0;
    return write_file(metrics_path, metrics_last);
}
