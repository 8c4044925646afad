/*
 * Time service: the cached current time and the cron tasks.
 *
 * DESIGN: two detached threads. The manager thread reads the clock once a
 * second, refreshes the cached time and its texts, notes a clock that went
 * backwards in qztime_reset_time, and wakes the cron thread. The cron
 * thread runs one pass over the task list per wake-up, holding
 * crontab_lock for the whole pass. Both threads are stopped through their
 * life locks (see rwlock.h).
 *
 * Locks: crontab_lock (private) is held while task procedures run, so a
 * procedure may take any lock that comes after it in the daemon's lock
 * order (doc/locking.md); current_time_str_lock is a leaf that may be
 * taken with any other lock held.
 *
 * The clock is read through qztime_clock, which tests may replace.
 */
#ifndef QZ_QZTIME_H
#define QZ_QZTIME_H

#include <pthread.h>
#include <stddef.h>
#include <time.h>

#include <atomic>

#include "base/thread_safety.h"

/* Cached wall-clock seconds; written by the manager thread, read by all. */
extern std::atomic<time_t> current_time;
/*
 * Guards current_time_str and current_time_rfc822 while they are written
 * or copied. Held only for the copy: never take another lock under it (a
 * leaf of the lock order, doc/locking.md).
 */
extern qz_mutex current_time_str_lock;
/* current_time as local "%Y-%m-%d %H:%M:%S"; copy it under the lock. */
extern char current_time_str[20] QZ_GUARDED_BY(current_time_str_lock);
extern int current_time_len;
/* current_time as local "%a, %d %b %Y %H:%M:%S %Z"; under the same lock. */
extern char current_time_rfc822[32] QZ_GUARDED_BY(current_time_str_lock);
/*
 * Clock-change flag: set to 1 by the manager thread when the clock went
 * backwards; cleared by the cron thread after a pass that began with it set.
 */
extern std::atomic<int> qztime_reset_time;
/* Value of "TZ" when the service started, or null; not copied. Written
 * only by qztime_initialize(). */
extern char *system_timezone;
/* For code that changes "TZ" while the daemon runs; nothing takes it here
 * (a leaf of the lock order, doc/locking.md). */
extern qz_shared_mutex timezone_env_lock;

/*
 * The clock the service reads (default: time(nullptr)). Tests may point it
 * at a clock of their own before qztime_initialize(); not for production.
 */
extern std::atomic<time_t (*)()> qztime_clock;

typedef struct _crontask *CronTaskPtr;
struct _crontask {
    time_t last_run_time;   /* cached time of the last run, or of creation */
    int interval;           /* seconds; 0 runs at every pass */
    void *(*proc)(void *);  /* the procedure */
    void *data;             /* its argument, not owned */
    CronTaskPtr next;
};

/*
 * Starts the time service: refreshes the cached time and texts from
 * qztime_clock (valid from here on), starts the manager and cron threads.
 * Returns 0 started; 1 when already running ("attempted re-initialize of
 * qztime\n", service untouched) or when a thread could not be started
 * ("Time Service failed to start.\n"; a thread already started is
 * stopped again, so the call may be retried). Main thread only; not from
 * a cron task.
 */
int qztime_initialize();
/*
 * Stops both threads (about a second at most, plus a running pass), frees
 * every task (old handles become invalid) and allows qztime_initialize()
 * again. Without a running service it only frees the tasks. Not from a
 * cron task.
 */
void qztime_terminate();

/*
 * Appends a task that runs on the cron thread every `interval` seconds.
 * Returns its handle (owned by the service, freed by del_cron_task() or
 * qztime_terminate()), or null when out of memory. Any thread, but not
 * from a task procedure (it waits for the running pass).
 */
CronTaskPtr add_cron_task(int interval, void *(*proc)(void *), void *data);
/*
 * Removes and frees `task` if it is in the list; otherwise does nothing.
 * When it returns, the task is not running and never runs again. Any
 * thread, but not from a task procedure.
 */
void del_cron_task(CronTaskPtr task);

/*
 * Internal steps, exposed so that tests can drive them with a clock of
 * their own.
 */

/* Refreshes the cached time from `now`; a `now` before current_time reports
 * the clock change and sets qztime_reset_time. Manager thread (or tests). */
void qztime_update_time_set(time_t now);
/* Reads qztime_clock and calls qztime_update_time_set. */
void qztime_update_time();
/*
 * The due rule of a pass: true if `task->interval` is 0, `now` is a whole
 * multiple of it, or `now` is past `task->last_run_time + interval`.
 */
bool qztime_cron_task_due(const struct _crontask *task, time_t now);
/*
 * One cron pass: notes qztime_reset_time, runs every due task in list
 * order under crontab_lock (each with `now` = current_time read at that
 * task, after setting its last_run_time), then clears qztime_reset_time if
 * it was set when the pass began. Called by the cron thread once per
 * wake-up; tests may call it while the service is stopped.
 */
void qztime_cron_run_pass();
/*
 * Starts `thread_func` as a detached thread with stack size
 * qztime_thread_stacksize and waits (start hand-shake of rwlock.h) until
 * it has read-released the start lock handed to it as argument. Returns 0
 * started, 1 failed (nothing started).
 */
int qztime_start_detached(pthread_t *thread, void *(*thread_func)(void *));
/* Stack size of both threads, 2097152; read by qztime_start_detached().
 * Changed only while the service is stopped. */
extern size_t qztime_thread_stacksize;

#endif
