/*
 * The apply-settings check: asks the server through the API
 * "applysettingscheck" whether settings were applied there, and asks the
 * main loop for an update pass (main_reload_signal) when a periodic check
 * answers "1", or when an update download has failed earlier (webdb_failed)
 * and the check's own download succeeds.
 *
 * A background thread repeats periodic checks, each followed by a pause of
 * webdb_applysettingscheck_delay ms; the server may hold a periodic check
 * open (it carries "webdelay" and "webtotaltime"). Non-periodic checks (the
 * thread's first one and the module's start-up check) send neither
 * argument and never request a pass.
 *
 * Settings come from webdb.h. Counters go to qzup2d_stats:
 * webdbApplysettingPerformCounter (every call of perform),
 * webdbApplysettingCheckCounter (every check request made) and
 * webdbApplysettingSignalCounter (every pass requested).
 */
#ifndef QZ_WEBDB_APPLYSETTINGSCHECK_H
#define QZ_WEBDB_APPLYSETTINGSCHECK_H

/* Starts the detached check thread with stack size webdb_thread_stacksize;
 * returns 0 once the thread has made its first (non-periodic) check, 1
 * when the thread cannot be created (logged; there are then no periodic
 * checks, and stop completes at once). Main thread; not while the thread
 * runs. */
int webdb_applysettingscheck_start();

/* Ends the thread: aborts a check request in progress, ends a pause, and
 * returns once the thread has left its loop. Harmless when the thread was
 * never started. Main thread. */
void webdb_applysettingscheck_stop();

/* One check: `applyupdate` 1 for a periodic check (the thread), 0 for a
 * non-periodic one (which first aborts a periodic request in progress so
 * that it does not wait behind it). Check requests are serialised; a
 * periodic check finding a non-periodic one or a stop pending does nothing
 * but count itself. Any thread. */
void webdb_applysettingscheck_perform(int applyupdate);

/* Row callback of the check: `data` is an int flag, set to 1 by a row
 * whose first field is "1" and to 0 by "0"; any other row leaves it.
 * Returns 0. */
int webdb_applysettingscheck_callback(void *data, char **row);

#endif
