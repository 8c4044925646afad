/*
 * Time service: the cached current time and the cron tasks.
 *
 * DESIGN: qztime_initialize() starts two detached threads through the
 * start hand-shake of rwlock.h. The manager thread ticks once a second:
 * it computes the deadline of the tick, reads the clock, refreshes the
 * cached time (noting a clock that went backwards in qztime_reset_time),
 * signals cron_cond and sleeps on its own condition variable until the
 * deadline. The cron thread sleeps on cron_cond and runs one pass over the
 * task list per wake-up, holding crontab_lock for the whole pass; a
 * wake-up that arrives during a pass is lost. qztime_terminate() sets
 * qztime_exit, wakes both threads and waits for each by write-locking its
 * life lock, which the thread read-holds for as long as it runs.
 *
 * Lock order (its place in the daemon's: doc/locking.md): qztime_state_lock,
 * then crontab_lock, then whatever the task procedures take.
 * cron_cond_lock, qztime_manager_cond_lock and current_time_str_lock are
 * leaves: nothing else is taken under them.
 *
 * All mutexes and condition variables are statically initialised and are
 * never destroyed, so that a second qztime_initialize() after
 * qztime_terminate() does not re-initialise an object another thread (a
 * logger copying the time text, a late detached thread) may still use.
 */
#include "lib/qztime.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "lib/common.h"
#include "lib/report.h"
#include "lib/rwlock.h"

namespace {
time_t qztime_default_clock()
{
    return time(nullptr);
}
}  // namespace

std::atomic<time_t> current_time{0};
qz_mutex current_time_str_lock;
char current_time_str[20];
int current_time_len = 19;
char current_time_rfc822[32];
std::atomic<int> qztime_reset_time{0};
char *system_timezone = nullptr;
qz_shared_mutex timezone_env_lock;
std::atomic<time_t (*)()> qztime_clock{qztime_default_clock};
size_t qztime_thread_stacksize = 2097152;

namespace {

/*
 * Serialises qztime_initialize() and qztime_terminate() and guards
 * qztime_initialized. Taken first: no other lock is held when it is taken
 * (the outermost lock of doc/locking.md).
 */
qz_mutex qztime_state_lock QZ_ACQUIRED_BEFORE(current_time_str_lock);
/* 1 between a successful qztime_initialize() and qztime_terminate(). */
int qztime_initialized QZ_GUARDED_BY(qztime_state_lock) = 0;

/*
 * Guards the task list (crontab and every task's fields) and is held for
 * the whole of a pass, while task procedures run. May be taken with
 * qztime_state_lock held; a task procedure runs with it held, so it must
 * not call add_cron_task() or del_cron_task() (doc/locking.md).
 */
qz_mutex crontab_lock QZ_ACQUIRED_AFTER(qztime_state_lock)
    QZ_ACQUIRED_BEFORE(current_time_str_lock);
/* Head of the task list, in the order of adding. */
CronTaskPtr crontab QZ_GUARDED_BY(crontab_lock) = nullptr;

/* The manager thread wakes the cron thread through these. Leaf lock,
 * taken also under qztime_state_lock (a stop); doc/locking.md. */
qz_mutex cron_cond_lock QZ_ACQUIRED_AFTER(qztime_state_lock, crontab_lock);
qz_pthread_cond cron_cond;

/* The manager's one-second timed wait (wall clock, as the tick's deadline
 * is); a stop wakes it early. Leaf lock, taken also under
 * qztime_state_lock (a stop); doc/locking.md. */
qz_mutex qztime_manager_cond_lock QZ_ACQUIRED_AFTER(qztime_state_lock, crontab_lock);
qz_pthread_cond qztime_manager_cond;

/* Life locks: read-held by the manager and the cron thread while they run;
 * a stop waits for them holding qztime_state_lock (doc/locking.md). */
rwlock_t qztime_thread_lock = RWL_INITIALIZER;
rwlock_t qztime_cron_thread_lock = RWL_INITIALIZER;

/*
 * Set to 1 by qztime_terminate() (before it wakes the threads) to make both
 * threads end; back to 0 once both have left their loops. The cron thread
 * tests it under cron_cond_lock before waiting, the manager under
 * qztime_manager_cond_lock, so a stop is never missed. Relaxed order is
 * enough: the mutexes order it against the waits.
 */
std::atomic<int> qztime_exit{0};

time_t qztime_read_clock()
{
    return qztime_clock.load(std::memory_order_relaxed)();
}

/* Frees every task. REQUIRES: crontab_lock held. */
void qztime_free_tasks_locked() QZ_REQUIRES(crontab_lock)
{
    while (crontab) {
        CronTaskPtr next = crontab->next;
        delete crontab;
        crontab = next;
    }
}

/* Sets qztime_exit, wakes both threads and waits until each has left. */
void qztime_stop_threads(bool manager_started, bool cron_started)
{
    qztime_exit.store(1, std::memory_order_relaxed);
    {
        qz_lock held(cron_cond_lock);
        cron_cond.broadcast();
    }
    {
        qz_lock held(qztime_manager_cond_lock);
        qztime_manager_cond.broadcast();
    }
    if (manager_started) {
        rwl_writelock(&qztime_thread_lock);
        rwl_writeunlock(&qztime_thread_lock);
    }
    if (cron_started) {
        rwl_writelock(&qztime_cron_thread_lock);
        rwl_writeunlock(&qztime_cron_thread_lock);
    }
    qztime_exit.store(0, std::memory_order_relaxed);
}

/* Body of the manager thread; `arg` is the start lock of the starter. */
void *qztime_manager(void *arg)
{
    rwl_readlock(&qztime_thread_lock);
    rwl_readunlock(static_cast<rwlock_t *>(arg)); /* the starter goes on */

    current_time.store(qztime_read_clock(), std::memory_order_relaxed);
    while (!qztime_exit.load(std::memory_order_relaxed)) {
        struct timespec deadline;
        qztimespec(&deadline, 1, 0);
        qztime_update_time();

        {
            qz_lock held(cron_cond_lock);
            cron_cond.signal();
        }

        /* Sleep until the deadline; early wake-ups other than a stop are
         * slept through, so a tick stays one second long. */
        qz_lock held(qztime_manager_cond_lock);
        while (!qztime_exit.load(std::memory_order_relaxed)) {
            if (qztime_manager_cond.wait_until(qztime_manager_cond_lock, CLOCK_REALTIME,
                                               deadline) != 0)
                break; /* ETIMEDOUT (or a failed wait: end the tick) */
        }
    }

    rwl_readunlock(&qztime_thread_lock);
    return nullptr;
}

/* Body of the cron thread; `arg` is the start lock of the starter. */
void *qztime_cron_manager(void *arg)
{
    rwl_readlock(&qztime_cron_thread_lock);
    rwl_readunlock(static_cast<rwlock_t *>(arg));

    while (!qztime_exit.load(std::memory_order_relaxed)) {
        {
            qz_lock held(cron_cond_lock);
            if (!qztime_exit.load(std::memory_order_relaxed))
                cron_cond.wait(cron_cond_lock);
        }
        if (qztime_exit.load(std::memory_order_relaxed))
            break;
        qztime_cron_run_pass();
    }

    rwl_readunlock(&qztime_cron_thread_lock);
    return nullptr;
}

}  // namespace

void qztime_update_time_set(time_t now)
{
    if (now < current_time.load(std::memory_order_relaxed)) {
        report_send(QZLOG_MESSAGE, "Logger: Detected Clock Change! Rotating Log Files.\n");
        qztime_reset_time.store(1, std::memory_order_relaxed);
    }
    current_time.store(now, std::memory_order_relaxed);

    struct tm tm;
    if (!localtime_r(&now, &tm))
        return; /* not representable: the texts keep their last value */
    char str[sizeof current_time_str];
    char rfc[sizeof current_time_rfc822];
    /* strftime() leaves its buffer undefined when the text does not fit; a
     * text that does not fit is left out rather than published half. */
    size_t str_len = strftime(str, sizeof str, "%Y-%m-%d %H:%M:%S", &tm);
    size_t rfc_len = strftime(rfc, 30, "%a, %d %b %Y %H:%M:%S %Z", &tm);

    qz_lock held(current_time_str_lock);
    if (str_len == (size_t)current_time_len)
        memcpy(current_time_str, str, str_len + 1);
    if (rfc_len > 0)
        memcpy(current_time_rfc822, rfc, rfc_len + 1);
    else
        current_time_rfc822[0] = '\0';
}

void qztime_update_time()
{
    qztime_update_time_set(qztime_read_clock());
}

bool qztime_cron_task_due(const struct _crontask *task, time_t now)
{
    if (task->interval == 0)
        return true;
    if (now % task->interval == 0)
        return true;
    return now > task->last_run_time + task->interval;
}

void qztime_cron_run_pass()
{
    bool reset = qztime_reset_time.load(std::memory_order_relaxed) != 0;

    {
        qz_lock held(crontab_lock);
        for (CronTaskPtr task = crontab; task; task = task->next) {
            time_t now = current_time.load(std::memory_order_relaxed);
            if (qztime_cron_task_due(task, now)) {
                task->last_run_time = now;
                task->proc(task->data);
            }
        }
    }

    /* A flag raised while the pass ran stays set for the next pass. */
    if (reset)
        qztime_reset_time.store(0, std::memory_order_relaxed);
}

int qztime_start_detached(pthread_t *thread, void *(*thread_func)(void *))
{
    rwlock_t start_lock;
    if (rwl_init(&start_lock) != 0)
        return 1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        rwl_destroy(&start_lock);
        return 1;
    }
    int result = 1;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_attr_setstacksize(&attr, qztime_thread_stacksize) == 0) {
        rwl_readlock(&start_lock);
        if (pthread_create(thread, &attr, thread_func, &start_lock) == 0) {
            /* Granted once the thread has read-released the start lock. */
            rwl_writelock(&start_lock);
            rwl_writeunlock(&start_lock);
            result = 0;
        } else {
            rwl_readunlock(&start_lock);
        }
    }
    pthread_attr_destroy(&attr);
    rwl_destroy(&start_lock);
    return result;
}

int qztime_initialize()
{
    qz_lock held(qztime_state_lock);
    if (qztime_initialized) {
        held.unlock();
        report_send(QZLOG_ERROR, "attempted re-initialize of qztime\n");
        return 1;
    }

    qztime_update_time();

    pthread_t manager, cron;
    bool manager_started = qztime_start_detached(&manager, qztime_manager) == 0;
    bool cron_started = manager_started && qztime_start_detached(&cron, qztime_cron_manager) == 0;
    if (!cron_started) {
        /* Leave nothing running, so that a later call starts afresh. */
        qztime_stop_threads(manager_started, false);
        held.unlock();
        report_send(QZLOG_ERROR, "Time Service failed to start.\n");
        return 1;
    }

    system_timezone = getenv("TZ");
    qztime_initialized = 1;
    return 0;
}

void qztime_terminate()
{
    qz_lock held(qztime_state_lock);
    bool running = qztime_initialized != 0;
    if (running)
        qztime_stop_threads(true, true);

    {
        qz_lock tasks(crontab_lock);
        qztime_free_tasks_locked();
    }

    if (running)
        qztime_initialized = 0;
}

CronTaskPtr add_cron_task(int interval, void *(*proc)(void *), void *data)
{
    CronTaskPtr task = new (std::nothrow) _crontask;
    if (!task)
        return nullptr;
    task->interval = interval;
    task->proc = proc;
    task->data = data;
    task->next = nullptr;
    task->last_run_time = current_time.load(std::memory_order_relaxed);

    qz_lock held(crontab_lock);
    CronTaskPtr *link = &crontab;
    while (*link)
        link = &(*link)->next;
    *link = task;
    return task;
}

void del_cron_task(CronTaskPtr task)
{
    qz_lock held(crontab_lock);
    for (CronTaskPtr *link = &crontab; *link; link = &(*link)->next) {
        if (*link == task) {
            *link = task->next;
            delete task;
            break;
        }
    }
}
