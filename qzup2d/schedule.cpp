/*
 * When the next update pass runs (see schedule.h). Each rule of the
 * contract is one function here, named after it; the rest is the state
 * the rules keep between calls.
 */
#include "qzup2d/schedule.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <random>

std::atomic<int> webdb_failed_count{0};
std::atomic<int> webdb_failed{0};

namespace {

long long system_clock_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* One generator per thread: the main loop and the check thread both draw. */
long long system_random(long long low, long long high)
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<long long>(low, high)(generator);
}

/* Settings and sources; written only while no pass runs and the check
 * thread does not (schedule.h). */
long long check_delay_ms = 1000;
long long retry_ceiling_ms = 300000;
long long splay_ms = 0;
schedule_clock_fn now_ms = system_clock_ms;
schedule_random_fn random_source = system_random;

/* The retry pause after failed passes; main thread only. */
webdb_retry_backoff retry_backoff;
/* Monotonic ms from which the retry pass may be asked for; LLONG_MAX
 * while a pass runs and once it has been asked for. Written by the pass
 * frame, taken by the check thread. */
std::atomic<long long> retry_due_ms{0};
/* webdb_failed_count when the pass in progress began; main thread only. */
int failed_count_at_pass_start = 0;
/* Passes started; written by the main loop, read by the check thread. */
std::atomic<unsigned long> passes_started{0};
/* The check pacing's failure pause; the check thread only. */
webdb_retry_backoff pace_backoff;

/* Rule "first pass": it runs unless a shutdown was asked for first. */
bool first_pass_runs(bool shutdown)
{
    return !shutdown;
}

/* Rule "requests": every request since the last pass began, however
 * many, owes one pass. */
bool requests_owe_pass(const schedule_loop &loop)
{
    return loop.requests != loop.seen;
}

/* Rule "apply splay": the pause before an apply's pass. */
long long apply_splay_pause()
{
    return splay_ms > 0 ? random_source(0, splay_ms - 1) : 0;
}

/* The jitter of the doubling pauses: between half and all of `current`. */
long long jittered(long long current, schedule_random_fn random)
{
    return random(current / 2, current);
}

/* Rule "retry pause", its taking: yes once the pause is over, and only to
 * one caller per pause. */
bool retry_take()
{
    long long due = retry_due_ms.load();
    if (now_ms() < due)
        return false;
    return retry_due_ms.compare_exchange_strong(due, LLONG_MAX);
}

}  // namespace

namespace {

/* The table's fields; written by the settings read at initialisation. */
int retry_max_delay_s = 300;
long long apply_splay_ms = 0;

}  // namespace

const setting_table schedule_settings_table = {
    "webdb",
    {
        {"webdb_retry_max_delay", setting_kind::seconds, "300", 0, 86400, 0, &retry_max_delay_s},
        {"webdb_apply_splay", setting_kind::milliseconds, "0", 0, 86400000, 0, &apply_splay_ms},
    },
};

void schedule_apply_settings(long long check_delay)
{
    schedule_configure(check_delay, (long long)retry_max_delay_s * 1000, apply_splay_ms);
}

void schedule_configure(long long check_delay, long long retry_ceiling, long long splay)
{
    check_delay_ms = check_delay;
    retry_ceiling_ms = retry_ceiling;
    splay_ms = splay;
    retry_backoff = webdb_retry_backoff{check_delay, retry_ceiling, 0};
    retry_due_ms.store(0);
}

void schedule_use_sources(schedule_clock_fn clock, schedule_random_fn random)
{
    now_ms = clock ? clock : system_clock_ms;
    random_source = random ? random : system_random;
}

void schedule_loop_begins(schedule_loop *loop)
{
    loop->passed = false;
}

void schedule_loop_request(schedule_loop *loop)
{
    ++loop->requests;
}

schedule_loop_next schedule_loop_decide(const schedule_loop &loop, bool shutdown)
{
    if (!loop.passed)
        return first_pass_runs(shutdown) ? schedule_loop_next::run_pass : schedule_loop_next::stop;
    if (shutdown)
        return schedule_loop_next::stop;
    return requests_owe_pass(loop) ? schedule_loop_next::run_pass : schedule_loop_next::wait;
}

void schedule_loop_pass_begins(schedule_loop *loop)
{
    loop->seen = loop->requests;
    loop->passed = true;
}

void schedule_pass_started()
{
    passes_started.fetch_add(1);
    failed_count_at_pass_start = webdb_failed_count;
    retry_due_ms.store(LLONG_MAX);
}

void schedule_pass_finished()
{
    bool failed = webdb_failed_count != failed_count_at_pass_start;
    if (!failed)
        webdb_failed.store(0, std::memory_order_relaxed);
    retry_due_ms.store(webdb_retry_after_pass(&retry_backoff, failed, now_ms(), random_source));
}

unsigned long schedule_passes_started()
{
    return passes_started.load();
}

long long schedule_check_thread_begins()
{
    pace_backoff = webdb_retry_backoff{check_delay_ms, retry_ceiling_ms, 0};
    return check_delay_ms;
}

bool schedule_check_may_hold()
{
    return pace_backoff.current_ms == 0;
}

schedule_check_next schedule_after_check(bool aborted, bool answered, bool apply,
                                         long http_status, long retry_after)
{
    webdb_check_pace pace{check_delay_ms, false, 0};
    if (!aborted)
        pace = webdb_applysettingscheck_pace(&pace_backoff, answered, http_status, retry_after,
                                             random_source);
    schedule_check_next next{pace.pause_ms, pace.retry_pass, false, 0};
    if (apply) {
        next.request_pass = true;
        next.request_after_ms = apply_splay_pause();
    } else if (pace.retry_pass) {
        next.request_pass = true;
        next.request_after_ms = pace.retry_jitter_ms;
    } else if (answered && webdb_failed.load(std::memory_order_relaxed) && retry_take()) {
        next.request_pass = true;
    }
    return next;
}

/* Rule "pause cancelled". */
bool schedule_pass_request_cancelled(unsigned long passes_before, bool shutdown)
{
    return shutdown || passes_started.load() != passes_before;
}

/* Rule "retry pause". */
long long webdb_retry_after_pass(webdb_retry_backoff *b, bool failed, long long now,
                                 schedule_random_fn random)
{
    long long first = b->first_ms > 0 ? b->first_ms : 1;
    long long cap = b->max_ms > 0 ? b->max_ms : 1;
    if (!failed) {
        b->current_ms = 0;
        return 0;
    }
    long long current = std::min(b->current_ms > 0 ? b->current_ms : first, cap);
    long long pause = jittered(current, random);
    b->current_ms = current > cap / 2 ? cap : current * 2;
    return now + pause;
}

/* Rule "check pacing". */
webdb_check_pace webdb_applysettingscheck_pace(webdb_retry_backoff *backoff, bool answered,
                                               long http_status, long retry_after,
                                               schedule_random_fn random)
{
    const long long first = backoff->first_ms > 0 ? backoff->first_ms : 0;
    webdb_check_pace pace{first, false, 0};
    if (answered) {
        if (backoff->current_ms != 0) {
            pace.retry_pass = true;
            pace.retry_jitter_ms = random(0, first);
        }
        webdb_retry_after_pass(backoff, false, 0, random);
        return pace;
    }
    pace.pause_ms = webdb_retry_after_pass(backoff, true, 0, random);
    if ((http_status == 503 || http_status == 429) && retry_after >= 0) {
        const long long cap = backoff->max_ms > 0 ? backoff->max_ms : 1;
        const long long asked = retry_after > cap / 1000 ? cap : (long long)retry_after * 1000;
        pace.pause_ms = std::max(pace.pause_ms, asked);
    }
    return pace;
}
