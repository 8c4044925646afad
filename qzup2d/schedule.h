/*
 * When the next update pass runs: every rule of it, in one module.
 *
 * What goes in: the start of the main loop, reload requests (SIGHUP, and
 * the passes the check asks for), shutdown, the start and end of each pass
 * with the failed download count, and what each periodic check of the
 * apply-settings check learnt (answered or not, an apply "1", the server's
 * status and Retry-After). What comes out: for the main loop "run a pass
 * now", "wait" or "stop"; for the check the pause before its next check,
 * and whether it asks for a pass after a pause ("at time T", a pause that
 * a pass start or a shutdown ends without a request) or may ask for the
 * retry pass ("not before T").
 *
 * The rules (each one function of schedule.cpp, named after it):
 * - first pass: the main loop's first pass runs after start-up, except
 *   that a shutdown asked for during start-up skips it; requests made
 *   during start-up are that first pass's.
 * - requests: any number of reload requests made while a pass runs make
 *   exactly one more pass, a request while the loop waits makes one, a
 *   wake-up without a request none; a shutdown ends the loop after the
 *   pass in progress, never during one.
 * - apply splay: an apply answered "1" asks for a pass after a random
 *   pause below the splay (none with a splay of 0).
 * - pause cancelled: that pause, and the one before the retry pass after
 *   recovery, end early without a request of their own when a pass starts
 *   or a shutdown is asked for.
 * - retry pause: after a pass with a failed download (webdb_failed_count
 *   grew during it) the retry pause starts at the check delay and doubles
 *   with every such pass up to the retry ceiling, each pause a random
 *   value between half and all of the current one; a pass without a
 *   failure clears webdb_failed and starts it over. While webdb_failed is
 *   set, an answered periodic check asks for the retry pass, but only once
 *   the pause after the last pass is over, and only once per pause; never
 *   while a pass runs.
 * - check pacing: a periodic check that the server did not answer is
 *   followed by a pause doubling from the check delay up to the ceiling,
 *   jittered as the retry pause, and at least the server's Retry-After
 *   (capped at the ceiling) after a 503 or 429; after such failures the
 *   periodic checks ask for no hold. An answered check pauses the check
 *   delay; the first one after failed checks asks for the retry pass
 *   after random(0, check delay). A check aborted on purpose pauses the
 *   check delay and changes nothing.
 * When one check could ask for a pass by more than one rule, the apply
 * comes first, then the retry pass after recovery, then the retry rule.
 *
 * Time and chance come from the sources of schedule_use_sources():
 * monotonic milliseconds and a uniform random whole number, the system's
 * by default, a test's own when set.
 *
 * Threads: the settings and sources are written only while no pass runs
 * and the check thread does not (the module's initialisation, a test);
 * the pass calls are the main loop's; the check calls are the check
 * thread's (its pacing state is its own); the retry due time, the pass
 * count and webdb_failed are atomics shared by the two. The main loop's
 * requests are a value its owner guards (update_lock, qzup2d/main_loop.h).
 */
#ifndef QZ_SCHEDULE_H
#define QZ_SCHEDULE_H

#include <atomic>

#include "lib/settings.h"

/* The schedule's keys: webdb_retry_max_delay (the retry ceiling, seconds)
 * and webdb_apply_splay (ms). */
extern const setting_table schedule_settings_table;

/* Update downloads that failed (or fell back to the cache) since the
 * module's initialisation. Raised by update downloads and read at the
 * start and end of each pass (the main thread; atomic so that a download
 * on another thread, as tests make them, is no race). */
extern std::atomic<int> webdb_failed_count;
/* 1 once an update download has failed; 0 after initialisation and after
 * every pass without a failed download. Written by the main thread, read
 * by the check thread; relaxed is enough (a single flag, no data published
 * with it). */
extern std::atomic<int> webdb_failed;

/* A uniform random whole number in [low, high]. */
using schedule_random_fn = long long (*)(long long low, long long high);
/* Monotonic milliseconds (any origin). */
using schedule_clock_fn = long long (*)();

/* The settings: the check delay, the retry ceiling (both ms; the first and
 * the cap of the retry and check pauses) and the apply splay (ms). Also
 * starts the retry pause over, with no retry owed. */
void schedule_configure(long long check_delay_ms, long long retry_ceiling_ms, long long splay_ms);
/* schedule_configure() with `check_delay_ms` and the table's values. */
void schedule_apply_settings(long long check_delay_ms);
/* The clock and random source of every decision; null: the system's. */
void schedule_use_sources(schedule_clock_fn clock, schedule_random_fn random);

/* ---- the main loop ---- */

/* The main loop's requests. Kept by the loop's owner under its lock. */
struct schedule_loop {
    unsigned long requests = 0; /* requests made so far */
    unsigned long seen = 0;     /* `requests` when the last pass began */
    bool passed = false;        /* a pass has begun */
};
enum class schedule_loop_next { run_pass, wait, stop };
/* A loop begins (a process may run more than one, one at a time): its
 * first pass is still to come. */
void schedule_loop_begins(schedule_loop *loop);
/* A reload request (shutdown requests also make one, to wake the loop). */
void schedule_loop_request(schedule_loop *loop);
/* What the loop does now, `shutdown` being asked for or not. */
schedule_loop_next schedule_loop_decide(const schedule_loop &loop, bool shutdown);
/* The loop starts the pass it was told to run: the requests so far are
 * that pass's. */
void schedule_loop_pass_begins(schedule_loop *loop);

/* ---- the frame of every pass (the main loop) ---- */

/* A pass starts: counted, the failed download count noted, no retry pass
 * asked for while it runs. */
void schedule_pass_started();
/* The pass ended: the retry pause rule. */
void schedule_pass_finished();
/* Passes started so far. */
unsigned long schedule_passes_started();

/* ---- the check thread ---- */

/* The thread begins its periodic checks: the check pacing starts over.
 * Returns the pause before the first one (the check delay). */
long long schedule_check_thread_begins();
/* Whether the next periodic check may ask the server to hold it (not
 * after failed checks). */
bool schedule_check_may_hold();
/* What follows a periodic check. */
struct schedule_check_next {
    long long pause_ms;     /* before the next periodic check */
    bool reached_again;     /* the first answered check after failed ones */
    bool request_pass;      /* ask for a pass, */
    long long request_after_ms; /* after this pause (0: at once) */
};
/* The decision after a periodic check: `aborted` on purpose (counts for
 * nothing), `answered` by the server itself, `apply` its answer was "1",
 * the HTTP status (0 none) and Retry-After in seconds (-1 none). Takes the
 * retry pass when it is due (one request per pause). */
schedule_check_next schedule_after_check(bool aborted, bool answered, bool apply,
                                         long http_status, long retry_after);
/* Whether a pause before a requested pass ends without its request: a
 * pass started since `passes_before` (schedule_passes_started() when the
 * pause began) or `shutdown` is asked for. */
bool schedule_pass_request_cancelled(unsigned long passes_before, bool shutdown);

/* ---- the two doubling pauses, on state the caller keeps ---- */

/* A doubling pause. first_ms and max_ms come from the settings;
 * current_ms is the value for the next failure, 0 for first_ms. */
struct webdb_retry_backoff {
    long long first_ms = 1000;
    long long max_ms = 300000;
    long long current_ms = 0;
};
/* The retry pause rule after a pass that ended at `now_ms`: with `failed`,
 * the time from which a retry may start, now_ms plus random(current / 2,
 * current), and the current value doubles up to max_ms; without, the pause
 * starts over and the result is 0. */
long long webdb_retry_after_pass(webdb_retry_backoff *b, bool failed, long long now_ms,
                                 schedule_random_fn random);

/* What the check pacing rule gives after one periodic check: the pause
 * before the next one and whether to request the retry pass (after
 * retry_jitter_ms). */
struct webdb_check_pace {
    long long pause_ms;
    bool retry_pass;
    long long retry_jitter_ms;
};
/* The check pacing rule on `backoff` (first_ms the check delay, max_ms
 * the ceiling, current_ms 0 while checks are answered); `answered`, the
 * HTTP status and Retry-After as for schedule_after_check(). */
webdb_check_pace webdb_applysettingscheck_pace(webdb_retry_backoff *backoff, bool answered,
                                               long http_status, long retry_after,
                                               schedule_random_fn random);

#endif
