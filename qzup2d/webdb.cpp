/*
 * The "webdb" module (see webdb.h).
 */
#include "qzup2d/webdb.h"

#include <stdlib.h>
#include <time.h>

#include <climits>
#include <memory>
#include <new>

#include "lib/alloc.h"
#include "lib/qzlog.h"
#include "lib/qzstring.h"
#include "qzup2d/schedule.h"
#include "qzup2d/stats.h"
#include "qzup2d/webdb_applysettingscheck.h"

libwebdb_env *webdb_applysettingscheck_env = nullptr;
size_t webdb_thread_stacksize = CONFIG_DEFAULT_PTHREAD_STACKSIZE;
long long webdb_applysettingscheck_delay = 1000;
std::optional<std::string> webdb_applysettingscheck_web_delay_arg;
std::optional<std::string> webdb_applysettingscheck_web_totaltime_arg;
long long webdb_applysettingscheck_web_totaltime = 60000;
int webdb_retry_max_delay = 300;
long long webdb_apply_splay = 0;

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
long long webdb_applysettingscheck_web_delay = 3000;
int webdb_connect_timeout = 30;
int webdb_stall_timeout = 60;
/* 1: each environment keeps its connection open between requests. */
int webdb_keepalive = 1;
/* What a stall limit of 0 (off) counts as in the bounds of check requests. */
const int CHECK_STALL_FALLBACK = 60;

/* The TLS settings of both environments; none: libcurl's default. */
std::optional<std::string> webdb_tls_ca_file;
std::optional<std::string> webdb_tls_ca_path;
std::optional<std::string> webdb_tls_client_cert;
std::optional<std::string> webdb_tls_client_key;
std::optional<std::string> webdb_tls_pinned_public_key;

/* Their keys, in the order of the dump. */
const struct {
    const char *name;
    std::optional<std::string> *value;
} TLS_KEYS[] = {
    {"webdb_tls_ca_file", &webdb_tls_ca_file},
    {"webdb_tls_ca_path", &webdb_tls_ca_path},
    {"webdb_tls_client_cert", &webdb_tls_client_cert},
    {"webdb_tls_client_key", &webdb_tls_client_key},
    {"webdb_tls_pinned_public_key", &webdb_tls_pinned_public_key},
};

/* A string setting, or none when absent. */
std::optional<std::string> read_string(const configuration *config, const char *key)
{
    std::string value;
    if (config_parse_string(config, key, &value) != 0)
        return std::nullopt;
    return value;
}

/* `prefix` followed by the URL encoding of `value` in *out. 0 built;
 * 1 when the value cannot be encoded, 2 when the text cannot be made. */
int build_argument(const char *prefix, const std::string &value, std::optional<std::string> *out)
{
    malloc_text encoded(urlencode(value.c_str()));
    if (!encoded)
        return 1;
    return alloc_ok([&] { *out = std::string(prefix) + encoded.get(); }) ? 0 : 2;
}

/* "NAME=VALUE" of a millisecond setting, or none when out of memory. */
std::optional<std::string> build_msec_argument(const char *name, long long value)
{
    std::optional<std::string> argument;
    (void)alloc_ok(
        [&] { argument = std::string(name) + "=" + std::to_string((unsigned long long)value); });
    return argument;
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

/* Steps of initialisation that read and build the URL. 0 or 1 (logged). */
int read_url(const configuration *config)
{
    webdb_host = read_string(config, "webdb_host");
    webdb_url = read_string(config, "webdb_url");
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

/* The three argument texts of the environments; released once the
 * environments hold their copies or initialisation fails. */
struct env_arguments {
    std::optional<std::string> database;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

/* Reads the database, user name and password and builds their arguments.
 * 0 or 1 (logged). */
int read_arguments(const configuration *config, env_arguments *args)
{
    webdb_database = read_string(config, "webdb_database");
    if (webdb_database && *webdb_database == "$configdb") {
        const char *value = getenv("configdb");
        if (!value) {
            qzlog_send(QZLOG_ERROR, "webdb_database $configdb set, but $configdb not set in environment\n");
            return 1;
        }
        webdb_database = value;
    }
    webdb_download_username = read_string(config, "webdb_download_username");
    webdb_download_password = read_string(config, "webdb_download_password");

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

/* Reads a boolean setting with its default. */
int read_boolean(const configuration *config, const char *key, int fallback)
{
    int value = fallback;
    if (config_parse_boolean(config, key, &value) != 0)
        return fallback;
    return value;
}

long long read_msec(const configuration *config, const char *key, long long fallback)
{
    long long value = fallback;
    if (config_parse_msec(config, key, &value) != 0)
        return fallback;
    return value;
}

int read_sec(const configuration *config, const char *key, int fallback)
{
    int value = fallback;
    if (config_parse_sec(config, key, &value) != 0)
        return fallback;
    return value;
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
};

/* libwebdb's default cache directory (libwebdb.h): the check environment's
 * temporary files go there, as they always have. */
const char *const LIBWEBDB_DEFAULT_DIRECTORY = "../var/lib/qzd/config/";

/* One environment from the common settings and `caches`. The stall limit
 * and the TLS settings go last, so that a client that does not know them
 * ends the list there and loses nothing else. A missing directory text or
 * a TLS setting that cannot be copied (out of memory) fails the
 * environment (null). */
libwebdb_env *create_environment(const env_caches &caches, const env_arguments &args)
{
    return libwebdb_env_init(
        caches.name, LIBWEBDB_ENV_DOWNLOAD_CANFAIL, webdb_download_canfail,
        LIBWEBDB_ENV_DOWNLOAD_ENABLED, webdb_download_enabled, LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX,
        webdb_url->c_str(), LIBWEBDB_ENV_API_ARGUMENT, or_null(args.database),
        LIBWEBDB_ENV_API_ARGUMENT, APPLICATION_ARGUMENT, LIBWEBDB_ENV_API_POST_ARGUMENT,
        or_null(args.username), LIBWEBDB_ENV_API_POST_ARGUMENT, or_null(args.password),
        LIBWEBDB_ENV_DISKCACHE_ENABLED, caches.diskcache_enabled,
        LIBWEBDB_ENV_DISKCACHE_DIRECTORY, caches.diskcache_directory,
        LIBWEBDB_ENV_MEMCACHE_ENABLED, caches.memcache_enabled, LIBWEBDB_ENV_CONNECT_TIMEOUT,
        webdb_connect_timeout, LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL, 0,
        LIBWEBDB_ENV_STALL_TIMEOUT, caches.stall_timeout, LIBWEBDB_ENV_TLS_CA_FILE,
        or_null(webdb_tls_ca_file), LIBWEBDB_ENV_TLS_CA_PATH, or_null(webdb_tls_ca_path),
        LIBWEBDB_ENV_TLS_CLIENT_CERT, or_null(webdb_tls_client_cert),
        LIBWEBDB_ENV_TLS_CLIENT_KEY, or_null(webdb_tls_client_key),
        LIBWEBDB_ENV_TLS_PINNED_PUBLIC_KEY, or_null(webdb_tls_pinned_public_key),
        LIBWEBDB_ENV_KEEPALIVE, webdb_keepalive, LIBWEBDB_ENV_EOL);
}

/* Both environments: the main one with the configured caches and stall
 * limit; the check one with the memory cache only, libwebdb's default
 * directory and no stall limit (its requests have their own time limit). */
void create_environments(const env_arguments &args)
{
    webdb_env = create_environment({MAIN_ENV_NAME, webdb_diskcache_enabled,
                                    or_null(webdb_diskcache_directory),
                                    webdb_memorycache_enabled, webdb_stall_timeout},
                                   args);
    webdb_applysettingscheck_env =
        create_environment({CHECK_ENV_NAME, 0, LIBWEBDB_DEFAULT_DIRECTORY, 1, 0}, args);
}

/* The body of webdb_config_initialize(). */
int initialize(const configuration *config)
{
    webdb_failed_count = 0;
    webdb_failed.store(0, std::memory_order_relaxed);
    libwebdb_global_init(LIBWEBDB_CURL_GLOBAL_INIT);

    config_parse_failure(config, MODULE_NAME, &webdb_failure);
    config_parse_thread_stacksize(config, MODULE_NAME, &webdb_thread_stacksize);
    webdb_download_enabled = read_boolean(config, "webdb_download_enabled", 1);
    webdb_download_canfail = read_boolean(config, "webdb_download_canfail", 1);

    if (read_url(config) != 0)
        return 1;
    env_arguments args;
    if (read_arguments(config, &args) != 0)
        return 1;

    webdb_diskcache_enabled = read_boolean(config, "webdb_diskcache_enabled", 1);
    webdb_diskcache_directory = read_string(config, "webdb_diskcache_directory");
    if (!webdb_diskcache_directory &&
        !alloc_ok([&] { webdb_diskcache_directory = DEFAULT_DISKCACHE_DIRECTORY; }) &&
        webdb_diskcache_enabled) {
        qzlog_send(QZLOG_ERROR, "Could not set webdb_diskcache_directory %s\n",
                   DEFAULT_DISKCACHE_DIRECTORY);
        return 1;
    }

    webdb_memorycache_enabled = read_boolean(config, "webdb_memorycache_enabled", 1);
    webdb_applysettingscheck_enabled = read_boolean(config, "webdb_applysettingscheck_enabled", 1);
    if (!webdb_download_enabled && webdb_applysettingscheck_enabled) {
        webdb_applysettingscheck_enabled = 0;
        qzlog_send(QZLOG_ERROR, "WEBDB: webdb_download_enabled was false and webdb_applysettingscheck_enabled was true, disabling apply settings check!\n");
    }

    webdb_applysettingscheck_delay = read_msec(config, "webdb_applysettingscheck_delay", 1000);
    webdb_applysettingscheck_web_delay =
        read_msec(config, "webdb_applysettingscheck_web_delay", 3000);
    webdb_applysettingscheck_web_delay_arg =
        build_msec_argument("webdelay", webdb_applysettingscheck_web_delay);
    if (!webdb_applysettingscheck_web_delay_arg) {
        qzlog_send(QZLOG_ERROR, "Could not create webdelay argument");
        return 1;
    }
    webdb_applysettingscheck_web_totaltime =
        read_msec(config, "webdb_applysettingscheck_web_totaltime", 60000);
    webdb_applysettingscheck_web_totaltime_arg =
        build_msec_argument("webtotaltime", webdb_applysettingscheck_web_totaltime);
    if (!webdb_applysettingscheck_web_totaltime_arg) {
        webdb_applysettingscheck_web_delay_arg.reset();
        qzlog_send(QZLOG_ERROR, "Could not create webtotaltime argument");
        return 1;
    }
    webdb_connect_timeout = read_sec(config, "webdb_connect_timeout", 30);
    webdb_stall_timeout = read_sec(config, "webdb_stall_timeout", 60);
    webdb_retry_max_delay = read_sec(config, "webdb_retry_max_delay", 300);
    webdb_keepalive = read_boolean(config, "webdb_keepalive", 1);
    webdb_apply_splay = read_msec(config, "webdb_apply_splay", 0);
    schedule_configure(webdb_applysettingscheck_delay, (long long)webdb_retry_max_delay * 1000,
                       webdb_apply_splay);
    for (const auto &k : TLS_KEYS)
        *k.value = read_string(config, k.name);

    create_environments(args);
    args = env_arguments();
    if (!webdb_env) {
        qzlog_send(QZLOG_ERROR, "WEBDB Failed to initialize environment.\n");
        return 1;
    }
    if (!webdb_applysettingscheck_env) {
        qzlog_send(QZLOG_ERROR, "WEBDB Failed to initialize applysettingscheck environment.\n");
        return 1;
    }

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
    std::optional<std::string> dump;
    (void)alloc_ok([&] {
        std::string out = config_dump_thread_stacksize(MODULE_NAME, webdb_thread_stacksize);
        out += "webdb_failure ";
        out += webdb_failure == CONFIG_FAIL_DENYPAGE ? "denypage\n" : "shutdown\n";
        out += "webdb_download_enabled " + std::to_string(webdb_download_enabled) + "\n";
        out += "webdb_download_canfail " + std::to_string(webdb_download_canfail) + "\n";
        /* A host or URL may carry "user:password@": shown masked. */
        for (auto [name, value] : {std::pair{"webdb_host", &webdb_host},
                                   std::pair{"webdb_url", &webdb_url}}) {
            if (!*value)
                continue;
            malloc_text masked(libwebdb_mask_url((*value)->c_str()));
            if (!masked)
                return; /* no dump */
            out += std::string(name) + " " + masked.get() + "\n";
        }
        if (webdb_database)
            out += "webdb_database " + *webdb_database + "\n";
        if (webdb_download_username)
            out += "webdb_download_username " + *webdb_download_username + "\n";
        if (webdb_download_password)
            out += "webdb_download_password " WEBDB_PASSWORD_MASK "\n";
        out += "webdb_diskcache_enabled " + std::to_string(webdb_diskcache_enabled) + "\n";
        out += "webdb_diskcache_directory " +
               (webdb_diskcache_directory ? *webdb_diskcache_directory : std::string()) + "\n";
        out += "webdb_memorycache_enabled " + std::to_string(webdb_memorycache_enabled) + "\n";
        out += "webdb_applysettingscheck_enabled " +
               std::to_string(webdb_applysettingscheck_enabled) + "\n";
        out += "webdb_applysettingscheck_delay " + std::to_string(webdb_applysettingscheck_delay) +
               "\n";
        out += "webdb_applysettingscheck_web_delay " +
               std::to_string(webdb_applysettingscheck_web_delay) + "\n";
        out += "webdb_applysettingscheck_web_totaltime " +
               std::to_string(webdb_applysettingscheck_web_totaltime) + "\n";
        out += "webdb_connect_timeout " + std::to_string(webdb_connect_timeout) + "\n";
        out += "webdb_stall_timeout " + std::to_string(webdb_stall_timeout) + "\n";
        out += "webdb_retry_max_delay " + std::to_string(webdb_retry_max_delay) + "\n";
        out += "webdb_apply_splay " + std::to_string(webdb_apply_splay) + "\n";
        /* File names and public-key hashes, no secrets: shown as set. */
        for (const auto &k : TLS_KEYS)
            if (*k.value)
                out += std::string(k.name) + " " + **k.value + "\n";
        out += "webdb_keepalive " + std::to_string(webdb_keepalive) + "\n";
        dump = std::move(out);
    });
    return dump;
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
    for (const auto &k : TLS_KEYS)
        k.value->reset();
    libwebdb_env_free(webdb_env);
    webdb_env = nullptr;
    libwebdb_env_free(webdb_applysettingscheck_env);
    webdb_applysettingscheck_env = nullptr;
    webdb_applysettingscheck_web_delay_arg.reset();
    webdb_applysettingscheck_web_totaltime_arg.reset();
    libwebdb_global_cleanup();
}

libwebdb_env *webdb_get_global_env()
{
    return webdb_env;
}

int webdb_download_internal(libwebdb_object *obj, int fail)
{
    int result = libwebdb_download(obj);
    if (result != 0 && fail) {
        ++webdb_failed_count;
        webdb_failed.store(1, std::memory_order_relaxed);
    }
    return result;
}

int webdb_download(libwebdb_object *obj)
{
    int result = webdb_download_internal(obj, 1);
    if (result == 0 && libwebdb_has_error(obj)) {
        qzlog_send(QZLOG_ERROR, "WEBDB: ignored error message: %s\n", libwebdb_error(obj));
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

int webdb_check_time_limit(int periodic)
{
    long long stall = webdb_stall_timeout > 0 ? webdb_stall_timeout : CHECK_STALL_FALLBACK;
    long long limit = stall;
    /* The hold varies up to 10 % above the setting. */
    const long long hold = webdb_applysettingscheck_web_totaltime;
    if (periodic && hold > 0)
        limit += (hold + hold / 10 + 999) / 1000;
    return limit > INT_MAX ? INT_MAX : (int)limit;
}
