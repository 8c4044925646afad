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
};

extern qzup2d_stats_t qzup2d_stats;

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
