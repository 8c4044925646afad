/*
 * The daemon's statistics record (see stats.h).
 */
#include "qzup2d/stats.h"

#include <time.h>

#include "lib/snmp_lib.h"

// Holds the one statistics record that the daemon's threads update in place, and publishes part of
// it over SNMP. stats_init() clears the fields and then calls stats_load_register_snmp(), which
// walks a constant table and registers the address of each listed field under its own identifier.
// Registration passes addresses, not values, so the fields must stay where they are for the life
// of the process.
qzup2d_stats_t qzup2d_stats;

namespace {

/* The last summary, and the check failures counted before its pass ended;
 * main thread. */
stats_pass_summary last_pass;
unsigned long passes_summarised = 0;
unsigned long check_failures_before = 0;
unsigned long from_cache_before = 0;

}  // namespace

double stats_clock()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

const stats_pass_summary &stats_pass_summarise(double began, int installed,
                                               unsigned long check_failures)
{
    stats_pass_summary s;
    s.seconds = stats_clock() - began;
    s.downloaded = qzup2d_stats.updateSuccessDownloadsNumber.load(std::memory_order_relaxed);
    s.installed = installed;
    const int checks_failed = (int)(check_failures - check_failures_before);
    check_failures_before = check_failures;
    const unsigned long from_cache =
        qzup2d_stats.updateFromCacheDownloadsCounter.load(std::memory_order_relaxed);
    s.from_cache = (int)(from_cache - from_cache_before);
    from_cache_before = from_cache;
    s.install_failed = qzup2d_stats.updateFailureInstallsNumber.load(std::memory_order_relaxed);
    s.failed = qzup2d_stats.updateFailureDownloadsNumber.load(std::memory_order_relaxed) +
               checks_failed + s.install_failed + s.from_cache;
    s.unchanged = s.downloaded - installed - checks_failed - s.install_failed;
    if (s.unchanged < 0)
        s.unchanged = 0;
    last_pass = s;
    ++passes_summarised;
    return last_pass;
}

const stats_pass_summary &stats_last_pass()
{
    return last_pass;
}

unsigned long stats_passes_summarised()
{
    return passes_summarised;
}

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
    qzup2d_stats.updateFromCacheDownloadsCounter.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateLastServerContactTime.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateFailureInstallsNumber.store(0, std::memory_order_relaxed);
    qzup2d_stats.updateFailureInstallsCounter.store(0, std::memory_order_relaxed);
    from_cache_before = 0;
    return stats_load_register_snmp();
}

namespace {

/* One published object: its registration name, the field it serves (an
 * INTEGER object serves an int field, a Counter32 object a 64-bit one)
 * and its identifier below the daemon's arc 1.3.6.1.4.1.E.1.9. */
struct stats_object {
    const char *name;
    // Exactly one of number and counter is set in a row; the registration loop picks the object's
    // type by testing number first.
    const std::atomic<int> *number;
    const std::atomic<unsigned long> *counter;
    // The last two parts of the identifier: group is 1 for the update fields and 2 for the webdb
    // fields, and item counts from 1 within the group.
    int group;
    int item;
};

const stats_object stats_objects[] = {
    {"qzup2dUpdateSuccessDownloadsNumber", &qzup2d_stats.updateSuccessDownloadsNumber, nullptr, 1, 1},
    {"qzup2dUpdateFailureDownloadsNumber", &qzup2d_stats.updateFailureDownloadsNumber, nullptr, 1, 2},
    {"qzup2dUpdateDownloadBytesNumber", &qzup2d_stats.updateDownloadBytesNumber, nullptr, 1, 3},
    {"qzup2dUpdateSuccessDownloadsCounter", nullptr, &qzup2d_stats.updateSuccessDownloadsCounter, 1, 4},
    {"qzup2dUpdateFailureDownloadsCounter", nullptr, &qzup2d_stats.updateFailureDownloadsCounter, 1, 5},
    {"qzup2dUpdateDownloadBytesCounter", nullptr, &qzup2d_stats.updateDownloadBytesCounter, 1, 6},
    {"qzup2dUpdateApplysettingReloadsCounter", nullptr, &qzup2d_stats.updateApplysettingReloadsCounter, 1, 7},
    {"qzup2dWebdbApplysettingPerformCounter", nullptr, &qzup2d_stats.webdbApplysettingPerformCounter, 2, 1},
    {"qzup2dWebdbApplysettingCheckCounter", nullptr, &qzup2d_stats.webdbApplysettingCheckCounter, 2, 2},
    {"qzup2dWebdbApplysettingSignalCounter", nullptr, &qzup2d_stats.webdbApplysettingSignalCounter, 2, 3},
};

}  // namespace

// Registers the rows in table order. The row for updateDownloadBytesCounter has no number, so it
// becomes a Counter32 with group 1 and item 6, at 1.3.6.1.4.1.E.1.9.1.6.
int stats_load_register_snmp()
{
    for (const stats_object &o : stats_objects) {
        if (o.number)
            snmp_lib_add_int(o.name, o.number, 1, 3, 6, 1, 4, 1, QZ_ENTERPRISE_NUMBER, 1, 9,
                             o.group, o.item, 0);
        else
            snmp_lib_add_counter32(o.name, o.counter, 1, 3, 6, 1, 4, 1, QZ_ENTERPRISE_NUMBER, 1,
                                   9, o.group, o.item, 0);
    }
    return 0;
}
