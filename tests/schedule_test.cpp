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
 * series of events ('R' a request, 'S' a shutdown asked for, 'P' the loop
 * starts the pass it was told to run, 'L' a new loop begins) and, after
 * each, what the loop does ('r' run a pass, 'w' wait, 's' stop). Deciding
 * again without an event is a wake-up without a request. */
TEST_F(Schedule, MainLoopRunsOnePassPerBurstOfRequests)
{
    struct Script {
        const char *name, *events, *decisions;
    } scripts[] = {
        {"the first pass runs; requests during start-up are its", "LRRP", "rrrw"},
        {"a shutdown during start-up skips the first pass", "LS", "rs"},
        {"a burst during a pass makes one pass", "LPRRRP", "rwrrrw"},
        {"a request while waiting makes one pass", "LPRP", "rwrw"},
        {"a shutdown during a pass ends the loop after it", "LPRS", "rwrs"},
        {"a second loop runs its first pass", "LPLP", "rwrw"},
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
        {false, true, false, 200, -1, true, 1000, true, true, true, 1000},  /* the retry pass */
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

}  // namespace
