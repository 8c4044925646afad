// Request objects without a server: options, errors, downloading disabled,
// cache fallbacks from a cache file written here, configinfo, and the URL
// as it shows in the error text of a transfer to a closed loopback port.
#include <gtest/gtest.h>

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <curl/curl.h>
#include <openssl/md5.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "libwebdb/libwebdb_request.h"
#include "tests/testutil.h"
#include "tests/webdb_testutil.h"

namespace {

using testutil::TempDir;
using testutil::write_file;

using webdbtest::answer;
using webdbtest::element;
using webdbtest::EnvPtr;
using webdbtest::ObjPtr;

using Rows = std::vector<std::vector<std::string>>;

// Appends one row to the Rows passed as callback data. The field array ends at a null pointer and
// each field is read as a C string, so bytes after an embedded NUL are lost: "b\0in" is stored as
// "b".
int collect_plain(void *data, char **row)
{
    auto *rows = static_cast<Rows *>(data);
    rows->emplace_back();
    for (char **f = row; *f; ++f)
        rows->back().emplace_back(*f);
    return 0;
}

// Like collect_plain, but takes each field's size from `rowlength`, so embedded NUL bytes survive
// and "b\0in" is stored with all four bytes. The end of the row is still marked by a null pointer,
// not by a count.
int collect_qzup2d(void *data, char **row, int *rowlength)
{
    auto *rows = static_cast<Rows *>(data);
    rows->emplace_back();
    for (int i = 0; row[i]; ++i)
        rows->back().emplace_back(row[i], static_cast<size_t>(rowlength[i]));
    return 0;
}

// The explicit length 4 matters: without it std::string would stop at the NUL and hold just "b".
// That field is what tells the two collectors apart, since a plain callback delivers "b" and a
// length-aware one delivers the whole value.
const Rows kRows = {{"first", "1"}, {"second", std::string("b\0in", 4)}};

// An environment with its caches in `dir` and its URL prefix on a loopback
// port where nothing listens, so that any transfer fails at once.
EnvPtr closed_env(const TempDir &dir, int canfail, const char *prefix_path = "/webdb?api=")
{
    // The default path ends in "?api=", so the API name appended to the prefix becomes the value
    // of that query parameter. Callers read the finished prefix back from env->url_prefix, because
    // the port differs from call to call.
    const std::string prefix =
        "http://127.0.0.1:" + std::to_string(testutil::free_port()) + prefix_path;
    // The options are a variadic list of number and value pairs closed by LIBWEBDB_ENV_EOL. Each
    // value must have the type its option reads, hence c_str() for the strings. `canfail` decides
    // whether a failed transfer may fall back to the cache.
    return EnvPtr(libwebdb_env_init("test", LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir.path().c_str(),
                                    LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, prefix.c_str(),
                                    LIBWEBDB_ENV_DOWNLOAD_CANFAIL, canfail,
                                    LIBWEBDB_ENV_CONNECT_TIMEOUT, 5, LIBWEBDB_ENV_IO_TIMEOUT, 10,
                                    LIBWEBDB_ENV_EOL));
}

int reset_nothing(void *) { return 0; }
void note_firstline(void *, const char *) {}

TEST(LibwebdbRequest, OptionsAndDefaults)
{
    TempDir dir;
    EnvPtr env = closed_env(dir, 0);
    ASSERT_TRUE(env);
    Rows rows;
    ObjPtr obj(libwebdb_init(
        env.get(), "api", LIBWEBDB_OPTION_DOWNLOAD_ENABLED, 0, LIBWEBDB_OPTION_MEMCACHE_ENABLED, 0,
        LIBWEBDB_OPTION_DISKCACHE_ENABLED, 0, LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect_plain,
        LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_CALLBACK_REALTIME_ENABLED, 0,
        LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED, 1, LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1,
        LIBWEBDB_OPTION_API_ARGUMENT, "a=1", LIBWEBDB_OPTION_API_ARGUMENT,
        static_cast<const char *>(nullptr), LIBWEBDB_OPTION_API_ARGUMENT, "b=2",
        LIBWEBDB_OPTION_API_POST_ARGUMENT, "p=3", LIBWEBDB_OPTION_API_POST_ARGUMENT,
        static_cast<const char *>(nullptr), LIBWEBDB_OPTION_EXIT_FD, 9,
        LIBWEBDB_OPTION_IO_TIMEOUT, 11, LIBWEBDB_OPTION_CONNECT_TIMEOUT, 12,
        LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION, collect_qzup2d, LIBWEBDB_OPTION_EOL));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->api, "api");
    EXPECT_EQ(obj->reset_callback, nullptr);
    EXPECT_EQ(libwebdb_set_reset_callback(obj.get(), reset_nothing), 0);
    EXPECT_EQ(obj->reset_callback, &reset_nothing);
    EXPECT_EQ(obj->callbacks.firstline, nullptr);
    EXPECT_EQ(libwebdb_set_firstline_callback(obj.get(), note_firstline), 0);
    EXPECT_EQ(obj->callbacks.firstline, &note_firstline);
    EXPECT_EQ(libwebdb_set_reset_callback(nullptr, reset_nothing), 1);
    EXPECT_EQ(libwebdb_set_firstline_callback(nullptr, note_firstline), 1);
    EXPECT_EQ(libwebdb_set_cache_name(nullptr, "x"), 1);
    EXPECT_EQ(obj->download_enabled, 0);
    EXPECT_EQ(obj->cache->memcache_enabled, 0);
    EXPECT_EQ(obj->cache->diskcache_enabled, 0);
    EXPECT_EQ(obj->cache->cache_filename, dir / "api.cache");
    EXPECT_EQ(obj->callbacks.load, &collect_plain);
    EXPECT_EQ(obj->callbacks.load_qzup2d, &collect_qzup2d);
    EXPECT_EQ(obj->callbacks.data, &rows);
    EXPECT_EQ(obj->callbacks.realtime, 0);
    EXPECT_EQ(obj->callbacks.delayed, 1);
    EXPECT_EQ(obj->load_callback_download_only, 1);
    EXPECT_EQ(obj->api_arguments, std::optional<std::string>("a=1&b=2"));
    EXPECT_EQ(obj->api_post_arguments, std::optional<std::string>("p=3"));
    EXPECT_EQ(obj->exit_fd, 9);
    EXPECT_EQ(obj->io_timeout, 11);
    EXPECT_EQ(obj->connect_timeout, 12);

    ObjPtr plain(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_EOL));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->download_enabled, 1);
    EXPECT_EQ(plain->cache->memcache_enabled, 1);
    EXPECT_EQ(plain->cache->diskcache_enabled, 1);
    EXPECT_EQ(plain->callbacks.realtime, 1);
    EXPECT_EQ(plain->callbacks.delayed, 0);
    EXPECT_EQ(plain->load_callback_download_only, 0);
    EXPECT_EQ(plain->exit_fd, -1);
    EXPECT_EQ(plain->io_timeout, -1);
    EXPECT_EQ(plain->connect_timeout, -1);
    EXPECT_EQ(plain->reset_callback, nullptr);
    EXPECT_FALSE(plain->api_arguments);
    EXPECT_FALSE(plain->configinfo);
    EXPECT_FALSE(plain->url);
    EXPECT_EQ(plain->source, LIBWEBDB_SOURCE_UNKNOWN);

    EXPECT_EQ(libwebdb_init(env.get(), nullptr, LIBWEBDB_OPTION_EOL), nullptr);
    EXPECT_EQ(libwebdb_init(nullptr, "api", LIBWEBDB_OPTION_EOL), nullptr);
    libwebdb_free(nullptr);
}

TEST(LibwebdbRequest, UnknownOptionNumberEndsTheList)
{
    TempDir dir;
    EnvPtr env = closed_env(dir, 0);
    // Each number with an int value, which is not read as anything.
    for (int stop : {15, 16, 17, 18, 1000, -1}) {
        SCOPED_TRACE(stop);
        ObjPtr obj(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_IO_TIMEOUT, 4, stop,
                                 stop == 15 ? 7 : 0, LIBWEBDB_OPTION_API_ARGUMENT, "ignored=1",
                                 LIBWEBDB_OPTION_EOL));
        ASSERT_TRUE(obj);
        EXPECT_EQ(obj->io_timeout, 4);
        EXPECT_FALSE(obj->api_arguments);
        EXPECT_EQ(obj->reset_callback, nullptr);
        EXPECT_EQ(obj->callbacks.firstline, nullptr);
        EXPECT_EQ(obj->cache->cache_filename, dir / "api.cache");
    }
}

TEST(LibwebdbRequest, ErrorsFirstOneWins)
{
    TempDir dir;
    EnvPtr env = closed_env(dir, 0);
    ObjPtr obj(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_EOL));
    // A new request and a null one give the same text, so this string means that no error was
    // recorded. libwebdb_has_error gives the same answer as a number.
    EXPECT_STREQ(libwebdb_error(obj.get()), "No Error Set");
    EXPECT_EQ(libwebdb_has_error(obj.get()), 0);
    EXPECT_STREQ(libwebdb_error(nullptr), "No Error Set");
    EXPECT_EQ(libwebdb_has_error(nullptr), 0);
    EXPECT_STREQ(libwebdb_noerror, "No Error Set");

    // Without a transfer under way the parentheses hold the URL prefix.
    libwebdb_set_error(obj.get(), "first");
    // The earliest error is normally the cause and later ones its consequences, so a second call
    // leaves the stored text alone.
    libwebdb_set_error(obj.get(), "second");
    EXPECT_EQ(libwebdb_error(obj.get()), "first (" + *env->url_prefix + ")");
    EXPECT_EQ(libwebdb_has_error(obj.get()), 1);

    // While a transfer is under way they hold its URL.
    ObjPtr other(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_EOL));
    // Setting the field directly imitates a running transfer. The text in parentheses then changes
    // from the bare prefix to the full URL, including its arguments.
    other->url = std::string("http://h/x?api=y&a=1");
    libwebdb_set_error(other.get(), "bad");
    EXPECT_STREQ(libwebdb_error(other.get()), "bad (http://h/x?api=y&a=1)");
    // Recording an error on a null request must do nothing rather than crash.
    libwebdb_set_error(nullptr, "ignored");
}

// Downloading is off by the request, by the environment or by a remembered
// failure: the network is never touched (the URL prefix leads to a closed
// port, whose error would show) and the cached answer is delivered.
TEST(LibwebdbRequest, DownloadingDisabledServesTheCache)
{
    enum Off { kRequest, kEnvironment, kFailed };
    // Three ways to switch downloading off times two callback kinds make six runs. Each has its
    // own directory and environment, so a cache file or failure flag from one run cannot influence
    // the next.
    for (Off off : {kRequest, kEnvironment, kFailed}) {
        for (bool qzup2d : {false, true}) {
            SCOPED_TRACE(testing::Message() << "off " << off << " qzup2d " << qzup2d);
            TempDir dir;
            EnvPtr env = closed_env(dir, 0);
            if (off == kEnvironment)
                libwebdb_env_update(env.get(), LIBWEBDB_ENV_DOWNLOAD_ENABLED, 0, LIBWEBDB_ENV_EOL);
            if (off == kFailed)
                libwebdb_env_update(env.get(), LIBWEBDB_ENV_DOWNLOAD_FAILED, 1, LIBWEBDB_ENV_EOL);
            // The request itself opts out in the kRequest run alone. In the other two it asks for
            // downloading and must be overruled by the environment.
            const int request_enabled = off == kRequest ? 0 : 1;

            Rows rows;
            // Both kinds of callback write to the same `rows`, so the checks below can be shared.
            // Two complete calls are needed because the option number and the function's type
            // change together.
            auto make = [&](const char *api) {
                return ObjPtr(
                    qzup2d ? libwebdb_init(env.get(), api, LIBWEBDB_OPTION_DOWNLOAD_ENABLED,
                                           request_enabled, LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION,
                                           collect_qzup2d, LIBWEBDB_OPTION_CALLBACK_DATA, &rows,
                                           LIBWEBDB_OPTION_EOL)
                           : libwebdb_init(env.get(), api, LIBWEBDB_OPTION_DOWNLOAD_ENABLED,
                                           request_enabled, LIBWEBDB_OPTION_CALLBACK_FUNCTION,
                                           collect_plain, LIBWEBDB_OPTION_CALLBACK_DATA, &rows,
                                           LIBWEBDB_OPTION_EOL));
            };

            // Nothing cached.
            ObjPtr missing = make("missing");
            // The request must fail before any cache file exists. The exact text is the proof that
            // no transfer was tried, since a connection attempt would have left libcurl's message
            // instead.
            EXPECT_EQ(libwebdb_download(missing.get()), 1);
            EXPECT_EQ(libwebdb_error(missing.get()),
                      "Could not load configuration from cache (" + *env->url_prefix + ")");
            EXPECT_TRUE(rows.empty());

            // A valid cached answer.
            write_file(dir / "api.cache", answer("size 9", kRows, qzup2d));
            ObjPtr obj = make("api");
            EXPECT_EQ(libwebdb_download(obj.get()), 0);
            EXPECT_STREQ(libwebdb_error(obj.get()), "No Error Set");
            EXPECT_EQ(obj->source, LIBWEBDB_SOURCE_CACHE);
            if (qzup2d) {
                EXPECT_EQ(rows, kRows);
            } else {  // the plain callback sees fields as C strings
                EXPECT_EQ(rows, (Rows{{"first", "1"}, {"second", "b"}}));
            }
            // Serving from the cache neither sets nor clears the remembered failure: it is 1 only
            // where this test set it.
            EXPECT_EQ(env->download_failed, off == kFailed ? 1 : 0);
        }
    }
}

TEST(LibwebdbRequest, DownloadOnly)
{
    TempDir dir;
    // A valid cached answer is in place from the start, so an accidental delivery in either block
    // would show up in `rows`.
    write_file(dir / "api.cache", answer("c", kRows, false));
    const char *invalid = "Downloading was disabled and callbacks on download only was enabled.  "
                          "Invalid configuration!";
    {
        // Disabled by the request or by the environment: an invalid setup.
        EnvPtr env = closed_env(dir, 0);
        Rows rows;
        // The two options contradict each other: rows are wanted from a download alone, while
        // downloading is off. libwebdb_download reports this as an error instead of quietly
        // delivering the cached rows.
        ObjPtr by_request(libwebdb_init(
            env.get(), "api", LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1,
            LIBWEBDB_OPTION_DOWNLOAD_ENABLED, 0, LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect_plain,
            LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_EOL));
        EXPECT_EQ(libwebdb_download(by_request.get()), 1);
        EXPECT_EQ(libwebdb_error(by_request.get()),
                  std::string(invalid) + " (" + *env->url_prefix + ")");

        libwebdb_env_update(env.get(), LIBWEBDB_ENV_DOWNLOAD_ENABLED, 0, LIBWEBDB_ENV_EOL);
        // This request leaves its own download option at the default of 1, so the environment's
        // switch alone causes the same error.
        ObjPtr by_env(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1,
                                    LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect_plain,
                                    LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_EOL));
        EXPECT_EQ(libwebdb_download(by_env.get()), 1);
        EXPECT_EQ(libwebdb_error(by_env.get()), std::string(invalid) + " (" + *env->url_prefix + ")");
        EXPECT_TRUE(rows.empty());
    }
    {
        // A remembered failure is not consulted: 0, and nothing delivered.
        EnvPtr env = closed_env(dir, 0);
        libwebdb_env_update(env.get(), LIBWEBDB_ENV_DOWNLOAD_FAILED, 1, LIBWEBDB_ENV_EOL);
        Rows rows;
        ObjPtr obj(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1,
                                 LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect_plain,
                                 LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_EOL));
        EXPECT_EQ(libwebdb_download(obj.get()), 0);
        EXPECT_FALSE(libwebdb_has_error(obj.get()));
        EXPECT_TRUE(rows.empty());
    }
}

// The URL shows in the error text of a failed transfer: prefix, API name,
// postfix, then the environment's and the request's URL arguments; never a
// POST argument.
TEST(LibwebdbRequest, UrlFormation)
{
    struct Case {
        const char *prefix_path, *postfix, *env_arg, *req_arg, *expected_tail;
    };
    // The first argument is joined with "?" if the URL has none yet, otherwise with "&". So
    // "/webdb/" with ".php", "a=1" and "b=2&c=3" gives ".php?a=1&b=2&c=3", while a prefix holding
    // "?api=" continues with "&". Null arguments add nothing, not even a separator.
    const Case cases[] = {
        {"/webadmin/webdb/download.php?api=", "", "database=main&application=qzup2d", nullptr,
         "/webadmin/webdb/download.php?api=applysettingscheck&database=main&application=qzup2d"},
        {"/webdb/", ".php", "a=1", "b=2&c=3", "/webdb/applysettingscheck.php?a=1&b=2&c=3"},
        {"/webdb/", "", nullptr, nullptr, "/webdb/applysettingscheck"},
        {"/webdb/", "", nullptr, "up2darg=x", "/webdb/applysettingscheck?up2darg=x"},
        {"/d.php?api=", "&v=2", nullptr, "up2darg=x", "/d.php?api=applysettingscheck&v=2&up2darg=x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected_tail);
        TempDir dir;
        EnvPtr env = closed_env(dir, 0, c.prefix_path);
        // The environment and the request each get a POST argument containing "secret", so the
        // single search further down covers both.
        libwebdb_env_update(env.get(), LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX, c.postfix,
                            LIBWEBDB_ENV_API_ARGUMENT, c.env_arg, LIBWEBDB_ENV_API_POST_ARGUMENT,
                            "password=envsecret", LIBWEBDB_ENV_EOL);
        ObjPtr obj(libwebdb_init(env.get(), "applysettingscheck", LIBWEBDB_OPTION_API_ARGUMENT,
                                 c.req_arg, LIBWEBDB_OPTION_API_POST_ARGUMENT, "webdelay=secret2",
                                 LIBWEBDB_OPTION_EOL));
        EXPECT_EQ(libwebdb_download(obj.get()), 1);
        const std::string prefix = *env->url_prefix;
        const std::string host = prefix.substr(0, prefix.find(c.prefix_path));
        const std::string error = libwebdb_error(obj.get());
        const std::string suffix = " (" + host + c.expected_tail + ")";
        EXPECT_EQ(error, curl_easy_strerror(CURLE_COULDNT_CONNECT) + suffix);
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_FALSE(obj->url);  // released after the transfer
        // The environment does not allow failure here, so the source stays at download. With
        // fallback allowed and a cached answer present it changes to cache, as
        // FailedTransferFallsBackWhenAllowed shows.
        EXPECT_EQ(obj->source, LIBWEBDB_SOURCE_DOWNLOAD);
    }
}

// A failed transfer in an environment that may fail: the cached answer is
// delivered and the transfer's error stays; without a cached answer the
// transfer's error is still the one reported.
TEST(LibwebdbRequest, FailedTransferFallsBackWhenAllowed)
{
    TempDir dir;
    EnvPtr env = closed_env(dir, 1);
    // With this on, a failed transfer sets download_failed in the environment, which stops later
    // requests from trying the network. The test depends on that flag and has to clear it between
    // its two halves.
    libwebdb_env_update(env.get(), LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, 1, LIBWEBDB_ENV_EOL);
    Rows rows;
    ObjPtr none(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect_plain,
                              LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_EOL));
    EXPECT_EQ(libwebdb_download(none.get()), 1);
    // Kept for comparison with the second request. Both use the same environment, and so the same
    // port and URL, which is why the two texts can be expected to match exactly.
    const std::string transfer_error = libwebdb_error(none.get());
    EXPECT_EQ(transfer_error.find("Could not load configuration from cache"), std::string::npos);
    EXPECT_NE(transfer_error.find(" (" + *env->url_prefix + "api)"), std::string::npos)
        << transfer_error;
    EXPECT_EQ(env->download_failed, 1);

    // Clear the remembered failure so that the next request tries the
    // network again, then fails over to the cache file.
    libwebdb_env_update(env.get(), LIBWEBDB_ENV_DOWNLOAD_FAILED, 0, LIBWEBDB_ENV_EOL);
    write_file(dir / "api.cache", answer("c", kRows, false));
    ObjPtr cached(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect_plain,
                                LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_EOL));
    // Success and an error text occur together here: the return value says that rows were
    // delivered, while the error still tells why they did not come from the network. Callers
    // cannot treat a set error as a failed call.
    EXPECT_EQ(libwebdb_download(cached.get()), 0);
    EXPECT_EQ(libwebdb_error(cached.get()), transfer_error);
    EXPECT_EQ(rows, (Rows{{"first", "1"}, {"second", "b"}}));
    EXPECT_EQ(cached->source, LIBWEBDB_SOURCE_CACHE);
    // The transfer failed even though the call returned 0, so the failure is remembered again.
    EXPECT_EQ(env->download_failed, 1);
}

// Two requests of one API with cache names of their own keep apart: a failed
// transfer falls back to each one's own cached answer, and the URL still
// names the API. An invalid cache name is refused and the name stays.
TEST(LibwebdbRequest, CacheNameCall)
{
    TempDir dir;
    EnvPtr env = closed_env(dir, 1);
    write_file(dir / "one.cache", answer("c1", {{"one"}}, false));
    write_file(dir / "two.cache", answer("c2", {{"two"}}, false));
    write_file(dir / "x.cache", answer("c3", {{"x"}}, false));
    for (const char *name : {"one", "two"}) {
        SCOPED_TRACE(name);
        Rows rows;
        ObjPtr obj(libwebdb_init(env.get(), "x", LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect_plain,
                                 LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_EOL));
        ASSERT_TRUE(obj);
        ASSERT_EQ(libwebdb_set_cache_name(obj.get(), name), 0);
        EXPECT_EQ(libwebdb_download(obj.get()), 0);
        EXPECT_EQ(rows, (Rows{{name}}));
        const std::string error = libwebdb_error(obj.get());
        EXPECT_NE(error.find(" (" + *env->url_prefix + "x)"), std::string::npos) << error;
        char *configinfo = libwebdb_get_configinfo(obj.get());
        ASSERT_TRUE(configinfo);
        EXPECT_STREQ(configinfo, name[1] == 'n' ? "\x01" "c1\x01" : "\x01" "c2\x01");
        free(configinfo);
    }
    for (const char *bad : {static_cast<const char *>(nullptr), "", ".", "..", "a/b", "/x"}) {
        SCOPED_TRACE(bad ? bad : "(null)");
        ObjPtr obj(libwebdb_init(env.get(), "x", LIBWEBDB_OPTION_EOL));
        ASSERT_TRUE(obj);
        EXPECT_EQ(libwebdb_set_cache_name(obj.get(), bad), 1);
        EXPECT_EQ(obj->cache->cache_filename, dir / "x.cache");
    }
}

TEST(LibwebdbRequest, ConfiginfoFromTheCache)
{
    TempDir dir;
    EnvPtr env = closed_env(dir, 0);
    ObjPtr obj(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_EOL));
    // No cache file exists yet, so there is nothing to return. The lookup records no error for
    // this, and the same request can succeed once a file appears.
    EXPECT_EQ(libwebdb_get_configinfo(obj.get()), nullptr);
    EXPECT_EQ(libwebdb_get_configinfo(nullptr), nullptr);

    write_file(dir / "api.cache", answer("a b", kRows, false));
    // No libwebdb_download call is needed first: the function loads the cached answer itself and
    // returns its first line with the 0x01 markers at both ends.
    char *info = libwebdb_get_configinfo(obj.get());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info, "\x01" "a b\x01");
    free(info);
    EXPECT_STREQ(libwebdb_error(obj.get()), "No Error Set");

    // Loaded once, now served from the memory cache although the file goes.
    remove((dir / "api.cache").c_str());
    info = libwebdb_get_configinfo(obj.get());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info, "\x01" "a b\x01");
    free(info);

    // Without a memory cache: a corrupted first line gives null, an empty
    // cache file keeps the previous value.
    EnvPtr nomem(libwebdb_env_init("nomem", LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir.path().c_str(),
                                   LIBWEBDB_ENV_MEMCACHE_ENABLED, 0, LIBWEBDB_ENV_EOL));
    // This environment shares the directory but keeps nothing in memory, so each call reads the
    // file again. The three writes below must stay in this order, because the empty file is
    // expected to give back the "v1" read just before it.
    ObjPtr disk(libwebdb_init(nomem.get(), "api", LIBWEBDB_OPTION_EOL));
    write_file(dir / "api.cache", answer("v1", kRows, false));
    info = libwebdb_get_configinfo(disk.get());
    EXPECT_STREQ(info, "\x01v1\x01");
    free(info);
    write_file(dir / "api.cache", "");
    info = libwebdb_get_configinfo(disk.get());
    EXPECT_STREQ(info, "\x01v1\x01");
    free(info);
    // The leading 0x01 marker is replaced by "x". A malformed line yields null, unlike the empty
    // file, and does not fall back to the earlier value.
    write_file(dir / "api.cache", element("xv1\x01"));
    EXPECT_EQ(libwebdb_get_configinfo(disk.get()), nullptr);
}

TEST(LibwebdbRequest, EmptyOrDamagedCacheFailsDelivery)
{
    struct Case {
        std::string file, error;
    };
    std::string damaged = answer("c", kRows, false);
    // Flipping the lowest bit changes the character but not the length, for example "4" becomes
    // "5". The answer still parses to its end and fails at the comparison of checksums.
    damaged[damaged.size() - 1] ^= 0x01;  // one digit of the checksum
    // Each entry stops the parser at a different stage: no input at all, a complete answer with a
    // wrong checksum, and an answer cut off after 12 bytes. An empty file is not the same as a
    // missing one, which gives "Could not load configuration from cache".
    const Case cases[] = {
        {"", "Parser: nothing was available to parse"},
        {damaged, "Parser: MD5 checksum did not match"},
        {answer("c", kRows, false).substr(0, 12), "Parser: unable to parse the complete buffer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        EnvPtr env = closed_env(dir, 0);
        write_file(dir / "api.cache", c.file);
        Rows rows;
        // Downloading is off, so the cache file is the sole source and the parser's own message is
        // the first error recorded, with no transfer error ahead of it.
        ObjPtr obj(libwebdb_init(env.get(), "api", LIBWEBDB_OPTION_DOWNLOAD_ENABLED, 0,
                                 LIBWEBDB_OPTION_CALLBACK_FUNCTION, collect_plain,
                                 LIBWEBDB_OPTION_CALLBACK_DATA, &rows, LIBWEBDB_OPTION_EOL));
        EXPECT_EQ(libwebdb_download(obj.get()), 1);
        EXPECT_EQ(libwebdb_error(obj.get()), c.error + " (" + *env->url_prefix + ")");
    }
}

}  // namespace
