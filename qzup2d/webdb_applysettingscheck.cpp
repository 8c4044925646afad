/*
 * The apply-settings check (see webdb_applysettingscheck.h).
 *
 * DESIGN: a check request may be held open by the server for up to
 * webtotaltime ms, so everything that must not wait behind one aborts it
 * through exit_pipe: its read end is every check request's exit
 * descriptor, and one byte written to the write end makes the transfer in
 * progress give up at once. A non-periodic check and a stop first set
 * check_wait, then write the byte; a periodic check that then gets the
 * check lock sees check_wait and does nothing, and its aborted download
 * logs no error. A shutdown request (main_shutdown, set before its byte)
 * works the same way for every check, the start-up checks on the main
 * thread included: that is what ends a start-up that waits for a server
 * that does not answer. Whoever gets the check lock first drains stale
 * bytes (the pipe's read end does not block), so a byte meant for an
 * earlier request never aborts a later one. The pipe is made once, before
 * the first check, and never closed, so a request from any thread always
 * has it. Every request is also bounded in time (webdb_check_time_limit),
 * so a server that stops sending cannot hold the check lock for ever.
 * The pause between periodic checks is a timed wait on queue_cond
 * (monotonic clock) that a stop ends with a broadcast; webdb_exit is
 * tested under queue_lock before waiting, so a stop that comes just before
 * the wait is not missed.
 *
 * Start and stop use the reader-writer hand-shake of lib/rwlock.h: the
 * thread holds thread_lock for reading for its whole life; the stopper
 * takes it for writing to wait for the thread's end.
 */
#include "qzup2d/webdb_applysettingscheck.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/qzlog.h"
#include "lib/rwlock.h"
#include "qzup2d/main.h"
#include "qzup2d/stats.h"
#include "qzup2d/webdb.h"

namespace {

const char *const CHECK_API = "applysettingscheck";

/* The abort pipe, -1 when it could not be made. Made once by pipe_init
 * (pthread_once, before any check) and never closed, so every thread only
 * ever reads the two numbers after that. */
int exit_pipe[2] = {-1, -1};
pthread_once_t pipe_once = PTHREAD_ONCE_INIT;

/* The thread must end. Set by stop; read by the thread. */
std::atomic<int> webdb_exit{0};
/* A non-periodic check or a stop is pending: periodic checks are skipped
 * and their download errors not logged. Set and cleared by the
 * non-periodic check's caller or the stopper; read by the thread. */
std::atomic<int> check_wait{0};

/* Serialises check requests (at most one at a time in the process; it is
 * also what makes the check environment single-threaded). Held for the
 * whole of a request; no other lock of this file is taken while it is
 * held, and it is released before main_reload_signal(). */
pthread_mutex_t check_lock = PTHREAD_MUTEX_INITIALIZER;

/* queue_lock guards nothing but the pause's wait on queue_cond (and the
 * test of webdb_exit right before it); a leaf lock. queue_cond uses the
 * monotonic clock, so a change of the wall clock does not stretch a pause;
 * it is initialised once by queue_cond_init. */
pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t queue_cond;
pthread_once_t queue_cond_once = PTHREAD_ONCE_INIT;

/* Held for reading by the thread for its whole life; taken for writing by
 * the stopper to wait for its end. */
rwlock_t thread_lock = RWL_INITIALIZER;

void queue_cond_init()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&queue_cond, &attr);
    pthread_condattr_destroy(&attr);
}

/* Both ends non-blocking: a stop or an abort must never block on a full
 * pipe, and draining stops when it is empty. */
void pipe_init()
{
    if (pipe2(exit_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        exit_pipe[0] = exit_pipe[1] = -1;
}

/* Discards every pending abort byte. */
void drain_pipe()
{
    char discard[64];
    while (exit_pipe[0] >= 0 && read(exit_pipe[0], discard, sizeof discard) > 0) {
    }
}

bool shutting_down()
{
    return main_shutdown.load(std::memory_order_relaxed) != 0;
}

void write_abort_byte()
{
    const char byte = 1;
    if (exit_pipe[1] >= 0) {
        ssize_t n = write(exit_pipe[1], &byte, 1);
        (void)n; /* a full pipe already holds bytes that abort */
    }
}

/* The pause after a periodic check: returns after `delay_ms`, or earlier
 * when stop broadcasts (or a spurious wake-up happens). */
void pause_ms(long long delay_ms)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (delay_ms < 0)
        delay_ms = 0;
    deadline.tv_sec += (time_t)(delay_ms / 1000);
    deadline.tv_nsec += (long)(delay_ms % 1000) * 1000000L;
    if (deadline.tv_nsec > 999999999L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&queue_lock);
    if (!webdb_exit.load(std::memory_order_relaxed))
        pthread_cond_timedwait(&queue_cond, &queue_lock, &deadline);
    pthread_mutex_unlock(&queue_lock);
}

void *check_thread(void *arg)
{
    rwlock_t *startlock = static_cast<rwlock_t *>(arg);
    webdb_applysettingscheck_perform(0);
    rwl_readlock(&thread_lock);
    rwl_readunlock(startlock); /* the starter may return and free it now */
    while (!webdb_exit.load(std::memory_order_relaxed)) {
        pause_ms(webdb_applysettingscheck_delay);
        if (webdb_exit.load(std::memory_order_relaxed))
            break;
        webdb_applysettingscheck_perform(1);
    }
    rwl_readunlock(&thread_lock);
    return nullptr;
}

}  // namespace

int webdb_applysettingscheck_start()
{
    pthread_once(&queue_cond_once, queue_cond_init);
    rwlock_t startlock;
    if (rwl_init(&startlock) != 0) {
        qzlog_send(QZLOG_ERROR, "WEBDB: failed to start applysettingscheck thread.\n");
        return 1;
    }
    check_wait.store(0);
    webdb_exit.store(0);
    pthread_once(&pipe_once, pipe_init);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, webdb_thread_stacksize);
    rwl_readlock(&startlock);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, check_thread, &startlock);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        rwl_readunlock(&startlock);
        rwl_destroy(&startlock);
        qzlog_send(QZLOG_ERROR, "WEBDB: failed to start applysettingscheck thread.\n");
        return 1;
    }
    /* Granted once the thread has made its first check and released its
     * read lock. */
    rwl_writelock(&startlock);
    rwl_writeunlock(&startlock);
    rwl_destroy(&startlock);
    qzlog_send(QZLOG_MESSAGE, "WEBDB: applysettings check thread started successfully.\n");
    return 0;
}

void webdb_applysettingscheck_stop()
{
    qzlog_send(QZLOG_MESSAGE, "WEBDB applysettingscheck stopping...\n");
    check_wait.store(1);
    webdb_exit.store(1);
    write_abort_byte();
    pthread_once(&queue_cond_once, queue_cond_init);
    pthread_mutex_lock(&queue_lock);
    pthread_cond_broadcast(&queue_cond);
    pthread_mutex_unlock(&queue_lock);
    rwl_writelock(&thread_lock);
    rwl_writeunlock(&thread_lock);
    qzlog_send(QZLOG_MESSAGE, "WEBDB applysettingscheck stopped successfully.\n");
}

void webdb_applysettingscheck_abort()
{
    pthread_once(&pipe_once, pipe_init);
    write_abort_byte();
}

void webdb_applysettingscheck_perform(int applyupdate)
{
    qzup2d_stats.webdbApplysettingPerformCounter.fetch_add(1, std::memory_order_relaxed);
    pthread_once(&pipe_once, pipe_init);
    if (!applyupdate) {
        check_wait.store(1);
        write_abort_byte();
    }
    pthread_mutex_lock(&check_lock);
    drain_pipe();
    if ((applyupdate && check_wait.load()) || shutting_down()) {
        pthread_mutex_unlock(&check_lock);
        if (!applyupdate)
            check_wait.store(0);
        return;
    }
    qzup2d_stats.webdbApplysettingCheckCounter.fetch_add(1, std::memory_order_relaxed);

    int remote_update = 0;
    libwebdb_object *obj = libwebdb_init(
        webdb_applysettingscheck_env, CHECK_API, LIBWEBDB_OPTION_CALLBACK_FUNCTION,
        webdb_applysettingscheck_callback, LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1,
        LIBWEBDB_OPTION_CALLBACK_DATA, &remote_update, LIBWEBDB_OPTION_API_POST_ARGUMENT,
        applyupdate && webdb_applysettingscheck_web_delay_arg
            ? webdb_applysettingscheck_web_delay_arg->c_str()
            : nullptr,
        LIBWEBDB_OPTION_API_POST_ARGUMENT,
        applyupdate && webdb_applysettingscheck_web_totaltime_arg
            ? webdb_applysettingscheck_web_totaltime_arg->c_str()
            : nullptr,
        LIBWEBDB_OPTION_EXIT_FD, exit_pipe[0], LIBWEBDB_OPTION_IO_TIMEOUT,
        webdb_check_time_limit(applyupdate), LIBWEBDB_OPTION_EOL);
    if (!obj) {
        pthread_mutex_unlock(&check_lock);
        qzlog_send(QZLOG_ERROR, "WEBDB: applysettingscheck could not init webdb object\n");
        if (!applyupdate)
            check_wait.store(0);
        return;
    }
    bool downloaded = webdb_download_internal(obj, 0) == 0;
    /* Only an answer of the server itself: a transfer that failed (or was
     * aborted) and fell back to the cache has its error recorded. */
    bool answered = downloaded && !libwebdb_has_error(obj);
    /* Requests aborted on purpose (a non-periodic check, a stop, a
     * shutdown) are not reported. */
    if (!check_wait.load() && !shutting_down()) {
        if (!downloaded)
            qzlog_send(QZLOG_ERROR, "WEBDB: applysettingscheck could not download: %s\n",
                       libwebdb_error(obj));
        else if (!answered)
            qzlog_send(QZLOG_ERROR, "WEBDB: applysettingscheck ignored error: %s\n",
                       libwebdb_error(obj));
    }
    libwebdb_free(obj);
    pthread_mutex_unlock(&check_lock);

    if (!applyupdate) {
        check_wait.store(0);
        return;
    }
    if (remote_update ||
        (answered && webdb_failed.load(std::memory_order_relaxed) && webdb_retry_take())) {
        qzlog_send(QZLOG_MESSAGE, "WEBDB: applysettings check file updates\n");
        main_reload_signal(0);
        qzup2d_stats.webdbApplysettingSignalCounter.fetch_add(1, std::memory_order_relaxed);
    }
}

int webdb_applysettingscheck_callback(void *data, char **row)
{
    int *flag = static_cast<int *>(data);
    if (!flag || !row || !row[0])
        return 0;
    if (strcmp(row[0], "1") == 0)
        *flag = 1;
    else if (strcmp(row[0], "0") == 0)
        *flag = 0;
    return 0;
}
