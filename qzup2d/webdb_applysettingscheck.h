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
 * open (it carries "webdelay" and "webtotaltime", the hold varied by a
 * random 10 % either way from check to check, so that the held checks of
 * many hosts do not end together). Non-periodic checks (the thread's first
 * one and the module's start-up check) send neither argument and never
 * request a pass.
 *
 * Pacing after failures (webdb_applysettingscheck_pace): a periodic check
 * that the server did not answer (refused, reset, timed out, an HTTP error
 * status, the cache in place of a failed transfer) is followed by a pause
 * that doubles from the check delay up to webdb_retry_max_delay, jittered,
 * and at least the server's Retry-After after a 503 or 429; failed checks
 * request no pass, and the periodic checks after a failed one ask for no
 * hold (they send neither argument), so that the server answers them at
 * once. The first check the server answers again ends that and requests
 * one pass (the retry pass) after a random pause of up to the check
 * delay. An answer "1" requests its pass after a random pause below
 * webdb_apply_splay ms (none with 0). Both pauses end early, without a
 * request of their own, when a pass starts meanwhile (a SIGHUP) or the
 * daemon stops.
 *
 * Settings come from webdb.h. Counters go to qzup2d_stats:
 * webdbApplysettingPerformCounter (every call of perform),
 * webdbApplysettingCheckCounter (every check request made) and
 * webdbApplysettingSignalCounter (every pass requested).
 */
#ifndef QZ_WEBDB_APPLYSETTINGSCHECK_H
#define QZ_WEBDB_APPLYSETTINGSCHECK_H

#include "qzup2d/webdb.h"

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

/* Ends the check thread's splay or retry-jitter pause early (a pass has
 * started, or a shutdown was asked for): the pause then requests no pass.
 * Called by webdb_pass_started() and the shutdown request. Any thread; not
 * from a signal handler. */
void webdb_applysettingscheck_wake();

/* What follows a periodic check: the pause before the next one and
 * whether to request the retry pass (after retry_jitter_ms). */
struct webdb_check_pace {
    long long pause_ms;
    bool retry_pass;
    long long retry_jitter_ms;
};
/* The pacing rule. `backoff` is the check's failure pause (first_ms the
 * check delay, max_ms webdb_retry_max_delay in ms, current_ms 0 while
 * checks are answered), kept by the caller from check to check.
 * `answered`: the server itself answered. A failed check pauses as
 * webdb_retry_after_pass() with a failure schedules (random(current / 2,
 * current), doubling up to max_ms); with `http_status` 503 or 429 and a
 * `retry_after` of 0 seconds or more, at least that long (capped at
 * max_ms). An answered check pauses first_ms; the first one after failed
 * checks also asks for the retry pass, after random(0, first_ms).
 * `random` gives a whole number in [low, high]. */
webdb_check_pace webdb_applysettingscheck_pace(webdb_retry_backoff *backoff, bool answered,
                                               long http_status, long retry_after,
                                               long long (*random)(long long low, long long high));
/* The hold a periodic check asks for: random(total_ms * 9 / 10, total_ms *
 * 11 / 10); 0 for 0. */
long long webdb_applysettingscheck_hold(long long total_ms,
                                        long long (*random)(long long low, long long high));

/* Row callback of the check: `data` is an int flag, set to 1 by a row
 * whose first field is "1" and to 0 by "0"; any other row leaves it.
 * Returns 0. */
int webdb_applysettingscheck_callback(void *data, char **row);

#endif
