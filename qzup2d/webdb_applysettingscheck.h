/*
 * The apply-settings check: asks the server through the API
 * "applysettingscheck" whether settings were applied there, and asks the
 * main loop for an update pass (main_check_pass_request) when the schedule
 * (qzup2d/schedule.h) decides so after a periodic check: it answered "1",
 * the server answered again after failed checks, or an update download
 * has failed earlier (webdb_failed) and the retry pause is over.
 *
 * A background thread repeats periodic checks, each followed by a pause of
 * webdb_applysettingscheck_delay ms; the server may hold a periodic check
 * open (it carries "webdelay" and "webtotaltime", the hold varied by a
 * random 10 % either way from check to check, so that the held checks of
 * many hosts do not end together). Non-periodic checks (the thread's first
 * one and the module's start-up check) send neither argument and never
 * request a pass.
 *
 * What follows a periodic check, the pause before the next one and a pass
 * request, is the schedule's (its rules "apply splay", "pause cancelled",
 * "retry pause", "check pacing" and the rules that shape its pauses); it
 * is told when each periodic check begins, the hold it asks for, and when
 * the answer's first byte came. While the check backs off (after failed
 * or slow answers) the periodic checks ask for no hold (they send neither
 * argument), so that a server that is back answers at once.
 *
 * Settings come from its table and webdb_applysettingscheck_use(). Counters
 * go to qzup2d_stats:
 * webdbApplysettingPerformCounter (every call of perform),
 * webdbApplysettingCheckCounter (every check request made) and
 * webdbApplysettingSignalCounter (every pass requested).
 */
#ifndef QZ_WEBDB_APPLYSETTINGSCHECK_H
#define QZ_WEBDB_APPLYSETTINGSCHECK_H

#include <stddef.h>

#include "lib/settings.h"
#include "libwebdb/libwebdb.h"
#include "qzup2d/schedule.h"

/* The check's keys: webdb_applysettingscheck_delay, _web_delay and
 * _web_totaltime (ms). Read as part of the web database module's table. */
extern const setting_table webdb_applysettingscheck_settings_table;

/* After the table was read: builds the "webdelay" and "webtotaltime"
 * arguments and hands the check delay to the schedule. 0, or 1 out of
 * memory (logged "Could not create webdelay argument" or "Could not
 * create webtotaltime argument"). Main thread, at initialisation. */
int webdb_applysettingscheck_prepare();
/* What the web database module gives the check: the check environment
 * (owned by that module), the thread's stack size and the stall limit of
 * its requests in seconds (never 0: a check request is always bounded).
 * Main thread, before the thread starts. */
void webdb_applysettingscheck_use(libwebdb_env *env, size_t stacksize, int stall_limit);
/* Forgets the arguments and the environment. Main thread, after stop. */
void webdb_applysettingscheck_release();

/* Seconds a check request may last: a non-periodic one (`periodic` 0) the
 * stall limit, a periodic one also the longest hold it asks for
 * (webdb_applysettingscheck_web_totaltime plus 10 %, in whole seconds
 * rounded up). Any thread, while the check is prepared. */
int webdb_check_time_limit(int periodic);

/* Starts the detached check thread with the stack size it was given;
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
 * answer; after a periodic one, the pass it requests and the pause
 * before the next are schedule_after_check()'s. Any thread. */
void webdb_applysettingscheck_perform(int applyupdate);

/* Aborts the check request in progress, if any (on whichever thread it
 * runs). The shutdown request calls it after setting main_shutdown, so
 * that no check, the start-up checks included, delays a shutdown. Any
 * thread; not from a signal handler. */
void webdb_applysettingscheck_abort();

/* Ends the check thread's splay or retry-jitter pause early (a pass has
 * started, or a shutdown was asked for): the pause then requests no pass.
 * Called by webdb_pass_started() (qzup2d/main_loop.h) and the shutdown
 * request. Any thread; not from a signal handler. */
void webdb_applysettingscheck_wake();

/* The hold a periodic check asks for: random(total_ms * 9 / 10, total_ms *
 * 11 / 10); 0 for 0. */
long long webdb_applysettingscheck_hold(long long total_ms,
                                        long long (*random)(long long low, long long high));

/* Row callback of the check: `data` is an int flag, set to 1 by a row
 * whose first field is "1" and to 0 by "0"; any other row leaves it.
 * Returns 0. */
int webdb_applysettingscheck_callback(void *data, char **row);

#endif
