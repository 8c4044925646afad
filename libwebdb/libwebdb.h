/*
 * libwebdb: client of the web administration server's web database API.
 *
 * A call is an HTTP POST naming an API, with URL-encoded arguments in the
 * URL and the body. The answer is a stream of length-prefixed rows whose
 * last row carries the MD5 of the rest; it is parsed as it arrives and
 * delivered row by row to the caller's callback. The last accepted answer
 * of each API is kept as a cache file and in the environment's memory
 * cache; "NOUPDATE", or an allowed failure, delivers the cached answer.
 *
 * Usage: libwebdb_global_init() once; an environment per server
 * (libwebdb_env_init); per call libwebdb_init(), libwebdb_download(), then
 * libwebdb_error()/libwebdb_get_configinfo(), then libwebdb_free().
 *
 * Thread safety: nothing here locks. A request is used by one thread; all
 * requests of one environment must come from one thread at a time (they
 * share its memory cache). Different environments may be used on
 * different threads at once.
 *
 * Results are 0 for success and non-zero for failure unless stated.
 * Strings returned as "new" are released with free().
 */
#ifndef LIBWEBDB_H
#define LIBWEBDB_H

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the exported API; the library is built with hidden visibility. */
#if defined(__GNUC__)
#define LIBWEBDB_API __attribute__((visibility("default")))
#else
#define LIBWEBDB_API
#endif

typedef struct libwebdb_env libwebdb_env;
typedef struct libwebdb_object libwebdb_object;

/* Row callbacks: `row` is a null-terminated array of NUL-terminated field
 * texts (a null field is a null entry, which ends the row for the plain
 * callback); `rowlength` holds their byte lengths, ending with 0. Valid only
 * during the call. Return 0 to go on; anything else fails the request. */
typedef int (*libwebdb_load_callback)(void *data, char **row);
typedef int (*libwebdb_load_qzup2d_callback)(void *data, char **row, int *rowlength);
/* Called with the callback data right before a cached answer is delivered
 * to the row callback, so that a sink can drop rows of a failed transfer
 * it already received. Return 0 to go on; anything else fails the request. */
typedef int (*libwebdb_reset_callback)(void *data);

typedef enum libwebdb_env_options {
    LIBWEBDB_ENV_EOL = 0,
    LIBWEBDB_ENV_MEMCACHE_ENABLED = 1,       /* int */
    LIBWEBDB_ENV_DISKCACHE_ENABLED = 2,      /* int */
    LIBWEBDB_ENV_DISKCACHE_DIRECTORY = 3,    /* const char *, not null */
    LIBWEBDB_ENV_API_ARGUMENT = 4,           /* const char * or null */
    LIBWEBDB_ENV_API_POST_ARGUMENT = 5,      /* const char * or null */
    LIBWEBDB_ENV_DOWNLOAD_ENABLED = 6,       /* int */
    LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX = 7,    /* const char *, not null */
    LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX = 8,   /* const char *, not null */
    LIBWEBDB_ENV_DOWNLOAD_CANFAIL = 9,       /* int */
    LIBWEBDB_ENV_IO_TIMEOUT = 10,            /* int seconds */
    LIBWEBDB_ENV_CONNECT_TIMEOUT = 11,       /* int seconds */
    LIBWEBDB_ENV_DOWNLOAD_FAILED = 12,       /* int */
    LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL = 13, /* int */
    LIBWEBDB_ENV_AUTH_CREDENTIALS = 14,      /* "user:password" or null */
    LIBWEBDB_ENV_STALL_TIMEOUT = 15          /* int seconds without a received byte; 0 no limit */
} libwebdb_env_options;

typedef enum libwebdb_options {
    LIBWEBDB_OPTION_EOL = 0,
    LIBWEBDB_OPTION_DOWNLOAD_ENABLED = 1,          /* int */
    LIBWEBDB_OPTION_MEMCACHE_ENABLED = 2,          /* int */
    LIBWEBDB_OPTION_DISKCACHE_ENABLED = 3,         /* int */
    LIBWEBDB_OPTION_CALLBACK_FUNCTION = 4,         /* libwebdb_load_callback */
    LIBWEBDB_OPTION_CALLBACK_DATA = 5,             /* void * */
    LIBWEBDB_OPTION_CALLBACK_REALTIME_ENABLED = 6, /* int */
    LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED = 7,  /* int */
    LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY = 8,    /* int */
    LIBWEBDB_OPTION_API_ARGUMENT = 9,              /* const char * or null */
    LIBWEBDB_OPTION_API_POST_ARGUMENT = 10,        /* const char * or null */
    LIBWEBDB_OPTION_EXIT_FD = 11,                  /* int descriptor */
    LIBWEBDB_OPTION_IO_TIMEOUT = 12,               /* int seconds */
    LIBWEBDB_OPTION_CONNECT_TIMEOUT = 13,          /* int seconds */
    LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION = 14, /* libwebdb_load_qzup2d_callback */
    LIBWEBDB_OPTION_RESET_CALLBACK_FUNCTION = 15   /* libwebdb_reset_callback */
} libwebdb_options;

typedef enum libwebdb_source {
    LIBWEBDB_SOURCE_UNKNOWN = 0,
    LIBWEBDB_SOURCE_DOWNLOAD = 1,
    LIBWEBDB_SOURCE_CACHE = 2
} libwebdb_source;

#define LIBWEBDB_CURL_GLOBAL_INIT 0x01

/* "No Error Set" */
LIBWEBDB_API extern const char *const libwebdb_noerror;
LIBWEBDB_API extern int libwebdb_curl_global_init;

/* With LIBWEBDB_CURL_GLOBAL_INIT, initialises libcurl. Always 0. Call on
 * one thread before any request. */
LIBWEBDB_API int libwebdb_global_init(int features);
/* Releases libcurl's global state. Always 0. */
LIBWEBDB_API int libwebdb_global_cleanup(void);

/* A new environment from (option, value) pairs ending with
 * LIBWEBDB_ENV_EOL, or null. Free with libwebdb_env_free(). */
LIBWEBDB_API libwebdb_env *libwebdb_env_init(const char *name, ...);
/* Applies (option, value) pairs; reports nothing. */
LIBWEBDB_API void libwebdb_env_update(libwebdb_env *env, ...);
LIBWEBDB_API void libwebdb_env_free(libwebdb_env *env);

/* A new request of `api` in `env` from (option, value) pairs ending with
 * LIBWEBDB_OPTION_EOL, or null. The environment must outlive it. */
LIBWEBDB_API libwebdb_object *libwebdb_init(libwebdb_env *env, const char *api, ...);
/* Sends the call and delivers the answer (or the cached one). 0 success. */
LIBWEBDB_API int libwebdb_download(libwebdb_object *obj);
/* The first line of the cached answer of this API, both 0x01 bytes
 * included: a new string, or null. */
LIBWEBDB_API char *libwebdb_get_configinfo(libwebdb_object *obj);
/* The first error recorded, "message (URL)"; or "No Error Set". Owned by
 * the request. */
LIBWEBDB_API const char *libwebdb_error(libwebdb_object *obj);
/* 1 if an error is recorded, else 0. */
LIBWEBDB_API int libwebdb_has_error(libwebdb_object *obj);
/* Frees the request and removes its temporary file; null is ignored. */
LIBWEBDB_API void libwebdb_free(libwebdb_object *obj);

/* URL encoding: letters and digits stay, a blank becomes "+", every other
 * byte "%" and two lowercase hexadecimal digits. A new string, or null. */
LIBWEBDB_API char *urlencode(const char *text);

#ifdef __cplusplus
}
#endif

#endif
