/*
 * The main loop (see main_loop.h).
 *
 * DESIGN: the loop keeps its requests (schedule_loop) under update_lock
 * and asks the schedule what to do each time it holds the lock: every
 * request operation records a request under update_lock and broadcasts,
 * and the loop tells the schedule right before each pass begins, so the
 * schedule's rule "requests" sees every request made during a pass, and
 * again when it ends (reload requests made during it are dropped; the
 * check's are kept). The decision and the wait are under the same lock
 * as the requests and main_shutdown is tested there, so a request or
 * shutdown between a pass and the wait is never lost. A shutdown during
 * start-up still lets the first pass run (rule "first pass"). Each pass is framed by
 * webdb_pass_started()/webdb_pass_finished(), which feed the schedule's
 * retry pause; after it the pass closes the downloads' kept connection,
 * so an idle host holds only the check's.
 */
#include "qzup2d/main_loop.h"

#include <stdio.h>
#include <time.h>

#include "lib/qzlog.h"
#include "lib/sdnotify.h"
#include "libwebdb/libwebdb.h"
#include "qzup2d/schedule.h"
#include "qzup2d/stats.h"
#include "qzup2d/update.h"
#include "qzup2d/update_commands.h"
#include "qzup2d/webdb.h"
#include "qzup2d/webdb_applysettingscheck.h"

std::atomic<int> main_shutdown{0};
qz_mutex update_lock;
qz_pthread_cond update_cond;
std::atomic<unsigned long> main_waits{0};

namespace {

/* The requests of the loop. */
schedule_loop update_requests QZ_GUARDED_BY(update_lock);

/* Passes run by main_update_pass(); main thread only. */
unsigned long pass_number = 0;

/* Wakes the main loop: one more request, broadcast. */
void wake_main_loop()
{
    qz_lock held(update_lock);
    schedule_loop_request(&update_requests);
    update_cond.broadcast();
}

/* Reports a finished pass to systemd (nothing outside systemd): its
 * time and counts, and readiness again after a reload pass. Downloads
 * answered from a cache in the pass (the growth of their counter since the
 * last report: only passes download through webdb_download()) are named
 * when there are any. */
void main_notify_pass(time_t started)
{
    struct tm tm;
    char when[32] = "";
    if (localtime_r(&started, &tm))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    static unsigned long from_cache_reported = 0; /* main thread */
    const unsigned long from_cache_total =
        qzup2d_stats.updateFromCacheDownloadsCounter.load(std::memory_order_relaxed);
    const int from_cache = (int)(from_cache_total - from_cache_reported);
    from_cache_reported = from_cache_total;
    char cached[32] = "";
    if (from_cache > 0)
        snprintf(cached, sizeof cached, ", %d from cache", from_cache);
    sdnotify_sendf("STATUS=Pass %lu at %s: %d downloaded%s, %d installed, %d failed", pass_number,
                   when, qzup2d_stats.updateSuccessDownloadsNumber.load(std::memory_order_relaxed),
                   cached, update_installed_count(), stats_last_pass().failed);
    if (pass_number > 1)
        sdnotify_send("READY=1");
}

}  // namespace

void main_reload_signal(int)
{
    wake_main_loop();
}

void main_check_pass_request()
{
    qz_lock held(update_lock);
    schedule_loop_check_request(&update_requests);
    update_cond.broadcast();
}

void main_shutdown_signal(int)
{
    main_shutdown.store(1, std::memory_order_relaxed);
    webdb_applysettingscheck_abort();
    wake_main_loop();
}

void main_loop(void (*pass)())
{
    qz_lock held(update_lock);
    schedule_loop_begins(&update_requests);
    for (;;) {
        schedule_loop_next next =
            schedule_loop_decide(update_requests, main_shutdown.load(std::memory_order_relaxed));
        if (next == schedule_loop_next::wait) {
            main_waits.fetch_add(1, std::memory_order_relaxed);
            do
                update_cond.wait(update_lock);
            while ((next = schedule_loop_decide(
                        update_requests, main_shutdown.load(std::memory_order_relaxed))) ==
                   schedule_loop_next::wait);
        }
        if (next == schedule_loop_next::stop)
            return;
        /* Whatever arrives from here on asks for a pass after this one. */
        schedule_loop_pass_begins(&update_requests);
        held.unlock();
        pass();
        held.lock();
        schedule_loop_pass_ends(&update_requests);
    }
}

void webdb_pass_started()
{
    schedule_pass_started();
    webdb_applysettingscheck_wake();
}

void webdb_pass_finished()
{
    schedule_pass_finished();
}

void main_update_pass()
{
    /* Every pass after the first is a reload as systemd sees it. */
    if (pass_number > 0)
        sdnotify_send("RELOADING=1");
    ++pass_number;
    qzlog_send(QZLOG_MESSAGE, "Update pass %lu started.\n", pass_number);
    time_t started = time(nullptr);
    const double began = stats_clock();
    webdb_pass_started();
    update_run();
    webdb_pass_finished();
    /* Between passes the host keeps only the check's connection. */
    libwebdb_env_close_idle(webdb_get_global_env());
    const stats_pass_summary &done =
        stats_pass_summarise(began, update_installed_count(), update_commands_check_failures());
    qzlog_send(QZLOG_MESSAGE,
               "Update pass %lu finished in %.3f seconds: %d downloaded, %d installed, %d "
               "unchanged, %d failed.\n",
               pass_number, done.seconds, done.downloaded, done.installed, done.unchanged,
               done.failed);
    main_notify_pass(started);
}
