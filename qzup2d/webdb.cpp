/*
 * The "webdb" module (see webdb.h).
 */
#include "qzup2d/webdb.h"

#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include <climits>
#include <memory>
#include <new>

#include "base/alloc.h"
#include "lib/qzlog.h"
#include "lib/qzstring.h"
#include "lib/settings.h"
#include "qzup2d/schedule.h"
#include "qzup2d/stats.h"
#include "qzup2d/webdb_applysettingscheck.h"

libwebdb_env *webdb_applysettingscheck_env = nullptr;

int webdb_download_pipeline = 1;

namespace {

const char *const MODULE_NAME = "webdb";
const char *const MAIN_ENV_NAME = "qzup2d_config";
const char *const CHECK_ENV_NAME = "qzup2d_applysettngscheck";
const char *const URL_PATTERN_HEAD = "http://";
const char *const URL_PATTERN_TAIL = "/webadmin/webdb/download.php?api=";
const char *const LOOPBACK_HOST = "localhost";
const char *const DEFAULT_DISKCACHE_DIRECTORY = "/usr/local/quenzar/var/lib/qzup2d/";
const char *const APPLICATION_ARGUMENT = "application=qzup2d";

/* Module state besides the globals of webdb.h; main thread only (see the
 * life cycle in webdb.h). */
libwebdb_env *webdb_env = nullptr;
std::optional<std::string> webdb_host;
std::optional<std::string> webdb_url;
std::optional<std::string> webdb_database;
std::optional<std::string> webdb_download_username;
std::optional<std::string> webdb_download_password;
std::optional<std::string> webdb_diskcache_directory;
int webdb_download_enabled = 1;
int webdb_download_canfail = 1;
int webdb_diskcache_enabled = 1;
int webdb_memorycache_enabled = 1;
int webdb_applysettingscheck_enabled = 1;
int webdb_failure = CONFIG_FAIL_ALLOW;
/* The stack size of the check thread. */
size_t webdb_thread_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
int webdb_connect_timeout = 30;
/* The default stall limit, which also bounds check requests when the
 * limit is off (0). */
#define DEFAULT_STALL_SECONDS 60
int webdb_stall_timeout = DEFAULT_STALL_SECONDS;
/* Ceilings of the main environment's answers (decoded bytes of one answer,
 * content bytes of one row; 0: none) and its low-speed limit (bytes per
 * second over the stall limit's seconds; 0: none). */
long long webdb_max_answer_size = 2147483647;
long long webdb_max_row_size = 16 << 20;
long long webdb_low_speed_limit = 1024;
/* Bounds of both environments' memory caches: the longest answer kept,
 * and the bytes of all kept answers (least recently used out first). */
long long webdb_memcache_max_answer = 1 << 20;
long long webdb_memcache_max_bytes = 16 << 20;
/* The check environment's fixed ceiling for both: its answer is a few
 * bytes. */
constexpr long long CHECK_ANSWER_CEILING = 64 << 10;
/* 1: each environment keeps its connection open between requests. */
int webdb_keepalive = 1;

/* The TLS settings of both environments; none: libcurl's default. */
std::optional<std::string> webdb_tls_ca_file;
std::optional<std::string> webdb_tls_ca_path;
std::optional<std::string> webdb_tls_client_cert;
std::optional<std::string> webdb_tls_client_key;
std::optional<std::string> webdb_tls_client_key_password;
std::optional<std::string> webdb_tls_pinned_public_key;

/* The dump's text of a host or URL: a password in it masked; "" when
 * out of memory. */
std::string masked_url(const std::string &value)
{
    malloc_text masked(libwebdb_mask_url(value.c_str()));
    std::string out;
    if (masked)
        (void)alloc_ok([&] { out = masked.get(); });
    return out;
}

/* A TLS file, directory or pin that cannot be read now (files are read at
 * every transfer, relative to the working directory). */
std::string tls_file_problem(const configuration_item &line)
{
    return settings_unreadable(line.tokens[1].c_str(), false);
}
std::string tls_directory_problem(const configuration_item &line)
{
    return settings_unreadable(line.tokens[1].c_str(), true);
}
std::string tls_pin_problem(const configuration_item &line)
{
    if (line.tokens[1].compare(0, 8, "sha256//") == 0)
        return "";
    return settings_unreadable(line.tokens[1].c_str(), false);
}

/* Durations the daemon waits for at most (a day). */
#define DAY_SECONDS 0, 86400
#define DAY_MSECS 0, 86400000

}  // namespace

/* In the order of the dump. */
const setting_table webdb_settings_table = {
    MODULE_NAME,
    {
        {"webdb_thread_stacksize", setting_kind::stacksize, "2097152", SETTING_STACK_RANGE, 0,
         &webdb_thread_stacksize},
        {"webdb_failure", setting_kind::failure, "allow", SETTING_ANY, 0, &webdb_failure},
        {"webdb_download_enabled", setting_kind::flag, "yes", SETTING_ANY, 0,
         &webdb_download_enabled},
        {"webdb_download_canfail", setting_kind::flag, "yes", SETTING_ANY, 0,
         &webdb_download_canfail},
        {"webdb_host", setting_kind::string, nullptr, SETTING_ANY,
         SETTING_DUMP_IF_SET | SETTING_MAY_HOLD_SECRET, &webdb_host, nullptr, masked_url},
        {"webdb_url", setting_kind::url, "http://localhost/webadmin/webdb/download.php?api=",
         SETTING_ANY, SETTING_DUMP_IF_SET | SETTING_MAY_HOLD_SECRET | SETTING_FATAL | SETTING_DERIVED,
         &webdb_url, nullptr, masked_url},
        {"webdb_database", setting_kind::string, nullptr, SETTING_ANY, SETTING_DUMP_IF_SET,
         &webdb_database},
        {"webdb_download_username", setting_kind::string, nullptr, SETTING_ANY,
         SETTING_DUMP_IF_SET, &webdb_download_username},
        {"webdb_download_password", setting_kind::string, nullptr, SETTING_ANY,
         SETTING_DUMP_IF_SET | SETTING_SECRET, &webdb_download_password},
        {"webdb_diskcache_enabled", setting_kind::flag, "yes", SETTING_ANY, 0,
         &webdb_diskcache_enabled},
        {"webdb_diskcache_directory", setting_kind::string, DEFAULT_DISKCACHE_DIRECTORY,
         SETTING_ANY, 0, &webdb_diskcache_directory},
        {"webdb_memorycache_enabled", setting_kind::flag, "yes", SETTING_ANY, 0,
         &webdb_memorycache_enabled},
        {"webdb_memcache_max_answer", setting_kind::size, "1048576", 0, 2147483647, 0,
         &webdb_memcache_max_answer},
        {"webdb_memcache_max_bytes", setting_kind::size, "16777216", 0, 1LL << 40, 0,
         &webdb_memcache_max_bytes},
        {"webdb_applysettingscheck_enabled", setting_kind::flag, "yes", SETTING_ANY, 0,
         &webdb_applysettingscheck_enabled},
        {"", setting_kind::nested, nullptr, SETTING_ANY, 0, std::monostate{}, nullptr, nullptr,
         nullptr, &webdb_applysettingscheck_settings_table},
        /* Negative: libcurl's own. */
        {"webdb_connect_timeout", setting_kind::seconds, "30", SETTING_ANY, 0,
         &webdb_connect_timeout},
        /* 0: no limit. */
        {"webdb_stall_timeout", setting_kind::seconds, SETTING_TEXT(DEFAULT_STALL_SECONDS),
         DAY_SECONDS, 0, &webdb_stall_timeout},
        /* 0: no limit. */
        {"webdb_low_speed_limit", setting_kind::size, "1024", 0, 1LL << 30, 0,
         &webdb_low_speed_limit},
        {"webdb_max_answer_size", setting_kind::size, "2147483647", 0, 1LL << 50, 0,
         &webdb_max_answer_size},
        {"webdb_max_row_size", setting_kind::size, "16777216", 0, 2147483647, 0,
         &webdb_max_row_size},
        {"", setting_kind::nested, nullptr, SETTING_ANY, 0, std::monostate{}, nullptr, nullptr,
         nullptr, &schedule_settings_table},
        {"webdb_tls_ca_file", setting_kind::file, nullptr, SETTING_ANY, SETTING_DUMP_IF_SET,
         &webdb_tls_ca_file, tls_file_problem},
        {"webdb_tls_ca_path", setting_kind::directory, nullptr, SETTING_ANY,
         SETTING_DUMP_IF_SET, &webdb_tls_ca_path, tls_directory_problem},
        {"webdb_tls_client_cert", setting_kind::file, nullptr, SETTING_ANY,
         SETTING_DUMP_IF_SET, &webdb_tls_client_cert, tls_file_problem},
        {"webdb_tls_client_key", setting_kind::file, nullptr, SETTING_ANY, SETTING_DUMP_IF_SET,
         &webdb_tls_client_key, tls_file_problem},
        {"webdb_tls_client_key_password", setting_kind::string, nullptr, SETTING_ANY,
         SETTING_DUMP_IF_SET | SETTING_SECRET, &webdb_tls_client_key_password},
        {"webdb_tls_pinned_public_key", setting_kind::pin, nullptr, SETTING_ANY,
         SETTING_DUMP_IF_SET, &webdb_tls_pinned_public_key, tls_pin_problem},
        {"webdb_keepalive", setting_kind::flag, "yes", SETTING_ANY, 0, &webdb_keepalive},
        {"webdb_download_pipeline", setting_kind::integer, "1", 1, 64, 0,
         &webdb_download_pipeline},
    },
};

namespace {

/* `prefix` followed by the URL encoding of `value` in *out. 0 built;
 * 1 when the value cannot be encoded, 2 when the text cannot be made. */
int build_argument(const char *prefix, const std::string &value, std::optional<std::string> *out)
{
    malloc_text encoded(urlencode(value.c_str()));
    if (!encoded)
        return 1;
    return alloc_ok([&] { *out = std::string(prefix) + encoded.get(); }) ? 0 : 2;
}

/* Replaces the first "$NAME" in webdb_url by the environment variable
 * NAME. 0 done; 1 failed (logged). */
int replace_placeholder(const char *name)
{
    std::string placeholder = std::string("$") + name;
    const char *value = getenv(name);
    if (!value) {
        qzlog_send(QZLOG_ERROR, "webdb_url uses $%s, but $%s not set in environment\n", name,
                   name);
        return 1;
    }
    std::optional<std::string> replaced =
        string_replace_string(webdb_url->c_str(), placeholder.c_str(), value);
    if (!replaced) {
        qzlog_send(QZLOG_ERROR, "Could not allocate webdb_url\n");
        return 1;
    }
    webdb_url = std::move(replaced);
    return 0;
}

/* Steps of initialisation that build the URL from the host and URL read. 0
 * or 1 (logged). */
int build_url()
{
    if (webdb_host && webdb_url && webdb_url->find("$WEBDBHOST") == std::string::npos)
        qzlog_send(QZLOG_ERROR, "WARNING: Both webdb_host and webdb_url are found. Use webdb_url only.\n");
    if (webdb_host)
        setenv("WEBDBHOST", webdb_host->c_str(), 1);

    if (!webdb_url && !alloc_ok_or_log(
                          [&] {
                              webdb_url = std::string(URL_PATTERN_HEAD) +
                                          (webdb_host ? *webdb_host : std::string(LOOPBACK_HOST)) +
                                          URL_PATTERN_TAIL;
                          },
                          "Could not allocate webdb_url\n"))
        return 1;
    if (webdb_url->find("$WEBDBHOST") != std::string::npos &&
        replace_placeholder("WEBDBHOST") != 0)
        return 1;
    /* Only the first placeholder of this list that the URL holds. */
    for (const char *name : {"configip", "HOSTNAME", "HOST"}) {
        if (webdb_url->find(std::string("$") + name) != std::string::npos)
            return replace_placeholder(name);
    }
    return 0;
}

/* Warns that the password travels in clear text when one is configured
 * (webdb_download_password, or user:password@ in the URL built) and the
 * URL is http; the URL shown masked. */
void warn_plain_http_password()
{
    static const char scheme[] = "http://";
    if (!webdb_url || strncasecmp(webdb_url->c_str(), scheme, sizeof scheme - 1) != 0)
        return;
    bool password = webdb_download_password.has_value();
    if (!password) {
        const std::string authority =
            webdb_url->substr(sizeof scheme - 1, webdb_url->find_first_of("/?#", sizeof scheme - 1) -
                                                     (sizeof scheme - 1));
        const size_t at = authority.rfind('@');
        password = at != std::string::npos && authority.find(':') < at;
    }
    if (password)
        qzlog_send(QZLOG_ERROR, "Web database password is sent over plain http to %s; use https.\n",
                   masked_url(*webdb_url).c_str());
}

/* The three argument texts of the environments; released once the
 * environments hold their copies or initialisation fails. */
struct env_arguments {
    std::optional<std::string> database;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

/* Substitutes the database and builds the database, user name and password
 * arguments from the values read.
 * 0 or 1 (logged). */
int build_arguments(env_arguments *args)
{
    if (webdb_database && *webdb_database == "$configdb") {
        const char *value = getenv("configdb");
        if (!value) {
            qzlog_send(QZLOG_ERROR, "webdb_database $configdb set, but $configdb not set in environment\n");
            return 1;
        }
        webdb_database = value;
    }

    const struct {
        const char *key, *prefix;
        const std::optional<std::string> &value;
        std::optional<std::string> *argument;
    } arguments[] = {
        {"webdb_database", "database=", webdb_database, &args->database},
        {"webdb_download_username", "username=", webdb_download_username, &args->username},
        {"webdb_download_password", "password=", webdb_download_password, &args->password},
    };
    for (const auto &a : arguments) {
        if (!a.value)
            continue;
        switch (build_argument(a.prefix, *a.value, a.argument)) {
        case 1:
            qzlog_send(QZLOG_ERROR, "Could not encode %s", a.key);
            return 1;
        case 2:
            qzlog_send(QZLOG_ERROR, "Could not create %s argument", a.key);
            return 1;
        }
    }
    return 0;
}

const char *or_null(const std::optional<std::string> &s)
{
    return s ? s->c_str() : nullptr;
}

/* What the two environments differ in. */
struct env_caches {
    const char *name;
    int diskcache_enabled;
    const char *diskcache_directory; /* null fails the environment */
    int memcache_enabled;
    int stall_timeout;
    long long max_answer_size; /* both ceilings 0: none */
    long long max_row_size;
    long long low_speed_limit; /* 0: none */
};

/* libwebdb's default cache directory (libwebdb.h): the check environment's
 * temporary files go there, as they always have. */
const char *const LIBWEBDB_DEFAULT_DIRECTORY = "../var/lib/qzd/config/";

/* One environment from the common settings and `caches`: the option
 * list, then the stall limit, the TLS settings and kept connections. A
 * missing directory text or a setting that cannot be copied (out of
 * memory) fails the environment (null). */
libwebdb_env *create_environment(const env_caches &caches, const env_arguments &args)
{
    libwebdb_env *env = libwebdb_env_init(
        caches.name, LIBWEBDB_ENV_DOWNLOAD_CANFAIL, webdb_download_canfail,
        LIBWEBDB_ENV_DOWNLOAD_ENABLED, webdb_download_enabled, LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX,
        webdb_url->c_str(), LIBWEBDB_ENV_API_ARGUMENT, or_null(args.database),
        LIBWEBDB_ENV_API_ARGUMENT, APPLICATION_ARGUMENT, LIBWEBDB_ENV_API_POST_ARGUMENT,
        or_null(args.username), LIBWEBDB_ENV_API_POST_ARGUMENT, or_null(args.password),
        LIBWEBDB_ENV_DISKCACHE_ENABLED, caches.diskcache_enabled,
        LIBWEBDB_ENV_DISKCACHE_DIRECTORY, caches.diskcache_directory,
        LIBWEBDB_ENV_MEMCACHE_ENABLED, caches.memcache_enabled, LIBWEBDB_ENV_CONNECT_TIMEOUT,
        webdb_connect_timeout, LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, 0, LIBWEBDB_ENV_EOL);
    if (env && (libwebdb_env_set_stall_timeout(env, caches.stall_timeout) != 0 ||
                libwebdb_env_set_limits(env, caches.max_answer_size, caches.max_row_size) != 0 ||
                libwebdb_env_set_memcache_limits(env, webdb_memcache_max_answer,
                                                 webdb_memcache_max_bytes) != 0 ||
                libwebdb_env_set_low_speed(env, static_cast<long>(caches.low_speed_limit),
                                           caches.stall_timeout) != 0 ||
                libwebdb_env_set_tls(env, or_null(webdb_tls_ca_file), or_null(webdb_tls_ca_path),
                                     or_null(webdb_tls_client_cert), or_null(webdb_tls_client_key),
                                     or_null(webdb_tls_client_key_password),
                                     or_null(webdb_tls_pinned_public_key)) != 0 ||
                libwebdb_env_set_keepalive(env, webdb_keepalive) != 0)) {
        libwebdb_env_free(env);
        env = nullptr;
    }
    return env;
}

/* Both environments: the main one with the configured caches, stall
 * limit, ceilings and low-speed limit (over the stall limit's seconds);
 * the check one with the memory cache only, libwebdb's default directory,
 * the small fixed ceiling of its answer, and neither a stall nor a
 * low-speed limit (a held check sends nothing for a long time, and its
 * requests have their own time limit). */
void create_environments(const env_arguments &args)
{
    webdb_env = create_environment({MAIN_ENV_NAME, webdb_diskcache_enabled,
                                    or_null(webdb_diskcache_directory),
                                    webdb_memorycache_enabled, webdb_stall_timeout,
                                    webdb_max_answer_size, webdb_max_row_size,
                                    webdb_low_speed_limit},
                                   args);
    webdb_applysettingscheck_env =
        create_environment({CHECK_ENV_NAME, 0, LIBWEBDB_DEFAULT_DIRECTORY, 1, 0,
                            CHECK_ANSWER_CEILING, CHECK_ANSWER_CEILING, 0},
                           args);
}

/* The body of webdb_config_initialize(). */
int initialize(const configuration *config)
{
    webdb_failed_count = 0;
    webdb_failed.store(0, std::memory_order_relaxed);
    libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT);

    if (settings_read(config, webdb_settings_table) != 0)
        return 1; /* an unusable webdb_url: start-up names it */
    if (build_url() != 0)
        return 1;
    warn_plain_http_password();
    env_arguments args;
    if (build_arguments(&args) != 0)
        return 1;

    if (!webdb_diskcache_directory && webdb_diskcache_enabled) {
        qzlog_send(QZLOG_ERROR, "Could not set webdb_diskcache_directory %s\n",
                   DEFAULT_DISKCACHE_DIRECTORY);
        return 1;
    }

    if (!webdb_download_enabled && webdb_applysettingscheck_enabled) {
        webdb_applysettingscheck_enabled = 0;
        qzlog_send(QZLOG_ERROR, "WEBDB: webdb_download_enabled was false and webdb_applysettingscheck_enabled was true, disabling apply settings check!\n");
    }

    if (webdb_applysettingscheck_prepare() != 0)
        return 1;

    create_environments(args);
    args = env_arguments();
    if (!webdb_env) {
        qzlog_send(QZLOG_ERROR, "WEBDB Failed to initialize environment.\n");
        return 1;
    }
    /* No request of the environment has run yet: every temporary file its
     * index names was left by a process that ended in mid-answer. */
    (void)libwebdb_env_cache_remove_temps(webdb_env);
    if (!webdb_applysettingscheck_env) {
        qzlog_send(QZLOG_ERROR, "WEBDB Failed to initialize applysettingscheck environment.\n");
        return 1;
    }
    webdb_applysettingscheck_use(webdb_applysettingscheck_env, webdb_thread_stacksize,
                                 webdb_stall_timeout > 0 ? webdb_stall_timeout
                                                         : DEFAULT_STALL_SECONDS);

    if (webdb_applysettingscheck_enabled)
        webdb_applysettingscheck_start();

    webdb_failed_count = 0;
    libwebdb_env_update(webdb_env, LIBWEBDB_ENV_DOWNLOAD_FAILED, 0, LIBWEBDB_ENV_EOL);

    webdb_applysettingscheck_perform(0);
    return 0;
}

}  // namespace

int webdb_config_initialize(int, configuration *config, QuenzarPolicy *, void *)
{
    /* Out of memory in any step of the module's start fails it here. */
    int rc = 1;
    if (!alloc_ok([&] { rc = initialize(config); }))
        sendMemoryMessage();
    return rc;
}

std::optional<std::string> webdb_config_dump(configuration *, QuenzarPolicy *)
{
    return settings_dump(webdb_settings_table);
}

void webdb_config_terminate(int onShutdown, QuenzarPolicy *)
{
    if (!onShutdown)
        return;
    if (webdb_applysettingscheck_enabled)
        webdb_applysettingscheck_stop();
    webdb_host.reset();
    webdb_url.reset();
    webdb_database.reset();
    webdb_download_username.reset();
    webdb_download_password.reset();
    webdb_diskcache_directory.reset();
    for (std::optional<std::string> *tls :
         {&webdb_tls_ca_file, &webdb_tls_ca_path, &webdb_tls_client_cert, &webdb_tls_client_key,
          &webdb_tls_client_key_password, &webdb_tls_pinned_public_key})
        tls->reset();
    libwebdb_env_free(webdb_env);
    webdb_env = nullptr;
    libwebdb_env_free(webdb_applysettingscheck_env);
    webdb_applysettingscheck_env = nullptr;
    webdb_applysettingscheck_release();
    libwebdb_global_cleanup();
}

void webdb_cache_sweep()
{
    if (webdb_env && libwebdb_env_cache_sweep(webdb_env) != 0)
        qzlog_send(QZLOG_ERROR, "WEBDB: could not rewrite the cache index in %s\n",
                   webdb_diskcache_directory ? webdb_diskcache_directory->c_str() : "");
}

libwebdb_env *webdb_get_global_env()
{
    return webdb_env;
}

void webdb_log_error_detail(libwebdb_object *obj)
{
    if (const char *detail = libwebdb_error_detail(obj))
        qzlog_send(QZLOG_ERROR, "Detail: %s\n", detail);
}

namespace {

/* What follows an update download's result `result` (fail: 1) or a
 * check's (fail: 0): the schedule's notes and the failure counts. */
int account_download(libwebdb_object *obj, int result, int fail)
{
    if (fail)
        schedule_update_answer(libwebdb_first_byte_ms(obj), libwebdb_http_status(obj),
                               libwebdb_retry_after(obj));
    if (result != 0 && fail) {
        ++webdb_failed_count;
        webdb_failed.store(1, std::memory_order_relaxed);
    }
    return result;
}

}  // namespace

int webdb_download_internal(libwebdb_object *obj, int fail)
{
    return account_download(obj, libwebdb_download(obj), fail);
}

int webdb_download_wait(libwebdb_object *obj)
{
    int result = account_download(obj, libwebdb_download_finish(obj), 1);
    if (result == 0 && libwebdb_has_error(obj)) {
        qzup2d_stats.updateFromCacheDownloadsCounter.fetch_add(1, std::memory_order_relaxed);
        /* The cached answer is used, but the server's may differ: retried
         * like a failed download. */
        ++webdb_failed_count;
        webdb_failed.store(1, std::memory_order_relaxed);
    } else if (result == 0 && webdb_download_enabled) {
        /* The server's own answer, "NOUPDATE" included. */
        qzup2d_stats.updateLastServerContactTime.store(time(nullptr), std::memory_order_relaxed);
    }
    return result;
}

int webdb_download_report(libwebdb_object *obj, int result)
{
    if (result == 0 && libwebdb_has_error(obj)) {
        qzlog_send(QZLOG_ERROR, "WEBDB: ignored error message: %s\n", libwebdb_error(obj));
        webdb_log_error_detail(obj);
    }
    return result;
}

int webdb_download(libwebdb_object *obj)
{
    if (libwebdb_download_start(obj) != 0)
        return webdb_download_report(obj, account_download(obj, 1, 1));
    return webdb_download_report(obj, webdb_download_wait(obj));
}

