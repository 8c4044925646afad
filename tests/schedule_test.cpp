/*
 * The schedule's rules, walked as sequences of events on a fake clock with
 * a random source that picks an end of its range: the main loop's
 * requests, the retry pause after failed passes and its taking, an apply's
 * splay and what ends it, and the check's pacing.
 */
#include "qzup2d/schedule.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

long long fake_now = 0;
long long fake_clock()
{
    return fake_now;
}

/* The random source: the low or the high end of the range asked for, and
 * the last range asked for. */
bool pick_high = true;
long long asked_low = -1, asked_high = -1;
long long fake_random(long long low, long long high)
{
    asked_low = low;
    asked_high = high;
    return pick_high ? high : low;
}

class Schedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_now = 0;
        pick_high = true;
        asked_low = asked_high = -1;
        schedule_use_sources(fake_clock, fake_random);
        schedule_configure(1000, 60000, 0, 10000);
        schedule_check_thread_begins();
        webdb_failed_count = 0;
        webdb_failed = 0;
    }
    void TearDown() override { schedule_use_sources(nullptr, nullptr); }

    /* One pass ending at `end_ms`, with `failures` failed downloads in it
     * (as webdb_download counts them). */
    static void pass(int failures, long long end_ms)
    {
        schedule_pass_started();
        for (int i = 0; i < failures; ++i) {
            ++webdb_failed_count;
            webdb_failed = 1;
        }
        fake_now = end_ms;
        schedule_pass_finished();
    }
    /* An answered periodic check at `now_ms` without an apply: whether it
     * asks for a pass at once. */
    static bool retry_requested_at(long long now_ms)
    {
        fake_now = now_ms;
        schedule_check_next next = schedule_after_check(false, true, false, 200, -1);
        EXPECT_FALSE(next.request_pass && next.request_after_ms != 0);
        return next.request_pass;
    }
};

/* The main loop's rules "first pass" and "requests": each script is a
 * series of events ('R' a reload request, 'C' a pass the check asks for,
 * 'S' a shutdown asked for, 'P' the loop starts the pass it was told to
 * run, 'E' that pass ends, 'L' a new loop begins) and, after each, what
 * the loop would do ('r' run a pass, 'w' wait, 's' stop). Deciding again
 * without an event is a wake-up without a request. */
TEST_F(Schedule, MainLoopRunsOnePassPerBurstOfRequests)
{
    struct Script {
        const char *name, *events, *decisions;
    } scripts[] = {
        {"the first pass runs; requests during start-up are its", "LRRPE", "rrrww"},
        {"a shutdown during start-up still runs the first pass", "LSPE", "rrss"},
        {"reload requests during a pass make no pass", "LPRRRE", "rwrrrw"},
        {"a request while waiting makes one pass", "LPERPE", "rwwrww"},
        {"the check's requests during a pass make one pass", "LPCCEPE", "rwrrrww"},
        {"a shutdown during a pass ends the loop after it", "LPRSE", "rwrss"},
        {"a second loop runs its first pass", "LPELPE", "rwwrww"},
    };
    for (const Script &s : scripts) {
        SCOPED_TRACE(s.name);
        schedule_loop loop;
        bool shutdown = false;
        const std::string events = s.events, decisions = s.decisions;
        ASSERT_EQ(events.size(), decisions.size());
        for (size_t i = 0; i < events.size(); ++i) {
            switch (events[i]) {
            case 'R':
                schedule_loop_request(&loop);
                break;
            case 'C':
                schedule_loop_check_request(&loop);
                break;
            case 'E':
                schedule_loop_pass_ends(&loop);
                break;
            case 'S':
                shutdown = true;
                schedule_loop_request(&loop); /* the shutdown request wakes the loop */
                break;
            case 'P':
                ASSERT_EQ(schedule_loop_decide(loop, shutdown), schedule_loop_next::run_pass);
                schedule_loop_pass_begins(&loop);
                break;
            case 'L':
                schedule_loop_begins(&loop);
                break;
            }
            const schedule_loop_next expected = decisions[i] == 'r'   ? schedule_loop_next::run_pass
                                                : decisions[i] == 'w' ? schedule_loop_next::wait
                                                                      : schedule_loop_next::stop;
            for (int wake = 0; wake < 2; ++wake)
                EXPECT_EQ(schedule_loop_decide(loop, shutdown), expected) << "after event " << i;
        }
    }
}

/* After failed passes the retry pause doubles from the check delay up to
 * the ceiling, each pause between half and all of the current value; a
 * pass without a failure clears webdb_failed and starts it over. */
TEST_F(Schedule, RetryPauseDoublesToTheCeilingAndStartsOver)
{
    schedule_configure(1000, 5000, 0, 10000);
    struct Step {
        int failures;
        long long end;
        bool high;
        long long low_asked, high_asked, due;
    } steps[] = {
        {1, 10000, true, 500, 1000, 11000},
        {2, 20000, false, 1000, 2000, 21000},
        {1, 30000, true, 2000, 4000, 34000},
        {1, 40000, true, 2500, 5000, 45000}, /* 8000 capped */
        {1, 50000, true, 2500, 5000, 55000},
        {0, 60000, true, -1, -1, 0},          /* no failure: none owed */
        {1, 70000, true, 500, 1000, 71000},   /* and it starts over */
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        pick_high = s.high;
        asked_low = asked_high = -1;
        pass(s.failures, s.end);
        EXPECT_EQ(webdb_failed.load(), s.failures > 0 ? 1 : 0);
        EXPECT_EQ(asked_low, s.low_asked);
        EXPECT_EQ(asked_high, s.high_asked);
        if (s.failures == 0) {
            EXPECT_FALSE(retry_requested_at(s.end + 100000));
            continue;
        }
        EXPECT_FALSE(retry_requested_at(s.due - 1));
        EXPECT_TRUE(retry_requested_at(s.due));
        EXPECT_FALSE(retry_requested_at(s.due + 1)); /* one request per pause */
    }
}

/* The retry pass is never asked for while a pass runs, nor by a check the
 * server did not answer; the next pass's end owes a new one. */
TEST_F(Schedule, RetryNotDuringAPassNorAfterAFailedCheck)
{
    schedule_configure(1000, 60000, 0, 10000);
    pass(1, 0);
    schedule_pass_started();
    EXPECT_FALSE(retry_requested_at(100000));
    fake_now = 100000;
    ++webdb_failed_count;
    schedule_pass_finished(); /* due 102000 */
    fake_now = 200000;
    EXPECT_FALSE(schedule_after_check(false, false, false, 0, -1).request_pass);
    /* The failed check above made the next answered one the retry pass
     * after recovery, at once here (random 0): the due retry is not taken
     * as well. */
    pick_high = false;
    schedule_check_next back = schedule_after_check(false, true, false, 200, -1);
    EXPECT_TRUE(back.reached_again);
    EXPECT_TRUE(back.request_pass);
    EXPECT_TRUE(retry_requested_at(200001));
    EXPECT_FALSE(retry_requested_at(200002));
}

/* An apply asks for its pass after a random pause below the splay (none
 * with 0); a pass start or a shutdown cancels that pause. */
TEST_F(Schedule, ApplySplayEndedByAPassOrShutdown)
{
    for (long long splay : {0LL, 5000LL}) {
        SCOPED_TRACE("splay " + std::to_string(splay));
        schedule_configure(1000, 60000, splay, 10000);
        asked_low = asked_high = -1;
        schedule_check_next next = schedule_after_check(false, true, true, 200, -1);
        EXPECT_TRUE(next.request_pass);
        EXPECT_FALSE(next.reached_again);
        EXPECT_EQ(next.pause_ms, 1000);
        EXPECT_EQ(next.request_after_ms, splay > 0 ? splay - 1 : 0);
        EXPECT_EQ(asked_high, splay > 0 ? splay - 1 : -1);
    }
    const unsigned long passes = schedule_passes_started();
    EXPECT_FALSE(schedule_pass_request_cancelled(passes, false));
    EXPECT_TRUE(schedule_pass_request_cancelled(passes, true));
    schedule_pass_started();
    schedule_pass_finished();
    EXPECT_TRUE(schedule_pass_request_cancelled(passes, false));
    EXPECT_FALSE(schedule_pass_request_cancelled(schedule_passes_started(), false));
}

/* The check pacing as the check thread sees it: failures double the pause
 * from the check delay up to the ceiling, Retry-After of a 503 or 429 is a
 * floor (capped), no hold is asked for after failures, an aborted check
 * changes nothing, and the first answered check asks for the retry pass;
 * an apply answered then takes the splay's pause instead. */
TEST_F(Schedule, CheckPacingWithRetryAfterFloorsAndTheCap)
{
    schedule_configure(1000, 20000, 3000, 10000);
    EXPECT_EQ(schedule_check_thread_begins(), 1000);
    struct Step {
        bool aborted, answered, apply;
        long status, retry_after;
        bool high;
        long long pause;
        bool hold_after, reached_again, request;
        long long request_after;
    } steps[] = {
        {false, true, false, 200, -1, true, 1000, true, false, false, 0},
        {false, false, false, 0, -1, true, 1000, false, false, false, 0},
        {false, false, false, 503, 10, false, 10000, false, false, false, 0}, /* 1000 of 2000 */
        {true, false, false, 0, -1, true, 1000, false, false, false, 0},     /* aborted */
        {false, false, false, 429, 1, true, 4000, false, false, false, 0},
        {false, false, false, 500, 99, true, 8000, false, false, false, 0},  /* not 503/429 */
        {false, false, false, 503, 600, false, 20000, false, false, false, 0}, /* capped */
        {false, false, false, 0, -1, true, 20000, false, false, false, 0},
        {false, true, true, 200, -1, true, 1000, true, true, true, 2999},   /* apply first */
        {false, true, false, 200, -1, true, 1000, true, false, false, 0},
        {false, false, false, 0, -1, true, 1000, false, false, false, 0},   /* over again */
        {false, true, false, 200, -1, true, 1000, true, true, true, 0},  /* after a spread: at once */
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        pick_high = s.high;
        schedule_check_next next =
            schedule_after_check(s.aborted, s.answered, s.apply, s.status, s.retry_after);
        EXPECT_EQ(next.pause_ms, s.pause);
        EXPECT_EQ(schedule_check_may_hold(), s.hold_after);
        EXPECT_EQ(next.reached_again, s.reached_again);
        EXPECT_EQ(next.request_pass, s.request);
        if (s.request) {
            EXPECT_EQ(next.request_after_ms, s.request_after);
        }
    }
    /* A new thread starts the pacing over. */
    schedule_after_check(false, false, false, 0, -1);
    EXPECT_EQ(schedule_check_thread_begins(), 1000);
    EXPECT_TRUE(schedule_check_may_hold());
}

/* The pacing rules on the fake clock, one periodic check per step: it
 * begins at `begin` asking for `hold` (when it may), ends at `end` with
 * what the server said and when its first byte came; then the pause before
 * the next, whether that one may hold, and the retry pass after recovery.
 * Delay 1 s, ceiling 60 s, slow limit 10 s. */
TEST_F(Schedule, PausesAreSpreadSlowAnswersBackOffAndEarlyAnswersKeepTheHoldsPace)
{
    struct Step {
        const char *name;
        long long begin, hold, end;
        bool answered, apply;
        long status, retry_after;
        long long first_byte;
        bool high;
        long long pause;
        bool hold_after, reached_again, request;
        long long request_after;
    } steps[] = {
        {"held, answered at its end", 0, 60000, 60000, true, false, 200, -1, 60000, true,
         1000, true, false, false, 0},
        {"healthy: an early 0 keeps the delay", 61000, 60000, 61100, true, false, 200, -1, 100,
         true, 1000, true, false, false, 0},
        {"first failure of a held check: up to 30 s", 62100, 60000, 62200, false, false, 0, -1,
         -1, true, 30000, false, false, false, 0},
        {"failing again, the doubling below the window: spread, its low end", 92200, 60000,
         92300, false, false, 0, -1, -1, false, 0, false, false, false, 0},
        {"503 Retry-After 50: the floor plus up to half", 107300, 60000, 107400, false, false,
         503, 50, 50, true, 75000, false, false, false, 0},
        {"its low end: the floor, above the doubling's", 123400, 60000, 123500, false, false, 503,
         50, 50, false, 50000, false, false, false, 0},
        {"Retry-After over the ceiling: capped, jitter on top", 143500, 60000, 143600, false,
         false, 429, 900, 50, true, 90000, false, false, false, 0},
        {"back, an early 0: the retry pass spread, the hold's pace", 233600, 60000, 233700, true,
         false, 200, -1, 100, true, 59900, true, true, true, 30000},
        {"slow: the first byte over hold + 10 s", 293600, 60000, 363700, true, false, 200, -1,
         70001, false, 500, false, false, false, 0},
        {"slow without a hold, answered early: the hold's pace", 364700, 60000, 379700, true,
         false, 200, -1, 15000, true, 45000, false, false, false, 0},
        {"an apply while slow: no hold floor", 424700, 60000, 439700, true, true, 200, -1, 15000,
         false, 2000, false, false, true, 0},
        {"on time: backing off ends, the hold's pace once more", 443700, 60000, 443800, true,
         false, 200, -1, 10000, false, 59900, true, true, true, 0},
        {"just on time at hold + 10 s", 503700, 60000, 573700, true, false, 200, -1, 70000, true,
         1000, true, false, false, 0},
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string("step ") + std::to_string(i++) + ": " + s.name);
        fake_now = s.begin;
        const bool may = schedule_check_may_hold();
        EXPECT_EQ(schedule_check_begins(s.hold), may);
        fake_now = s.end;
        pick_high = s.high;
        schedule_check_next next = schedule_after_check(false, s.answered, s.apply, s.status,
                                                        s.retry_after, s.first_byte);
        EXPECT_EQ(next.pause_ms, s.pause);
        EXPECT_EQ(schedule_check_may_hold(), s.hold_after);
        EXPECT_EQ(next.reached_again, s.reached_again);
        EXPECT_EQ(next.request_pass, s.request);
        if (s.request) {
            EXPECT_EQ(next.request_after_ms, s.request_after);
        }
    }
}

/* Rule "failure spread" over three failed checks in a row after answered
 * ones: the range each pause is drawn from. The window is the usual hold
 * plus the check delay, at most the ceiling and 30 s; the first failure
 * is spread over it, and so is each next one while the doubling is below
 * it, the first having started the doubling at half the window. */
TEST_F(Schedule, FailedChecksSpreadOverTheWindowThenDouble)
{
    struct Case {
        const char *name;
        long long delay, ceiling, hold;
        long long range[3][2];
    } cases[] = {
        {"a held check: the 30 s window twice, then doubling", 1000, 60000, 60000,
         {{0, 30000}, {0, 30000}, {15000, 30000}}},
        {"a short hold: hold plus delay", 1000, 60000, 5000, {{0, 6000}, {0, 6000}, {3000, 6000}}},
        {"no hold: the doubling is past the window at once", 1000, 60000, 0,
         {{0, 1000}, {1000, 2000}, {2000, 4000}}},
        {"the ceiling below the window", 1000, 20000, 60000,
         {{0, 20000}, {0, 20000}, {10000, 20000}}},
        {"a long delay: the doubling is past the window", 40000, 300000, 60000,
         {{0, 30000}, {40000, 80000}, {80000, 160000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        schedule_configure(c.delay, c.ceiling, 0, 10000);
        schedule_check_thread_begins();
        pick_high = true;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("failure " + std::to_string(i + 1));
            fake_now = 1000 * i;
            EXPECT_EQ(schedule_check_begins(c.hold), i == 0);
            fake_now += 100;
            EXPECT_EQ(schedule_after_check(false, false, false, 0, -1).pause_ms, c.range[i][1]);
            EXPECT_EQ(asked_low, c.range[i][0]);
            EXPECT_EQ(asked_high, c.range[i][1]);
        }
    }
}

/* Rule "recovery spread": the first check answered on time after failed
 * or slow ones ('F' a failed check, 'S' one answered slowly) asks for the
 * retry pass after a random pause of up to the pause before it (30 s at
 * most), or at once when that pause was a failure spread. Hold 60 s,
 * delay 1 s, ceiling 60 s, the random source's high end. */
TEST_F(Schedule, RecoverySpreadUnlessThePauseBeforeWasSpread)
{
    struct Case {
        const char *name, *before;
        long long last_pause, request_after;
    } cases[] = {
        {"after the first failure's spread: at once", "F", 30000, 0},
        {"after the second failure's spread: at once", "FF", 30000, 0},
        {"after a doubling pause: spread", "FFF", 30000, 30000},
        {"after a slow answer: spread up to its pause", "S", 59900, 30000},
        {"a spread, then a slow answer: spread", "FS", 59900, 30000},
        {"a slow answer, then a failure below the window: at once", "SF", 30000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        schedule_check_thread_begins();
        pick_high = true;
        long long last_pause = 0;
        fake_now = 0;
        for (const char *e = c.before; *e; ++e) {
            schedule_check_begins(60000);
            fake_now += 100;
            const bool slow = *e == 'S';
            last_pause = schedule_after_check(false, slow, false, slow ? 200 : 0, -1,
                                              slow ? 70001 : -1)
                             .pause_ms;
            fake_now += 1000;
        }
        EXPECT_EQ(last_pause, c.last_pause);
        schedule_check_begins(60000);
        fake_now += 100;
        const schedule_check_next back = schedule_after_check(false, true, false, 200, -1, 50);
        EXPECT_TRUE(back.reached_again);
        EXPECT_TRUE(back.request_pass);
        EXPECT_EQ(back.request_after_ms, c.request_after);
    }
}

/* What update downloads tell the schedule: a slow one makes the next
 * check back off (once), a 503's Retry-After is a floor of the retry pause
 * after a failed pass (plus up to half of it), and a slow limit of 0
 * makes nothing slow. */
TEST_F(Schedule, UpdateDownloadsSlowTheChecksAndFloorTheRetryPause)
{
    struct Case {
        const char *name;
        long long slow_ms, first_byte;
        long status, retry_after;
        bool failed, high;
        bool check_backs_off;
        long long retry_due;
    } cases[] = {
        {"on time", 10000, 10000, 200, -1, false, true, false, 0},
        {"slow", 10000, 10001, 200, -1, false, true, true, 0},
        {"slow limit 0", 0, 999999, 200, -1, false, true, false, 0},
        {"no byte came", 10000, -1, 0, -1, true, true, false, 101000},
        {"503 Retry-After 30, high", 10000, 5, 503, 30, true, true, false, 145000},
        {"503 Retry-After 30, low", 10000, 5, 503, 30, true, false, false, 130000},
        {"429 over the ceiling", 10000, 5, 429, 600, true, false, false, 160000},
        {"Retry-After without a failed pass", 10000, 5, 503, 30, false, true, false, 0},
        {"Retry-After of a 500: no floor", 10000, 5, 500, 30, true, true, false, 101000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        schedule_configure(1000, 60000, 0, c.slow_ms);
        schedule_check_thread_begins();
        webdb_failed_count = 0;
        webdb_failed = 0;
        pick_high = c.high;
        fake_now = 0;
        schedule_pass_started();
        schedule_update_answer(c.first_byte, c.status, c.retry_after);
        if (c.failed)
            ++webdb_failed_count;
        fake_now = 100000;
        schedule_pass_finished();
        fake_now = 100000;
        schedule_check_begins(60000);
        schedule_after_check(false, true, false, 200, -1, 100);
        EXPECT_EQ(!schedule_check_may_hold(), c.check_backs_off);
        /* Taken once: the next check is on time again. */
        schedule_after_check(false, true, false, 200, -1, 100);
        EXPECT_TRUE(schedule_check_may_hold());
        /* The retry is due at the pause's end: not a moment before. */
        if (c.retry_due > 0) {
            webdb_failed = 1;
            EXPECT_FALSE(retry_requested_at(c.retry_due - 1));
            EXPECT_TRUE(retry_requested_at(c.retry_due));
        }
    }
}

}  // namespace
