/*
 * The "webdb" module: settings, URL and arguments, the dump, the download
 * wrapper, and (on the installed daemon) registration, teardown, secrets
 * and the stall limit.
 *
 * In-process tests call the module's callbacks the way the configuration
 * load does (initialise from a store, dump, terminate with onShutdown 1)
 * and read its messages from standard error. Daemon tests run the staged
 * binary ($QZUP2D_BIN) in a temporary install root against the reference
 * server (tools/webdb_server.py).
 */
#include "qzup2d/webdb.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config.h"
#include "libwebdb/libwebdb_env.h"
#include "qzup2d/stats.h"
#include "tests/daemon_fixture.h"
#include "tests/testutil.h"
#include "tests/webdb_module.h"
#include "tests/webdb_server.h"

using namespace std::chrono_literals;
using testutil::read_file;
using testutil::TempDir;
using testutil::wait_until;
using testutil::write_file;

using webdbmodule::clean_env;
using webdbmodule::Loaded;
using webdbmodule::run_module;
using webdbmodule::ScopedEnv;

namespace {

/* Settings that keep a test off the network: no downloads, so no thread
 * and a start-up check that never leaves the process. */
const std::string OFFLINE = "webdb_download_enabled no";

std::string dump_value(const std::string &dump, const std::string &name)
{
    size_t at = dump.find(name + " ");
    if (at == std::string::npos || (at > 0 && dump[at - 1] != '\n'))
        return "<absent>";
    size_t start = at + name.size() + 1;
    return dump.substr(start, dump.find('\n', start) - start);
}

const char *const URL_TAIL = "/webadmin/webdb/download.php?api=";

TEST(WebdbSettings, NoKeysGiveTheDefaultsInDumpOrder)
{
    ScopedEnv env(clean_env());
    Loaded m = run_module({});
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(m.dump, "webdb_thread_stacksize 2097152\n"
                      "webdb_failure shutdown\n"
                      "webdb_download_enabled 1\n"
                      "webdb_download_canfail 1\n"
                      "webdb_url http://localhost/webadmin/webdb/download.php?api=\n"
                      "webdb_diskcache_enabled 1\n"
                      "webdb_diskcache_directory /usr/local/quenzar/var/lib/qzup2d/\n"
                      "webdb_memorycache_enabled 1\n"
                      "webdb_memcache_max_answer 1048576\n"
                      "webdb_memcache_max_bytes 16777216\n"
                      "webdb_applysettingscheck_enabled 1\n"
                      "webdb_applysettingscheck_delay 1000\n"
                      "webdb_applysettingscheck_web_delay 3000\n"
                      "webdb_applysettingscheck_web_totaltime 60000\n"
                      "webdb_connect_timeout 30\n"
                      "webdb_stall_timeout 60\n"
                      "webdb_low_speed_limit 1024\n"
                      "webdb_max_answer_size 2147483647\n"
                      "webdb_max_row_size 16777216\n"
                      "webdb_retry_max_delay 300\n"
                      "webdb_apply_splay 0\n"
                      "webdb_slow_answer 10\n"
                      "webdb_keepalive 1\n"
                      "webdb_download_pipeline 1\n");
    EXPECT_NE(m.err.find("WEBDB: applysettings check thread started successfully.\n"),
              std::string::npos)
        << m.err;
    EXPECT_EQ(getenv("WEBDBHOST"), nullptr);
    EXPECT_EQ(webdb_get_global_env(), nullptr);
}

TEST(WebdbSettings, EveryKeySetShowsInDumpWithPasswordMasked)
{
    ScopedEnv env(clean_env());
    Loaded m = run_module({OFFLINE, "webdb_thread_stacksize 1048576", "webdb_failure denypage",
                           "webdb_download_canfail no", "webdb_url http://srv.invalid/x?api=",
                           "webdb_database main db", "webdb_download_username qz",
                           "webdb_download_password s3cr3t-pw", "webdb_diskcache_enabled off",
                           "webdb_diskcache_directory /tmp/qzcache/",
                           "webdb_memorycache_enabled 0",
                           "webdb_applysettingscheck_enabled no",
                           "webdb_applysettingscheck_delay 2s",
                           "webdb_applysettingscheck_web_delay 1500",
                           "webdb_applysettingscheck_web_totaltime 1min",
                           "webdb_connect_timeout 5", "webdb_stall_timeout 0",
                           "webdb_low_speed_limit 0", "webdb_max_answer_size 1000000",
                           "webdb_max_row_size 65536",
                           "webdb_retry_max_delay 2min", "webdb_apply_splay 10s",
                           "webdb_slow_answer 1min",
                           "webdb_tls_ca_file /etc/qz/ca.pem", "webdb_tls_ca_path /etc/qz/ca.d",
                           "webdb_tls_client_cert /etc/qz/host.pem",
                           "webdb_tls_client_key /etc/qz/host.key",
                           "webdb_tls_pinned_public_key sha256//AAAA=;sha256//BBBB=",
                           "webdb_keepalive no",
                           "webdb_download_pipeline 4"},
                          [] {
                              /* Both environments carry the TLS settings. */
                              for (libwebdb_env *e :
                                   {webdb_get_global_env(), webdb_applysettingscheck_env}) {
                                  ASSERT_NE(e, nullptr);
                                  EXPECT_EQ(e->tls.ca_file, "/etc/qz/ca.pem");
                                  EXPECT_EQ(e->tls.ca_path, "/etc/qz/ca.d");
                                  EXPECT_EQ(e->tls.client_cert, "/etc/qz/host.pem");
                                  EXPECT_EQ(e->tls.client_key, "/etc/qz/host.key");
                                  EXPECT_EQ(e->tls.pinned_public_key,
                                            "sha256//AAAA=;sha256//BBBB=");
                              }
                          });
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(m.dump, "webdb_thread_stacksize 1048576\n"
                      "webdb_failure denypage\n"
                      "webdb_download_enabled 0\n"
                      "webdb_download_canfail 0\n"
                      "webdb_url http://srv.invalid/x?api=\n"
                      "webdb_database main\n"
                      "webdb_download_username qz\n"
                      "webdb_download_password " WEBDB_PASSWORD_MASK "\n"
                      "webdb_diskcache_enabled 0\n"
                      "webdb_diskcache_directory /tmp/qzcache/\n"
                      "webdb_memorycache_enabled 0\n"
                      "webdb_memcache_max_answer 1048576\n"
                      "webdb_memcache_max_bytes 16777216\n"
                      "webdb_applysettingscheck_enabled 0\n"
                      "webdb_applysettingscheck_delay 2000\n"
                      "webdb_applysettingscheck_web_delay 1500\n"
                      "webdb_applysettingscheck_web_totaltime 60000\n"
                      "webdb_connect_timeout 5\n"
                      "webdb_stall_timeout 0\n"
                      "webdb_low_speed_limit 0\n"
                      "webdb_max_answer_size 1000000\n"
                      "webdb_max_row_size 65536\n"
                      "webdb_retry_max_delay 120\n"
                      "webdb_apply_splay 10000\n"
                      "webdb_slow_answer 60\n"
                      "webdb_tls_ca_file /etc/qz/ca.pem\n"
                      "webdb_tls_ca_path /etc/qz/ca.d\n"
                      "webdb_tls_client_cert /etc/qz/host.pem\n"
                      "webdb_tls_client_key /etc/qz/host.key\n"
                      "webdb_tls_pinned_public_key sha256//AAAA=;sha256//BBBB=\n"
                      "webdb_keepalive 0\n"
                      "webdb_download_pipeline 4\n");
    EXPECT_EQ(m.dump.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(m.err.find("s3cr3t"), std::string::npos);
    /* The check was off already: no message about disabling it, no thread. */
    EXPECT_EQ(m.err.find("disabling apply settings check"), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find("thread started"), std::string::npos) << m.err;
}

TEST(WebdbSettings, FailureModeLine)
{
    ScopedEnv env(clean_env());
    struct Case {
        std::vector<std::string> lines;
        const char *shown;
    } cases[] = {
        {{}, "shutdown"},
        {{"webdb_failure denypage"}, "denypage"},
        {{"webdb_failure shutdown"}, "shutdown"},
        {{"webdb_failure allow"}, "shutdown"},
        {{"webdb_failure whatever"}, "shutdown"},
        {{"failure denypage"}, "denypage"},
        {{"webdb_failure allow", "failure denypage"}, "shutdown"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> lines = c.lines;
        lines.push_back(OFFLINE);
        SCOPED_TRACE(lines.front());
        Loaded m = run_module(lines);
        ASSERT_EQ(m.rc, 0) << m.err;
        EXPECT_EQ(dump_value(m.dump, "webdb_failure"), c.shown);
    }
}

/* URL building and substitution, database placeholder, and every failure
 * of initialisation a configuration can provoke. */
TEST(WebdbSettings, UrlAndDatabaseTable)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        std::map<std::string, const char *> env;
        int rc;
        const char *url;      /* dump's webdb_url (rc 0) */
        const char *database; /* dump's webdb_database (rc 0) */
        const char *message;  /* in standard error, or null for none of the known ones */
    } cases[] = {
        {"host alone", {"webdb_host adm.invalid"}, {}, 0,
         "http://adm.invalid/webadmin/webdb/download.php?api=", "<absent>", nullptr},
        {"host and url: url wins, warned",
         {"webdb_host adm.invalid", "webdb_url http://other.invalid/w?api="}, {}, 0,
         "http://other.invalid/w?api=", "<absent>",
         "WARNING: Both webdb_host and webdb_url are found. Use webdb_url only.\n"},
        {"host fills $WEBDBHOST, not warned",
         {"webdb_host adm.invalid", "webdb_url https://$WEBDBHOST:8443/w?api="}, {}, 0,
         "https://adm.invalid:8443/w?api=", "<absent>", nullptr},
        {"$WEBDBHOST from the environment", {"webdb_url http://$WEBDBHOST/w?api="},
         {{"WEBDBHOST", "env.invalid"}}, 0, "http://env.invalid/w?api=", "<absent>", nullptr},
        {"host overrides environment", {"webdb_host adm.invalid", "webdb_url http://$WEBDBHOST/"},
         {{"WEBDBHOST", "env.invalid"}}, 0, "http://adm.invalid/", "<absent>", nullptr},
        {"$WEBDBHOST unset", {"webdb_url http://$WEBDBHOST/w?api="}, {}, 1, nullptr, nullptr,
         "webdb_url uses $WEBDBHOST, but $WEBDBHOST not set in environment\n"},
        {"$configip wins over $HOST, first occurrence only",
         {"webdb_url http://$configip/$configip/$HOST?api="},
         {{"configip", "10.0.0.1"}, {"HOST", "h.invalid"}}, 0,
         "http://10.0.0.1/$configip/$HOST?api=", "<absent>", nullptr},
        {"$HOSTNAME, $HOST not looked at", {"webdb_url http://$HOSTNAME/$HOST?api="},
         {{"HOSTNAME", "hn.invalid"}}, 0, "http://hn.invalid/$HOST?api=", "<absent>", nullptr},
        {"$HOST", {"webdb_url http://$HOST/?api="}, {{"HOST", "h.invalid"}}, 0,
         "http://h.invalid/?api=", "<absent>", nullptr},
        {"$WEBDBHOST then $HOST", {"webdb_url http://$WEBDBHOST/$HOST?api="},
         {{"WEBDBHOST", "w.invalid"}, {"HOST", "h.invalid"}}, 0, "http://w.invalid/h.invalid?api=",
         "<absent>", nullptr},
        {"$configip unset", {"webdb_url http://$configip/?api="}, {{"HOST", "h.invalid"}}, 1,
         nullptr, nullptr, "webdb_url uses $configip, but $configip not set in environment\n"},
        {"$HOSTNAME unset", {"webdb_url http://$HOSTNAME/?api="}, {{"HOST", "h.invalid"}}, 1,
         nullptr, nullptr, "webdb_url uses $HOSTNAME, but $HOSTNAME not set in environment\n"},
        {"$HOST unset", {"webdb_url http://$HOST/?api="}, {}, 1, nullptr, nullptr,
         "webdb_url uses $HOST, but $HOST not set in environment\n"},
        {"$configdb set", {"webdb_database $configdb"}, {{"configdb", "main db"}}, 0,
         "http://localhost/webadmin/webdb/download.php?api=", "main db", nullptr},
        {"$configdb unset", {"webdb_database $configdb"}, {}, 1, nullptr, nullptr,
         "webdb_database $configdb set, but $configdb not set in environment\n"},
        {"database taken literally unless exactly $configdb", {"webdb_database x$configdb"},
         {{"configdb", "main"}}, 0, "http://localhost/webadmin/webdb/download.php?api=",
         "x$configdb", nullptr},
    };
    const char *known[] = {"WARNING: Both", "not set in environment", "Could not"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env(clean_env(c.env));
        std::vector<std::string> lines = c.lines;
        lines.push_back(OFFLINE);
        Loaded m = run_module(lines);
        EXPECT_EQ(m.rc, c.rc) << m.err;
        if (c.message)
            EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
        else
            for (const char *k : known)
                EXPECT_EQ(m.err.find(k), std::string::npos) << m.err;
        if (c.rc == 0) {
            EXPECT_EQ(dump_value(m.dump, "webdb_url"), c.url);
            EXPECT_EQ(dump_value(m.dump, "webdb_database"), c.database);
        }
        bool host_set = false;
        for (const std::string &l : c.lines)
            host_set |= l.rfind("webdb_host ", 0) == 0;
        if (host_set) {
            const char *exported = getenv("WEBDBHOST");
            EXPECT_STREQ(exported ? exported : "<unset>", "adm.invalid");
        }
    }
}

TEST(WebdbSettings, DownloadsDisabledTurnTheCheckOff)
{
    ScopedEnv env(clean_env());
    qzup2d_stats.webdbApplysettingPerformCounter = 0;
    qzup2d_stats.webdbApplysettingCheckCounter = 0;
    Loaded m = run_module({"webdb_download_enabled false"});
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_NE(m.err.find("WEBDB: webdb_download_enabled was false and "
                         "webdb_applysettingscheck_enabled was true, disabling apply settings "
                         "check!\n"),
              std::string::npos)
        << m.err;
    EXPECT_EQ(dump_value(m.dump, "webdb_applysettingscheck_enabled"), "0");
    EXPECT_EQ(m.err.find("thread started"), std::string::npos) << m.err;
    EXPECT_EQ(m.err.find("applysettingscheck stopping"), std::string::npos) << m.err;
    /* The start-up check is still made (it cannot reach the network). */
    EXPECT_EQ(qzup2d_stats.webdbApplysettingPerformCounter.load(), 1u);
    EXPECT_EQ(qzup2d_stats.webdbApplysettingCheckCounter.load(), 1u);
}

/* A password inside the URL or the host is masked the way the client's
 * error texts show it. */
TEST(WebdbSettings, UrlCredentialsMasked)
{
    struct Case {
        const char *url, *masked;
    } cases[] = {
        {"http://u:pw@h/p?api=", "http://u:****@h/p?api="},
        {"http://u:p:w@h:81/p", "http://u:****@h:81/p"},
        {"https://u:p%40w@h", "https://u:****@h"},
        {"http://u@h/p", "http://u@h/p"},
        {"http://h/p?a=b:c@d", "http://h/p?a=b:c@d"},
        {"http://h:80/p", "http://h:80/p"},
        {"u:pw@h", "u:****@h"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char *masked = libwebdb_mask_url(c.url);
        EXPECT_STREQ(masked, c.masked) << c.url;
        free(masked);
    }
    EXPECT_EQ(libwebdb_mask_url(nullptr), nullptr);

    ScopedEnv env(clean_env());
    Loaded m = run_module({OFFLINE, "webdb_url http://qz:urlpw9@srv.invalid/w?api=",
                           "webdb_host qz:hostpw7@srv.invalid"});
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(dump_value(m.dump, "webdb_url"), "http://qz:****@srv.invalid/w?api=");
    EXPECT_EQ(dump_value(m.dump, "webdb_host"), "qz:****@srv.invalid");
    EXPECT_EQ(m.dump.find("urlpw9"), std::string::npos);
    EXPECT_EQ(m.dump.find("hostpw7"), std::string::npos);
}

/* ---- against the reference server ---- */

/* Every regular file under `dir` but `except` whose content holds
 * `secret`. */
std::vector<std::string> files_holding(const std::string &dir, const std::string &secret,
                                       const std::string &except)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->path().string() != except && it->is_regular_file(ec) &&
            read_file(it->path().string()).find(secret) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

/* The first value of "key" in a request log line, crudely: "key": "VALUE". */
std::string json_string(const std::string &line, const std::string &key)
{
    std::string head = "\"" + key + "\": \"";
    size_t at = line.find(head);
    if (at == std::string::npos)
        return "<absent>";
    size_t start = at + head.size();
    return line.substr(start, line.find('"', start) - start);
}

int row_count_callback(void *data, char **row, int *)
{
    if (row && row[0])
        ++*static_cast<int *>(data);
    return 0;
}

/* One update-style download of `api` on the main environment; returns the
 * result, with the rows delivered and the recorded error. */
struct Download {
    int rc = -1;
    int rows = 0;
    std::string error;
};
Download download(const char *api)
{
    Download d;
    libwebdb_object *obj =
        libwebdb_init(webdb_get_global_env(), api, LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION,
                      row_count_callback, LIBWEBDB_OPTION_CALLBACK_DATA, &d.rows,
                      LIBWEBDB_OPTION_API_ARGUMENT, "up2darg=instance", LIBWEBDB_OPTION_EOL);
    if (!obj) {
        ADD_FAILURE() << "libwebdb_init failed";
        return d;
    }
    d.rc = webdb_download(obj);
    d.error = libwebdb_has_error(obj) ? libwebdb_error(obj) : "";
    libwebdb_free(obj);
    return d;
}

class WebdbServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file(tmp / "a.conf", "alpha\n");
        write_file(tmp / "b.conf", "beta\n");
        srv = std::make_unique<WebdbServer>(std::vector<std::string>{
            "--file", "conf=" + tmp / "a.conf", "--file", "conf2=" + tmp / "b.conf",
            "--require-login", "qz:s3cr3t&=%x"});
        ASSERT_TRUE(srv->started());
        testutil::make_dirs(tmp / "cache");
    }
    std::vector<std::string> lines(std::vector<std::string> extra = {})
    {
        std::vector<std::string> l = {"webdb_url " + srv->url_prefix(),
                                      "webdb_database main",
                                      "webdb_download_username qz",
                                      "webdb_download_password s3cr3t&=%x",
                                      "webdb_diskcache_directory " + tmp / "cache/",
                                      "webdb_applysettingscheck_enabled no"};
        l.insert(l.end(), extra.begin(), extra.end());
        return l;
    }
    TempDir tmp;
    std::unique_ptr<WebdbServer> srv;
};

/* The arguments of both environments reach the server: database and
 * application in the URL, user name and password only in the body. */
TEST_F(WebdbServerTest, EnvironmentArgumentsReachTheServer)
{
    ScopedEnv env(clean_env());
    Download d;
    Loaded m = run_module(lines(), [&] { d = download("conf"); });
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(d.rc, 0) << d.error;
    EXPECT_EQ(d.rows, 1);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(webdb_failed.load(), 0);
    std::vector<std::string> reqs = srv->requests();
    ASSERT_EQ(reqs.size(), 2u);
    /* The start-up check (no thread), then the download. */
    EXPECT_EQ(json_string(reqs[0], "api"), "applysettingscheck");
    EXPECT_EQ(json_string(reqs[1], "api"), "conf");
    for (const std::string &r : reqs) {
        EXPECT_NE(r.find("\"query_names\": [\"api\", \"database\", \"application\""),
                  std::string::npos)
            << r;
        EXPECT_NE(r.find("\"database\": \"main\""), std::string::npos) << r;
        EXPECT_NE(r.find("\"application\": \"qzup2d\""), std::string::npos) << r;
        EXPECT_EQ(json_string(r, "username"), "qz");
        EXPECT_NE(r.find("\"password_present\": true"), std::string::npos) << r;
        EXPECT_EQ(r.find("login_failed"), std::string::npos) << r;
    }
    EXPECT_NE(reqs[0].find("\"webdelay\": null"), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[0].find("\"webtotaltime\": null"), std::string::npos) << reqs[0];
    EXPECT_EQ(m.err.find("s3cr3t"), std::string::npos) << m.err;
}

/* Without database, user name and password settings none of their
 * arguments is sent: the URL carries the application only, the body the
 * configinfo only. */
TEST_F(WebdbServerTest, UnsetArgumentsAreNotSent)
{
    ScopedEnv env(clean_env());
    Loaded m = run_module({"webdb_url " + srv->url_prefix(),
                           "webdb_diskcache_directory " + tmp / "cache/",
                           "webdb_applysettingscheck_enabled no"},
                          [&] { download("conf"); });
    ASSERT_EQ(m.rc, 0) << m.err;
    std::vector<std::string> reqs = srv->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].find("\"query_names\": [\"api\", \"application\"]"), std::string::npos)
        << reqs[0];
    EXPECT_NE(reqs[1].find("\"query_names\": [\"api\", \"application\", \"up2darg\"]"),
              std::string::npos)
        << reqs[1];
    for (const std::string &r : reqs) {
        EXPECT_NE(r.find("\"fields\": [\"configinfo\"]"), std::string::npos) << r;
        EXPECT_NE(r.find("\"password_present\": false"), std::string::npos) << r;
    }
}

/* Failed update downloads are counted and set webdb_failed; a download
 * that fails but is answered from the cache counts as delivered and has
 * its error logged as ignored, and counts as failed for the retries. */
TEST_F(WebdbServerTest, DownloadWrapperCountsFailures)
{
    ScopedEnv env(clean_env());
    std::vector<Download> d(4);
    int failed_after_first = -1, count_after[4] = {};
    Loaded m = run_module(lines(), [&] {
        d[0] = download("conf"); /* fills the cache */
        failed_after_first = webdb_failed.load();
        srv->fault(R"({"kind": "http404", "api": "conf"})");
        d[1] = download("conf"); /* fails, served from the cache */
        count_after[1] = webdb_failed_count;
        d[2] = download("nosuchapi"); /* fails, nothing cached */
        count_after[2] = webdb_failed_count;
        d[3] = download("nosuchapi");
        count_after[3] = webdb_failed_count;
    });
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(d[0].rc, 0);
    EXPECT_EQ(failed_after_first, 0);
    EXPECT_EQ(d[1].rc, 0);
    EXPECT_EQ(d[1].rows, 1);
    EXPECT_NE(d[1].error, "");
    EXPECT_EQ(count_after[1], 1);
    EXPECT_NE(m.err.find("WEBDB: ignored error message: " + d[1].error + "\n"), std::string::npos)
        << m.err;
    EXPECT_NE(d[2].rc, 0);
    EXPECT_EQ(count_after[2], 2);
    EXPECT_EQ(count_after[3], 3);
    EXPECT_EQ(webdb_failed.load(), 1);
    for (const Download &x : d)
        EXPECT_EQ(x.error.find("s3cr3t"), std::string::npos) << x.error;
    EXPECT_EQ(m.err.find("s3cr3t"), std::string::npos) << m.err;
    /* The cache files the module wrote. */
    EXPECT_EQ(files_holding(tmp.path(), "s3cr3t", ""), std::vector<std::string>{});
    EXPECT_TRUE(testutil::file_exists(tmp / "cache/conf.cache"));
}

/* ---- the stall limit, in this process ---- */

/* Arms a fault without failing the test when the server rejects it; the
 * HTTP status (400 for a kind the server does not know), 0 on failure. */
long try_fault(const WebdbServer &srv, const std::string &json)
{
    CURL *h = curl_easy_init();
    if (!h)
        return 0;
    std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/control/fault";
    std::string sink;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION,
                     +[](char *, size_t size, size_t n, void *) { return size * n; });
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK)
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return status;
}

const char *const STALL_FAULT = R"({"kind": "stall_after", "api": "conf", "bytes": 20})";

/* A download that stalls after a few bytes fails after the stall limit
 * with libcurl's text: answered from the cache when there is one
 * (delivered, and counted as failed for the retries), failed when there
 * is none. The request
 * carries a 20 s transfer limit only so that a client without the stall
 * limit cannot hang the test. */
TEST_F(WebdbServerTest, StalledDownloadFailsAfterTheStallLimit)
{
    ScopedEnv env(clean_env());
    auto stalled_download = [](Download *d, double *seconds) {
        d->rows = 0;
        libwebdb_object *obj = libwebdb_init(
            webdb_get_global_env(), "conf", LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION,
            row_count_callback, LIBWEBDB_OPTION_CALLBACK_DATA, &d->rows,
            LIBWEBDB_OPTION_API_ARGUMENT, "up2darg=instance", LIBWEBDB_OPTION_IO_TIMEOUT, 20,
            LIBWEBDB_OPTION_EOL);
        ASSERT_NE(obj, nullptr);
        auto t0 = std::chrono::steady_clock::now();
        d->rc = webdb_download(obj);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        d->error = libwebdb_has_error(obj) ? libwebdb_error(obj) : "";
        libwebdb_free(obj);
    };
    Download cached, uncached;
    double cached_s = 0, uncached_s = 0;
    int failed_cached = -1, failed_uncached = -1;
    Loaded m = run_module(lines({"webdb_stall_timeout 2"}), [&] {
        ASSERT_EQ(try_fault(*srv, STALL_FAULT), 200);
        srv->reset();
        EXPECT_EQ(download("conf").rc, 0); /* fills the cache */
        write_file(tmp / "a.conf", "alpha, changed\n"); /* no "NOUPDATE" next */
        EXPECT_EQ(try_fault(*srv, STALL_FAULT), 200);
        stalled_download(&cached, &cached_s);
        failed_cached = webdb_failed_count;
        /* An API never answered before has nothing cached. */
        EXPECT_EQ(try_fault(*srv, R"({"kind": "stall_after", "api": "conf2", "bytes": 20})"), 200);
        libwebdb_object *obj = libwebdb_init(webdb_get_global_env(), "conf2",
                                             LIBWEBDB_OPTION_IO_TIMEOUT, 20, LIBWEBDB_OPTION_EOL);
        ASSERT_NE(obj, nullptr);
        auto t0 = std::chrono::steady_clock::now();
        uncached.rc = webdb_download(obj);
        uncached_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uncached.error = libwebdb_error(obj);
        libwebdb_free(obj);
        failed_uncached = webdb_failed_count;
    });
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(cached.rc, 0) << cached.error;
    EXPECT_EQ(cached.rows, 1);
    EXPECT_NE(cached.error, "");
    EXPECT_GE(cached_s, 1.5);
    EXPECT_LT(cached_s, 10.0) << "ended by the 20 s transfer limit, not the stall limit";
    EXPECT_EQ(failed_cached, 1);
    EXPECT_NE(m.err.find("WEBDB: ignored error message: " + cached.error), std::string::npos)
        << m.err;
    EXPECT_NE(uncached.rc, 0);
    EXPECT_GE(uncached_s, 1.5);
    EXPECT_LT(uncached_s, 10.0);
    EXPECT_EQ(failed_uncached, 2);
}

/* ---- the installed daemon ---- */

/* The daemon's messages so far: its log files (../logs/qzup2d_*.log from
 * its working directory) and its standard error, concatenated, so that the
 * tests read the same text before and after logging moves to files. */
std::string daemon_messages(const std::string &root, const std::string &stderr_path)
{
    std::string all;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root + "/logs", ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("qzup2d_", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".log") == 0)
            all += read_file(e.path().string());
    }
    return all + read_file(stderr_path);
}

/* The staged daemon in a temporary install root, working directory
 * ROOT/sbin, against a reference server serving two files. */
class WebdbDaemonTest : public DaemonRoot {
protected:
    void SetUp() override
    {
        DaemonRoot::SetUp();
        for (const char *d : {"/var/lib/qzup2d", "/var/lib/qzd/config", "/served"})
            testutil::make_dirs(root + d);
        write_file(root + "/served/a.conf", "alpha\n");
        write_file(root + "/served/b.conf", "beta\n");
    }
    void start_server(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--file", "conf=" + root + "/served/a.conf", "--file",
                                         "conf2=" + root + "/served/b.conf"};
        args.insert(args.end(), extra.begin(), extra.end());
        srv = std::make_unique<WebdbServer>(args);
        ASSERT_TRUE(srv->started());
    }
    void write_conf(const std::vector<std::string> &extra)
    {
        std::string text = "module_config_dump yes\n"
                           "webdb_diskcache_directory " + root + "/var/lib/qzup2d/\n"
                           "update_instance conf /etc/a.conf\n"
                           "update_instance conf2 /etc/b.conf\n";
        for (const std::string &l : extra)
            text += l + "\n";
        write_file(root + "/etc/qzup2d.conf", text);
    }
    std::unique_ptr<testutil::Child> start() { return spawn(); }
    std::string messages() const { return daemon_messages(root, err); }
    /* Server requests of `api` so far. */
    int requests_of(const std::string &api) const
    {
        int n = 0;
        for (const std::string &r : srv->requests())
            n += r.find("\"api\": \"" + api + "\"") != std::string::npos;
        return n;
    }

    std::string dumpfile = root + "/var/run/qzup2d.qzup2d.conf";
    std::unique_ptr<WebdbServer> srv;
};

/* "webdb" is initialised at start-up (before the first pass, its dump
 * written in the load's dump) and torn down at shutdown. */
TEST_F(WebdbDaemonTest, ModuleJoinsStartupAndShutdown)
{
    start_server();
    write_conf({"webdb_url " + srv->url_prefix()});
    auto d = start();
    ASSERT_TRUE(wait_until([&] { return messages().find("Update pass 1 started.\n") != std::string::npos; }, 20s))
        << messages();
    d->signal(SIGTERM);
    int status = d->wait(20s);
    EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << messages();
    std::string msg = messages();
    size_t started = msg.find("WEBDB: applysettings check thread started successfully.\n");
    size_t pass = msg.find("Update pass 1 started.\n");
    size_t stopping = msg.find("WEBDB applysettingscheck stopping...\n");
    size_t stopped = msg.find("WEBDB applysettingscheck stopped successfully.\n");
    EXPECT_NE(started, std::string::npos) << msg;
    EXPECT_LT(started, pass) << msg;
    EXPECT_NE(stopping, std::string::npos) << msg;
    EXPECT_LT(pass, stopping) << msg;
    EXPECT_LT(stopping, stopped) << msg;

    std::string dump = read_file(dumpfile);
    size_t prev = 0;
    for (const char *line : {"\nwebdb_thread_stacksize 2097152\n", "\nwebdb_failure shutdown\n",
                             "\nwebdb_url http://127.0.0.1:", "\nwebdb_connect_timeout 30\n",
                             "\nwebdb_stall_timeout 60\n"}) {
        size_t at = dump.find(line, prev);
        EXPECT_NE(at, std::string::npos) << line << "\n" << dump;
        prev = at == std::string::npos ? prev : at;
    }
    /* The thread's first check and the start-up check. */
    EXPECT_GE(requests_of("applysettingscheck"), 2);
}

/* With a password configured (and one inside the URL when the client
 * masks URL credentials in its error texts), no scenario puts either
 * password into any file the daemon writes, its output or its messages:
 * start-up, an applied setting, failing checks, a reload, an unreachable
 * server, shutdown. */
class WebdbSecretsTest : public WebdbDaemonTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebdbSecretsTest, PasswordsAppearNowhere)
{
    const bool in_url = GetParam();
    const std::string post_pw = "Pw0rdPost", url_pw = "Pw0rdUrl";
    std::vector<std::string> server_args = {"--require-login", "qz:" + post_pw};
    if (in_url)
        server_args.insert(server_args.end(), {"--require-auth", "qzu:" + url_pw});
    start_server(server_args);
    std::string url = srv->url_prefix();
    if (in_url)
        url.replace(url.find("://") + 3, 0, "qzu:" + url_pw + "@");
    write_conf({"webdb_url " + url, "webdb_download_username qz",
                "webdb_download_password " + post_pw, "webdb_applysettingscheck_delay 50",
                "webdb_applysettingscheck_web_totaltime 300"});
    auto d = start();
    ASSERT_TRUE(wait_until([&] { return messages().find("Update pass 1 started.\n") != std::string::npos; }, 20s))
        << messages();
    /* The server accepted the credentials. */
    for (const std::string &r : srv->requests()) {
        EXPECT_EQ(r.find("unauthorized"), std::string::npos) << r;
        EXPECT_EQ(r.find("login_failed"), std::string::npos) << r;
    }
    srv->apply();
    EXPECT_TRUE(wait_until([&] { return messages().find("check file updates") != std::string::npos; }, 10s))
        << messages();
    /* Checks that fail in several ways; with can-fail on they are logged
     * as ignored errors that carry the URL (a repeat of the same error is
     * counted, and written when a different line comes). */
    srv->fault(R"({"kind": "http404", "api": "applysettingscheck", "count": 2})");
    srv->fault(R"({"kind": "corrupt_md5", "api": "applysettingscheck", "count": 2})");
    EXPECT_TRUE(wait_until([&] { return count_of(messages(), "applysettingscheck ignored error") >= 1; }, 10s))
        << messages();
    d->signal(SIGHUP);
    /* The server goes away: refused connections. */
    srv.reset();
    EXPECT_TRUE(wait_until([&] { return count_of(messages(), "Couldn't connect") +
                                            count_of(messages(), "Could not connect") +
                                            count_of(messages(), "Failed to connect") >= 1; }, 10s))
        << messages();
    d->signal(SIGTERM);
    EXPECT_TRUE(exited_with(d->wait(20s), 0)) << messages();

    std::string dump = read_file(dumpfile);
    EXPECT_NE(dump.find("webdb_download_password " WEBDB_PASSWORD_MASK "\n"), std::string::npos)
        << dump;
    std::vector<std::string> secrets = {post_pw};
    if (in_url)
        secrets.push_back(url_pw);
    for (const std::string &s : secrets) {
        /* Every file in the test's directory, but the configuration. */
        EXPECT_EQ(files_holding(tmp.path(), s, root + "/etc/qzup2d.conf"),
                  std::vector<std::string>{})
            << s;
        EXPECT_EQ(messages().find(s), std::string::npos) << messages();
    }
}

INSTANTIATE_TEST_SUITE_P(PostAndUrl, WebdbSecretsTest, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "InUrlToo" : "PostOnly"; });

/* A download that stalls: the pass goes on to the next file after the
 * stall limit, and a SIGTERM during a stall ends the daemon once the stall
 * limit has cut the transfer. */
TEST_F(WebdbDaemonTest, StalledDownloadDoesNotHoldThePassOrShutdown)
{
    start_server();
    ASSERT_EQ(try_fault(*srv, STALL_FAULT), 200);
    write_conf({"webdb_url " + srv->url_prefix(), "webdb_stall_timeout 2"});
    auto d = start();
    /* Timed from the server's side of the request: the log files lag by
     * up to a second. */
    ASSERT_TRUE(wait_until([&] { return requests_of("conf") >= 1; }, 20s)) << messages();
    auto stalled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return requests_of("conf2") >= 1; }, 15s)) << messages();
    double went_on = std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled_at).count();
    EXPECT_GE(went_on, 1.5) << "the stall was not held";
    EXPECT_LT(went_on, 10.0);

    /* SIGTERM while a stalled download of the next pass is held. */
    ASSERT_EQ(try_fault(*srv, STALL_FAULT), 200);
    /* A reload that comes while the first pass still runs is not
     * remembered: repeat it until the second pass asks for the file. */
    bool second = false;
    for (int attempt = 0; attempt < 5 && !second; ++attempt) {
        d->signal(SIGHUP);
        second = wait_until([&] { return requests_of("conf") >= 2; }, 3s);
    }
    ASSERT_TRUE(second) << messages();
    auto term_at = std::chrono::steady_clock::now();
    d->signal(SIGTERM);
    int status = d->wait(20s);
    double exit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - term_at).count();
    EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << messages();
    EXPECT_LT(exit_s, 10.0) << messages();
    RecordProperty("sigterm_to_exit_ms", std::to_string((int)(exit_s * 1000)));
}

}  // namespace
