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
 * Lock order: qztime_state_lock, then crontab_lock, then whatever the task
 * procedures take. cron_cond_lock, qztime_manager_cond_lock and
 * current_time_str_lock are leaves: nothing else is taken under them.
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
#include "lib/qzlog.h"
#include "lib/rwlock.h"

namespace {
time_t qztime_default_clock()
{
    return time(nullptr);
}
}  // namespace

std::atomic<time_t> current_time{0};
char current_time_str[20];
int current_time_len = 19;
char current_time_rfc822[32];
pthread_mutex_t current_time_str_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> qztime_reset_time{0};
char *system_timezone = nullptr;
pthread_rwlock_t timezone_env_lock;
std::atomic<time_t (*)()> qztime_clock{qztime_default_clock};
size_t qztime_thread_stacksize = 2097152;

namespace {

/*
 * Serialises qztime_initialize() and qztime_terminate() and guards
 * qztime_initialized. Taken first: no other lock of this module is held
 * when it is taken.
 */
pthread_mutex_t qztime_state_lock = PTHREAD_MUTEX_INITIALIZER;
/* 1 between a successful qztime_initialize() and qztime_terminate(). Guarded
 * by qztime_state_lock. */
int qztime_initialized = 0;

/*
 * Guards the task list (crontab and every task's fields) and is held for
 * the whole of a pass, while task procedures run. May be taken with
 * qztime_state_lock held; a task procedure runs with it held, so it must
 * not call add_cron_task() or del_cron_task().
 */
pthread_mutex_t crontab_lock = PTHREAD_MUTEX_INITIALIZER;
/* Head of the task list, in the order of adding. Guarded by crontab_lock. */
CronTaskPtr crontab = nullptr;

/* The manager thread wakes the cron thread through these. Leaf lock. */
pthread_mutex_t cron_cond_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cron_cond = PTHREAD_COND_INITIALIZER;

/* The manager's one-second timed wait; a stop wakes it early. Leaf lock. */
pthread_mutex_t qztime_manager_cond_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t qztime_manager_cond = PTHREAD_COND_INITIALIZER;

/* Life locks: read-held by the manager and the cron thread while they run. */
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
void qztime_free_tasks_locked()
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
    pthread_mutex_lock(&cron_cond_lock);
    pthread_cond_broadcast(&cron_cond);
    pthread_mutex_unlock(&cron_cond_lock);
    pthread_mutex_lock(&qztime_manager_cond_lock);
    pthread_cond_broadcast(&qztime_manager_cond);
    pthread_mutex_unlock(&qztime_manager_cond_lock);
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

        pthread_mutex_lock(&cron_cond_lock);
        pthread_cond_signal(&cron_cond);
        pthread_mutex_unlock(&cron_cond_lock);

        /* Sleep until the deadline; early wake-ups other than a stop are
         * slept through, so a tick stays one second long. */
        pthread_mutex_lock(&qztime_manager_cond_lock);
        while (!qztime_exit.load(std::memory_order_relaxed)) {
            if (pthread_cond_timedwait(&qztime_manager_cond, &qztime_manager_cond_lock,
                                       &deadline) != 0)
                break; /* ETIMEDOUT (or a failed wait: end the tick) */
        }
        pthread_mutex_unlock(&qztime_manager_cond_lock);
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
        pthread_mutex_lock(&cron_cond_lock);
        if (!qztime_exit.load(std::memory_order_relaxed))
            pthread_cond_wait(&cron_cond, &cron_cond_lock);
        pthread_mutex_unlock(&cron_cond_lock);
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
        qzlog_send(QZLOG_MESSAGE, "Logger: Detected Clock Change! Rotating Log Files.\n");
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

    pthread_mutex_lock(&current_time_str_lock);
    if (str_len == (size_t)current_time_len)
        memcpy(current_time_str, str, str_len + 1);
    if (rfc_len > 0)
        memcpy(current_time_rfc822, rfc, rfc_len + 1);
    else
        current_time_rfc822[0] = '\0';
    pthread_mutex_unlock(&current_time_str_lock);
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

    pthread_mutex_lock(&crontab_lock);
    for (CronTaskPtr task = crontab; task; task = task->next) {
        time_t now = current_time.load(std::memory_order_relaxed);
        if (qztime_cron_task_due(task, now)) {
            task->last_run_time = now;
            task->proc(task->data);
        }
    }
    pthread_mutex_unlock(&crontab_lock);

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
    pthread_mutex_lock(&qztime_state_lock);
    if (qztime_initialized) {
        pthread_mutex_unlock(&qztime_state_lock);
        qzlog_send(QZLOG_ERROR, "attempted re-initialize of qztime\n");
        return 1;
    }

    qztime_update_time();

    pthread_t manager, cron;
    bool manager_started = qztime_start_detached(&manager, qztime_manager) == 0;
    bool cron_started = manager_started && qztime_start_detached(&cron, qztime_cron_manager) == 0;
    if (!cron_started) {
        /* Leave nothing running, so that a later call starts afresh. */
        qztime_stop_threads(manager_started, false);
        pthread_mutex_unlock(&qztime_state_lock);
        qzlog_send(QZLOG_ERROR, "Time Service failed to start.\n");
        return 1;
    }

    system_timezone = getenv("TZ");
    pthread_rwlock_init(&timezone_env_lock, nullptr);
    qztime_initialized = 1;
    pthread_mutex_unlock(&qztime_state_lock);
    return 0;
}

void qztime_terminate()
{
    pthread_mutex_lock(&qztime_state_lock);
    bool running = qztime_initialized != 0;
    if (running)
        qztime_stop_threads(true, true);

    pthread_mutex_lock(&crontab_lock);
    qztime_free_tasks_locked();
    pthread_mutex_unlock(&crontab_lock);

    if (running) {
        pthread_rwlock_destroy(&timezone_env_lock);
        qztime_initialized = 0;
    }
    pthread_mutex_unlock(&qztime_state_lock);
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

    pthread_mutex_lock(&crontab_lock);
    CronTaskPtr *link = &crontab;
    while (*link)
        link = &(*link)->next;
    *link = task;
    pthread_mutex_unlock(&crontab_lock);
    return task;
}

void del_cron_task(CronTaskPtr task)
{
    pthread_mutex_lock(&crontab_lock);
    for (CronTaskPtr *link = &crontab; *link; link = &(*link)->next) {
        if (*link == task) {
            *link = task->next;
            delete task;
            break;
        }
    }
    pthread_mutex_unlock(&crontab_lock);
}
