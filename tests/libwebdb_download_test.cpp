/*
 * End-to-end tests of the web API client (libwebdb) against the reference
 * server (tools/webdb_server.py) over loopback, with the real libcurl.
 *
 * Every test starts its own server and keeps its cache files in its own
 * temporary directory. What the client sent is read back from the server's
 * JSON request log; what the client received is compared with an
 * independent fetch of the same answer through libcurl's easy interface.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libwebdb/libwebdb.h"
#include "tests/testutil.h"
#include "tests/webdb_testutil.h"
#include "tests/webdb_server.h"

namespace {

using testutil::file_exists;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;
using namespace std::chrono_literals;

/* libcurl's global state, once for the whole program. */
class LibwebdbEnvironment : public ::testing::Environment {
public:
    void SetUp() override { libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT); }
    void TearDown() override { libwebdb_global_cleanup(); }
};
::testing::Environment *const g_libwebdb_environment =
    ::testing::AddGlobalTestEnvironment(new LibwebdbEnvironment);

using webdbtest::Json;
using webdbtest::logged;

/* ---- answers, files and independent fetches ----------------------------- */

using webdbtest::make_content;

/* Every byte that is not printable becomes a blank, as in the client's
 * error text for a body that is not an answer. */
std::string printable(std::string s)
{
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = ' ';
    return s;
}

/* The content of the first element of an answer (its first line), decoded
 * independently of the client; empty when it is incomplete. */
std::string first_line(const std::string &answer)
{
    if (answer.empty())
        return "";
    auto b = static_cast<unsigned char>(answer[0]);
    size_t len = b, pre = 1;
    if (b & 0x80) {
        size_t n = b & 0x7F;
        if (answer.size() < 1 + n)
            return "";
        len = 0;
        for (size_t i = 0; i < n; ++i)
            len = (len << 8) | static_cast<unsigned char>(answer[1 + i]);
        pre = 1 + n;
    }
    if (answer.size() < pre + len)
        return "";
    return answer.substr(pre, len);
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t collect_body(char *p, size_t size, size_t nmemb, void *data)
{
    static_cast<std::string *>(data)->append(p, size * nmemb);
    return size * nmemb;
}

struct Fetched {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string body;
};

/* One POST through libcurl's easy interface. With `raw_gzip` the request
 * asks for gzip but libcurl does not decode the answer. */
Fetched raw_post(const std::string &url, const std::string &body, bool raw_gzip = false,
                 const char *userpwd = nullptr)
{
    Fetched f;
    CURL *h = curl_easy_init();
    if (!h) {
        f.rc = CURLE_FAILED_INIT;
        return f;
    }
    curl_slist *headers = nullptr;
    if (raw_gzip) {
        headers = curl_slist_append(headers, "Accept-Encoding: gzip");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    if (userpwd) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERPWD, userpwd);
    }
    f.rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    return f;
}

/* ---- client fixtures ----------------------------------------------------- */

using webdbtest::EnvPtr;
using webdbtest::ObjPtr;

constexpr const char *kUrlArgs = "&database=main&application=qzup2d";
constexpr const char *kUser = "username=alice";
constexpr const char *kPassword = "password=s3cr%2bt";

struct EnvOpts {
    int memcache = 1;
    int diskcache = 1;
    int download = 1;
    int canfail = 0;
    int remember = 0;
    int connect_timeout = -1;
    const char *auth = nullptr;
    int stall = 0;
};

/* An environment as the daemon's main one: the database and application
 * URL arguments, user name and password POST arguments, and `dir` as its
 * cache directory. */
EnvPtr make_env(const std::string &prefix, const std::string &dir, const EnvOpts &o = {})
{
    EnvPtr env(libwebdb_env_init(
        "test", LIBWEBDB_ENV_DOWNLOAD_CANFAIL, o.canfail, LIBWEBDB_ENV_DOWNLOAD_ENABLED,
        o.download, LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, prefix.c_str(), LIBWEBDB_ENV_API_ARGUMENT,
        "database=main", LIBWEBDB_ENV_API_ARGUMENT, "application=qzup2d",
        LIBWEBDB_ENV_API_POST_ARGUMENT, kUser, LIBWEBDB_ENV_API_POST_ARGUMENT, kPassword,
        LIBWEBDB_ENV_DISKCACHE_ENABLED, o.diskcache, LIBWEBDB_ENV_DISKCACHE_DIRECTORY, dir.c_str(),
        LIBWEBDB_ENV_MEMCACHE_ENABLED, o.memcache, LIBWEBDB_ENV_CONNECT_TIMEOUT, o.connect_timeout,
        LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, o.remember, LIBWEBDB_ENV_AUTH_CREDENTIALS, o.auth,
        LIBWEBDB_ENV_EOL));
    EXPECT_TRUE(env);
    if (env) {
        EXPECT_EQ(libwebdb_env_set_stall_timeout(env.get(), o.stall), 0);
        EXPECT_EQ(libwebdb_env_set_keepalive(env.get(), test_keepalive()), 0);
    }
    return env;
}

/* What a callback received. `result` is what the callback gives back;
 * `on_row` runs inside the callback, during the transfer. */
struct Rows {
    std::vector<std::vector<std::string>> rows;
    int result = 0;
    std::function<void()> on_row;
    int resets = 0;       /* calls of reset_rows */
    int reset_result = 0; /* what reset_rows gives back */
    /* First lines offered by record_firstline, each with the number of
     * rows the sink held at that moment. */
    std::vector<std::pair<std::string, size_t>> firstlines;

    /* The first fields of all rows, joined: the file content for a file API. */
    std::string joined() const
    {
        std::string s;
        for (auto &r : rows)
            if (!r.empty())
                s += r[0];
        return s;
    }
};

int qzup2d_callback(void *data, char **row, int *rowlength)
{
    auto *r = static_cast<Rows *>(data);
    std::vector<std::string> fields;
    for (int i = 0; row[i]; ++i)
        fields.emplace_back(row[i], static_cast<size_t>(rowlength[i]));
    r->rows.push_back(std::move(fields));
    if (r->on_row)
        r->on_row();
    return r->result;
}

/* A sink that truncates: forgets every row received so far. */
int reset_rows(void *data)
{
    auto *r = static_cast<Rows *>(data);
    r->rows.clear();
    r->resets++;
    return r->reset_result;
}

int plain_callback(void *data, char **row)
{
    auto *r = static_cast<Rows *>(data);
    std::vector<std::string> fields;
    for (int i = 0; row[i]; ++i)
        fields.emplace_back(row[i]);
    r->rows.push_back(std::move(fields));
    if (r->on_row)
        r->on_row();
    return r->result;
}

/* A sink that notes every first line offered before a delivery. */
void record_firstline(void *data, const char *firstline)
{
    auto *r = static_cast<Rows *>(data);
    r->firstlines.emplace_back(firstline, r->rows.size());
}

struct ReqOpts {
    int download = 1;
    int download_only = 0;
    libwebdb_reset_callback reset = nullptr;
    libwebdb_firstline_callback firstline = nullptr;
};

/* A file request as the update run makes it: field-length callback and
 * "up2darg=instance". */
ObjPtr file_request(libwebdb_env *env, const char *api, Rows *rows, const ReqOpts &o = {})
{
    ObjPtr obj(libwebdb_init(env, api, LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION,
                             &qzup2d_callback, LIBWEBDB_OPTION_API_ARGUMENT,
                             "up2darg=instance", LIBWEBDB_OPTION_CALLBACK_DATA, rows,
                             LIBWEBDB_OPTION_DOWNLOAD_ENABLED, o.download,
                             LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, o.download_only,
                             LIBWEBDB_OPTION_EOL));
    if (obj && (libwebdb_set_reset_callback(obj.get(), o.reset) != 0 ||
                libwebdb_set_firstline_callback(obj.get(), o.firstline) != 0))
        obj.reset();
    return obj;
}

/* One download of `api`; the result, the error text and the rows. */
struct Outcome {
    int result = -1;
    std::string error;
    int has_error = 0;
    Rows rows;
};

Outcome download(libwebdb_env *env, const char *api, const ReqOpts &o = {}, int cb_result = 0)
{
    Outcome out;
    out.rows.result = cb_result;
    ObjPtr obj = file_request(env, api, &out.rows, o);
    if (!obj) {
        ADD_FAILURE() << "libwebdb_init gave null";
        return out;
    }
    out.result = libwebdb_download(obj.get());
    out.error = libwebdb_error(obj.get());
    out.has_error = libwebdb_has_error(obj.get());
    return out;
}

/* A served file and the client's view of it. */
class FileApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(served_ / "conf.txt", content1_);
        srv_ = std::make_unique<WebdbServer>(
            std::vector<std::string>{"--file", "conf=" + served_ / "conf.txt"});
        ASSERT_TRUE(srv_->started());
    }

    /* The URL the client posts to for API "conf". */
    std::string url(const std::string &prefix = "") const
    {
        return (prefix.empty() ? srv_->url_prefix() : prefix) + "conf" + kUrlArgs +
               "&up2darg=instance";
    }
    /* The answer the server gives now to a client without a cached answer. */
    std::string fresh_answer() const
    {
        Fetched f = raw_post(url(), std::string("configinfo=&&") + kUser + "&" + kPassword + "&");
        EXPECT_EQ(f.rc, CURLE_OK);
        return f.body;
    }
    std::string cache_file() const { return cache_ / "conf.cache"; }
    std::string temp_file() const { return cache_ / "conf.temp"; }

    TempDir served_;
    TempDir cache_;
    /* Several 64 KiB rows and a short last one. */
    std::string content1_ = make_content(200000, 1);
    std::string content2_ = make_content(70001, 2);
    std::unique_ptr<WebdbServer> srv_;
};

/* ---- accepted answers, NOUPDATE and what was sent ------------------------ */

TEST_F(FileApi, AcceptedAnswerThenNoupdateThenReplacementWithWhatWasSent)
{
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
    ASSERT_TRUE(env);

    /* 1: nothing cached, a full answer. */
    Outcome a = download(env.get(), "conf");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.has_error, 0) << a.error;
    EXPECT_EQ(a.error, "No Error Set");
    EXPECT_EQ(a.rows.joined(), content1_);
    EXPECT_GT(a.rows.rows.size(), 3u);
    EXPECT_FALSE(file_exists(temp_file()));
    std::string answer1 = read_file(cache_file());
    ino_t inode1 = inode_of(cache_file());

    /* 2: the same API again; the server says NOUPDATE, the cached rows come. */
    Outcome b = download(env.get(), "conf");
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.has_error, 0) << b.error;
    EXPECT_EQ(b.rows.joined(), content1_);
    EXPECT_EQ(inode_of(cache_file()), inode1) << "NOUPDATE must leave the cache file alone";
    EXPECT_EQ(read_file(cache_file()), answer1);

    auto log = logged(*srv_);
    ASSERT_EQ(log.size(), 2u);
    for (auto &req : log) {
        EXPECT_EQ(req["api"].str, "conf");
        EXPECT_EQ(req["query"]["database"].str, "main");
        EXPECT_EQ(req["query"]["application"].str, "qzup2d");
        EXPECT_EQ(req["query"]["up2darg"].str, "instance");
        EXPECT_FALSE(req["query"].has("username"));
        EXPECT_FALSE(req["query"].has("password"));
        EXPECT_EQ(req["username"].str, "alice");
        EXPECT_TRUE(req["password_present"].b);
        ASSERT_EQ(req["fields"].arr.size(), 3u);
        EXPECT_EQ(req["fields"].arr[0].str, "configinfo");
        EXPECT_EQ(req["fields"].arr[1].str, "username");
        EXPECT_EQ(req["fields"].arr[2].str, "password");
    }
    EXPECT_EQ(log[0]["configinfo"].str, "");
    EXPECT_EQ(log[1]["configinfo"].str, first_line(answer1));

    /* The cache file is exactly the answer as the server sends it. */
    EXPECT_EQ(answer1, fresh_answer());
    std::string line = first_line(answer1);
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.front(), '\x01');
    EXPECT_EQ(line.back(), '\x01');

    /* 3: the file changes on the server (shorter): replaced whole. */
    write_file(served_ / "conf.txt", content2_);
    Outcome c = download(env.get(), "conf");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.has_error, 0) << c.error;
    EXPECT_EQ(c.rows.joined(), content2_);
    EXPECT_EQ(read_file(cache_file()), fresh_answer());
    EXPECT_FALSE(file_exists(temp_file()));

    /* configinfo is the new answer's first line, delimiters included. */
    Rows unused;
    ObjPtr obj = file_request(env.get(), "conf", &unused);
    char *ci = libwebdb_get_configinfo(obj.get());
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(std::string(ci), first_line(read_file(cache_file())));
    free(ci);
}


/* Seven bytes decide: any body that begins "NOUPDAT" means "use the cache". */
TEST_F(FileApi, AnyBodyBeginningNoupdatServesTheCache)
{
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
    ASSERT_TRUE(env);
    ASSERT_EQ(download(env.get(), "conf").result, 0);
    std::string answer = read_file(cache_file());

    srv_->fault(R"({"kind": "body", "text": "NOUPDATxyz"})");
    Outcome b = download(env.get(), "conf");
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.has_error, 0) << b.error;
    EXPECT_EQ(b.rows.joined(), content1_);
    EXPECT_EQ(read_file(cache_file()), answer);
}
TEST_F(FileApi, RestartedEnvironmentReadsTheCacheFile)
{
    {
        EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
        ASSERT_EQ(download(env.get(), "conf").result, 0);
    }
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
    Outcome b = download(env.get(), "conf");
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.rows.joined(), content1_);
    auto log = logged(*srv_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["configinfo"].str, first_line(read_file(cache_file())));
}

/* ---- memory cache and disk cache switches --------------------------------- */

TEST_F(FileApi, MemoryCacheServesAfterTheCacheFileIsGoneOrChanged)
{
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
    ASSERT_EQ(download(env.get(), "conf").result, 0);
    std::string answer1 = read_file(cache_file());

    /* Removed: configinfo and the NOUPDATE fallback come from memory. */
    ASSERT_EQ(unlink(cache_file().c_str()), 0);
    Outcome b = download(env.get(), "conf");
    EXPECT_EQ(b.result, 0) << b.error;
    EXPECT_EQ(b.rows.joined(), content1_);
    EXPECT_FALSE(file_exists(cache_file()));

    /* Changed to garbage: still the old rows. */
    write_file(cache_file(), "garbage");
    Outcome c = download(env.get(), "conf");
    EXPECT_EQ(c.result, 0) << c.error;
    EXPECT_EQ(c.rows.joined(), content1_);

    auto log = logged(*srv_);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["configinfo"].str, first_line(answer1));
    EXPECT_EQ(log[2]["configinfo"].str, first_line(answer1));
}

TEST_F(FileApi, MemoryCacheOffReadsTheFileEveryTime)
{
    EnvOpts o;
    o.memcache = 0;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    ASSERT_EQ(download(env.get(), "conf").result, 0);
    ASSERT_TRUE(file_exists(cache_file()));

    /* From the file: NOUPDATE, cached rows. */
    Outcome b = download(env.get(), "conf");
    EXPECT_EQ(b.result, 0) << b.error;
    EXPECT_EQ(b.rows.joined(), content1_);

    /* Without the file nothing is cached anywhere: a full answer again. */
    ASSERT_EQ(unlink(cache_file().c_str()), 0);
    Outcome c = download(env.get(), "conf");
    EXPECT_EQ(c.result, 0) << c.error;
    EXPECT_EQ(c.rows.joined(), content1_);

    auto log = logged(*srv_);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[1]["configinfo"].str, "");
    EXPECT_EQ(log[2]["configinfo"].str, "");
}

TEST_F(FileApi, DiskCacheOffWritesOnlyATemporaryFile)
{
    EnvOpts o;
    o.diskcache = 0;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    Rows rows;
    ObjPtr obj = file_request(env.get(), "conf", &rows);
    EXPECT_EQ(libwebdb_download(obj.get()), 0) << libwebdb_error(obj.get());
    EXPECT_EQ(rows.joined(), content1_);
    EXPECT_TRUE(file_exists(temp_file())) << "no .temp of the accepted answer";
    EXPECT_NE(read_file(temp_file()).find(content1_.substr(0, 8)), std::string::npos);
    EXPECT_FALSE(file_exists(cache_file()));
    obj.reset();
    EXPECT_FALSE(file_exists(temp_file())) << ".temp left after libwebdb_free";

    /* The memory cache still holds the answer: NOUPDATE delivers it, and
     * writes no file. */
    Outcome b = download(env.get(), "conf");
    EXPECT_EQ(b.result, 0) << b.error;
    EXPECT_EQ(b.rows.joined(), content1_);
    auto log = logged(*srv_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1]["configinfo"].str, "");
    EXPECT_FALSE(file_exists(cache_file()));
}

TEST_F(FileApi, NoCacheAtAllGivesNoConfiginfo)
{
    EnvOpts o;
    o.diskcache = 0;
    o.memcache = 0;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    Rows rows;
    ObjPtr obj = file_request(env.get(), "conf", &rows);
    EXPECT_EQ(libwebdb_download(obj.get()), 0);
    EXPECT_EQ(rows.joined(), content1_);
    EXPECT_EQ(libwebdb_get_configinfo(obj.get()), nullptr);
}

/* A "body" fault whose text is `bytes` (a JSON string of latin-1 code points). */
std::string body_fault(const std::string &bytes)
{
    std::string json = R"({"kind": "body", "text": ")";
    for (char c : bytes) {
        char buf[8];
        snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
        json += buf;
    }
    return json + "\"}";
}

/* The checksum row must end the answer: a first checksum row of 32 "0"
 * before the correct one, or a row after the checksum row, fails like a
 * wrong checksum, and nothing is cached. */
TEST_F(FileApi, AnswerWithElementsAfterItsChecksumRowIsRejected)
{
    write_file(served_ / "conf.txt", "small file\n");
    const std::string good = fresh_answer();
    ASSERT_GT(good.size(), 36u);
    const std::string body = good.substr(0, good.size() - 36);
    const std::string checksum = good.substr(good.size() - 36);
    ASSERT_EQ(checksum.substr(0, 4), std::string("\x23\x22\x04\x04", 4));
    const std::string zero_checksum = webdbtest::element("\x22\x04\x04" + std::string(32, '0'));
    const std::string bad[] = {
        body + zero_checksum + checksum,
        good + webdbtest::element(webdbtest::element("late row")),
    };
    for (const std::string &answer : bad) {
        EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
        srv_->fault(body_fault(answer));
        Outcome out = download(env.get(), "conf");
        EXPECT_EQ(out.result, 1);
        EXPECT_EQ(out.error, "Parser: MD5 checksum did not match (" + url() + ")");
        EXPECT_FALSE(file_exists(cache_file()));

        /* Nothing cached in memory either: the next call asks afresh. */
        Outcome again = download(env.get(), "conf");
        EXPECT_EQ(again.result, 0) << again.error;
        EXPECT_EQ(again.rows.joined(), "small file\n");
        auto log = logged(*srv_);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back()["configinfo"].str, "");
        ASSERT_EQ(unlink(cache_file().c_str()), 0);
    }
}

/* ---- transfer failures ----------------------------------------------------- */

/* Expected error texts, before the " (URL)" that every text ends with. */
template <CURLcode code>
std::string curl_text(const std::string &)
{
    return curl_easy_strerror(code);
}
/* The page the server sends for this fault, fetched independently, as an
 * error text keeps it (its first 1024 bytes). */
std::string page_text(const std::string &u)
{
    std::string text = printable(raw_post(u, "configinfo=&&").body);
    EXPECT_FALSE(text.empty());
    return text.size() > 1024 ? text.substr(0, 1024) + " [...]" : text;
}
/* An error page: its text alone (the status is libwebdb_http_status's). */
std::string http404_text(const std::string &u) { return page_text(u); }
std::string nothing_text(const std::string &u) { return "Nothing from " + u; }
std::string md5_text(const std::string &) { return "Parser: MD5 checksum did not match"; }
std::string callback_text(const std::string &)
{
    return "Callback returned non-zero return value of 7";
}

constexpr size_t kRow = 65536;       /* content bytes of one served row */
constexpr size_t kNew = 70001;       /* content2_ */
constexpr size_t kWhole = std::string::npos;

struct FailureCase {
    const char *name;
    const char *fault;     /* armed before the request (a page fault also for the
                            * test's own fetch of the page); null: none */
    bool unreachable;      /* post to a port where nothing listens */
    int callback_result;   /* what the callback gives back */
    std::string (*error)(const std::string &url); /* expected text before " (URL)" */
    int result[2];         /* libwebdb_download's result without, with can-fail */
    size_t new_min, new_max; /* bytes of the new answer delivered before the failure */
    size_t cached;         /* bytes of the cached answer delivered after it (can-fail) */
};

const FailureCase kFailures[] = {
    {"unreachable", nullptr, true, 0, curl_text<CURLE_COULDNT_CONNECT>, {1, 0}, 0, 0, kWhole},
    {"http404", R"({"kind": "http404", "count": 2})", false, 0, http404_text, {1, 0}, 0, 0,
     kWhole},
    {"bad_firstline", R"({"kind": "bad_firstline", "count": 2})", false, 0, page_text, {1, 0}, 0,
     0, kWhole},
    {"empty200", R"({"kind": "empty200"})", false, 0, nothing_text, {1, 0}, 0, 0, kWhole},
    {"drop", R"({"kind": "drop"})", false, 0, curl_text<CURLE_GOT_NOTHING>, {1, 0}, 0, 0, kWhole},
    /* The row complete before the cut is delivered as it arrives. */
    {"close_after", R"({"kind": "close_after", "bytes": 66000})", false, 0,
     curl_text<CURLE_PARTIAL_FILE>, {1, 0}, 1, kNew - 1, kWhole},
    /* Rows arrive before the checksum is judged. */
    {"corrupt_md5", R"({"kind": "corrupt_md5"})", false, 0, md5_text, {1, 0}, kNew, kNew, kWhole},
    /* The callback stops at the first row; the fallback's first row stops
     * it again. */
    {"callback7", nullptr, false, 7, callback_text, {1, 1}, kRow, kRow, kRow},
};

class TransferFailure : public FileApi,
                        public ::testing::WithParamInterface<std::tuple<FailureCase, int>> {};

/* A primed cache, a changed file on the server (so the answer is not
 * NOUPDATE), then a failing transfer: the exact error text, the cache file
 * and the memory cache untouched, and with can-fail the cached rows after
 * whatever the failed transfer delivered. */
TEST_P(TransferFailure, RecordsTheErrorAndKeepsTheCache)
{
    const FailureCase &fc = std::get<0>(GetParam());
    const int canfail = std::get<1>(GetParam());

    {
        EnvPtr good = make_env(srv_->url_prefix(), cache_.path());
        ASSERT_EQ(download(good.get(), "conf").result, 0);
    }
    const std::string answer1 = read_file(cache_file());
    const ino_t inode1 = inode_of(cache_file());
    write_file(served_ / "conf.txt", content2_);
    ASSERT_EQ(content2_.size(), kNew);

    const std::string prefix =
        fc.unreachable ? "http://127.0.0.1:" + std::to_string(testutil::free_port()) +
                             "/webadmin/webdb/download.php?api="
                       : srv_->url_prefix();
    EnvOpts o;
    o.canfail = canfail;
    EnvPtr env = make_env(prefix, cache_.path(), o);
    if (fc.fault)
        srv_->fault(fc.fault);

    Outcome out = download(env.get(), "conf", {}, fc.callback_result);
    const std::string u = url(prefix);
    EXPECT_EQ(out.error, fc.error(u) + " (" + u + ")");
    EXPECT_EQ(out.has_error, 1);
    EXPECT_EQ(out.result, fc.result[canfail]);

    /* Delivered: a prefix of the new answer, then (can-fail) the cached rows. */
    const std::string got = out.rows.joined();
    const std::string cached = canfail ? content1_.substr(0, fc.cached) : std::string();
    ASSERT_GE(got.size(), cached.size());
    EXPECT_EQ(got.substr(got.size() - cached.size()), cached) << "the cached rows must follow";
    const std::string fresh = got.substr(0, got.size() - cached.size());
    EXPECT_EQ(fresh, content2_.substr(0, fresh.size()));
    EXPECT_GE(fresh.size(), fc.new_min);
    EXPECT_LE(fresh.size(), fc.new_max);

    EXPECT_EQ(read_file(cache_file()), answer1);
    EXPECT_EQ(inode_of(cache_file()), inode1);
    EXPECT_FALSE(file_exists(temp_file()));

    /* The memory cache still holds the old answer. */
    ASSERT_EQ(unlink(cache_file().c_str()), 0);
    ReqOpts offline;
    offline.download = 0;
    Outcome later = download(env.get(), "conf", offline);
    EXPECT_EQ(later.result, 0) << later.error;
    EXPECT_EQ(later.rows.joined(), content1_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferFailure,
    ::testing::Combine(::testing::ValuesIn(kFailures), ::testing::Values(0, 1)),
    [](const ::testing::TestParamInfo<std::tuple<FailureCase, int>> &param_info) {
        return std::string(std::get<0>(param_info.param).name) +
               (std::get<1>(param_info.param) ? "_canfail" : "_mustsucceed");
    });

/* An error page's text is the error, its line breaks as blanks and no
 * status before it; error texts keep the first 1024 bytes of their
 * message, then " [...]": a 404 page of two lines, a 40 KB error page, a
 * server's own 502 page, and bodies of status 200 that are no answer
 * (1024 bytes exactly, and one more). */
TEST_F(FileApi, ErrorTextsArePageTextsCutAt1024Bytes)
{
    const std::string page(40000, 'e'), exact(1024, 'x');
    const std::string cut = " [...]";
    struct Case {
        std::string fault;
        std::string expected; /* before " (URL)" */
    } cases[] = {
        {R"({"kind": "http_error", "status": 404, "text": "<p>No such API</p>\r\n<p>conf</p>\n"})",
         "<p>No such API</p>  <p>conf</p> "},
        {R"({"kind": "http_error", "status": 500, "text": ")" + page + "\"}",
         page.substr(0, 1024) + cut},
        {R"({"kind": "body", "text": ")" + exact + "\"}", exact},
        {R"({"kind": "body", "text": ")" + exact + "y\"}", exact + cut},
        {R"({"kind": "http_error", "count": 2})", ""},
    };
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault.substr(0, 60));
        srv_->fault(c.fault);
        std::string expected = c.expected;
        if (expected.empty()) /* the server's own page, fetched independently */
            expected = printable(raw_post(url(), "configinfo=&&").body);
        Outcome out = download(env.get(), "conf");
        EXPECT_EQ(out.result, 1);
        EXPECT_EQ(out.error, expected + " (" + url() + ")");
    }
}

/* The answer's HTTP status and Retry-After (its seconds form only), as
 * libwebdb_http_status and libwebdb_retry_after report them; a fallback to
 * the cache keeps them. */
TEST_F(FileApi, HttpStatusAndRetryAfterOfTheAnswer)
{
    struct Case {
        std::string fault; /* none: a good answer */
        long status, retry_after;
        long first_byte_at_least; /* -1: none came */
    } cases[] = {
        {"", 200, -1, 0},
        {R"({"kind": "http_error", "status": 503, "retry_after": "120"})", 503, 120, 0},
        {R"({"kind": "http_error", "status": 429, "retry_after": " 7 "})", 429, 7, 0},
        {R"({"kind": "http_error", "status": 503,
             "retry_after": "Wed, 21 Oct 2026 07:28:00 GMT"})", 503, -1, 0},
        {R"({"kind": "http_error", "status": 503, "retry_after": "5x"})", 503, -1, 0},
        {R"({"kind": "http_error", "status": 502})", 502, -1, 0},
        {R"({"kind": "drop"})", 0, -1, -1},
        {R"({"kind": "delay", "ms": 400})", 200, -1, 400},
    };
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        if (!c.fault.empty())
            srv_->fault(c.fault);
        Rows rows;
        ObjPtr obj = file_request(env.get(), "conf", &rows);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(libwebdb_http_status(obj.get()), 0); /* before the download */
        EXPECT_EQ(libwebdb_first_byte_ms(obj.get()), -1);
        libwebdb_download(obj.get());
        EXPECT_EQ(libwebdb_http_status(obj.get()), c.status);
        EXPECT_EQ(libwebdb_retry_after(obj.get()), c.retry_after);
        if (c.first_byte_at_least < 0) {
            EXPECT_EQ(libwebdb_first_byte_ms(obj.get()), -1);
        } else {
            EXPECT_GE(libwebdb_first_byte_ms(obj.get()), c.first_byte_at_least);
            EXPECT_LT(libwebdb_first_byte_ms(obj.get()), c.first_byte_at_least + 5000);
        }
    }
    EXPECT_EQ(libwebdb_http_status(nullptr), 0);
    EXPECT_EQ(libwebdb_retry_after(nullptr), -1);
    EXPECT_EQ(libwebdb_first_byte_ms(nullptr), -1);
}

/* ---- fallbacks --------------------------------------------------------------- */

TEST_F(FileApi, DownloadingDisabledNeverTouchesTheNetwork)
{
    EnvOpts off;
    off.download = 0;
    {
        /* Nothing cached: the fallback has nothing to give. */
        EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), off);
        Outcome a = download(env.get(), "conf");
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.error, "Could not load configuration from cache (" + srv_->url_prefix() + ")");
        EXPECT_TRUE(a.rows.rows.empty());
    }
    {
        EnvPtr good = make_env(srv_->url_prefix(), cache_.path());
        ASSERT_EQ(download(good.get(), "conf").result, 0);
    }
    ASSERT_EQ(srv_->requests().size(), 1u);

    /* Environment switch off, then the request's own switch off. */
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), off);
    Outcome b = download(env.get(), "conf");
    EXPECT_EQ(b.result, 0) << b.error;
    EXPECT_EQ(b.has_error, 0) << b.error;
    EXPECT_EQ(b.rows.joined(), content1_);

    EnvPtr on = make_env(srv_->url_prefix(), cache_.path());
    ReqOpts req_off;
    req_off.download = 0;
    Outcome c = download(on.get(), "conf", req_off);
    EXPECT_EQ(c.result, 0) << c.error;
    EXPECT_EQ(c.rows.joined(), content1_);

    /* A download-only request cannot work without the network. */
    ReqOpts only;
    only.download_only = 1;
    Outcome d = download(env.get(), "conf", only);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.error,
              "Downloading was disabled and callbacks on download only was enabled.  Invalid "
              "configuration! (" +
                  srv_->url_prefix() + ")");
    EXPECT_TRUE(d.rows.rows.empty());

    EXPECT_EQ(srv_->requests().size(), 1u) << "a disabled download reached the server";
}

TEST_F(FileApi, RememberedFailureSkipsTheNetworkUntilCleared)
{
    EnvOpts o;
    o.canfail = 1;
    o.remember = 1;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    ASSERT_EQ(download(env.get(), "conf").result, 0);
    write_file(served_ / "conf.txt", content2_);

    srv_->fault(R"({"kind": "drop"})");
    Outcome failed = download(env.get(), "conf");
    EXPECT_EQ(failed.result, 0);
    EXPECT_EQ(failed.error,
              std::string(curl_easy_strerror(CURLE_GOT_NOTHING)) + " (" + url() + ")");
    EXPECT_EQ(failed.rows.joined(), content1_);
    ASSERT_EQ(srv_->requests().size(), 2u);

    /* Straight to the cache: no request, no error. */
    Outcome skipped = download(env.get(), "conf");
    EXPECT_EQ(skipped.result, 0);
    EXPECT_EQ(skipped.has_error, 0) << skipped.error;
    EXPECT_EQ(skipped.rows.joined(), content1_);
    EXPECT_EQ(srv_->requests().size(), 2u) << "a remembered failure still used the network";

    libwebdb_env_update(env.get(), LIBWEBDB_ENV_DOWNLOAD_FAILED, 0, LIBWEBDB_ENV_EOL);
    Outcome again = download(env.get(), "conf");
    EXPECT_EQ(again.result, 0) << again.error;
    EXPECT_EQ(again.rows.joined(), content2_);
    EXPECT_EQ(srv_->requests().size(), 3u);
}

TEST_F(FileApi, FirstErrorWinsWhenTheFallbackHasNoCache)
{
    EnvOpts o;
    o.canfail = 1;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    srv_->fault(R"({"kind": "empty200"})");
    Outcome out = download(env.get(), "conf");
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(out.error, "Nothing from " + url() + " (" + url() + ")");
    EXPECT_FALSE(file_exists(cache_file()));
}

TEST_F(FileApi, DownloadOnlyDeliversNothingFromTheCache)
{
    EnvOpts o;
    o.canfail = 1;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    ASSERT_EQ(download(env.get(), "conf").result, 0);
    ReqOpts only;
    only.download_only = 1;

    /* NOUPDATE: success without rows. */
    Outcome a = download(env.get(), "conf", only);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.has_error, 0) << a.error;
    EXPECT_TRUE(a.rows.rows.empty());

    /* A failed transfer that may fail: success, no rows, the error kept. */
    srv_->fault(R"({"kind": "drop"})");
    Outcome b = download(env.get(), "conf", only);
    EXPECT_EQ(b.result, 0);
    EXPECT_EQ(b.error, std::string(curl_easy_strerror(CURLE_GOT_NOTHING)) + " (" + url() + ")");
    EXPECT_TRUE(b.rows.rows.empty());
}

/* ---- recovery: stalls, damaged caches, the reset callback ------------------ */

/* An answer that stops arriving fails after the stall limit like any failed
 * transfer: with can-fail the cached answer is delivered. */
TEST_F(FileApi, StalledAnswerFailsAfterTheStallLimit)
{
    {
        EnvPtr good = make_env(srv_->url_prefix(), cache_.path());
        ASSERT_EQ(download(good.get(), "conf").result, 0);
    }
    write_file(served_ / "conf.txt", content2_);
    /* libcurl averages the speed over its last few seconds, so a stall is
     * seen some seconds late: both cases run at once, on two threads with
     * an environment each (the one that may not fail without a cache). */
    srv_->fault(R"({"kind": "stall_after", "bytes": 100, "count": 2})");
    auto stalled = [&](int canfail, const std::string &dir) {
        EnvOpts o;
        o.canfail = canfail;
        o.stall = 1;
        EnvPtr env = make_env(srv_->url_prefix(), dir, o);
        return download(env.get(), "conf");
    };
    TempDir empty_cache;
    auto t0 = std::chrono::steady_clock::now();
    auto must_succeed = std::async(std::launch::async, stalled, 0, empty_cache.path());
    Outcome may_fail = stalled(1, cache_.path());
    Outcome failed = must_succeed.get();
    auto took = std::chrono::steady_clock::now() - t0;
    const std::string timeout_text =
        std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (" + url() + ")";
    EXPECT_EQ(may_fail.error, timeout_text);
    EXPECT_EQ(may_fail.result, 0);
    EXPECT_EQ(may_fail.rows.joined(), content1_);
    EXPECT_EQ(failed.error, timeout_text);
    EXPECT_EQ(failed.result, 1);
    EXPECT_LT(took, 60s) << "the stall limit did not end the transfers";

    /* The limit does not cut a slow answer that keeps moving. */
    EnvOpts o;
    o.stall = 1;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    srv_->fault(R"({"kind": "trickle", "bytes": 20000, "ms": 400})");
    Outcome slow = download(env.get(), "conf");
    EXPECT_EQ(slow.result, 0) << slow.error;
    EXPECT_EQ(slow.rows.joined(), content2_);
}

/* A cached answer whose first line is intact but whose body is cut: the
 * server answers NOUPDATE to its first line, the delivery fails, and the
 * damaged answer is forgotten, so the next request gets the whole answer. */
TEST_F(FileApi, DamagedCachedAnswerIsDroppedAndFetchedAgain)
{
    {
        EnvPtr good = make_env(srv_->url_prefix(), cache_.path());
        ASSERT_EQ(download(good.get(), "conf").result, 0);
    }
    const std::string whole = read_file(cache_file());
    write_file(cache_file(), whole.substr(0, whole.size() / 2));

    EnvPtr env = make_env(srv_->url_prefix(), cache_.path());
    Outcome a = download(env.get(), "conf");
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.error,
              "Parser: unable to parse the complete buffer (" + srv_->url_prefix() + ")");
    EXPECT_FALSE(file_exists(cache_file()));

    Outcome b = download(env.get(), "conf");
    EXPECT_EQ(b.result, 0) << b.error;
    EXPECT_EQ(b.has_error, 0) << b.error;
    EXPECT_EQ(b.rows.joined(), content1_);
    EXPECT_EQ(read_file(cache_file()), whole);

    auto log = logged(*srv_);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["configinfo"].str, first_line(whole)) << "the damaged answer's first line";
    EXPECT_EQ(log[2]["configinfo"].str, "") << "the damaged answer was still offered";

    /* A callback that refuses cached rows is no damage: the cache stays. */
    ReqOpts offline;
    offline.download = 0;
    Outcome refused = download(env.get(), "conf", offline, 5);
    EXPECT_EQ(refused.result, 1);
    EXPECT_EQ(read_file(cache_file()), whole);
    Outcome served = download(env.get(), "conf", offline);
    EXPECT_EQ(served.result, 0) << served.error;
    EXPECT_EQ(served.rows.joined(), content1_);
}

/* A password in the URL prefix never reaches an error text. */
TEST_F(FileApi, PasswordInTheUrlIsMaskedInErrors)
{
    const std::string base = "127.0.0.1:" + std::to_string(srv_->port());
    const std::string prefix = "http://alice:s3cr3t@" + base + "/webadmin/webdb/download.php?api=";
    const std::string shown =
        "http://alice:****@" + base + "/webadmin/webdb/download.php?api=conf" + kUrlArgs +
        "&up2darg=instance";

    EnvPtr env = make_env(prefix, cache_.path());
    srv_->fault(R"({"kind": "empty200"})");
    Outcome empty = download(env.get(), "conf");
    EXPECT_EQ(empty.error, "Nothing from " + shown + " (" + shown + ")");

    srv_->fault(R"({"kind": "corrupt_md5"})");
    Outcome md5 = download(env.get(), "conf");
    EXPECT_EQ(md5.error, "Parser: MD5 checksum did not match (" + shown + ")");

    /* Without a transfer the parentheses hold the prefix, masked too. */
    ReqOpts offline;
    offline.download = 0;
    Outcome cached = download(env.get(), "conf", offline);
    EXPECT_EQ(cached.error, "Could not load configuration from cache (http://alice:****@" + base +
                                "/webadmin/webdb/download.php?api=)");

    /* A user without a password, and "@" in the query, stay as they are. */
    const std::string plain = "http://bob@" + base + "/webadmin/webdb/download.php?x=a:b@c&api=";
    EnvPtr env2 = make_env(plain, cache_.path());
    Outcome nothing = download(env2.get(), "conf", offline);
    EXPECT_EQ(nothing.error, "Could not load configuration from cache (" + plain + ")");
    for (const Outcome *o : {&empty, &md5, &cached})
        EXPECT_EQ(o->error.find("s3cr3t"), std::string::npos) << o->error;
}

/* Rows of a failed transfer already reached the sink; the reset callback
 * lets it truncate before the cached answer is delivered, so the sink ends
 * with exactly the delivered answer. The first line of every delivery (the
 * server's size of the file first) is offered before its first row: the
 * new answer's, and the cached answer's again after a reset. */
TEST_F(FileApi, ResetCallbackRunsBeforeEveryCachedDelivery)
{
    EnvOpts o;
    o.canfail = 1;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    ReqOpts with_reset;
    with_reset.reset = reset_rows;
    with_reset.firstline = record_firstline;
    auto sized = [](const std::string &line, const std::string &content) {
        return line.find(std::to_string(content.size()) + " ") <= 1;
    };

    /* An accepted answer: no reset. */
    Outcome a = download(env.get(), "conf", with_reset);
    EXPECT_EQ(a.result, 0) << a.error;
    EXPECT_EQ(a.rows.resets, 0);
    EXPECT_EQ(a.rows.joined(), content1_);
    ASSERT_EQ(a.rows.firstlines.size(), 1u);
    EXPECT_TRUE(sized(a.rows.firstlines[0].first, content1_)) << a.rows.firstlines[0].first;
    EXPECT_EQ(a.rows.firstlines[0].second, 0u);

    /* NOUPDATE: one reset, then the cached rows. */
    Outcome b = download(env.get(), "conf", with_reset);
    EXPECT_EQ(b.result, 0) << b.error;
    EXPECT_EQ(b.rows.resets, 1);
    EXPECT_EQ(b.rows.joined(), content1_);
    ASSERT_EQ(b.rows.firstlines.size(), 1u);
    EXPECT_EQ(b.rows.firstlines[0], a.rows.firstlines[0]);

    /* A transfer cut after some rows: they are dropped by the reset. */
    write_file(served_ / "conf.txt", content2_);
    srv_->fault(R"({"kind": "close_after", "bytes": 66000})");
    Outcome c;
    bool rows_before_failure = false;
    c.rows.on_row = [&] { rows_before_failure = true; };
    {
        ObjPtr obj = file_request(env.get(), "conf", &c.rows, with_reset);
        c.result = libwebdb_download(obj.get());
        c.error = libwebdb_error(obj.get());
    }
    EXPECT_EQ(c.result, 0) << c.error;
    EXPECT_EQ(c.error, std::string(curl_easy_strerror(CURLE_PARTIAL_FILE)) + " (" + url() + ")");
    EXPECT_TRUE(rows_before_failure);
    EXPECT_EQ(c.rows.resets, 1);
    EXPECT_EQ(c.rows.joined(), content1_) << "rows of the failed transfer were left in the sink";
    ASSERT_EQ(c.rows.firstlines.size(), 2u);
    EXPECT_TRUE(sized(c.rows.firstlines[0].first, content2_)) << c.rows.firstlines[0].first;
    EXPECT_EQ(c.rows.firstlines[1], std::make_pair(a.rows.firstlines[0].first, size_t{0}));

    /* A reset that fails fails the request, and no cached row is delivered. */
    ReqOpts offline = with_reset;
    offline.download = 0;
    Outcome d;
    d.rows.reset_result = 3;
    {
        ObjPtr obj = file_request(env.get(), "conf", &d.rows, offline);
        d.result = libwebdb_download(obj.get());
        d.error = libwebdb_error(obj.get());
    }
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.error,
              "Reset callback returned non-zero return value of 3 (" + srv_->url_prefix() + ")");
    EXPECT_TRUE(d.rows.rows.empty());
}

/* ---- slow answers ------------------------------------------------------------- */

/* A connect timeout of 30 s must not abandon a healthy transfer that pauses
 * longer than 30 ms between its pieces. */
TEST_F(FileApi, SlowAnswersWithAConnectTimeoutStillSucceed)
{
    const char *faults[] = {
        R"({"kind": "trickle", "bytes": 4096, "ms": 100})",
        R"({"kind": "delay", "ms": 300})",
    };
    write_file(served_ / "conf.txt", make_content(20000, 3));
    for (const char *f : faults) {
        SCOPED_TRACE(f);
        TempDir dir;
        EnvOpts o;
        o.connect_timeout = 30;
        EnvPtr env = make_env(srv_->url_prefix(), dir.path(), o);
        srv_->fault(f);
        Outcome out = download(env.get(), "conf");
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.has_error, 0) << out.error;
        EXPECT_EQ(out.rows.joined(), make_content(20000, 3));
    }
}

/* ---- gzip, authentication, https --------------------------------------------------- */

/* Requests started together progress together: while the first one's
 * delayed answer is waited for, the others arrive (on kept connections:
 * each its own); each finishes as libwebdb_download would, a stalled one
 * failing alone; a started request freed unfinished is abandoned and the
 * environment goes on. */
TEST(LibwebdbDownload, StartedRequestsProgressTogether)
{
    TempDir served, cache;
    const std::vector<std::string> apis = {"a", "b", "c", "d"};
    std::vector<std::string> args;
    for (size_t i = 0; i < apis.size(); ++i) {
        write_file(served / apis[i], make_content(3000 + 1000 * static_cast<int>(i),
                                                   static_cast<int>(i)));
        args.push_back("--file");
        args.push_back(apis[i] + "=" + served / apis[i]);
    }
    WebdbServer srv(args);
    ASSERT_TRUE(srv.started());
    EnvOpts o;
    o.stall = 2;
    EnvPtr env = make_env(srv.url_prefix(), cache.path(), o);
    srv.fault(R"({"kind": "delay", "api": "a", "ms": 1000})");
    srv.fault(R"({"kind": "stall_after", "api": "c", "bytes": 100})");

    std::vector<Rows> rows(apis.size());
    std::vector<ObjPtr> objs;
    for (size_t i = 0; i < apis.size(); ++i) {
        objs.push_back(file_request(env.get(), apis[i].c_str(), &rows[i]));
        ASSERT_TRUE(objs.back());
        ASSERT_EQ(libwebdb_download_start(objs.back().get()), 0);
        EXPECT_EQ(libwebdb_download_start(objs.back().get()), 1) << "started twice";
    }
    ASSERT_EQ(libwebdb_download_finish(objs[0].get()), 0) << libwebdb_error(objs[0].get());
    EXPECT_EQ(rows[0].joined(), read_file(served / "a"));
    if (test_keepalive()) {
        /* They travelled while "a" was waited for. */
        EXPECT_EQ(rows[1].joined(), read_file(served / "b"));
        EXPECT_EQ(rows[3].joined(), read_file(served / "d"));
    }
    EXPECT_EQ(libwebdb_download_finish(objs[1].get()), 0);
    EXPECT_EQ(libwebdb_download_finish(objs[2].get()), 1);
    EXPECT_EQ(std::string(libwebdb_error(objs[2].get())),
              std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (" +
                  srv.url_prefix() + "c" + kUrlArgs + "&up2darg=instance)");
    EXPECT_EQ(libwebdb_download_finish(objs[3].get()), 0);
    EXPECT_EQ(rows[3].joined(), read_file(served / "d"));
    EXPECT_EQ(libwebdb_download_finish(objs[3].get()), 1) << "finished twice";

    /* Abandoned while its answer is held back; the next requests work. */
    srv.fault(R"({"kind": "delay", "api": "b", "ms": 3000})");
    Rows abandoned;
    ObjPtr gone = file_request(env.get(), "b", &abandoned);
    ASSERT_EQ(libwebdb_download_start(gone.get()), 0);
    gone.reset();
    EXPECT_TRUE(abandoned.rows.empty());
    Outcome again = download(env.get(), "d");
    EXPECT_EQ(again.result, 0) << again.error;
    EXPECT_EQ(again.rows.joined(), read_file(served / "d"));
}

TEST(LibwebdbDownload, GzipAnswerIsParsedAndCachedDecoded)
{
    TempDir served, cache;
    const std::string content = make_content(150000, 4) + std::string(100000, 'z');
    write_file(served / "g.txt", content);
    WebdbServer srv({"--gzip", "--file", "g=" + served / "g.txt"});
    ASSERT_TRUE(srv.started());
    const std::string u = srv.url_prefix() + "g" + kUrlArgs + "&up2darg=instance";
    const std::string body = std::string("configinfo=&&") + kUser + "&" + kPassword + "&";

    /* The server really compresses. */
    Fetched zipped = raw_post(u, body, true);
    ASSERT_EQ(zipped.rc, CURLE_OK);
    ASSERT_GE(zipped.body.size(), 2u);
    EXPECT_EQ(zipped.body.substr(0, 2), "\x1f\x8b");

    EnvPtr env = make_env(srv.url_prefix(), cache.path());
    Outcome out = download(env.get(), "g");
    EXPECT_EQ(out.result, 0) << out.error;
    EXPECT_EQ(out.rows.joined(), content);
    Fetched plain = raw_post(u, body);
    ASSERT_EQ(plain.rc, CURLE_OK);
    EXPECT_EQ(read_file(cache / "g.cache"), plain.body);
}

TEST(LibwebdbDownload, BasicAuthentication)
{
    TempDir served;
    write_file(served / "a.txt", "secret content\n");
    WebdbServer srv({"--require-auth", "bob:pa55", "--file", "a=" + served / "a.txt"});
    ASSERT_TRUE(srv.started());
    const std::string u = srv.url_prefix() + "a" + kUrlArgs + "&up2darg=instance";

    struct {
        const char *credentials;
        bool ok;
    } cases[] = {{"bob:pa55", true}, {"bob:wrong", false}, {nullptr, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.credentials ? c.credentials : "(none)");
        TempDir cache;
        EnvOpts o;
        o.auth = c.credentials;
        EnvPtr env = make_env(srv.url_prefix(), cache.path(), o);
        Outcome out = download(env.get(), "a");
        if (c.ok) {
            EXPECT_EQ(out.result, 0) << out.error;
            EXPECT_EQ(out.rows.joined(), "secret content\n");
        } else {
            EXPECT_EQ(out.result, 1);
            EXPECT_TRUE(out.rows.rows.empty());
            EXPECT_FALSE(file_exists(cache / "a.cache"));
            Fetched page = raw_post(u, "configinfo=&&", false, c.credentials);
            EXPECT_EQ(page.status, 401);
            EXPECT_EQ(out.error, printable(page.body) + " (" + u + ")");
            if (c.credentials) {
                EXPECT_EQ(out.error.find("wrong"), std::string::npos);
            }
        }
    }
}

/* Untrusted by libcurl's default CAs; trusted once the environment names
 * the server's own certificate as its CA file. */
TEST(LibwebdbDownload, HttpsWithAnUntrustedCertificateFailsUntilItsCaIsGiven)
{
    TempDir served, cache;
    write_file(served / "s.txt", "x\n");
    WebdbServer srv({"--file", "s=" + served / "s.txt"}, true);
    ASSERT_TRUE(srv.started());
    ASSERT_EQ(srv.url_prefix().rfind("https://", 0), 0u);
    EnvPtr env = make_env(srv.url_prefix(), cache.path());
    Outcome out = download(env.get(), "s");
    EXPECT_EQ(out.result, 1);
    const std::string u = srv.url_prefix() + "s" + kUrlArgs + "&up2darg=instance";
    EXPECT_EQ(out.error,
              std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)) + " (" + u + ")");
    EXPECT_TRUE(srv.requests().empty());

    ASSERT_EQ(libwebdb_env_set_tls(env.get(), srv.ca_file().c_str(), nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
              0);
    out = download(env.get(), "s");
    EXPECT_EQ(out.result, 0) << out.error;
    EXPECT_EQ(out.has_error, 0) << out.error;
    EXPECT_EQ(out.rows.joined(), "x\n");
}

/* ---- the apply-settings check: held requests and the exit descriptor -------- */

/* A pipe whose ends are closed with the object. */
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

class ApplyCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv_ = std::make_unique<WebdbServer>();
        ASSERT_TRUE(srv_->started());
    }
    /* The check environment: no disk cache, memory cache on. */
    EnvPtr check_env(int canfail)
    {
        EnvPtr env(libwebdb_env_init(
            "check", LIBWEBDB_ENV_DOWNLOAD_CANFAIL, canfail, LIBWEBDB_ENV_DOWNLOAD_ENABLED, 1,
            LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX, srv_->url_prefix().c_str(),
            LIBWEBDB_ENV_API_ARGUMENT, "database=main", LIBWEBDB_ENV_API_ARGUMENT,
            "application=qzup2d", LIBWEBDB_ENV_DISKCACHE_ENABLED, 0,
            LIBWEBDB_ENV_DISKCACHE_DIRECTORY, cache_.path().c_str(),
            LIBWEBDB_ENV_MEMCACHE_ENABLED, 1, LIBWEBDB_ENV_CONNECT_TIMEOUT, 30,
            LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, 0, LIBWEBDB_ENV_EOL));
        if (env) {
            EXPECT_EQ(libwebdb_env_set_keepalive(env.get(), test_keepalive()), 0);
        }
        return env;
    }
    /* A periodic check as the check thread makes it. */
    ObjPtr periodic(libwebdb_env *env, Rows *rows, int exit_fd, const char *totaltime)
    {
        return ObjPtr(libwebdb_init(
            env, "applysettingscheck", LIBWEBDB_OPTION_CALLBACK_FUNCTION, &plain_callback,
            LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY, 1, LIBWEBDB_OPTION_CALLBACK_DATA, rows,
            LIBWEBDB_OPTION_API_POST_ARGUMENT, "webdelay=3000", LIBWEBDB_OPTION_API_POST_ARGUMENT,
            totaltime, LIBWEBDB_OPTION_EXIT_FD, exit_fd, LIBWEBDB_OPTION_EOL));
    }
    /* True once the server has a held check beyond the first `seen` log
     * lines. */
    bool held_check_arrived(size_t seen = 0)
    {
        return testutil::wait_until(
            [this, seen] {
                auto log = logged(*srv_);
                for (size_t i = seen; i < log.size(); ++i)
                    if (log[i]["api"].str == "applysettingscheck" &&
                        log[i]["webtotaltime"].kind == Json::String)
                        return true;
                return false;
            },
            10s);
    }

    TempDir cache_;
    std::unique_ptr<WebdbServer> srv_;
};

TEST_F(ApplyCheck, HeldCheckIsAnsweredOneAfterAnApply)
{
    EnvPtr env = check_env(0);
    Pipe exitpipe;
    Rows rows;
    ObjPtr obj = periodic(env.get(), &rows, exitpipe.fd[0], "webtotaltime=30000");
    std::atomic<bool> temp_seen{false};
    rows.on_row = [&] { temp_seen = file_exists(cache_ / "applysettingscheck.temp"); };

    auto done = std::async(std::launch::async, [&] { return libwebdb_download(obj.get()); });
    ASSERT_TRUE(held_check_arrived());
    srv_->apply();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the held check was not answered";
    EXPECT_EQ(done.get(), 0) << libwebdb_error(obj.get());
    EXPECT_EQ(libwebdb_has_error(obj.get()), 0) << libwebdb_error(obj.get());
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0], std::vector<std::string>{"1"});
    EXPECT_FALSE(temp_seen);  // no disk cache: no file at all
    EXPECT_FALSE(file_exists(cache_ / "applysettingscheck.cache"));

    auto log = logged(*srv_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["webdelay"].str, "3000");
    EXPECT_EQ(log[0]["webtotaltime"].str, "30000");
    EXPECT_EQ(log[0]["configinfo"].str, "");

    obj.reset();
    EXPECT_FALSE(file_exists(cache_ / "applysettingscheck.temp"));
}

/* A byte in the exit pipe abandons a held check at once and records no
 * error; whether it then counts as failure follows can-fail. */
TEST_F(ApplyCheck, ExitDescriptorAbandonsAHeldCheck)
{
    for (int canfail : {0, 1}) {
        SCOPED_TRACE(canfail ? "canfail" : "must succeed");
        srv_->reset();
        EnvPtr env = check_env(canfail);
        Pipe exitpipe;
        Rows rows;
        ObjPtr obj = periodic(env.get(), &rows, exitpipe.fd[0], "webtotaltime=60000");
        size_t seen = srv_->requests().size();
        auto done = std::async(std::launch::async, [&] { return libwebdb_download(obj.get()); });
        ASSERT_TRUE(held_check_arrived(seen));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(write(exitpipe.fd[1], "\1", 1), 1);
        /* Abandoned within seconds, not after the 60 s the server holds it. */
        ASSERT_EQ(done.wait_for(15s), std::future_status::ready)
            << "the exit descriptor did not abandon the transfer";
        auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(waited, 10s);
        EXPECT_EQ(done.get(), canfail ? 0 : 1);
        EXPECT_STREQ(libwebdb_error(obj.get()), "No Error Set");
        EXPECT_EQ(libwebdb_has_error(obj.get()), 0);
        EXPECT_EQ(libwebdb_error_detail(obj.get()), nullptr);
        EXPECT_TRUE(rows.rows.empty());
        /* The transport does not consume the byte. */
        char c = 0;
        EXPECT_EQ(read(exitpipe.fd[0], &c, 1), 1);
        obj.reset();
        EXPECT_FALSE(file_exists(cache_ / "applysettingscheck.temp"));
    }
}

/* ---- the kept connection ------------------------------------------------ */

/* Successive requests of one environment share one connection (with
 * keep-alive; one each without) until libwebdb_env_close_idle, and a connection whose transfer was
 * abandoned by the exit descriptor or cut by the stall limit, or whose
 * server went away, carries nothing into the next request: that one gets
 * its whole, correct answer (on a new connection where the old one was
 * given up). */
TEST_F(FileApi, KeptConnectionIsReusedAndNeverCarriesAFailedTransfer)
{
    const bool keep = test_keepalive() == 1;
    EnvOpts o;
    o.memcache = 0;
    o.diskcache = 0; /* no configinfo: every request gets a full answer */
    o.stall = 1;
    EnvPtr env = make_env(srv_->url_prefix(), cache_.path(), o);
    auto port_of = [&](size_t i) { return logged(*srv_).at(i)["client_port"].num; };
    auto full_answer = [&](const char *what) {
        SCOPED_TRACE(what);
        Outcome r = download(env.get(), "conf");
        EXPECT_EQ(r.result, 0) << r.error;
        EXPECT_EQ(r.has_error, 0) << r.error;
        EXPECT_EQ(r.rows.joined(), content1_);
    };

    full_answer("first");
    full_answer("second");
    ASSERT_EQ(logged(*srv_).size(), 2u);
    EXPECT_EQ(port_of(0) == port_of(1), keep);

    /* Abandoned by the exit descriptor while the server still holds the
     * answer: its late answer must not reach the next request. */
    srv_->fault(R"({"kind": "delay", "ms": 1500})");
    {
        Pipe exitpipe;
        Rows rows;
        ObjPtr obj(libwebdb_init(env.get(), "conf", LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION,
                                 &qzup2d_callback, LIBWEBDB_OPTION_API_ARGUMENT,
                                 "up2darg=instance", LIBWEBDB_OPTION_CALLBACK_DATA, &rows,
                                 LIBWEBDB_OPTION_EXIT_FD, exitpipe.fd[0], LIBWEBDB_OPTION_EOL));
        ASSERT_TRUE(obj);
        std::thread wake([&] {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(write(exitpipe.fd[1], "x", 1), 1);
        });
        EXPECT_NE(libwebdb_download(obj.get()), 0);
        wake.join();
        EXPECT_TRUE(rows.rows.empty());
    }
    full_answer("after the exit descriptor");
    ASSERT_EQ(logged(*srv_).size(), 4u);
    EXPECT_NE(port_of(3), port_of(2));

    /* Cut by the stall limit after a few bytes. */
    srv_->fault(R"({"kind": "stall_after", "bytes": 100})");
    {
        Outcome r = download(env.get(), "conf");
        EXPECT_NE(r.result, 0);
        EXPECT_EQ(r.error, std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (" + url() + ")");
    }
    full_answer("after the stall");
    ASSERT_EQ(logged(*srv_).size(), 6u);
    EXPECT_NE(port_of(5), port_of(4));
    full_answer("again");
    EXPECT_EQ(port_of(6) == port_of(5), keep);

    /* The server restarts on the same port: the kept connection is dead. */
    const int port = srv_->port();
    srv_.reset();
    srv_ = std::make_unique<WebdbServer>(std::vector<std::string>{
        "--port", std::to_string(port), "--file", "conf=" + served_ / "conf.txt"});
    ASSERT_TRUE(srv_->started());
    ASSERT_EQ(srv_->port(), port);
    full_answer("after the restart");
    full_answer("after the restart, again");
    ASSERT_EQ(logged(*srv_).size(), 2u);
    EXPECT_EQ(port_of(0) == port_of(1), keep);

    /* Closed while idle: the next request opens a new one and keeps it. */
    libwebdb_env_close_idle(env.get());
    libwebdb_env_close_idle(nullptr);
    full_answer("after closing the idle connection");
    full_answer("after closing, again");
    ASSERT_EQ(logged(*srv_).size(), 4u);
    EXPECT_NE(port_of(2), port_of(1));
    EXPECT_EQ(port_of(3) == port_of(2), keep);
}

}  // namespace
