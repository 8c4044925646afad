/*
 * When the next update pass runs: every rule of it, in one module.
 *
 * What goes in: the start of the main loop, reload requests (SIGHUP, and
 * the passes the check asks for), shutdown, the start and end of each pass
 * with the failed download count, what each update download's answer
 * showed (how soon its first byte came, a Retry-After of a 503 or 429),
 * and what each periodic check of the apply-settings check learnt
 * (answered or not, an apply "1", the server's status and Retry-After, how
 * soon its first byte came). What comes out: for the main loop "run a pass
 * now", "wait" or "stop"; for the check whether it may ask for a hold, the
 * pause before its next check, and whether it asks for a pass after a
 * pause ("at time T", a pause that a pass start or a shutdown ends without
 * a request) or may ask for the retry pass ("not before T").
 *
 * The rules (each one function of schedule.cpp, named after it):
 * - first pass: the main loop's first pass runs after start-up, even when
 *   a shutdown was asked for during start-up; requests made during
 *   start-up are that first pass's.
 * - requests: a reload request (SIGHUP) while the loop waits makes one
 *   pass; reload requests made while a pass runs cause no further pass; a
 *   wake-up without a request makes none. A pass the check asks for (an
 *   apply, a retry) is remembered: one asked for during a pass makes one
 *   more pass after it, however many there were. A shutdown ends the loop
 *   after the pass in progress, never during one.
 * - apply splay: an apply answered "1" asks for a pass after a random
 *   pause below the splay (none with a splay of 0).
 * - pause cancelled: that pause, and the one before the retry pass after
 *   recovery, end early without a request of their own when a pass starts
 *   or a shutdown is asked for.
 * - retry pause: after a pass with a failed download (webdb_failed_count
 *   grew during it) the retry pause starts at the check delay and doubles
 *   with every such pass up to the retry ceiling, each pause a random
 *   value between half and all of the current one, and at least the
 *   "retry-after floor" of the pass's downloads; a pass without a failure
 *   clears webdb_failed and starts it over. While webdb_failed is set, an
 *   answered periodic check asks for the retry pass, but only once the
 *   pause after the last pass is over, and only once per pause; never
 *   while a pass runs.
 * - retry-after floor: the Retry-After seconds of a 503 or 429 (capped at
 *   the retry ceiling) are a floor, and the pause is that floor plus a
 *   random part of up to half of it (so up to 1.5 times the ceiling),
 *   never the floor exactly: hosts turned away together do not come back
 *   together.
 * - slow answer: an answer whose first byte came more than the slow limit
 *   (webdb_slow_answer; 0: none is slow) after the hold the check asked
 *   for (0 without one), or after the request of an update download. It
 *   counts for the check pacing like a failure; a slow update download
 *   counts so for the next periodic check.
 * - check pacing: a periodic check that the server did not answer, or
 *   answered slowly, is followed by a pause doubling from the check delay
 *   up to the ceiling, jittered as the retry pause, and at least the
 *   retry-after floor; while the check backs off like that, the periodic
 *   checks ask for no hold. A check answered on time pauses the check
 *   delay and ends the backing off. A check aborted on purpose pauses the
 *   check delay and changes nothing.
 * - failure spread: the pause after the first failed check (after
 *   answered ones), and after each further one while the doubling is
 *   below the window, is a random value in the window [0, min(the hold the
 *   check asks for when not backing off plus the check delay, the
 *   ceiling, 30 s)], not the doubling's value; the first one starts the
 *   doubling at half the window at least (so the second failure is spread
 *   too and the third pauses between half and all of the window): a fleet
 *   whose held checks a server's end cuts all at once does not return at
 *   once, nor do the hosts that a short outage turns away a second time.
 * - hold floor: a check made while backing off, or answered slowly, that
 *   the server answered "0" sooner than the hold the check asks for when
 *   not backing off starts the next one only once that hold's time has
 *   passed since it began (the pace of a held check).
 * - recovery spread: the first check answered on time after backing off
 *   asks for the retry pass after a random pause in [0, min(the pause
 *   before that check, 30 s)], or at once when that pause was a failure
 *   spread: the hosts are spread already, and a second spread would only
 *   show each of them to the server in two different moments.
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
 * thread's (its pacing state is its own); the update download calls are
 * the main thread's; the retry due time, the pass count, webdb_failed, the
 * slow update download mark and the pass's Retry-After floor are atomics
 * shared by the threads. The main loop's
 * requests are a value its owner guards (update_lock, qzup2d/main_loop.h).
 */
#ifndef QZ_SCHEDULE_H
#define QZ_SCHEDULE_H

#include <atomic>

#include "lib/settings.h"

/* The schedule's keys: webdb_retry_max_delay (the retry ceiling, seconds),
 * webdb_apply_splay (ms) and webdb_slow_answer (the slow limit, seconds). */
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
 * the cap of the retry and check pauses), the apply splay and the slow
 * limit (ms; 0: no answer is slow). Also starts the retry pause over, with
 * no retry owed and no slow update download noted. */
void schedule_configure(long long check_delay_ms, long long retry_ceiling_ms, long long splay_ms,
                        long long slow_ms);
/* schedule_configure() with `check_delay_ms` and the table's values. */
void schedule_apply_settings(long long check_delay_ms);
/* The clock and random source of every decision; null: the system's. */
void schedule_use_sources(schedule_clock_fn clock, schedule_random_fn random);

/* ---- the main loop ---- */

/* The main loop's requests. Kept by the loop's owner under its lock. */
struct schedule_loop {
    unsigned long requests = 0; /* reload requests made so far */
    unsigned long seen = 0;     /* `requests` when the last pass ended */
    unsigned long checks = 0;   /* passes the check asked for so far */
    unsigned long checks_seen = 0; /* `checks` when the last pass began */
    bool passed = false;        /* a pass has begun */
};
enum class schedule_loop_next { run_pass, wait, stop };
/* A loop begins (a process may run more than one, one at a time): its
 * first pass is still to come. */
void schedule_loop_begins(schedule_loop *loop);
/* A reload request (shutdown requests also make one, to wake the loop). */
void schedule_loop_request(schedule_loop *loop);
/* A pass the check asks for. */
void schedule_loop_check_request(schedule_loop *loop);
/* What the loop does now, `shutdown` being asked for or not. */
schedule_loop_next schedule_loop_decide(const schedule_loop &loop, bool shutdown);
/* The loop starts the pass it was told to run: the requests so far are
 * that pass's. */
void schedule_loop_pass_begins(schedule_loop *loop);
/* The pass ended: the reload requests made during it are dropped. */
void schedule_loop_pass_ends(schedule_loop *loop);

/* ---- the frame of every pass (the main loop) ---- */

/* A pass starts: counted, the failed download count noted, no retry pass
 * asked for while it runs. */
void schedule_pass_started();
/* The pass ended: the retry pause rule. */
void schedule_pass_finished();
/* Passes started so far. */
unsigned long schedule_passes_started();

/* ---- update downloads (the main thread; tests on others) ---- */

/* What an update download's answer showed: the milliseconds from its
 * request to the first byte (-1 when none came), its HTTP status (0 none)
 * and Retry-After seconds (-1 none). Feeds the rules "slow answer" (for
 * the next periodic check) and "retry-after floor" (for the retry pause
 * after the pass in progress). */
void schedule_update_answer(long long first_byte_ms, long http_status, long retry_after);

/* ---- the check thread ---- */

/* The thread begins its periodic checks: the check pacing starts over.
 * Returns the pause before the first one (the check delay). */
long long schedule_check_thread_begins();
/* Whether the next periodic check may ask the server to hold it (not
 * while the check backs off). */
bool schedule_check_may_hold();
/* A periodic check begins now (the schedule's clock); `hold_ms` is the
 * hold it asks for when it may (0: none). Returns
 * schedule_check_may_hold(). */
bool schedule_check_begins(long long hold_ms);
/* What follows a periodic check. */
struct schedule_check_next {
    long long pause_ms;     /* before the next periodic check */
    bool reached_again;     /* the first answered check after failed ones */
    bool request_pass;      /* ask for a pass, */
    long long request_after_ms; /* after this pause (0: at once) */
};
/* The decision after a periodic check (the one schedule_check_begins()
 * began last; none: one that began at the clock's 0 without a hold):
 * `aborted` on purpose (counts for nothing), `answered` by the server
 * itself, `apply` its answer was "1", the HTTP status (0 none),
 * Retry-After in seconds (-1 none) and the milliseconds from the request
 * to the answer's first byte (-1 none came). Takes the retry pass when it
 * is due (one request per pause). */
schedule_check_next schedule_after_check(bool aborted, bool answered, bool apply,
                                         long http_status, long retry_after,
                                         long long first_byte_ms = -1);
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
    bool spread = false; /* pause_ms is a failure spread */
};
/* One periodic check as the pacing rules see it. */
struct webdb_check_report {
    bool answered = false;       /* by the server itself */
    bool apply = false;          /* its answer was "1" */
    bool slow = false;           /* rule "slow answer" */
    long http_status = 0;        /* 0 none */
    long retry_after = -1;       /* seconds; -1 none */
    long long hold_ms = 0;       /* the hold it asked for (0 none) */
    long long usual_hold_ms = 0; /* the hold it asks for when not backing off */
    long long elapsed_ms = 0;    /* from its start to its end */
    long long last_pause_ms = 0; /* the pause before it */
    bool last_pause_spread = false; /* that pause was a failure spread */
};
/* The rules "check pacing", "retry-after floor", "failure spread",
 * "hold floor" and "recovery spread" on `backoff` (first_ms the check
 * delay, max_ms the ceiling, current_ms 0 while not backing off) for one
 * check. */
webdb_check_pace webdb_applysettingscheck_pace(webdb_retry_backoff *backoff,
                                               const webdb_check_report &check,
                                               schedule_random_fn random);

#endif
