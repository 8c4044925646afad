// Tests of the time service: the cached time and its texts, the cron due
// rule and pass (driven directly with a clock of the test's own), and the
// two real threads: clock-change detection, task deletion during a pass,
// re-initialisation and a prompt stop.
#include "lib/qztime.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

using namespace std::chrono_literals;
using testutil::count_of;
using testutil::fake_clock;
using testutil::fake_now;
using testutil::wait_until;

namespace {

// A whole hour, so that offsets read as minutes and seconds of a clock.
constexpr time_t kHour = 1700000000 - 1700000000 % 3600;

// current_time_str and current_time_rfc822 as they should read for `t`.
std::string local_str(time_t t)
{
    struct tm tm;
    EXPECT_NE(localtime_r(&t, &tm), nullptr);
    char buf[20];
    return std::string(buf, strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

std::string local_rfc822(time_t t)
{
    struct tm tm;
    EXPECT_NE(localtime_r(&t, &tm), nullptr);
    char buf[32];
    return std::string(buf, strftime(buf, 30, "%a, %d %b %Y %H:%M:%S %Z", &tm));
}

struct Texts {
    std::string str, rfc822;
};

Texts copy_texts()
{
    qz_lock held(current_time_str_lock);
    return Texts{std::string(current_time_str, current_time_len), current_time_rfc822};
}

using testutil::StderrCapture;


// Task procedures. A Recorder notes each run, under its own mutex since
// the cron thread runs it while the test reads it.
struct Recorder {
    std::mutex m;
    std::vector<std::string> *order = nullptr;  // shared run order, if any
    std::string name;
    std::vector<int> seen_reset;  // qztime_reset_time at each run
    int raise_reset = 0;          // set the flag from inside the run
    int runs()
    {
        std::lock_guard<std::mutex> g(m);
        return (int)seen_reset.size();
    }
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> g(m);
        return seen_reset;
    }
};

void *record(void *arg)
{
    Recorder *r = static_cast<Recorder *>(arg);
    std::lock_guard<std::mutex> g(r->m);
    r->seen_reset.push_back(qztime_reset_time.load());
    if (r->order)
        r->order->push_back(r->name);
    if (r->raise_reset)
        qztime_reset_time.store(1);
    return nullptr;
}

class QztimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_clock_ = qztime_clock.load();
        current_time.store(0);
        qztime_reset_time.store(0);
    }
    void TearDown() override
    {
        qztime_terminate();
        qztime_clock.store(saved_clock_);
        qztime_thread_stacksize = 2097152;
    }
    time_t (*saved_clock_)() = nullptr;
};

TEST_F(QztimeTest, InitializePublishesTimeAndTextsOfTheClock)
{
    fake_now.store(kHour + 754);
    qztime_clock.store(fake_clock);
    ASSERT_EQ(qztime_initialize(), 0);
    EXPECT_EQ(current_time.load(), kHour + 754);
    EXPECT_EQ(current_time_len, 19);
    Texts t = copy_texts();
    EXPECT_EQ(t.str, local_str(kHour + 754));
    EXPECT_EQ(t.rfc822, local_rfc822(kHour + 754));
    EXPECT_EQ(strlen(current_time_str), 19u);
}

TEST_F(QztimeTest, InitializeWithSystemClockHoldsCurrentSecond)
{
    time_t before = time(nullptr);
    ASSERT_EQ(qztime_initialize(), 0);
    time_t cached = current_time.load();
    EXPECT_GE(cached, before);
    EXPECT_LE(cached, time(nullptr));
    std::string text = copy_texts().str;
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_EQ(text.size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? isdigit((unsigned char)text[i]) : text[i] == shape[i])
            << text << " at " << i;
    // The manager may tick between the two reads; a matching pair appears.
    EXPECT_TRUE(wait_until(
        [] {
            time_t now = current_time.load();
            return copy_texts().str == local_str(now);
        },
        5s));
}

TEST(QztimeCronRule, DueRule)
{
    struct Case {
        int interval;
        time_t last, now;
        bool due;
    } cases[] = {
        {0, kHour + 30, kHour + 30, true},        // 0: every pass
        {0, kHour + 30, kHour + 31, true},
        {1, kHour + 30, kHour + 30, true},        // 1: every second is a multiple
        {1, kHour + 31, kHour + 17, true},
        {60, kHour + 30, kHour + 30, false},      // added at 12:00:30
        {60, kHour + 30, kHour + 59, false},
        {60, kHour + 30, kHour + 60, true},       // full minute
        {60, kHour + 60, kHour + 120, true},
        {60, kHour + 60, kHour + 60, true},       // same second, still a multiple
        {60, kHour + 60, kHour + 119, false},
        {60, kHour + 120, kHour + 180 + 1, true}, // 12:03:00 missed, > interval
        {60, kHour + 30, kHour + 90, false},      // exactly last + interval
        {60, kHour + 30, kHour + 91, true},
        {300, kHour, kHour + 600, true},          // whole multiple of 300
        {300, kHour + 550, kHour + 660, false},
        {60, kHour + 3600, kHour + 30, false},    // clock went back an hour
        {60, kHour + 3600, kHour + 60, true},     // next full minute of new time
    };
    for (const Case &c : cases) {
        _crontask task{c.last, c.interval, record, nullptr, nullptr};
        EXPECT_EQ(qztime_cron_task_due(&task, c.now), c.due)
            << "interval " << c.interval << " last +" << c.last - kHour << " now +"
            << c.now - kHour;
    }
}

// One pass after another with the cached time moved by hand: tasks run in
// the order added, each due one gets last_run_time = now.
TEST_F(QztimeTest, CronPassRunsDueTasksInListOrder)
{
    std::vector<std::string> order;
    Recorder minute, every, second;
    minute.order = every.order = second.order = &order;
    minute.name = "60";
    every.name = "0";
    second.name = "1";
    current_time.store(kHour + 30);
    CronTaskPtr t60 = add_cron_task(60, record, &minute);
    CronTaskPtr t0 = add_cron_task(0, record, &every);
    CronTaskPtr t1 = add_cron_task(1, record, &second);
    ASSERT_TRUE(t60 && t0 && t1);
    EXPECT_EQ(t60->last_run_time, kHour + 30);

    struct Step {
        time_t now;
        std::vector<std::string> ran;
    } steps[] = {
        {kHour + 30, {"0", "1"}},
        {kHour + 59, {"0", "1"}},
        {kHour + 60, {"60", "0", "1"}},
        {kHour + 90, {"0", "1"}},
        {kHour + 181, {"60", "0", "1"}},  // 12:03:00 missed
        {kHour + 182, {"0", "1"}},
        {kHour - 3600 + 182, {"0", "1"}},  // clock set back an hour
        {kHour - 3600 + 240, {"60", "0", "1"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE("now +" + std::to_string(s.now - kHour));
        order.clear();
        current_time.store(s.now);
        qztime_cron_run_pass();
        EXPECT_EQ(order, s.ran);
    }
    EXPECT_EQ(t60->last_run_time, kHour - 3600 + 240);
    del_cron_task(t60);
    del_cron_task(t0);
    del_cron_task(t1);
}

TEST_F(QztimeTest, CronPassClearsResetFlagOnlyWhenSetAtItsStart)
{
    Recorder r;
    CronTaskPtr t = add_cron_task(0, record, &r);
    ASSERT_NE(t, nullptr);

    qztime_reset_time.store(1);
    qztime_cron_run_pass();
    EXPECT_EQ(qztime_reset_time.load(), 0);
    EXPECT_EQ(r.seen(), (std::vector<int>{1}));

    // Raised while the pass runs: stays for the next pass, cleared after it.
    r.raise_reset = 1;
    qztime_cron_run_pass();
    EXPECT_EQ(qztime_reset_time.load(), 1);
    r.raise_reset = 0;
    qztime_cron_run_pass();
    EXPECT_EQ(qztime_reset_time.load(), 0);
    EXPECT_EQ(r.seen(), (std::vector<int>{1, 0, 1}));
    del_cron_task(t);
}

TEST_F(QztimeTest, DeletingUnknownOrDeletedTaskChangesNothing)
{
    std::vector<std::string> order;
    Recorder a, b;
    a.order = b.order = &order;
    a.name = "a";
    b.name = "b";
    CronTaskPtr ta = add_cron_task(0, record, &a);
    CronTaskPtr tb = add_cron_task(0, record, &b);
    ASSERT_TRUE(ta && tb);
    _crontask stray{kHour, 0, record, &a, nullptr};

    del_cron_task(ta);
    del_cron_task(ta);  // already deleted
    del_cron_task(&stray);  // never added: must not be freed or linked
    del_cron_task(nullptr);
    qztime_cron_run_pass();
    EXPECT_EQ(order, (std::vector<std::string>{"b"}));
    EXPECT_EQ(stray.next, nullptr);
    del_cron_task(tb);
    order.clear();
    qztime_cron_run_pass();
    EXPECT_TRUE(order.empty());
}

// A task that blocks inside its procedure until the test lets it go.
struct Blocker {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> entered{0};
    std::atomic<bool> finished{false};
};

void *block(void *arg)
{
    Blocker *b = static_cast<Blocker *>(arg);
    if (b->entered.fetch_add(1) == 0) {
        std::unique_lock<std::mutex> g(b->m);
        b->cv.wait_for(g, 20s, [b] { return b->release; });
        b->finished = true;
    }
    return nullptr;
}

TEST_F(QztimeTest, DelCronTaskWaitsForRunningPassAndTaskNeverRunsAgain)
{
    ASSERT_EQ(qztime_initialize(), 0);
    Blocker b;
    Recorder marker;
    CronTaskPtr tb = add_cron_task(0, block, &b);
    CronTaskPtr tm = add_cron_task(0, record, &marker);
    ASSERT_TRUE(tb && tm);
    ASSERT_TRUE(wait_until([&] { return b.entered.load() > 0; }, 5s));

    std::atomic<bool> returned{false}, finished_at_return{false};
    std::thread deleter([&] {
        del_cron_task(tb);
        finished_at_return = b.finished.load();
        returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "del_cron_task returned while its task ran";
    {
        std::lock_guard<std::mutex> g(b.m);
        b.release = true;
    }
    b.cv.notify_all();
    deleter.join();
    EXPECT_TRUE(finished_at_return.load());

    int entered = b.entered.load();
    int marks = marker.runs();
    EXPECT_TRUE(wait_until([&] { return marker.runs() >= marks + 2; }, 10s));
    EXPECT_EQ(b.entered.load(), entered);
}

TEST_F(QztimeTest, ClockGoingBackIsReportedOnceAndSeenByNextPass)
{
    fake_now.store(kHour + 30);
    qztime_clock.store(fake_clock);
    StderrCapture err;
    ASSERT_EQ(qztime_initialize(), 0);
    Recorder r;
    CronTaskPtr t = add_cron_task(0, record, &r);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_until([&] { return r.runs() >= 1; }, 5s));
    EXPECT_EQ(qztime_reset_time.load(), 0);

    fake_now.store(kHour + 30 - 3600);
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<int> s = r.seen();
            return !s.empty() && s.back() == 1;
        },
        5s));
    // Cleared after the pass that saw it, and later passes see 0.
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<int> s = r.seen();
            return s.size() >= 2 && s[s.size() - 2] == 1 && s.back() == 0;
        },
        5s));
    EXPECT_EQ(qztime_reset_time.load(), 0);
    EXPECT_EQ(current_time.load(), kHour + 30 - 3600);
    qztime_terminate();

    std::vector<int> s = r.seen();
    size_t ones = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == 1)
            ++ones;
    // A pass that began before the flag was raised may see it too.
    EXPECT_GE(ones, 1u);
    EXPECT_LE(ones, 2u);
    std::string text = err.finish();
    EXPECT_EQ(count_of(text, "Logger: Detected Clock Change! Rotating Log Files.\n"), 1) << text;
}

TEST_F(QztimeTest, SecondInitializeFailsUntilTerminate)
{
    StderrCapture err;
    ASSERT_EQ(qztime_initialize(), 0);
    EXPECT_EQ(qztime_initialize(), 1);
    qztime_terminate();
    EXPECT_EQ(qztime_initialize(), 0);
    qztime_terminate();
    EXPECT_EQ(err.finish(), "attempted re-initialize of qztime\n");
}

TEST_F(QztimeTest, ThreadThatCannotStartFailsAndLeavesServiceRestartable)
{
    StderrCapture err;
    qztime_thread_stacksize = (size_t)1 << 62;  // no such stack can be mapped
    EXPECT_EQ(qztime_initialize(), 1);
    qztime_thread_stacksize = 2097152;
    EXPECT_EQ(qztime_initialize(), 0);
    Recorder r;
    ASSERT_NE(add_cron_task(1, record, &r), nullptr);
    EXPECT_TRUE(wait_until([&] { return r.runs() >= 1; }, 5s));
    qztime_terminate();
    EXPECT_EQ(err.finish(), "Time Service failed to start.\n");
}

TEST_F(QztimeTest, TasksRunOnCronThreadAndTerminateStopsPromptlyDroppingThem)
{
    ASSERT_EQ(qztime_initialize(), 0);
    Recorder r1, hourly;
    ASSERT_NE(add_cron_task(1, record, &r1), nullptr);
    ASSERT_NE(add_cron_task(3600 * 24 * 365, record, &hourly), nullptr);
    EXPECT_TRUE(wait_until([&] { return r1.runs() >= 1; }, 5s));

    auto start = std::chrono::steady_clock::now();
    qztime_terminate();
    // One tick at most, plus slack for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The list is empty after the stop: old tasks do not run again.
    int runs = r1.runs();
    ASSERT_EQ(qztime_initialize(), 0);
    Recorder marker;
    ASSERT_NE(add_cron_task(1, record, &marker), nullptr);
    EXPECT_TRUE(wait_until([&] { return marker.runs() >= 2; }, 10s));
    EXPECT_EQ(r1.runs(), runs);
}

}  // namespace
