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
long long slow_ms = 10000;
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
/* The periodic check in progress or last made, and the pause before it;
 * the check thread only. */
long long check_began_ms = 0;
long long check_hold_ms = 0;       /* the hold it asked for */
long long check_usual_hold_ms = 0; /* the hold it asks for when it may */
long long check_last_pause_ms = 0;
bool check_last_pause_spread = false;
/* An update download answered slowly since the last periodic check: set
 * by the main thread, taken by the check thread. */
std::atomic<bool> update_slow{false};
/* The largest Retry-After floor (ms) of the pass in progress's downloads,
 * 0 none; raised by update downloads, read and cleared by the pass
 * frame. */
std::atomic<long long> pass_retry_after_ms{0};

/* Longest spread of the first check after a failure and of the retry
 * pass after recovery. */
constexpr long long SPREAD_MAX_MS = 30000;

/* Rule "first pass": it runs, whatever was asked for during start-up. */
bool first_pass_runs(bool)
{
    return true;
}

/* Rule "requests": a reload request since the last pass ended (made while
 * the loop waits), or a pass the check asked for since the last pass
 * began, however many, owes one pass. */
bool requests_owe_pass(const schedule_loop &loop)
{
    return loop.requests != loop.seen || loop.checks != loop.checks_seen;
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

/* Rule "retry-after floor": 0 unless a 503 or 429 gave Retry-After;
 * then the floor (capped at `cap_ms`) plus random(0, floor / 2). */
long long retry_after_floor(long http_status, long retry_after, long long cap_ms,
                            schedule_random_fn random)
{
    if ((http_status != 503 && http_status != 429) || retry_after < 0)
        return 0;
    const long long cap = cap_ms > 0 ? cap_ms : 1;
    const long long floor = retry_after > cap / 1000 ? cap : (long long)retry_after * 1000;
    return floor + random(0, floor / 2);
}

/* Rule "slow answer": the first byte came more than the slow limit after
 * `allowed_ms` (the hold asked for, 0 for an update download). */
bool answer_slow(long long first_byte_ms, long long allowed_ms)
{
    return slow_ms > 0 && first_byte_ms >= 0 && first_byte_ms > allowed_ms + slow_ms;
}

/* Rule "failure spread", its window: up to the hold the check asks for
 * when not backing off plus the check delay, the ceiling and 30 s. */
long long spread_window(long long usual_hold_ms, long long first_ms, long long cap_ms)
{
    return std::min({usual_hold_ms + first_ms, cap_ms > 0 ? cap_ms : 1, SPREAD_MAX_MS});
}

/* Rule "failure spread": the pause after a failed check spread over
 * `window`; the doubling of `b` goes on from half the window at least. */
long long failure_spread(webdb_retry_backoff *b, long long window, schedule_random_fn random)
{
    b->current_ms = std::max(b->current_ms, window / 2);
    return random(0, window);
}

/* Rule "hold floor": the least pause after a check answered "0" that
 * lasted `elapsed_ms` while backing off (0: none). */
long long hold_floor(long long usual_hold_ms, long long elapsed_ms)
{
    return elapsed_ms < usual_hold_ms ? usual_hold_ms - elapsed_ms : 0;
}

/* Rule "recovery spread": the pause before the retry pass after recovery,
 * after a pause of `last_pause_ms` that was a failure spread or not. */
long long recovery_spread(long long last_pause_ms, bool last_pause_spread,
                          schedule_random_fn random)
{
    if (last_pause_spread)
        return 0;
    return random(0, std::clamp(last_pause_ms, 0LL, SPREAD_MAX_MS));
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
int slow_answer_s = 10;

}  // namespace

const setting_table schedule_settings_table = {
    "webdb",
    {
        {"webdb_retry_max_delay", setting_kind::seconds, "300", 0, 86400, 0, &retry_max_delay_s},
        {"webdb_apply_splay", setting_kind::milliseconds, "0", 0, 86400000, 0, &apply_splay_ms},
        {"webdb_slow_answer", setting_kind::seconds, "10", 0, 86400, 0, &slow_answer_s},
    },
};

void schedule_apply_settings(long long check_delay)
{
    schedule_configure(check_delay, (long long)retry_max_delay_s * 1000, apply_splay_ms,
                       (long long)slow_answer_s * 1000);
}

void schedule_configure(long long check_delay, long long retry_ceiling, long long splay,
                        long long slow)
{
    check_delay_ms = check_delay;
    retry_ceiling_ms = retry_ceiling;
    splay_ms = splay;
    slow_ms = slow;
    retry_backoff = webdb_retry_backoff{check_delay, retry_ceiling, 0};
    retry_due_ms.store(0);
    update_slow.store(false);
    pass_retry_after_ms.store(0);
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

void schedule_loop_check_request(schedule_loop *loop)
{
    ++loop->checks;
}

void schedule_loop_pass_begins(schedule_loop *loop)
{
    loop->seen = loop->requests;
    loop->checks_seen = loop->checks;
    loop->passed = true;
}

void schedule_loop_pass_ends(schedule_loop *loop)
{
    loop->seen = loop->requests;
}

void schedule_pass_started()
{
    passes_started.fetch_add(1);
    failed_count_at_pass_start = webdb_failed_count;
    retry_due_ms.store(LLONG_MAX);
    pass_retry_after_ms.store(0);
}

void schedule_pass_finished()
{
    bool failed = webdb_failed_count != failed_count_at_pass_start;
    if (!failed)
        webdb_failed.store(0, std::memory_order_relaxed);
    const long long now = now_ms();
    long long due = webdb_retry_after_pass(&retry_backoff, failed, now, random_source);
    const long long floor = pass_retry_after_ms.exchange(0);
    if (failed && floor > 0)
        due = std::max(due, now + floor);
    retry_due_ms.store(due);
}

void schedule_update_answer(long long first_byte_ms, long http_status, long retry_after)
{
    if (answer_slow(first_byte_ms, 0))
        update_slow.store(true);
    const long long floor =
        retry_after_floor(http_status, retry_after, retry_ceiling_ms, random_source);
    long long seen = pass_retry_after_ms.load();
    while (floor > seen && !pass_retry_after_ms.compare_exchange_weak(seen, floor)) {
    }
}

unsigned long schedule_passes_started()
{
    return passes_started.load();
}

long long schedule_check_thread_begins()
{
    pace_backoff = webdb_retry_backoff{check_delay_ms, retry_ceiling_ms, 0};
    check_began_ms = now_ms();
    check_hold_ms = check_usual_hold_ms = 0;
    check_last_pause_ms = check_delay_ms;
    check_last_pause_spread = false;
    return check_delay_ms;
}

bool schedule_check_may_hold()
{
    return pace_backoff.current_ms == 0;
}

bool schedule_check_begins(long long hold_ms)
{
    const bool may = schedule_check_may_hold();
    check_began_ms = now_ms();
    check_usual_hold_ms = hold_ms > 0 ? hold_ms : 0;
    check_hold_ms = may ? check_usual_hold_ms : 0;
    return may;
}

schedule_check_next schedule_after_check(bool aborted, bool answered, bool apply,
                                         long http_status, long retry_after,
                                         long long first_byte_ms)
{
    webdb_check_pace pace{check_delay_ms, false, 0};
    if (!aborted) {
        webdb_check_report check;
        check.answered = answered;
        check.apply = apply;
        /* A slow update download counts for this check, which takes it. */
        const bool update_was_slow = update_slow.exchange(false);
        check.slow = (answered && answer_slow(first_byte_ms, check_hold_ms)) || update_was_slow;
        check.http_status = http_status;
        check.retry_after = retry_after;
        check.hold_ms = check_hold_ms;
        check.usual_hold_ms = check_usual_hold_ms;
        check.elapsed_ms = now_ms() - check_began_ms;
        check.last_pause_ms = check_last_pause_ms;
        check.last_pause_spread = check_last_pause_spread;
        pace = webdb_applysettingscheck_pace(&pace_backoff, check, random_source);
    }
    check_last_pause_ms = pace.pause_ms;
    check_last_pause_spread = pace.spread;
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

/* Rule "check pacing", with the rules that shape its pauses. */
webdb_check_pace webdb_applysettingscheck_pace(webdb_retry_backoff *backoff,
                                               const webdb_check_report &check,
                                               schedule_random_fn random)
{
    const long long first = backoff->first_ms > 0 ? backoff->first_ms : 0;
    const bool was_backing_off = backoff->current_ms != 0;
    webdb_check_pace pace{first, false, 0};
    if (check.answered && !check.slow) {
        if (was_backing_off) {
            pace.retry_pass = true;
            pace.retry_jitter_ms =
                recovery_spread(check.last_pause_ms, check.last_pause_spread, random);
        }
        webdb_retry_after_pass(backoff, false, 0, random);
    } else {
        const long long doubling = was_backing_off ? backoff->current_ms : first;
        pace.pause_ms = webdb_retry_after_pass(backoff, true, 0, random);
        const long long window = spread_window(check.usual_hold_ms, first, backoff->max_ms);
        if (!check.answered && (!was_backing_off || doubling < window)) {
            pace.pause_ms = failure_spread(backoff, window, random);
            pace.spread = true;
        }
        pace.pause_ms = std::max(
            pace.pause_ms,
            retry_after_floor(check.http_status, check.retry_after, backoff->max_ms, random));
    }
    if (check.answered && !check.apply && (was_backing_off || check.slow))
        pace.pause_ms = std::max(pace.pause_ms, hold_floor(check.usual_hold_ms, check.elapsed_ms));
    return pace;
}
