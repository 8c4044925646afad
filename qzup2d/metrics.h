/*
 * The metrics file: the statistics record and the last update pass in
 * the Prometheus text exposition format, for a textfile collector.
 *
 * Written at the end of each update pass (metrics_write, the main
 * thread) and after each apply-settings check (metrics_refresh, the check
 * thread), with the counters as they are then (read atomically) and the
 * last pass as the last metrics_write() recorded it. One lock of this
 * module serialises the two writers; see metrics.cpp.
 */
#ifndef QZ_METRICS_H
#define QZ_METRICS_H

#include <time.h>

#include <string>

/* What the updater knows of its last pass; the last three fields are
 * filled in by metrics_write(). */
struct metrics_pass {
    time_t started = 0;               /* wall-clock start of the pass */
    double duration = 0;              /* seconds it took */
    int installed = 0;                /* files installed by it */
    unsigned long check_failures = 0; /* checks failed since start-up */
    time_t ended = 0;                 /* wall-clock end of the pass */
    bool success = false;             /* no download, check or install failed in it */
    unsigned long long download_bytes = 0; /* bytes it downloaded (64-bit) */
};

/* The text of the metrics: # HELP and # TYPE lines and one sample for
 * each field of qzup2d_stats (the ten counters, the downloads answered
 * from a cache, the last contact with the server, the failed installs) and of `pass`, and
 * qzup2d_build_info{version="QZ_VERSION"} 1. */
std::string metrics_text(const metrics_pass &pass);

/* The end of an update pass: fills in `pass`'s end (now), success (no
 * failed download or install in the pass's Number fields, and check_failures not
 * grown since the previous call) and bytes (the growth of the 64-bit
 * byte counter since the previous call), keeps `path` and the pass for
 * metrics_refresh(), then writes metrics_text() of it to `path`, mode
 * 0644, through a temporary file in the same directory renamed over it,
 * so that a reader sees the old or the new file whole. 0 on success; 1 on
 * failure, logged, with no temporary file left behind. Main thread, once
 * per pass. */
int metrics_write(const std::string &path, metrics_pass pass);

/* Writes the file again with the counters as they are now and the last
 * pass kept by metrics_write(); nothing before the first metrics_write().
 * 0, or 1 on a failure (logged). Any thread (the apply-settings check
 * thread after each check); holds no lock of the caller's. */
int metrics_refresh();

#endif
