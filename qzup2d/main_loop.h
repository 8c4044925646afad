/*
 * The main loop: the update passes, one after another, as the schedule
 * (qzup2d/schedule.h) decides, and the request operations that wake it.
 *
 * Everything here runs on the main thread except main_reload_signal() and
 * main_shutdown_signal(), which the signal relay thread and the
 * apply-settings check thread call.
 */
#ifndef QZ_MAIN_LOOP_H
#define QZ_MAIN_LOOP_H

#include <atomic>

#include "base/thread_safety.h"

/*
 * Shutdown flag: 0 at start, set to 1 by a shutdown request (signal handler
 * or main_shutdown_signal()) and never cleared by the daemon. Read by the
 * main loop. Relaxed ordering suffices: the loop reads it under update_lock
 * after the requester's broadcast under the same lock.
 */
extern std::atomic<int> main_shutdown;

/*
 * update_lock guards only the main loop's wait on update_cond, the
 * requests behind it and the broadcasts of the request operations; no pass
 * holds it. Take it while holding no other lock; nothing else is taken
 * under it (doc/locking.md). Both statically initialised, never destroyed.
 */
extern qz_mutex update_lock;
extern qz_pthread_cond update_cond;

/* Times the main loop has started to wait on update_cond (diagnostics and
 * tests; a loop that finds a request already made runs the next pass
 * without waiting). */
extern std::atomic<unsigned long> main_waits;

/* Reload request: one more update pass (the schedule's rule "requests");
 * `sig` is ignored. Any thread; not from a signal handler. */
void main_reload_signal(int sig);
/* The check's request for a pass (an apply, a retry): remembered even
 * while a pass runs, when it makes one more pass after it (the
 * schedule's rule "requests"). Any thread; not from a signal handler. */
void main_check_pass_request();
/* Shutdown request: sets main_shutdown, aborts a check request in progress
 * (webdb_applysettingscheck_abort), then wakes the main loop like a reload
 * request; `sig` is ignored. Any thread; not from a signal handler. */
void main_shutdown_signal(int sig);

/*
 * The main loop: runs `pass` whenever the schedule says so (its rules
 * "first pass" and "requests"), waiting on update_cond in between; returns
 * once main_shutdown is found set (after the pass in progress, never while
 * a pass runs). Main thread (one caller at a time).
 */
void main_loop(void (*pass)());

/* One update pass of the daemon: logs "Update pass %lu started.\n" and
 * runs the updater between webdb_pass_started() and webdb_pass_finished();
 * then closes the kept connection of the downloads' environment
 * (libwebdb_env_close_idle; the check's environment keeps its own), so
 * that an idle host holds only the check's; then logs its summary (stats_pass_summarise) as "Update pass %lu
 * finished in %.3f seconds: ..." and reports the pass to the service
 * manager. */
void main_update_pass();

/* The frame of every pass, on the main loop's thread: the start tells the
 * schedule (schedule_pass_started) and ends the check thread's pauses
 * before a requested pass (webdb_applysettingscheck_wake), so that they
 * ask the schedule again; the end tells the schedule (the retry pause). */
void webdb_pass_started();
void webdb_pass_finished();

#endif
