/*
 * The client's bounds against the reference server over loopback, with
 * the real libcurl: a cache that cannot be written is never served again,
 * answers and rows past their ceilings are abandoned, and a trickling
 * answer ends at the low-speed limit.
 *
 * The full-disk case runs the program in a mount namespace of its own
 * (root only, else skipped) with a 1 MiB tmpfs over the cache directory.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libwebdb/libwebdb.h"
#include "libwebdb/libwebdb_memory_cache.h"
#include "tests/testutil.h"
#include "tests/webdb_server.h"
#include "tests/webdb_testutil.h"

namespace {

using testutil::file_exists;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;
using webdbtest::EnvPtr;
using webdbtest::ObjPtr;

class LibwebdbEnvironment : public ::testing::Environment {
public:
    void SetUp() override { libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT); }
    void TearDown() override { libwebdb_global_cleanup(); }
};
::testing::Environment *const g_libwebdb_environment =
    ::testing::AddGlobalTestEnvironment(new LibwebdbEnvironment);

using webdbtest::make_content;

EnvPtr make_env(const std::string &prefix, const std::string &dir, int canfail)
{
    EnvPtr env(libwebdb_env_init("test", LIBWEBDB_ENV_DOWNLOAD_CANFAIL, canfail,
                                 LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, prefix.c_str(),
                                 LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir.c_str(),
                                 LIBWEBDB_ENV_EOL));
    EXPECT_TRUE(env);
    if (env) {
        EXPECT_EQ(libwebdb_env_set_keepalive(env.get(), test_keepalive()), 0);
    }
    return env;
}

int collect(void *data, char **row, int *rowlength)
{
    auto *out = static_cast<std::string *>(data);
    if (row[0])
        out->append(row[0], static_cast<size_t>(rowlength[0]));
    return 0;
}

struct Outcome {
    int result = -1;
    std::string error;
    std::string detail;
    std::string content; /* first fields of the rows delivered, joined */
};

Outcome download(libwebdb_env *env, const char *api)
{
    Outcome out;
    ObjPtr obj(libwebdb_init(env, api, LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION, &collect,
                             LIBWEBDB_OPTION_API_ARGUMENT, "up2darg=instance",
                             LIBWEBDB_OPTION_CALLBACK_DATA, &out.content, LIBWEBDB_OPTION_EOL));
    if (!obj) {
        ADD_FAILURE() << "libwebdb_init gave null";
        return out;
    }
    out.result = libwebdb_download(obj.get());
    out.error = libwebdb_error(obj.get());
    if (const char *detail = libwebdb_error_detail(obj.get()))
        out.detail = detail;
    return out;
}

class Bounds : public ::testing::Test {
protected:
    void start_server(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"--file", "conf=" + served_ / "conf"};
        args.insert(args.end(), extra.begin(), extra.end());
        srv_ = std::make_unique<WebdbServer>(args);
        ASSERT_TRUE(srv_->started());
    }
    std::string where() const
    {
        return " (" + srv_->url_prefix() + "conf&up2darg=instance)";
    }
    TempDir served_;
    TempDir cache_;
    std::unique_ptr<WebdbServer> srv_;
};

/* ---- a cache that cannot be written ------------------------------------- */

/* A 1 MiB tmpfs over the cache directory: a changed answer of 2 MiB is
 * delivered, but its cache file cannot be written. The previous cache
 * file and memory-cache entry are older than what the server sent: both
 * are gone, so neither the same environment nor a restarted one (the
 * server then down) delivers the old content again. */
TEST_F(Bounds, CacheThatCannotBeWrittenIsNeverServedAgain)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    ASSERT_EQ(mount("tmpfs", cache_.path().c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{cache_.path()};

    const std::string old_content = make_content(100000, 1);
    const std::string new_content = make_content(2 << 20, 2);
    write_file(served_ / "conf", old_content);
    start_server();
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), 1);
    Outcome first = download(env.get(), "conf");
    ASSERT_EQ(first.result, 0) << first.error;
    ASSERT_TRUE(first.content == old_content) << first.content.size() << " bytes";
    ASSERT_TRUE(file_exists(cache_ / "conf.cache"));

    write_file(served_ / "conf", new_content);
    Outcome changed = download(env.get(), "conf");
    EXPECT_EQ(changed.result, 0);
    EXPECT_TRUE(changed.content == new_content) << changed.content.size() << " bytes";
    EXPECT_EQ(changed.error,
              "Could not store the answer of conf in the cache: " + std::string(strerror(ENOSPC)) +
                  where());
    EXPECT_FALSE(file_exists(cache_ / "conf.cache"));
    EXPECT_FALSE(file_exists(cache_ / "conf.temp"));

    srv_.reset(); /* the server is down: only a cache could answer */
    for (int restarted = 0; restarted <= 1; ++restarted) {
        SCOPED_TRACE(restarted ? "restarted environment" : "same environment");
        if (restarted)
            env = make_env("http://127.0.0.1:1/", cache_.path(), 1);
        Outcome down = download(env.get(), "conf");
        EXPECT_EQ(down.result, 1);
        EXPECT_TRUE(down.content.empty()) << down.content.size() << " bytes delivered";
    }
}

/* ---- answers longer than the memory cache keeps ------------------------- */

/* The memory-cache entry of `name` in `env`, or "<missing>". */
std::string memory_entry(libwebdb_env *env, const char *name)
{
    const char *content = nullptr;
    int size = 0;
    if (!env->pcache ||
        libwebdb_memory_cache_lookup(env->pcache.get(), name, &content, &size) != 0)
        return "<missing>";
    return std::string(content, static_cast<size_t>(size));
}

/* With the memory cache bounded at 1 MiB a 3 MiB answer is received
 * through a window, cached only in its file, and delivered again from the
 * file (after NOUPDATE, and by a restarted environment with the server
 * down) block by block, its checksum checked across the blocks: a byte
 * changed deep in the file fails the delivery and drops the file. A short
 * answer is still kept in memory. */
TEST_F(Bounds, LongAnswerStreamsThroughTheCacheFile)
{
    const std::string content = make_content(3 << 20, 5);
    write_file(served_ / "conf", content);
    write_file(served_ / "small", "short answer\n");
    srv_ = std::make_unique<WebdbServer>(std::vector<std::string>{
        "--file", "conf=" + served_ / "conf", "--file", "small=" + served_ / "small"});
    ASSERT_TRUE(srv_->started());
    auto bounded_env = [&](const std::string &prefix) {
        EnvPtr env = make_env(prefix, cache_.path(), 1);
        EXPECT_EQ(libwebdb_env_set_memcache_limits(env.get(), 1 << 20, 16 << 20), 0);
        return env;
    };
    EnvPtr env = bounded_env(srv_->url_prefix());
    for (const char *pass : {"downloaded", "after NOUPDATE"}) {
        SCOPED_TRACE(pass);
        Outcome out = download(env.get(), "conf");
        EXPECT_EQ(out.result, 0) << out.error;
        EXPECT_EQ(out.error, libwebdb_noerror);
        EXPECT_TRUE(out.content == content) << out.content.size() << " bytes";
        EXPECT_EQ(memory_entry(env.get(), "conf"), "<missing>");
        EXPECT_TRUE(read_file(cache_ / "conf.cache").size() > content.size());
        EXPECT_FALSE(file_exists(cache_ / "conf.temp"));
    }
    Outcome small = download(env.get(), "small");
    EXPECT_EQ(small.content, "short answer\n");
    EXPECT_NE(memory_entry(env.get(), "small"), "<missing>");

    srv_.reset();
    EnvPtr restarted = bounded_env("http://127.0.0.1:1/");
    Outcome from_file = download(restarted.get(), "conf");
    EXPECT_EQ(from_file.result, 0);
    EXPECT_TRUE(from_file.content == content) << from_file.content.size() << " bytes";

    std::string damaged = read_file(cache_ / "conf.cache");
    damaged[damaged.size() - 1000] ^= 0x20;
    write_file(cache_ / "conf.cache", damaged);
    EnvPtr again = bounded_env("http://127.0.0.1:1/");
    Outcome bad = download(again.get(), "conf");
    EXPECT_EQ(bad.result, 1);
    EXPECT_FALSE(file_exists(cache_ / "conf.cache"));
}

/* ---- giving the cache directory back ----------------------------------- */

/* A sweep removes the files of recorded names not asked for since the
 * previous one, and only those; start-up removes the temporary files of
 * recorded names (a killed process's); unrecorded files stay. */
TEST_F(Bounds, SweepRemovesOnlyRecordedNamesNoLongerAskedFor)
{
    write_file(served_ / "conf", make_content(3000, 6));
    write_file(served_ / "other", make_content(2000, 7));
    srv_ = std::make_unique<WebdbServer>(std::vector<std::string>{
        "--file", "conf=" + served_ / "conf", "--file", "other=" + served_ / "other"});
    ASSERT_TRUE(srv_->started());
    write_file(cache_ / "stray.cache", "not ours");
    write_file(cache_ / "stray.temp", "not ours");
    {
        EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), 0);
        ASSERT_EQ(download(env.get(), "conf").result, 0);
        ASSERT_EQ(download(env.get(), "other").result, 0);
        EXPECT_EQ(libwebdb_env_cache_sweep(env.get()), 0); /* both asked for: both stay */
        EXPECT_TRUE(file_exists(cache_ / "conf.cache"));
        EXPECT_TRUE(file_exists(cache_ / "other.cache"));
        ASSERT_EQ(download(env.get(), "conf").result, 0);   /* NOUPDATE counts as asked */
        EXPECT_EQ(libwebdb_env_cache_sweep(env.get()), 0);
        EXPECT_TRUE(file_exists(cache_ / "conf.cache"));
        EXPECT_FALSE(file_exists(cache_ / "other.cache"));
        EXPECT_EQ(read_file(cache_ / "libwebdb.index"), "conf\n");
    }
    /* A killed process's temporary file of a recorded name, at start-up. */
    write_file(cache_ / "conf.temp", "half an answer");
    EnvPtr restarted = make_env(srv_->url_prefix(), cache_.path(), 0);
    EXPECT_EQ(libwebdb_env_cache_remove_temps(restarted.get()), 0);
    EXPECT_FALSE(file_exists(cache_ / "conf.temp"));
    EXPECT_TRUE(file_exists(cache_ / "conf.cache"));
    EXPECT_EQ(read_file(cache_ / "stray.cache"), "not ours");
    EXPECT_EQ(read_file(cache_ / "stray.temp"), "not ours");
}

/* ---- ceilings ---------------------------------------------------------- */

/* `data` as a JSON string whose characters are its bytes (the server reads
 * a fault's text as latin-1). */
std::string json_bytes(const std::string &data)
{
    std::string out = "\"";
    char esc[8];
    for (char c : data) {
        snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(c));
        out += esc;
    }
    return out + "\"";
}

std::string answer_limit(long long limit)
{
    return "Web API answer is longer than the limit of " + std::to_string(limit) + " bytes";
}
std::string row_limit(long long limit)
{
    return "Web API answer has a row longer than the limit of " + std::to_string(limit) +
           " bytes";
}

/* Each answer passes one ceiling: the transfer is abandoned as failed with
 * the text naming the limit, whatever was delivered before, and nothing is
 * cached. An endless answer is cut at its ceiling; behind gzip the decoded
 * bytes count. */
TEST_F(Bounds, AnswerPastACeilingIsAFailedTransferNamingTheLimit)
{
    const std::string content = make_content(200000, 3);
    write_file(served_ / "conf", content);
    /* A first line, then one row of 5000 empty fields (zero bytes). */
    const std::string many_fields = webdbtest::element("\x01" "1 2 3 4" "\x01") +
                                    webdbtest::element(std::string(5000, '\0'));
    struct Case {
        const char *name;
        bool gzip;
        const char *fault; /* null: the file's answer */
        long long max_answer, max_row;
        std::string error; /* before " (URL)" */
    };
    const Case cases[] = {
        {"longer than the answer ceiling", false, nullptr, 100000, 0,
         answer_limit(100000)},
        {"row longer than the row ceiling", false, nullptr, 0, 1000,
         row_limit(1000)},
        {"endless first line", false, R"({"kind": "endless"})", 0, 16 << 20,
         row_limit(16 << 20)},
        {"endless row", false, R"({"kind": "endless", "row": true, "bytes": 100000000})", 0,
         1 << 20, row_limit(1 << 20)},
        {"endless gzip answer", true, R"({"kind": "endless", "row": true, "bytes": 100000000})",
         8 << 20, 0, answer_limit(8 << 20)},
        {"row of too many fields", false, "many fields", 0, 0,
         "Web API answer has a row of more than 4096 fields"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_server(c.gzip ? std::vector<std::string>{"--gzip"} : std::vector<std::string>{});
        if (c.fault && std::string(c.fault) == "many fields")
            srv_->fault(R"({"kind": "body", "text": )" + json_bytes(many_fields) + "}");
        else if (c.fault)
            srv_->fault(c.fault);
        TempDir cache;
        EnvPtr env(libwebdb_env_init("test", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX,
                                     srv_->url_prefix().c_str(), LIBWEBDB_ENV_DISKCACHE_DIRECTORY,
                                     cache.path().c_str(), LIBWEBDB_ENV_IO_TIMEOUT, 60,
                                     LIBWEBDB_ENV_EOL));
        ASSERT_TRUE(env);
        ASSERT_EQ(libwebdb_env_set_limits(env.get(), c.max_answer, c.max_row), 0);
        Outcome out = download(env.get(), "conf");
        EXPECT_EQ(out.result, 1);
        EXPECT_EQ(out.error, c.error + where());
        EXPECT_FALSE(file_exists(cache / "conf.cache"));
        EXPECT_FALSE(file_exists(cache / "conf.temp"));
        srv_.reset();
    }
}

/* The same ceilings let the answer through when it fits: one byte more
 * than its length and its longest row. */
TEST_F(Bounds, AnswerWithinTheCeilingsIsAccepted)
{
    const std::string content = make_content(200000, 4);
    write_file(served_ / "conf", content);
    start_server();
    TempDir cache;
    EnvPtr env = make_env(srv_->url_prefix(), cache.path(), 0);
    ASSERT_EQ(libwebdb_env_set_limits(env.get(), 200200, 65536 + 10), 0);
    Outcome out = download(env.get(), "conf");
    EXPECT_EQ(out.result, 0) << out.error;
    EXPECT_TRUE(out.content == content);
    EXPECT_TRUE(file_exists(cache / "conf.cache"));
}

/* ---- the low-speed limit ------------------------------------------------ */

/* An answer trickling at a byte a second never stalls; the low-speed limit
 * ends it like a stall (libcurl's time-out text, its "too slow" account as
 * the detail) long before the whole-transfer limit would. */
TEST_F(Bounds, TricklingAnswerEndsAtTheLowSpeedLimit)
{
    write_file(served_ / "conf", std::string(150, 'x'));
    start_server();
    srv_->fault(R"({"kind": "trickle", "bytes": 1, "ms": 1000})");
    TempDir cache;
    EnvPtr env(libwebdb_env_init("test", LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX,
                                 srv_->url_prefix().c_str(), LIBWEBDB_ENV_DISKCACHE_DIRECTORY,
                                 cache.path().c_str(), LIBWEBDB_ENV_IO_TIMEOUT, 30,
                                 LIBWEBDB_ENV_EOL));
    ASSERT_TRUE(env);
    ASSERT_EQ(libwebdb_env_set_stall_timeout(env.get(), 2), 0);
    ASSERT_EQ(libwebdb_env_set_low_speed(env.get(), 1024, 2), 0);
    Outcome out = download(env.get(), "conf");
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.error, std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + where());
    EXPECT_NE(out.detail.find("too slow"), std::string::npos) << out.detail;
}

}  // namespace
