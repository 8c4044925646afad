/*
 * Tests of the parts of the HTTP transport (libwebdb_download_curl.cpp)
 * that the end-to-end download tests cannot reach: the socket callback,
 * the idle wait, and the transport on its own, without a request.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "libwebdb/libwebdb_download_curl.h"
#include "tests/testutil.h"

namespace {

/* A transport call on its own: a parser over a cache record in a
 * temporary directory and a sink that keeps every reported text (and its
 * detail, after a "|"). */
struct Alone {
    testutil::TempDir dir;
    libwebdb_env env;
    libwebdb_cache *cache = nullptr;
    libwebdb_parser parser;
    std::vector<std::string> reported;
    libwebdb_error_sink errors;
    libwebdb_answer_status status;

    Alone()
    {
        env.memcache_directory = dir.path();
        cache = libwebdb_cache_init(&env, "alone", 0, 0);
        EXPECT_NE(cache, nullptr);
        errors.record = [](void *owner, const char *message) {
            static_cast<std::vector<std::string> *>(owner)->push_back(message);
        };
        errors.record_detail = [](void *owner, const char *message, const char *detail) {
            static_cast<std::vector<std::string> *>(owner)->push_back(
                std::string(message) + (detail ? std::string("|") + detail : ""));
        };
        errors.owner = &reported;
        libwebdb_parser_init(&parser, libwebdb_parser_callbacks(), cache, errors, nullptr);
    }
    ~Alone() { libwebdb_cache_free(cache); }

    libwebdb_transfer_result run(const std::string &url, const libwebdb_transfer_limits &limits,
                                 const libwebdb_tls_settings &tls = libwebdb_tls_settings())
    {
        return libwebdb_download_curl(url.c_str(), "configinfo=&&", &parser, limits, nullptr, tls,
                                      nullptr, &status, errors);
    }
};

/* A loopback listener that never accepts: connections complete in the
 * kernel and then hear nothing. */
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        port = ntohs(sa.sin_port);
    }
    ~SilentListener() { close(fd); }
};


/* The watched sockets after each announcement: a second connection
 * attempt is watched beside the first, a removal drops that socket alone,
 * and new events replace the old ones. */
TEST(TransportSocketCallback, WatchesEveryAnnouncedSocketUntilItsRemoval)
{
    std::vector<struct pollfd> sockets;
    const struct {
        int s;
        int what;
        std::vector<std::pair<int, short>> watched; /* fd, events */
    } steps[] = {
        {7, CURL_POLL_OUT, {{7, POLLOUT | POLLERR}}},
        {9, CURL_POLL_OUT, {{7, POLLOUT | POLLERR}, {9, POLLOUT | POLLERR}}},
        {7, CURL_POLL_REMOVE, {{9, POLLOUT | POLLERR}}},
        {9, CURL_POLL_IN, {{9, POLLIN | POLLERR}}},
        {9, CURL_POLL_INOUT, {{9, POLLIN | POLLOUT | POLLERR}}},
        {9, CURL_POLL_NONE, {{9, POLLERR}}},
        {4, CURL_POLL_REMOVE, {{9, POLLERR}}},
        {9, CURL_POLL_REMOVE, {}},
    };
    int n = 0;
    for (const auto &st : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        for (struct pollfd &p : sockets)
            p.revents = POLLIN;
        EXPECT_EQ(libwebdb_curl_socket_cb(nullptr, st.s, st.what, &sockets, nullptr), 0);
        ASSERT_EQ(sockets.size(), st.watched.size());
        for (size_t i = 0; i < sockets.size(); ++i) {
            EXPECT_EQ(sockets[i].fd, st.watched[i].first);
            EXPECT_EQ(sockets[i].events, st.watched[i].second);
            if (sockets[i].fd == st.s) {
                EXPECT_EQ(sockets[i].revents, 0);
            }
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

/* A transfer abandoned by the exit descriptor reports nothing, not even
 * to a sink that takes details; the server (which never answers) saw the
 * connection all the same. (The idle wait, which also reports nothing,
 * is not reached by a real transfer: libcurl holds a timer at the first
 * wait, and later idle waits are unbounded without an I/O timeout.) */
TEST(TransportAlone, AbandonedTransferReportsNothing)
{
    SilentListener server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/x";
    Alone t;
    int exitpipe[2];
    ASSERT_EQ(pipe(exitpipe), 0);
    ASSERT_EQ(write(exitpipe[1], "x", 1), 1);
    libwebdb_transfer_limits limits;
    limits.exit_fd = exitpipe[0];
    limits.connect_timeout = 5;
    EXPECT_EQ(t.run(url, limits), LIBWEBDB_TRANSFER_FAILED);
    EXPECT_EQ(t.reported, std::vector<std::string>{});
    close(exitpipe[0]);
    close(exitpipe[1]);
}

/* The detail of a libcurl failure: what the error buffer says beyond the
 * code's text, and the proxy. */
TEST(TransportDetail, ErrorBufferAndProxy)
{
    const char *text = "Couldn't connect to server";
    const std::optional<std::string> none, proxy("http://u:pw@proxy.example:8080");
    const struct {
        const char *account;
        const std::optional<std::string> &proxy;
        std::optional<std::string> detail;
    } cases[] = {
        {"", none, std::nullopt},
        {nullptr, none, std::nullopt},
        {"Couldn't connect to server", none, std::nullopt},
        {"Couldn't connect to server\n", none, std::nullopt},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server\n", none,
         "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
        {"", proxy, "Couldn't connect to server (via proxy http://u:****@proxy.example:8080)"},
        {"refused", proxy, "refused (via proxy http://u:****@proxy.example:8080)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.account ? c.account : "(null)");
        EXPECT_EQ(libwebdb_transfer_detail(text, c.account, c.proxy), c.detail);
    }
}

/* The proxy libcurl takes from the environment, by scheme, with no_proxy. */
TEST(TransportDetail, ProxyFromTheEnvironment)
{
    const char *names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    std::vector<std::optional<std::string>> saved;
    for (const char *name : names) {
        const char *v = getenv(name);
        saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        unsetenv(name);
    }
    const struct {
        std::vector<std::pair<const char *, const char *>> vars;
        const char *url;
        const char *proxy; /* null: none */
    } cases[] = {
        {{}, "http://a.example/x", nullptr},
        {{{"http_proxy", "http://p:1"}}, "http://a.example/x", "http://p:1"},
        {{{"HTTP_PROXY", "http://p:1"}}, "http://a.example/x", nullptr},
        {{{"HTTPS_PROXY", "http://p:2"}}, "https://a.example/x", "http://p:2"},
        {{{"https_proxy", "http://p:3"}, {"HTTPS_PROXY", "http://p:2"}}, "https://a.example/x",
         "http://p:3"},
        {{{"ALL_PROXY", "http://p:4"}}, "http://a.example/x", "http://p:4"},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "example"}}, "http://a.example/x", nullptr},
        {{{"http_proxy", "http://p:1"}, {"NO_PROXY", ".b.example, a.example"}},
         "http://a.example/x", nullptr},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http://a.example/x", nullptr},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "xample"}}, "http://a.example/x",
         "http://p:1"},
        {{{"http_proxy", "http://p:1"}}, "not a url", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.vars.empty() ? "" : " " + std::string(c.vars[0].first)));
        for (const auto &v : c.vars)
            setenv(v.first, v.second, 1);
        std::optional<std::string> got = libwebdb_proxy_for(c.url);
        EXPECT_EQ(got, c.proxy ? std::optional<std::string>(c.proxy) : std::nullopt);
        for (const auto &v : c.vars)
            unsetenv(v.first);
    }
    for (size_t i = 0; i < saved.size(); ++i)
        if (saved[i])
            setenv(names[i], saved[i]->c_str(), 1);
}

}  // namespace
