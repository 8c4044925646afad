/*
 * API environments: what every request to one server has in common (URL
 * prefix and postfix, common URL and POST arguments, credentials, TLS
 * files, timeouts, failure policy, cache settings, the memory cache and
 * the connections kept open between requests). The options are those of
 * libwebdb_env_init in libwebdb.h; the settings without an option number
 * are set by the libwebdb_env_set_* calls there.
 *
 * Threads: the rule of libwebdb.h. An environment has no lock: its memory
 * cache and its download_failed flag are changed by the requests made in
 * it, and its kept connections are used by them.
 */
#ifndef LIBWEBDB_ENV_H
#define LIBWEBDB_ENV_H

#include <stdarg.h>

#include <memory>
#include <optional>
#include <string>

#include "libwebdb/libwebdb.h"
#include "libwebdb/libwebdb_cache_index.h"
#include "libwebdb/libwebdb_memory_cache.h"

/* The connections an environment keeps open between its transfers (a
 * libcurl multi handle whose connection cache outlives each transfer);
 * made by the first transfer with keep-alive on, released with the
 * environment, by libwebdb_env_close_idle, or when keep-alive is turned
 * off. Defined by the transport
 * (libwebdb_download_curl.cpp), the only module that looks inside, which
 * also defines the deleter. */
struct libwebdb_connections;
struct libwebdb_connections_deleter {
    void operator()(libwebdb_connections *kept) const;
};
using libwebdb_kept_connections = std::unique_ptr<libwebdb_connections, libwebdb_connections_deleter>;

/* The TLS settings of an environment's transfers; none: libcurl's default. */
struct libwebdb_tls_settings {
    std::optional<std::string> ca_file;           /* CURLOPT_CAINFO */
    std::optional<std::string> ca_path;           /* CURLOPT_CAPATH */
    std::optional<std::string> client_cert;       /* CURLOPT_SSLCERT */
    std::optional<std::string> client_key;        /* CURLOPT_SSLKEY */
    std::optional<std::string> client_key_password; /* CURLOPT_KEYPASSWD */
    std::optional<std::string> pinned_public_key; /* CURLOPT_PINNEDPUBLICKEY */
};

struct libwebdb_env {
    int memcache_enabled = 1;
    std::optional<std::string> memcache_directory; /* none: default directory */
    int diskcache_enabled = 1;
    std::unique_ptr<libwebdb_memory_cache, libwebdb_memory_cache_deleter> pcache;
    int download_enabled = 1;
    int download_canfail = 0;
    int io_timeout = -1;
    int connect_timeout = -1;
    int download_failed = 0;
    int remember_download_fail = 0;
    std::optional<std::string> url_prefix;
    std::optional<std::string> url_postfix;
    std::optional<std::string> api_arguments;      /* joined by "&" */
    std::optional<std::string> api_post_arguments; /* joined by "&" */
    std::optional<std::string> auth_credentials;   /* "user:password" */
    int stall_timeout = 0;                         /* seconds; 0 no limit */
    /* libwebdb_env_set_limits: decoded bytes of an answer, content bytes
     * of one row; 0 none. */
    long long max_answer_bytes = 0;
    int max_row_bytes = 0;
    /* libwebdb_env_set_low_speed: bytes per second over seconds; 0 none. */
    long low_speed_limit = 0;
    long low_speed_time = 0;
    libwebdb_tls_settings tls;
    int keepalive = 1;                             /* 0: one connection per transfer */
    /* Kept connections (keep-alive on and a transfer made); used only by
     * the thread that makes the environment's requests (mutable: requests
     * read the environment as const and still use them). */
    mutable libwebdb_kept_connections connections;
    /* The names whose files the environment wrote into its cache
     * directory, and those asked for since the last sweep. */
    libwebdb_cache_index cache_index;
    std::string name;
};

/* The environment's cache directory (the default one when none is set).
 * May throw bad_alloc. */
std::string libwebdb_env_cache_directory(const libwebdb_env *env);

#define LIBWEBDB_DEFAULT_CACHE_DIRECTORY "../var/lib/qzd/config/"
#define LIBWEBDB_DEFAULT_URL_PREFIX "http://127.0.0.1/webadmin/webdb/download.php?api="

/* Applies (option, value) pairs until LIBWEBDB_ENV_EOL or a number outside
 * 1..14: 0. A null value for options 3, 7 or 8 clears that field and gives
 * 1, as does a failed copy or append. Options before a failure stay
 * applied. The memory cache is made by libwebdb_env_init only, never here. */
int libwebdb_env_update_va(libwebdb_env *env, va_list ap);
/* Joins `argument` to *current with "&" (or stores it alone when *current
 * holds none). A null argument changes nothing: 0. 1 when the joined text
 * cannot be made (or `current` is null); *current then stays. */
int libwebdb_arguments_append(std::optional<std::string> *current, const char *argument);

#endif
