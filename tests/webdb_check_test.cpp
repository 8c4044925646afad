/*
 * The apply-settings check thread, in this process against the reference
 * server: the module is initialised as the configuration load does it,
 * and the daemon's real main_loop() runs on a thread of its own with a
 * pass that only counts, so every reload request the check makes while
 * the loop waits shows as one more pass.
 */
#include "qzup2d/webdb_applysettingscheck.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qzup2d/main.h"
#include "qzup2d/stats.h"
#include "qzup2d/webdb.h"
#include "tests/testutil.h"
#include "tests/webdb_module.h"
#include "tests/webdb_server.h"

using namespace std::chrono_literals;
using testutil::wait_until;
using webdbmodule::clean_env;
using webdbmodule::Loaded;
using webdbmodule::run_module;
using webdbmodule::ScopedEnv;

namespace {

std::atomic<int> passes{0};
/* A pass that downloads nothing, framed as the daemon frames its passes;
 * counted once it is over. */
void counting_pass()
{
    webdb_pass_started();
    webdb_pass_finished();
    passes.fetch_add(1);
}

unsigned long signals()
{
    return qzup2d_stats.webdbApplysettingSignalCounter.load();
}
unsigned long checks()
{
    return qzup2d_stats.webdbApplysettingCheckCounter.load();
}
int testutil_count(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv = std::make_unique<WebdbServer>();
        ASSERT_TRUE(srv->started());
        qzup2d_stats.webdbApplysettingPerformCounter = 0;
        qzup2d_stats.webdbApplysettingCheckCounter = 0;
        qzup2d_stats.webdbApplysettingSignalCounter = 0;
        main_shutdown = 0;
        passes = 0;
        loop = std::thread([] { main_loop(counting_pass); });
        ASSERT_TRUE(wait_until([] { return passes.load() == 1; }, 10s));
    }
    void TearDown() override
    {
        main_shutdown_signal(0);
        loop.join();
        main_shutdown = 0;
    }
    /* Settings for a check against the server, with `extra` lines. */
    std::vector<std::string> lines(std::vector<std::string> extra) const
    {
        std::vector<std::string> l = {"webdb_url " + srv->url_prefix(),
                                      "webdb_diskcache_directory " + tmp.path() + "/"};
        if (!test_keepalive())
            l.push_back("webdb_keepalive no");
        l.insert(l.end(), extra.begin(), extra.end());
        return l;
    }
    /* The server's request log lines of the check API. */
    std::vector<std::string> check_requests() const
    {
        std::vector<std::string> out;
        for (const std::string &r : srv->requests())
            if (r.find("\"api\": \"applysettingscheck\"") != std::string::npos)
                out.push_back(r);
        return out;
    }

    testutil::TempDir tmp;
    ScopedEnv env{clean_env()};
    std::unique_ptr<WebdbServer> srv;
    std::thread loop;
};

bool periodic(const std::string &request)
{
    return request.find("\"webdelay\": null") == std::string::npos &&
           request.find("\"webtotaltime\": null") == std::string::npos;
}

/* An apply while a periodic check is held: one pass, one signal, and the
 * next periodic check is held again without another pass. */
TEST_F(CheckTest, AnswerOneRequestsExactlyOnePass)
{
    Loaded m = run_module(lines({"webdb_applysettingscheck_delay 50"}), [&] {
        ASSERT_TRUE(wait_until([&] { return srv->held_checks() == 1; }, 10s));
        EXPECT_EQ(signals(), 0u);
        srv->apply();
        ASSERT_TRUE(wait_until([] { return passes.load() == 2; }, 10s));
        unsigned long before = checks();
        ASSERT_TRUE(wait_until([&] { return checks() > before && srv->held_checks() == 1; }, 10s));
        EXPECT_EQ(signals(), 1u);
        EXPECT_EQ(passes.load(), 2);
    });
    ASSERT_EQ(m.rc, 0) << m.err;
    size_t first = m.err.find("WEBDB: applysettings check file updates\n");
    EXPECT_NE(first, std::string::npos) << m.err;
    EXPECT_EQ(m.err.find("WEBDB: applysettings check file updates\n", first + 1), std::string::npos)
        << m.err;
    std::vector<std::string> reqs = check_requests();
    ASSERT_GE(reqs.size(), 4u);
    /* The thread's first check and the start-up check, then periodic ones
     * with the configured arguments, the hold within 10 % of the setting. */
    EXPECT_FALSE(periodic(reqs[0])) << reqs[0];
    EXPECT_FALSE(periodic(reqs[1])) << reqs[1];
    for (size_t i = 2; i < reqs.size(); ++i) {
        EXPECT_NE(reqs[i].find("\"webdelay\": \"3000\""), std::string::npos) << reqs[i];
        const size_t at = reqs[i].find("\"webtotaltime\": \"");
        ASSERT_NE(at, std::string::npos) << reqs[i];
        const long hold = strtol(reqs[i].c_str() + at + 17, nullptr, 10);
        EXPECT_GE(hold, 54000) << reqs[i];
        EXPECT_LE(hold, 66000) << reqs[i];
    }
    /* The stop aborted the held check without a logged error. */
    EXPECT_EQ(m.err.find("could not download"), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find("ignored error"), std::string::npos) << m.err;
    EXPECT_EQ(passes.load(), 2);
}

TEST_F(CheckTest, AnswerZeroRequestsNoPass)
{
    Loaded m = run_module(
        lines({"webdb_applysettingscheck_delay 20", "webdb_applysettingscheck_web_totaltime 50"}),
        [&] { ASSERT_TRUE(wait_until([] { return checks() >= 6; }, 10s)); });
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(signals(), 0u);
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(m.err.find("file updates"), std::string::npos) << m.err;
}

/* Settings applied before start-up: both non-periodic checks see "1" and
 * request nothing; a stop during the long pause then ends the thread at
 * once, without another check. */
TEST_F(CheckTest, NonPeriodicChecksAndStopDuringPause)
{
    srv->apply();
    auto stopped = std::chrono::steady_clock::now();
    Loaded m = run_module(lines({"webdb_applysettingscheck_delay 60s"}), [&] {
        EXPECT_EQ(checks(), 2u);
        std::this_thread::sleep_for(100ms);
        stopped = std::chrono::steady_clock::now();
    });
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s); /* the pause lasts 60 s */
    ASSERT_EQ(m.rc, 0) << m.err;
    std::vector<std::string> reqs = check_requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const std::string &r : reqs)
        EXPECT_FALSE(periodic(r)) << r;
    EXPECT_EQ(checks(), 2u);
    EXPECT_EQ(qzup2d_stats.webdbApplysettingPerformCounter.load(), 2u);
    EXPECT_EQ(signals(), 0u);
    EXPECT_EQ(passes.load(), 1);
    EXPECT_NE(srv->state().find("\"apply_pending\": true"), std::string::npos);
    EXPECT_NE(m.err.find("WEBDB applysettingscheck stopping...\n"
                         "WEBDB applysettingscheck stopped successfully.\n"),
              std::string::npos)
        << m.err;
}

/* The stop while the server holds a periodic check: the module is torn
 * down long before the 60 s hold ends, and nothing is logged as failed. */
TEST_F(CheckTest, StopWhileHeldReturnsPromptly)
{
    auto started = std::chrono::steady_clock::now();
    Loaded m = run_module(lines({"webdb_applysettingscheck_delay 10"}), [&] {
        ASSERT_TRUE(wait_until([&] { return srv->held_checks() == 1; }, 10s));
        started = std::chrono::steady_clock::now();
    });
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_LT(took, 20s); /* the hold would last 60 s */
    EXPECT_EQ(m.err.find("could not download"), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find("ignored error"), std::string::npos) << m.err;
    EXPECT_TRUE(wait_until([&] { return srv->held_checks() == 0; }, 10s));
    EXPECT_EQ(signals(), 0u);
}

/* A check answer that never ends (a first line, then empty rows without
 * end) is cut at the check's fixed 64 KiB ceiling, logged, and the
 * checks after it go on. */
TEST_F(CheckTest, EndlessCheckAnswerIsCutAtItsCeiling)
{
    Loaded m = run_module(
        lines({"webdb_applysettingscheck_delay 20", "webdb_applysettingscheck_web_totaltime 50"}),
        [&] {
        ASSERT_TRUE(wait_until([] { return checks() >= 2; }, 20s));
        const unsigned long before = checks();
        srv->fault(R"({"kind": "endless", "api": "applysettingscheck", "row": true, "bytes": 100})");
        ASSERT_TRUE(wait_until([&] { return checks() >= before + 3; }, 20s))
            << "the endless answer held the checks";
    });
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_NE(m.err.find("Web API answer is longer than the limit of 65536 bytes"),
              std::string::npos)
        << m.err;
}

/* The stall limit is for update downloads only: a check the server holds
 * open silently for longer than the limit stays open. */
TEST_F(CheckTest, HeldCheckOutlivesTheStallLimit)
{
    Loaded m = run_module(lines({"webdb_applysettingscheck_delay 10", "webdb_stall_timeout 1"}), [&] {
        ASSERT_TRUE(wait_until([&] { return srv->held_checks() == 1; }, 10s));
        unsigned long held_at = checks();
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(srv->held_checks(), 1);
        EXPECT_EQ(checks(), held_at);
    });
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(m.err.find("error"), std::string::npos) << m.err;
}

/* A server that accepts a check and never answers holds no check beyond
 * its bound: each of the two start-up checks ends after the stall limit
 * (1 s), a periodic one after its hold (1 s, up to 10 % more) plus the
 * stall limit, and the checks after it go on; the first of them that the
 * server answers requests the one retry pass after a failed check. */
TEST_F(CheckTest, ChecksThatGetNoAnswerEndAtTheirBound)
{
    srv->fault(R"({"kind": "hang", "api": "applysettingscheck", "count": 2})");
    auto t0 = std::chrono::steady_clock::now();
    std::chrono::duration<double> startup{0}, periodic_hang{0};
    Loaded m = run_module(
        lines({"webdb_applysettingscheck_delay 20", "webdb_applysettingscheck_web_totaltime 1000",
               "webdb_stall_timeout 1"}),
        [&] {
            startup = std::chrono::steady_clock::now() - t0;
            ASSERT_TRUE(wait_until([] { return checks() >= 3; }, 10s));
            unsigned long before = checks();
            srv->fault(R"({"kind": "hang", "api": "applysettingscheck"})");
            auto t1 = std::chrono::steady_clock::now();
            ASSERT_TRUE(wait_until([&] { return checks() >= before + 3; }, 20s))
                << "a hung periodic check blocked the later ones";
            periodic_hang = std::chrono::steady_clock::now() - t1;
        });
    ASSERT_EQ(m.rc, 0) << m.err;
    printf("start-up with two hung checks %.2f s, a hung periodic check %.2f s\n",
           startup.count(), periodic_hang.count());
    /* Bounds far above the limits: they fail only when a check waits for
     * the server instead of its bound. */
    EXPECT_GE(startup.count(), 1.8);
    EXPECT_LT(startup.count(), 15);
    EXPECT_GE(periodic_hang.count(), 1.5);
    EXPECT_LT(periodic_hang.count(), 15);
    EXPECT_NE(m.err.find(std::string("applysettingscheck ignored error: ") +
                         curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)),
              std::string::npos)
        << m.err;
    EXPECT_EQ(signals(), 1u);
}

/* Once an update download has failed, a periodic check that the server
 * answers requests a pass, whatever its answer; that pass downloads
 * without failure, which clears webdb_failed: no further pass. */
TEST_F(CheckTest, FailedDownloadRequestsARetryUntilAPassSucceeds)
{
    Loaded m = run_module(
        lines({"webdb_applysettingscheck_delay 20", "webdb_applysettingscheck_web_totaltime 30"}),
        [&] {
            ASSERT_TRUE(wait_until([] { return checks() >= 4; }, 10s));
            EXPECT_EQ(signals(), 0u);
            libwebdb_object *obj = libwebdb_init(webdb_get_global_env(), "nosuchapi",
                                                 LIBWEBDB_OPTION_EOL);
            ASSERT_NE(obj, nullptr);
            EXPECT_NE(webdb_download(obj), 0);
            libwebdb_free(obj);
            EXPECT_EQ(webdb_failed.load(), 1);
            ASSERT_TRUE(wait_until([] { return signals() >= 1 && passes.load() >= 2; }, 10s));
            EXPECT_TRUE(wait_until([] { return webdb_failed.load() == 0; }, 10s));
            unsigned long after = checks();
            ASSERT_TRUE(wait_until([&] { return checks() >= after + 5; }, 10s));
            EXPECT_EQ(signals(), 1u);
            EXPECT_EQ(passes.load(), 2);
        });
    ASSERT_EQ(m.rc, 0) << m.err;
}

/* Consecutive periodic checks are at least the configured delay apart. */
TEST_F(CheckTest, DelaySpacesPeriodicChecks)
{
    std::vector<std::chrono::steady_clock::time_point> seen;
    Loaded m = run_module(
        lines({"webdb_applysettingscheck_delay 600", "webdb_applysettingscheck_web_totaltime 0"}),
        [&] {
            unsigned long last = checks();
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
                unsigned long now = checks();
                if (now != last) {
                    seen.push_back(std::chrono::steady_clock::now());
                    last = now;
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    ASSERT_EQ(m.rc, 0) << m.err;
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i] - seen[i - 1], 500ms); /* 600 ms, less the polling's lateness */
}

/* Checks the server does not answer (503 with Retry-After: 2, the check
 * delay 20 ms): they request no pass although an update download has
 * failed, and follow each other no faster than the server asked (plus up
 * to half of it). The
 * first check answered again requests one pass (the retry pass), which
 * succeeds: no more after it. */
TEST_F(CheckTest, FailedChecksBackOffAndTheFirstAnswerRequestsOnePass)
{
    Loaded m = run_module(
        lines({"webdb_applysettingscheck_delay 20", "webdb_applysettingscheck_web_totaltime 30",
               "webdb_retry_max_delay 5"}),
        [&] {
            ASSERT_TRUE(wait_until([] { return checks() >= 3; }, 10s));
            srv->fault(R"({"kind": "http_error", "api": "applysettingscheck", "status": 503,
                           "retry_after": "2", "count": 1000})");
            /* A check answered before the fault would request a retry. */
            unsigned long armed = checks();
            ASSERT_TRUE(wait_until([&] { return checks() >= armed + 2; }, 10s));
            libwebdb_object *obj = libwebdb_init(webdb_get_global_env(), "nosuchapi",
                                                 LIBWEBDB_OPTION_EOL);
            ASSERT_NE(obj, nullptr);
            EXPECT_NE(webdb_download(obj), 0);
            libwebdb_free(obj);
            unsigned long before = checks();
            std::this_thread::sleep_for(5s);
            /* The delay alone would allow a hundred; Retry-After: 2 (each
             * pause 2 to 3 s) one to three. */
            EXPECT_LE(checks() - before, 3u);
            EXPECT_GE(checks() - before, 1u);
            EXPECT_EQ(signals(), 0u);
            EXPECT_EQ(passes.load(), 1);
            srv->reset();
            ASSERT_TRUE(wait_until([] { return passes.load() == 2; }, 10s));
            unsigned long after = checks();
            ASSERT_TRUE(wait_until([&] { return checks() >= after + 5; }, 10s));
            EXPECT_EQ(signals(), 1u);
            EXPECT_EQ(passes.load(), 2);
        });
    /* The checks after a failed one ask for no hold; answered again, they
     * are held as before. */
    std::vector<std::string> reqs = check_requests();
    size_t last_failed = 0;
    for (size_t i = 0; i < reqs.size(); ++i)
        if (reqs[i].find("\"http_error\"") != std::string::npos)
            last_failed = i;
    ASSERT_GT(last_failed, 2u);
    ASSERT_GT(reqs.size(), last_failed + 2);
    EXPECT_FALSE(periodic(reqs[last_failed])) << reqs[last_failed];
    EXPECT_FALSE(periodic(reqs[last_failed + 1])) << reqs[last_failed + 1];
    EXPECT_TRUE(periodic(reqs[last_failed + 2])) << reqs[last_failed + 2];
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_NE(m.err.find("WEBDB: applysettingscheck ignored error: <html> <head><title>503 Service Unavailable"), std::string::npos)
        << m.err;
    EXPECT_EQ(testutil_count(m.err, "WEBDB: applysettingscheck reached the server again\n"), 1)
        << m.err;
}

/* An apply with a splay of 60 s: no pass at once; a pass that starts
 * during the splay (as a SIGHUP makes one) ends it without a pass of its
 * own, and the stop during a splay returns promptly. */
TEST_F(CheckTest, SplayDelaysTheApplysPassAndAPassEndsIt)
{
    auto stopped = std::chrono::steady_clock::now();
    const std::vector<std::string> conf =
        lines({"webdb_applysettingscheck_delay 20", "webdb_apply_splay 1d"});
    Loaded m = run_module(conf, [&] {
        ASSERT_TRUE(wait_until([&] { return srv->held_checks() == 1; }, 10s));
        srv->apply();
        ASSERT_TRUE(wait_until([&] { return srv->state().find("\"apply_pending\": false") !=
                                            std::string::npos; }, 10s));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(passes.load(), 1);
        EXPECT_EQ(signals(), 0u);
        main_reload_signal(0); /* a SIGHUP */
        ASSERT_TRUE(wait_until([] { return passes.load() == 2; }, 10s));
        /* The thread checks again: the splay is over. */
        unsigned long after = checks();
        ASSERT_TRUE(wait_until([&] { return checks() > after && srv->held_checks() == 1; }, 10s));
        EXPECT_EQ(signals(), 0u);
        EXPECT_EQ(passes.load(), 2);
        srv->apply();
        ASSERT_TRUE(wait_until([&] { return srv->state().find("\"apply_pending\": false") !=
                                            std::string::npos; }, 10s));
        stopped = std::chrono::steady_clock::now();
    });
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(signals(), 0u);
    EXPECT_EQ(passes.load(), 2);
}

/* The pacing rule, with random sources at the ends of their ranges. */
long long lowest(long long low, long long) { return low; }
long long highest(long long, long long high) { return high; }

TEST(CheckPace, DoublesOnFailureHonoursPushbackAndRetriesOnceAnswered)
{
    webdb_retry_backoff b{1000, 60000, 0};
    struct Step {
        bool answered;
        long status, retry_after;
        long long (*random)(long long, long long);
        long long pause;
        bool retry_pass;
        long long jitter;
    } steps[] = {
        {true, 200, -1, highest, 1000, false, 0},    /* answered: the check delay */
        {false, 0, -1, highest, 1000, false, 0},     /* refused: 1 s */
        {false, 0, -1, lowest, 1000, false, 0},      /* 2 s, its low half */
        {false, 500, 30, highest, 4000, false, 0},   /* Retry-After only with 503/429 */
        {false, 503, 30, highest, 45000, false, 0},  /* 8 s, but the server asks 30 (+15) */
        {false, 429, 3, lowest, 8000, false, 0},     /* 16 s low half above the 3 s asked */
        {false, 503, 600, lowest, 60000, false, 0},  /* asked 600 s: capped */
        {false, 503, -1, highest, 60000, false, 0},  /* the cap of the doubling */
        {true, 200, -1, highest, 1000, true, 30000}, /* back: one retry pass, spread */
        {true, 200, -1, highest, 1000, false, 0},    /* and none after it */
        {false, 0, -1, highest, 1000, false, 0},     /* the pause started over */
        {true, 200, -1, lowest, 1000, true, 0},
    };
    int i = 0;
    long long last_pause = 1000;
    for (const Step &s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        webdb_check_report check;
        check.answered = s.answered;
        check.http_status = s.status;
        check.retry_after = s.retry_after;
        check.last_pause_ms = last_pause;
        webdb_check_pace p = webdb_applysettingscheck_pace(&b, check, s.random);
        last_pause = p.pause_ms;
        EXPECT_EQ(p.pause_ms, s.pause);
        EXPECT_EQ(p.retry_pass, s.retry_pass);
        if (s.retry_pass) {
            EXPECT_EQ(p.retry_jitter_ms, s.jitter);
        }
    }
    EXPECT_EQ(webdb_applysettingscheck_hold(60000, lowest), 54000);
    EXPECT_EQ(webdb_applysettingscheck_hold(60000, highest), 66000);
    EXPECT_EQ(webdb_applysettingscheck_hold(0, highest), 0);
}

TEST(CheckCallback, LastOneOrZeroDecides)
{
    struct Case {
        std::vector<std::vector<const char *>> rows;
        int start, expect;
    } cases[] = {
        {{{"1"}}, 0, 1},          {{{"0"}}, 1, 0},         {{{"2"}}, 1, 1},
        {{{"10"}}, 0, 0},         {{{""}}, 1, 1},          {{{}}, 1, 1},
        {{{"1"}, {"0"}}, 0, 0},   {{{"0"}, {"1"}, {"x"}}, 0, 1},
        {{{"0", "1"}}, 1, 0},
    };
    for (const Case &c : cases) {
        int flag = c.start;
        for (auto row : c.rows) {
            row.push_back(nullptr);
            EXPECT_EQ(webdb_applysettingscheck_callback(&flag, const_cast<char **>(row.data())), 0);
        }
        EXPECT_EQ(flag, c.expect);
    }
}

}  // namespace
