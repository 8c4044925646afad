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
 * The clock is read through qztime_clock, which tests may replace.
 */
#ifndef QZ_QZTIME_H
#define QZ_QZTIME_H

#include <pthread.h>
#include <time.h>

#include <atomic>

/* Cached wall-clock seconds; written by the manager thread, read by all. */
extern std::atomic<time_t> current_time;
/* current_time as local "%Y-%m-%d %H:%M:%S"; copy it under the lock. */
extern char current_time_str[20];
extern int current_time_len;
/* current_time as local "%a, %d %b %Y %H:%M:%S %Z"; under the same lock. */
extern char current_time_rfc822[32];
/*
 * Guards current_time_str and current_time_rfc822 while they are written
 * or copied. Held only for the copy: never take another lock under it.
 */
extern pthread_mutex_t current_time_str_lock;
/*
 * Clock-change flag: set to 1 by the manager thread when the clock went
 * backwards; cleared by the cron thread after a pass that began with it set.
 */
extern std::atomic<int> qztime_reset_time;
/* Value of "TZ" when the service started, or null; not copied. */
extern char *system_timezone;
/* For code that changes "TZ" while the daemon runs; nothing takes it here. */
extern pthread_rwlock_t timezone_env_lock;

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

/* Starts both threads. 0 started, 1 failed (already running, or no thread). */
int qztime_initialize();
/* Stops both threads (about a second at most), frees every task. */
void qztime_terminate();

/*
 * Appends a task that runs on the cron thread every `interval` seconds.
 * Returns its handle (owned by the service), or null when out of memory.
 * Must not be called from a task procedure.
 */
CronTaskPtr add_cron_task(int interval, void *(*proc)(void *), void *data);
/*
 * Removes and frees `task` if it is in the list; otherwise does nothing.
 * When it returns, the task is not running and never runs again. Must not
 * be called from a task procedure.
 */
void del_cron_task(CronTaskPtr task);

/* Refreshes the cached time from `now` (internal; exposed for tests). */
void qztime_update_time_set(time_t now);
/* Reads qztime_clock and calls qztime_update_time_set (internal). */
void qztime_update_time();

#endif
