/*
 * The daemon's entry: command line and detaching, signals, start-up, the
 * main update loop and shutdown.
 *
 * Everything here runs on the main thread except main_reload_signal() and
 * main_shutdown_signal(), which the signal relay thread and the
 * apply-settings check thread call.
 *
 * The start-up load's policy handle is the global `policy`
 * (QuenzarPolicy *, defined in main.cpp). It is deliberately not declared
 * here: module callbacks take a parameter of that name, and a visible
 * global would shadow-warn in every file that includes this header.
 */
#ifndef QZ_MAIN_H
#define QZ_MAIN_H

#include <pthread.h>
#include <sys/types.h>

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
 * Set to 1, with main_shutdown, when the shutdown signal came from this
 * process itself (a module's stop after a fatal condition, e.g. a log
 * that can no longer be written); never cleared. main_run() then returns
 * 1 after the orderly shutdown. Written by the signal handler.
 */
extern std::atomic<int> main_fatal_stop;

/*
 * update_lock guards only the main loop's wait on update_cond, the request
 * counter behind it and the broadcasts of the request operations; no pass
 * holds it. Take it while holding no other lock; nothing else is taken
 * under it (doc/locking.md). Both statically initialised, never destroyed.
 */
extern qz_mutex update_lock;
extern qz_pthread_cond update_cond;

/* Times the main loop has started to wait on update_cond (diagnostics and
 * tests; a loop that finds a request already made runs the next pass
 * without waiting). */
extern std::atomic<unsigned long> main_waits;
/* Signals the relay thread has passed on to the request operations. */
extern std::atomic<unsigned long> main_signals_relayed;

/* Reload request: one more update pass, at once when the main loop waits,
 * else after the pass in progress (requests made during one pass make one
 * pass together); `sig` is ignored. Any thread; not from a signal handler. */
void main_reload_signal(int sig);
/* Shutdown request: sets main_shutdown, aborts a check request in progress
 * (webdb_applysettingscheck_abort), then wakes the main loop like a reload
 * request; `sig` is ignored. Any thread; not from a signal handler. */
void main_shutdown_signal(int sig);

/*
 * Installs the handlers (SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2 shut
 * down; SIGHUP reloads) with SA_RESTART, and starts the relay thread that
 * turns the handlers' self-pipe bytes into main_shutdown_signal(0) /
 * main_reload_signal(0). QZSUCCESS, or QZFAIL (logged) when the pipe or
 * the thread cannot be created. Main thread only.
 */
int main_signals_start();
/* Stops and joins the relay thread. The handlers stay installed (they
 * still set main_shutdown). Main thread only. */
void main_signals_stop();

/* Start-up: main_init_common(), then main_init_qzupdate() if that
 * succeeded. QZSUCCESS if both succeeded, else QZFAIL. */
int main_init();
/* Time service, persistent lines, registry and module registration.
 * QZSUCCESS or QZFAIL. */
int main_init_common();
/* The configuration load, the updater's store, updater and statistics;
 * the store's findings of the configuration rules (qzup2d/checkconfig.h)
 * are logged as ignored after a good load and name the reason of a failed
 * one. QZSUCCESS or QZFAIL (logged, reason recorded). */
int main_init_qzupdate();

/* Writes `pid` in decimal, no newline, to the pid file under the install
 * root, and remembers that this process wrote it (a failed start-up
 * removes it). Nothing is written or reported if the file cannot be
 * opened. */
void main_write_pid(pid_t pid);

/* Every signal back to its default action (SIGKILL, SIGSTOP and the C
 * library's internal signals excepted) and an empty signal mask, whatever
 * the starting process left; then SIGPIPE ignored. Before any thread. */
void main_reset_signals();

/* Shutdown: terminates the modules (last first) and frees the policy,
 * stops the time service, releases the updater. */
void main_terminate();

/*
 * The main loop: runs `pass` once, then once more after every pass during
 * which requests arrived (however many) and once for requests while it
 * waits; returns once main_shutdown is found set (after the pass in
 * progress, never while a pass runs). A shutdown requested before the loop
 * begins skips the first pass as well. Main thread (one caller at a time).
 */
void main_loop(void (*pass)());

/* One update pass of the daemon: logs "Update pass %lu started.\n" and
 * runs the updater between webdb_pass_started() and webdb_pass_finished(). */
void main_update_pass();

/*
 * The whole process: command line, signal reset, detaching, the
 * single-instance lock, pid file, handlers, start-up, loop and shutdown.
 * Returns the exit status: 0 after an orderly shutdown asked for from
 * outside, 1 after one the daemon started itself (main_fatal_stop); in
 * the detaching parent 0 once the child is ready, 1 when its start-up
 * failed or the fork did. A failed start-up does not return: it prints its
 * reason and exits with status 1 at once, terminating nothing.
 */
int main_run(int argc, char **argv);

#endif
