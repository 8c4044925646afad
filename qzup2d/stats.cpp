/*
 * The daemon's statistics record (see stats.h).
 */
#include "qzup2d/stats.h"

qzup2d_stats_t qzup2d_stats;

int stats_init()
{
    qzup2d_stats.updateSuccessDownloadsNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateFailureDownloadsNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateDownloadBytesNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateSuccessDownloadsCounter.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateFailureDownloadsCounter.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateDownloadBytesCounter.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateApplysettingReloadsCounter.store(0, std::memory_order_relaxed);
    qzup2d_stats.webdbApplysettingPerformCounter.store(0, std::memory_order_relaxed);
    qzup2d_stats.webdbApplysettingCheckCounter.store(0, std::memory_order_relaxed);
    qzup2d_stats.webdbApplysettingSignalCounter.store(0, std::memory_order_relaxed);
    return stats_load_register_snmp();
}

int stats_load_register_snmp()
{
    /* The SNMP registrations join here with the agent module. */
    return 0;
}
