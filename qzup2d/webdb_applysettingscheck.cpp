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
 * The pauses of the thread are timed waits on queue_cond (monotonic
 * clock) that a stop ends with a broadcast; webdb_exit is tested under
 * queue_lock before every wait, so a stop that comes just before the wait
 * is not missed. The pause between checks ends only by its time or a stop;
 * the pauses before a requested pass (splay, retry jitter) also end when
 * the schedule cancels them (schedule_pass_request_cancelled: a pass
 * started or a shutdown was asked for); both broadcast through
 * webdb_applysettingscheck_wake(). What follows each periodic check, its
 * pause and its pass request, is the schedule's decision
 * (qzup2d/schedule.h); next_pause_ms belongs to whoever makes periodic
 * checks: the thread.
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
#include <climits>
#include <optional>
#include <random>
#include <string>

#include "base/alloc.h"
#include "lib/qzlog.h"
#include "lib/qztime.h"
#include "lib/rwlock.h"
#include "lib/settings.h"
#include "qzup2d/main.h"
#include "qzup2d/metrics.h"
#include "qzup2d/schedule.h"
#include "qzup2d/stats.h"
#include "qzup2d/webdb_object.h"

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
 * whole of a request, with the log locks and libwebdb's own taken under
 * it; no other lock of this file is taken while it is held, and it is
 * released before main_check_pass_request() (doc/locking.md). */
qz_mutex check_lock QZ_ACQUIRED_BEFORE(current_time_str_lock);

/* queue_lock guards nothing but the pause's wait on queue_cond (and the
 * test of webdb_exit right before it); a leaf lock taken alone
 * (doc/locking.md). The waits on
 * queue_cond are on the monotonic clock, so a change of the wall clock
 * does not stretch a pause. */
qz_mutex queue_lock;
qz_pthread_cond queue_cond;

/* Held for reading by the thread for its whole life; taken for writing by
 * the stopper, holding no lock, to wait for its end (doc/locking.md). */
rwlock_t thread_lock = RWL_INITIALIZER;

/* The check's settings (its table's fields) and what the web database
 * module hands it (webdb_applysettingscheck_use). Written only while the
 * thread does not run (initialisation and termination, on the main
 * thread), so the thread reads them without a lock: it starts after they
 * are written (pthread_create) and is stopped before they are cleared. */
long long check_delay_ms = 1000;
long long web_delay_ms = 3000;
long long web_totaltime_ms = 60000;
/* "webdelay=%llu" and "webtotaltime=%llu"; none when not built. */
std::optional<std::string> web_delay_arg;
std::optional<std::string> web_totaltime_arg;
libwebdb_env *check_env = nullptr;
size_t check_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
int stall_seconds = 60;

/* "NAME=VALUE" of a millisecond setting, or none when out of memory. */
std::optional<std::string> msec_argument(const char *name, long long value)
{
    std::optional<std::string> argument;
    (void)alloc_ok(
        [&] { argument = std::string(name) + "=" + std::to_string((unsigned long long)value); });
    return argument;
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

/* The pause after the last periodic check; the check thread only. */
long long next_pause_ms = 0;

/* The random source of the hold: uniform in [low, high]. */
long long check_random(long long low, long long high)
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<long long>(low, high)(generator);
}

/* A monotonic deadline `delay_ms` from now. */
struct timespec deadline_after(long long delay_ms)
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
    return deadline;
}

/* Waits `delay_ms`, or less when the thread must end. With `until_pass`,
 * also ends when a pass starts or a shutdown is asked for. True when the
 * whole time passed without that. */
bool pause_ms(long long delay_ms, bool until_pass)
{
    const struct timespec deadline = deadline_after(delay_ms);
    const unsigned long passes = schedule_passes_started();
    bool whole = false;
    qz_lock held(queue_lock);
    for (;;) {
        if (webdb_exit.load(std::memory_order_relaxed))
            break;
        if (until_pass && schedule_pass_request_cancelled(passes, shutting_down()))
            break;
        if (queue_cond.wait_until(queue_lock, CLOCK_MONOTONIC, deadline) == ETIMEDOUT) {
            whole = true;
            break;
        }
    }
    return whole;
}

/* Requests a pass after `delay_ms`, unless a pass starts or the daemon
 * stops meanwhile (that pass then does the work, or none is wanted). */
void request_pass_after(long long delay_ms)
{
    if (delay_ms > 0 && !pause_ms(delay_ms, true))
        return;
    if (shutting_down() || webdb_exit.load(std::memory_order_relaxed))
        return;
    qzlog_send(QZLOG_MESSAGE, "WEBDB: applysettings check file updates\n");
    main_check_pass_request();
    qzup2d_stats.webdbApplysettingSignalCounter.fetch_add(1, std::memory_order_relaxed);
}

void *check_thread(void *arg)
{
    rwlock_t *startlock = static_cast<rwlock_t *>(arg);
    webdb_applysettingscheck_perform(0);
    rwl_readlock(&thread_lock);
    rwl_readunlock(startlock); /* the starter may return and free it now */
    next_pause_ms = schedule_check_thread_begins();
    while (!webdb_exit.load(std::memory_order_relaxed)) {
        pause_ms(next_pause_ms, false);
        if (webdb_exit.load(std::memory_order_relaxed))
            break;
        webdb_applysettingscheck_perform(1);
        metrics_refresh();
    }
    rwl_readunlock(&thread_lock);
    return nullptr;
}

}  // namespace

const setting_table webdb_applysettingscheck_settings_table = {
    "webdb",
    {
        {"webdb_applysettingscheck_delay", setting_kind::milliseconds, "1000", 0, 86400000, 0,
         &check_delay_ms},
        {"webdb_applysettingscheck_web_delay", setting_kind::milliseconds, "3000", 0, 86400000, 0,
         &web_delay_ms},
        {"webdb_applysettingscheck_web_totaltime", setting_kind::milliseconds, "60000", 0,
         86400000, 0, &web_totaltime_ms},
    },
};

int webdb_applysettingscheck_prepare()
{
    web_delay_arg = msec_argument("webdelay", web_delay_ms);
    if (!web_delay_arg) {
        qzlog_send(QZLOG_ERROR, "Could not create webdelay argument");
        return 1;
    }
    web_totaltime_arg = msec_argument("webtotaltime", web_totaltime_ms);
    if (!web_totaltime_arg) {
        web_delay_arg.reset();
        qzlog_send(QZLOG_ERROR, "Could not create webtotaltime argument");
        return 1;
    }
    schedule_apply_settings(check_delay_ms);
    return 0;
}

void webdb_applysettingscheck_use(libwebdb_env *env, size_t stacksize, int stall_limit)
{
    check_env = env;
    check_stacksize = stacksize;
    stall_seconds = stall_limit;
}

void webdb_applysettingscheck_release()
{
    web_delay_arg.reset();
    web_totaltime_arg.reset();
    check_env = nullptr;
}

int webdb_check_time_limit(int periodic)
{
    long long limit = stall_seconds;
    /* The hold varies up to 10 % above the setting. */
    const long long hold = web_totaltime_ms;
    if (periodic && hold > 0)
        limit += (hold + hold / 10 + 999) / 1000;
    return limit > INT_MAX ? INT_MAX : (int)limit;
}

int webdb_applysettingscheck_start()
{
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
    pthread_attr_setstacksize(&attr, check_stacksize);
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
    {
        qz_lock held(queue_lock);
        queue_cond.broadcast();
    }
    rwl_writelock(&thread_lock);
    rwl_writeunlock(&thread_lock);
    qzlog_send(QZLOG_MESSAGE, "WEBDB applysettingscheck stopped successfully.\n");
}

void webdb_applysettingscheck_abort()
{
    pthread_once(&pipe_once, pipe_init);
    write_abort_byte();
    webdb_applysettingscheck_wake();
}

void webdb_applysettingscheck_wake()
{
    qz_lock held(queue_lock);
    queue_cond.broadcast();
}

long long webdb_applysettingscheck_hold(long long total_ms,
                                        long long (*random)(long long low, long long high))
{
    if (total_ms <= 0)
        return 0;
    return random(total_ms - total_ms / 10, total_ms + total_ms / 10);
}

void webdb_applysettingscheck_perform(int applyupdate)
{
    qzup2d_stats.webdbApplysettingPerformCounter.fetch_add(1, std::memory_order_relaxed);
    pthread_once(&pipe_once, pipe_init);
    if (!applyupdate) {
        check_wait.store(1);
        write_abort_byte();
    }
    qz_lock held_check(check_lock);
    drain_pipe();
    if ((applyupdate && check_wait.load()) || shutting_down()) {
        held_check.unlock();
        if (!applyupdate)
            check_wait.store(0);
        return;
    }
    qzup2d_stats.webdbApplysettingCheckCounter.fetch_add(1, std::memory_order_relaxed);

    int remote_update = 0;
    /* While the check backs off a periodic check asks to be answered at
     * once (no hold): a server that is back is then known without waiting
     * out a whole hold. The schedule is told the hold all the same: it
     * paces the checks answered sooner than that. */
    const long long hold =
        applyupdate && web_totaltime_arg
            ? webdb_applysettingscheck_hold(web_totaltime_ms, check_random)
            : 0;
    const bool held = applyupdate && schedule_check_begins(hold);
    /* No memory for the hold argument: as a request that cannot be made. */
    const bool hold_total = held && web_totaltime_arg;
    std::string hold_arg;
    webdb_object_ptr obj;
    if (!hold_total || alloc_ok([&] { hold_arg = "webtotaltime=" + std::to_string(hold); }))
        obj.reset(libwebdb_init(
            check_env, CHECK_API, LIBWEBDB_OPTION_CALLBACK_FUNCTION,
            webdb_applysettingscheck_callback, LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1,
            LIBWEBDB_OPTION_CALLBACK_DATA, &remote_update, LIBWEBDB_OPTION_API_POST_ARGUMENT,
            held && web_delay_arg
                ? web_delay_arg->c_str()
                : nullptr,
            LIBWEBDB_OPTION_API_POST_ARGUMENT,
            hold_total ? hold_arg.c_str() : nullptr,
            LIBWEBDB_OPTION_EXIT_FD, exit_pipe[0], LIBWEBDB_OPTION_IO_TIMEOUT,
            webdb_check_time_limit(held), LIBWEBDB_OPTION_EOL));
    if (!obj) {
        held_check.unlock();
        qzlog_send(QZLOG_ERROR, "WEBDB: applysettingscheck could not init webdb object\n");
        if (!applyupdate)
            check_wait.store(0);
        return;
    }
    bool downloaded = libwebdb_download(obj.get()) == 0;
    /* Only an answer of the server itself: a transfer that failed (or was
     * aborted) and fell back to the cache has its error recorded. */
    bool answered = downloaded && !libwebdb_has_error(obj.get());
    const long http_status = libwebdb_http_status(obj.get());
    const long retry_after = libwebdb_retry_after(obj.get());
    const long long first_byte_ms = libwebdb_first_byte_ms(obj.get());
    /* Requests aborted on purpose (a non-periodic check, a stop, a
     * shutdown) are not reported, and do not count for the pace. */
    const bool aborted = check_wait.load() || shutting_down();
    if (!aborted) {
        if (!downloaded)
            qzlog_send(QZLOG_ERROR, "WEBDB: applysettingscheck could not download: %s\n",
                       libwebdb_error(obj.get()));
        else if (!answered)
            qzlog_send(QZLOG_ERROR, "WEBDB: applysettingscheck ignored error: %s\n",
                       libwebdb_error(obj.get()));
        if (!answered && libwebdb_error_detail(obj.get()))
            qzlog_send(QZLOG_ERROR, "Detail: %s\n", libwebdb_error_detail(obj.get()));
    }
    obj.reset();
    held_check.unlock();

    if (!applyupdate) {
        check_wait.store(0);
        return;
    }
    const schedule_check_next next =
        schedule_after_check(aborted, answered, remote_update != 0, http_status, retry_after,
                             first_byte_ms);
    next_pause_ms = next.pause_ms;
    if (next.reached_again)
        qzlog_send(QZLOG_MESSAGE, "WEBDB: applysettingscheck reached the server again\n");
    if (next.request_pass)
        request_pass_after(next.request_after_ms);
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
