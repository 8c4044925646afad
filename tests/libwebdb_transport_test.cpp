/*
 * Tests of the parts of the HTTP transport (libwebdb_download_curl.cpp)
 * that the end-to-end download tests cannot reach: the socket callback,
 * the idle wait, and the transport on its own, without a request.
 */
#include <poll.h>

#include <climits>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "libwebdb/libwebdb_download_curl.h"
#include "tests/testutil.h"

namespace {


TEST(TransportSocketCallback, TracksOneSocketAndIgnoresRemovalOfAnother)
{
    struct pollfd entry = {-1, POLLERR, 0};
    const struct {
        int s;
        int what;
        int fd;
        short events;
    } steps[] = {
        {7, CURL_POLL_OUT, 7, POLLOUT | POLLERR},
        /* a second connection attempt replaces the tracked socket ... */
        {9, CURL_POLL_OUT, 9, POLLOUT | POLLERR},
        /* ... and the removal of the abandoned first one leaves it alone */
        {7, CURL_POLL_REMOVE, 9, POLLOUT | POLLERR},
        {9, CURL_POLL_IN, 9, POLLIN | POLLERR},
        {9, CURL_POLL_INOUT, 9, POLLIN | POLLOUT | POLLERR},
        {9, CURL_POLL_NONE, 9, POLLERR},
        {9, CURL_POLL_REMOVE, -1, POLLERR},
    };
    int n = 0;
    for (const auto &st : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        entry.revents = POLLIN;
        EXPECT_EQ(libwebdb_curl_socket_cb(nullptr, st.s, st.what, &entry, nullptr), 0);
        EXPECT_EQ(entry.fd, st.fd);
        EXPECT_EQ(entry.events, st.events);
        if (st.what != CURL_POLL_REMOVE || st.fd == -1) {
            EXPECT_EQ(entry.revents, 0);
        }
    }
}

/* The idle time is the timeout in seconds as milliseconds: a connect
 * timeout of 30 s gives 30000 ms, never 30 ms. */
TEST(TransportIdleWait, TimeoutsInSecondsBecomeMilliseconds)
{
    const struct {
        int io, connect, first, ms;
    } cases[] = {
        {-1, 30, 1, 30000}, {-1, 30, 0, -1},   {5, 30, 1, 5000},      {5, 30, 0, 5000},
        {-1, -1, 1, -1},    {0, 30, 1, -1},     {-1, 0, 1, -1},        {3000000, 1, 1, INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.io) + "/" + std::to_string(c.connect) + "/" +
                     std::to_string(c.first));
        EXPECT_EQ(libwebdb_download_idle_ms(c.io, c.connect, c.first), c.ms);
    }
}

/* The transport works on what it is given: a parser over a cache record,
 * a sink for its texts and a status to fill. A transfer to a closed
 * loopback port fails with libcurl's text, reported once, and no status. */
TEST(TransportAlone, FailedTransferReportsThroughTheSink)
{
    testutil::TempDir dir;
    libwebdb_env env;
    env.memcache_directory = dir.path();
    libwebdb_cache *cache = libwebdb_cache_init(&env, "alone", 0, 0);
    ASSERT_NE(cache, nullptr);
    libwebdb_parser parser;
    std::vector<std::string> reported;
    libwebdb_error_sink errors;
    errors.record = [](void *owner, const char *message) {
        static_cast<std::vector<std::string> *>(owner)->push_back(message);
    };
    errors.owner = &reported;
    libwebdb_parser_init(&parser, libwebdb_parser_callbacks(), cache, errors, nullptr);
    libwebdb_transfer_limits limits;
    limits.connect_timeout = 5;
    limits.io_timeout = 10;
    libwebdb_answer_status status;
    const std::string url = "http://127.0.0.1:" + std::to_string(testutil::free_port()) + "/x";

    EXPECT_EQ(libwebdb_download_curl(url.c_str(), "configinfo=&&", &parser, limits, nullptr,
                                     libwebdb_tls_settings(), nullptr, &status, errors),
              LIBWEBDB_TRANSFER_FAILED);
    EXPECT_EQ(reported, std::vector<std::string>{curl_easy_strerror(CURLE_COULDNT_CONNECT)});
    EXPECT_EQ(status.http_status, 0);
    EXPECT_EQ(status.retry_after, -1);
    libwebdb_cache_free(cache);
}

}  // namespace
