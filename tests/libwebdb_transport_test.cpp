/*
 * Tests of the parts of the HTTP transport (libwebdb_download_curl.cpp)
 * that the end-to-end download tests cannot reach: the socket callback and
 * the idle wait.
 */
#include <poll.h>

#include <climits>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "libwebdb/libwebdb_download_curl.h"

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

}  // namespace
