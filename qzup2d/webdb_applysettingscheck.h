/*
 * The apply-settings check: asks the server through the API
 * "applysettingscheck" whether settings were applied there, and asks the
 * main loop for an update pass (main_reload_signal) when a periodic check
 * answers "1", or when an update download has failed earlier (webdb_failed),
 * the server itself answered the check and the retry pause is over
 * (webdb.h).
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
 * periodic check finding a non-periodic one or a stop pending, and any
 * check once main_shutdown is set, does nothing but count itself. A
 * request lasts at most webdb_check_time_limit(applyupdate) seconds. Only
 * an answer from the server itself (no error recorded) counts as an
 * answer: a periodic one requests a pass when it is "1", or when
 * webdb_failed is set and webdb_retry_take() allows a retry. Any thread. */
void webdb_applysettingscheck_perform(int applyupdate);

/* Aborts the check request in progress, if any (on whichever thread it
 * runs). The shutdown request calls it after setting main_shutdown, so
 * that no check, the start-up checks included, delays a shutdown. Any
 * thread; not from a signal handler. */
void webdb_applysettingscheck_abort();

/* Row callback of the check: `data` is an int flag, set to 1 by a row
 * whose first field is "1" and to 0 by "0"; any other row leaves it.
 * Returns 0. */
int webdb_applysettingscheck_callback(void *data, char **row);

#endif
