/*
 * The daemon's statistics: one global record of ten counters, published
 * as read-only SNMP scalars under the enterprise arc, and two fields that
 * tell the answers of the server from those of the caches (in the metrics
 * file and the service status only).
 *
 * Each field has a single writing thread once start-up is over (the main
 * thread for the update fields, the apply-settings check thread for the
 * webdb fields) and is read by the SNMP agent thread. Every read and update
 * is an indivisible relaxed atomic operation; no lock guards the record.
 */
#ifndef QZ_STATS_H
#define QZ_STATS_H

#include <atomic>

struct qzup2d_stats_t {
    /* The current (or last finished) update pass; reset by update_run(). */
    std::atomic<int> updateSuccessDownloadsNumber{0};
    std::atomic<int> updateFailureDownloadsNumber{0};
    std::atomic<int> updateDownloadBytesNumber{0};
    /* Since start-up; only grow. */
    std::atomic<unsigned long> updateSuccessDownloadsCounter{0};
    std::atomic<unsigned long> updateFailureDownloadsCounter{0};
    std::atomic<unsigned long> updateDownloadBytesCounter{0};
    std::atomic<unsigned long> updateApplysettingReloadsCounter{0};
    std::atomic<unsigned long> webdbApplysettingPerformCounter{0};
    std::atomic<unsigned long> webdbApplysettingCheckCounter{0};
    std::atomic<unsigned long> webdbApplysettingSignalCounter{0};
    /* Not served by SNMP. Written by webdb_download() (main thread):
     * update downloads answered from a cache after a failed transfer,
     * since start-up (they count as successful downloads too); and the
     * wall-clock time of the last update download the server answered
     * itself ("NOUPDATE" included), 0 before the first. Apply-settings
     * checks count in neither. */
    std::atomic<unsigned long> updateFromCacheDownloadsCounter{0};
    std::atomic<long long> updateLastServerContactTime{0};
    /* Not served by SNMP. Written by the updater (main thread): files whose
     * install failed at a step after their download (a sync, the rename,
     * their owner, mode or times, a directory to make), in the current (or
     * last finished) pass, reset by update_run(), and since start-up. */
    std::atomic<int> updateFailureInstallsNumber{0};
    std::atomic<unsigned long> updateFailureInstallsCounter{0};
};

extern qzup2d_stats_t qzup2d_stats;

/* What one update pass did, as its summary line tells it. */
struct stats_pass_summary {
    double seconds = 0; /* how long it took */
    int downloaded = 0; /* downloads that succeeded */
    int installed = 0;  /* files renamed into place */
    int unchanged = 0;  /* successful downloads that installed nothing and failed no check */
    int failed = 0;     /* failed downloads, downloaded files whose check or install failed,
                         * and downloads answered from a cache after a failed transfer */
    int install_failed = 0; /* downloaded files whose install failed */
    int from_cache = 0;     /* downloads answered from a cache after a failed transfer */
};

/* Seconds on the steady clock: the start mark of stats_pass_summarise(). */
double stats_clock();

/*
 * The summary of the pass that began at `began` (stats_clock()) and has
 * just ended, from the pass's Number fields, the files it installed
 * (`installed`), and the failed checks since start-up (`check_failures`)
 * and the answers from a cache since start-up, whose growth since the
 * previous call are this pass's; also kept as
 * stats_last_pass(). Main thread, once at the end of every pass.
 */
const stats_pass_summary &stats_pass_summarise(double began, int installed,
                                               unsigned long check_failures);
/* The summary of the last pass summarised, all 0 before the first; and
 * how many passes were. Main thread. */
const stats_pass_summary &stats_last_pass();
unsigned long stats_passes_summarised();

/* Zeroes every field, then registers the ten counters with the SNMP agent
 * (stats_load_register_snmp()). Always 0. Main thread, once, after the
 * module load. */
int stats_init();
/* The ten registrations with the SNMP agent, in field order, at
 * 1.3.6.1.4.1.E.1.9.1.1 to .1.9.1.7 (the update fields; the three Number
 * fields INTEGER, the rest Counter32) and .1.9.2.1 to .1.9.2.3 (the
 * apply-settings fields), E being the build setting QZ_ENTERPRISE_NUMBER;
 * named as in dist/QZUP2D-MIB.txt.in. A failed registration is logged by
 * the agent module and skipped. Always 0. */
int stats_load_register_snmp();

#endif
