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
#include "qzup2d/stats.h"
#include "tests/testutil.h"
#include "tests/webdb_server.h"

using namespace std::chrono_literals;
using testutil::read_file;
using testutil::TempDir;
using testutil::wait_until;
using testutil::write_file;

namespace {

/* Sets (or, with a null value, unsets) environment variables for the
 * length of one object and restores them afterwards. */
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, const char *> &vars)
    {
        for (const auto &[name, value] : vars) {
            const char *old = getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name.c_str(), value, 1);
            else
                unsetenv(name.c_str());
        }
    }
    ~ScopedEnv()
    {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/* The variables the URL and database placeholders read, all unset unless
 * a case sets them. */
std::map<std::string, const char *> clean_env(std::map<std::string, const char *> set = {})
{
    std::map<std::string, const char *> vars = {{"WEBDBHOST", nullptr}, {"configip", nullptr},
                                                {"HOSTNAME", nullptr},  {"HOST", nullptr},
                                                {"configdb", nullptr}};
    for (const auto &[k, v] : set)
        vars[k] = v;
    return vars;
}

struct Loaded {
    int rc = -1;
    std::string dump; /* empty when the dump gave none */
    std::string err;  /* standard error during initialise, dump and terminate */
};

/* One module life as the configuration load runs it: terminate (0),
 * initialise from `lines`, dump, then, when `during` is given, that while
 * the module runs, then terminate (1). */
Loaded run_module(const std::vector<std::string> &lines,
                  const std::function<void()> &during = nullptr)
{
    Loaded out;
    configuration *config = config_configuration_create();
    for (const std::string &line : lines)
        config_configuration_add_line(config, "%s", line.c_str());
    testutil::StderrCapture cap;
    webdb_config_terminate(0, nullptr);
    out.rc = webdb_config_initialize(1, config, nullptr, nullptr);
    std::optional<std::string> dump = webdb_config_dump(config, nullptr);
    if (dump)
        out.dump = *dump;
    if (out.rc == 0 && during)
        during();
    webdb_config_terminate(1, nullptr);
    config_configuration_free(config);
    out.err = cap.finish();
    return out;
}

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
                      "webdb_applysettingscheck_enabled 1\n"
                      "webdb_applysettingscheck_delay 1000\n"
                      "webdb_applysettingscheck_web_delay 3000\n"
                      "webdb_applysettingscheck_web_totaltime 60000\n"
                      "webdb_connect_timeout 30\n"
                      "webdb_stall_timeout 60\n");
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
                           "webdb_connect_timeout 5", "webdb_stall_timeout 0"});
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
                      "webdb_applysettingscheck_enabled 0\n"
                      "webdb_applysettingscheck_delay 2000\n"
                      "webdb_applysettingscheck_web_delay 1500\n"
                      "webdb_applysettingscheck_web_totaltime 60000\n"
                      "webdb_connect_timeout 5\n"
                      "webdb_stall_timeout 0\n");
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

TEST(WebdbSettings, UrlCredentialsMasked)
{
    struct Case {
        const char *url, *masked;
    } cases[] = {
        {"http://u:pw@h/p?api=", "http://u:" WEBDB_PASSWORD_MASK "@h/p?api="},
        {"http://u:p:w@h:81/p", "http://u:" WEBDB_PASSWORD_MASK "@h:81/p"},
        {"https://u:p%40w@h", "https://u:" WEBDB_PASSWORD_MASK "@h"},
        {"http://u@h/p", "http://u@h/p"},
        {"http://h/p?a=b:c@d", "http://h/p?a=b:c@d"},
        {"http://h:80/p", "http://h:80/p"},
        {"u:pw@h", "u:" WEBDB_PASSWORD_MASK "@h"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(webdb_mask_url(c.url).value_or("<none>"), c.masked) << c.url;

    ScopedEnv env(clean_env());
    Loaded m = run_module({OFFLINE, "webdb_url http://qz:urlpw9@srv.invalid/w?api="});
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_EQ(dump_value(m.dump, "webdb_url"),
              "http://qz:" WEBDB_PASSWORD_MASK "@srv.invalid/w?api=");
    EXPECT_EQ(m.dump.find("urlpw9"), std::string::npos);
}

/* ---- against the reference server ---- */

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
        srv = std::make_unique<WebdbServer>(std::vector<std::string>{
            "--file", "conf=" + tmp / "a.conf", "--require-login", "qz:s3cr3t&=%x"});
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

/* Failed update downloads are counted and set webdb_failed; a download
 * that fails but is answered from the cache counts as delivered and has
 * its error logged as ignored. */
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
    EXPECT_EQ(count_after[1], 0);
    EXPECT_NE(m.err.find("WEBDB: ignored error message: " + d[1].error + "\n"), std::string::npos)
        << m.err;
    EXPECT_NE(d[2].rc, 0);
    EXPECT_EQ(count_after[2], 1);
    EXPECT_EQ(count_after[3], 2);
    EXPECT_EQ(webdb_failed.load(), 1);
    for (const Download &x : d)
        EXPECT_EQ(x.error.find("s3cr3t"), std::string::npos) << x.error;
    EXPECT_EQ(m.err.find("s3cr3t"), std::string::npos) << m.err;
}

}  // namespace
