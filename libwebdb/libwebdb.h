/*
 * libwebdb: client of the web administration server's web database API.
 *
 * A call is an HTTP POST naming an API, with URL-encoded arguments in the
 * URL and the body. The answer is a stream of length-prefixed rows whose
 * last row carries the MD5 of the rest; it is parsed as it arrives and
 * delivered row by row to the caller's callback. The last accepted answer
 * of each API is kept as a cache file and in the environment's memory
 * cache; its first line (the "configinfo") is sent with the next call of
 * that API, and the server's "NOUPDATE" then delivers the cached answer.
 *
 * Usage: libwebdb_global_init() once; an environment per server
 * (libwebdb_env_init); per call libwebdb_init(), libwebdb_download(), then
 * libwebdb_error()/libwebdb_has_error()/libwebdb_get_configinfo(), then
 * libwebdb_free(). Build against the installed library with
 * `pkg-config --cflags --libs libwebdb`; include it as <libwebdb.h>.
 *
 * Threads: nothing here locks. libwebdb_global_init and
 * libwebdb_global_cleanup run while no other libwebdb call runs. A request
 * is used by one thread at a time, and all requests of one environment
 * (which share its memory cache and its failure flag) come from one thread
 * at a time; different environments may be used on different threads at
 * once. Callbacks run on the thread that called libwebdb_download, inside
 * that call. An answer longer than 1 MiB is hashed on a thread of the
 * request's own, which calls nothing of the caller's and has ended when
 * the answer's checksum was judged, or at the latest in libwebdb_free.
 * Likewise the disk cache copy of an answer longer than 1 MiB is written
 * on a thread of the request's own, which has ended when the answer was
 * accepted (its cache file renamed into place), or at the latest in
 * libwebdb_free. An environment's kept connection (libwebdb_env_set_keepalive)
 * is used only inside libwebdb_download (and libwebdb_download_start and
 * _finish) of its requests.
 *
 * Blocking: only libwebdb_download waits on the network (see there);
 * libwebdb_download, libwebdb_get_configinfo and libwebdb_free read or
 * remove files in the cache directory; nothing else blocks.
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

/*
 * Row callbacks, one call per data row of an answer, in order. `row` holds
 * the row's field texts and ends with a null entry; `rowlength` (length-
 * aware callback only) holds their byte counts and ends with 0. Every text
 * is NUL-terminated; a null field is a null entry with length 0, which
 * looks like the end of the row to either callback. Texts and arrays are
 * valid only during the call. Return 0 to go on; any other value stops the
 * answer and fails the request ("Callback returned non-zero return value
 * of N").
 *
 * Which callback to use follows the answer's checksum row and content:
 * - libwebdb_load_qzup2d_callback (LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION)
 *   for the file and directory APIs, whose answers end with the checksum
 *   row of this callback (0x04 0x04 marker) and whose fields may hold any
 *   byte, NUL included. With the plain callback such an answer always ends
 *   in "Parser: MD5 checksum did not match", and a field is cut at its
 *   first NUL byte.
 * - libwebdb_load_callback (LIBWEBDB_OPTION_CALLBACK_FUNCTION) for text
 *   answers with the plain checksum row (one 0x04 marker), such as
 *   "applysettingscheck".
 * When both are set the length-aware one is used.
 */
typedef int (*libwebdb_load_callback)(void *data, char **row);
typedef int (*libwebdb_load_qzup2d_callback)(void *data, char **row, int *rowlength);
/* Called with the callback data right before the cached answer is
 * delivered to the row callback: after "NOUPDATE", after a failed transfer
 * in an environment that may fail (rows of the failed transfer may already
 * have reached the callback), and when downloading is off. A sink that
 * collects rows truncates here, so that it ends up with exactly the
 * delivered answer. Not called for an accepted new answer. Return 0 to go
 * on; any other value fails the request ("Reset callback returned non-zero
 * return value of N") and no cached row is delivered. */
typedef int (*libwebdb_reset_callback)(void *data);
/* Called with the callback data when the first line of an answer that is
 * about to be delivered to the row callback has been read, before its
 * first row: the new answer's while it arrives, and the cached answer's
 * when it is delivered in its place (after the reset callback). `firstline`
 * is the text libwebdb_get_configinfo would give for that answer,
 * NUL-terminated and valid only during the call. Not called for an answer
 * whose rows are not delivered. It lets a sink decide before the first row
 * whether it needs the rows at all. */
typedef void (*libwebdb_firstline_callback)(void *data, const char *firstline);

/* Options of libwebdb_env_init/libwebdb_env_update, each followed by one
 * value of the type shown; the list ends with LIBWEBDB_ENV_EOL or any
 * number outside 1..14, and the pairs after it are not read (settings
 * added later have calls of their own, below). Timeouts in seconds. */
typedef enum libwebdb_env_options {
    LIBWEBDB_ENV_EOL = 0,
    LIBWEBDB_ENV_MEMCACHE_ENABLED = 1,       /* int, default 1; the memory cache exists
                                              * only when set at libwebdb_env_init */
    LIBWEBDB_ENV_DISKCACHE_ENABLED = 2,      /* int, default 1 */
    LIBWEBDB_ENV_DISKCACHE_DIRECTORY = 3,    /* const char *, not null; default
                                              * "../var/lib/qzd/config/" */
    LIBWEBDB_ENV_API_ARGUMENT = 4,           /* const char * "name=value" (encoded) or null;
                                              * appended to every URL */
    LIBWEBDB_ENV_API_POST_ARGUMENT = 5,      /* const char * or null; appended to every body */
    LIBWEBDB_ENV_DOWNLOAD_ENABLED = 6,       /* int, default 1; 0: serve only the caches */
    LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX = 7,    /* const char *, not null; up to the API name */
    LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX = 8,   /* const char *, not null; after the API name */
    LIBWEBDB_ENV_DOWNLOAD_CANFAIL = 9,       /* int, default 0; 1: a failed transfer
                                              * delivers the cached answer instead */
    LIBWEBDB_ENV_IO_TIMEOUT = 10,            /* int, default -1 (none); the whole transfer */
    LIBWEBDB_ENV_CONNECT_TIMEOUT = 11,       /* int, default -1 (none); the connection */
    LIBWEBDB_ENV_DOWNLOAD_FAILED = 12,       /* int; set by a failure when remembered: the
                                              * network is skipped until cleared */
    LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL = 13, /* int, default 0 */
    LIBWEBDB_ENV_AUTH_CREDENTIALS = 14       /* "user:password" for basic auth, or null */
} libwebdb_env_options;

/* Options of libwebdb_init, each followed by one value of the type shown;
 * the list ends with LIBWEBDB_OPTION_EOL or any number outside 1..14, and
 * the pairs after it are not read (the reset and first-line callbacks and
 * the cache name have calls of their own, below). */
typedef enum libwebdb_options {
    LIBWEBDB_OPTION_EOL = 0,
    LIBWEBDB_OPTION_DOWNLOAD_ENABLED = 1,          /* int, default 1 */
    LIBWEBDB_OPTION_MEMCACHE_ENABLED = 2,          /* int, default 1 */
    LIBWEBDB_OPTION_DISKCACHE_ENABLED = 3,         /* int, default 1 */
    LIBWEBDB_OPTION_CALLBACK_FUNCTION = 4,         /* libwebdb_load_callback */
    LIBWEBDB_OPTION_CALLBACK_DATA = 5,             /* void *, first argument of every callback */
    LIBWEBDB_OPTION_CALLBACK_REALTIME_ENABLED = 6, /* int, default 1: rows while they arrive;
                                                    * 0: once the whole answer is in */
    LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED = 7,  /* int, default 0; see libwebdb_download */
    LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY = 8,    /* int, default 0; 1: never deliver rows
                                                    * from the cache */
    LIBWEBDB_OPTION_API_ARGUMENT = 9,              /* const char * "name=value" (encoded) or null */
    LIBWEBDB_OPTION_API_POST_ARGUMENT = 10,        /* const char * or null */
    LIBWEBDB_OPTION_EXIT_FD = 11,                  /* int descriptor, default -1: readable
                                                    * abandons the transfer (it is not read) */
    LIBWEBDB_OPTION_IO_TIMEOUT = 12,               /* int seconds, default -1: the environment's */
    LIBWEBDB_OPTION_CONNECT_TIMEOUT = 13,          /* int seconds, default -1: the environment's */
    LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION = 14  /* libwebdb_load_qzup2d_callback */
} libwebdb_options;

/* Where the rows a request delivered came from (kept in the request). */
typedef enum libwebdb_source {
    LIBWEBDB_SOURCE_UNKNOWN = 0,
    LIBWEBDB_SOURCE_DOWNLOAD = 1,
    LIBWEBDB_SOURCE_CACHE = 2
} libwebdb_source;

#define LIBWEBDB_CURL_GLOBAL_INIT 0x01

/* "No Error Set" */
LIBWEBDB_API extern const char *const libwebdb_noerror;
/* 1 once libwebdb_global_init has initialised libcurl. */
LIBWEBDB_API extern int libwebdb_curl_global_init;

/* With LIBWEBDB_CURL_GLOBAL_INIT, initialises libcurl (with SSL). Always 0.
 * Before any other call, while no other libwebdb call runs. */
LIBWEBDB_API int libwebdb_global_init(int features);
/* Releases libcurl's global state. Always 0. After the last request. */
LIBWEBDB_API int libwebdb_global_cleanup(void);

/* A new environment from (option, value) pairs, or null for a null name, a
 * null value of options 3, 7 or 8, or no memory. Release with
 * libwebdb_env_free. */
LIBWEBDB_API libwebdb_env *libwebdb_env_init(const char *name, ...);
/* Applies (option, value) pairs to an existing environment; a failure is
 * not reported (the options before it stay applied). */
LIBWEBDB_API void libwebdb_env_update(libwebdb_env *env, ...);
/* Releases the environment and its memory cache; null is ignored. Every
 * request made in it must have been freed. */
LIBWEBDB_API void libwebdb_env_free(libwebdb_env *env);
/* Closes the environment's kept connection, if any (LIBWEBDB_ENV_KEEPALIVE);
 * its next request opens a new one. For a caller that makes no request for
 * a while, so that it holds no connection to the server meanwhile. Not
 * while a request of the environment downloads; on the thread of its
 * requests. Null is ignored. */
LIBWEBDB_API void libwebdb_env_close_idle(libwebdb_env *env);

/* A new request of `api` (used as given in the URL and, unless
 * libwebdb_set_cache_name says otherwise, as the cache name) in `env`
 * from (option, value) pairs, or null for a null environment or API or no
 * memory. The environment must outlive it. */
LIBWEBDB_API libwebdb_object *libwebdb_init(libwebdb_env *env, const char *api, ...);
/*
 * Sends the call, when the request and the environment allow downloading,
 * and delivers the answer to the row callback; falls back to the cached
 * answer after "NOUPDATE", when downloading is off, and after a failed
 * transfer when the environment may fail (CANFAIL).
 *
 * Result without delayed delivery (the usual mode):
 *   0  an answer was delivered and checked: the new one (now cached), or
 *      the cached one in its place. An error may be recorded all the same
 *      (a failed transfer replaced by the cache): see libwebdb_has_error.
 *      A new answer whose cache file cannot be written, synced or renamed
 *      is delivered, but records "Could not store the answer of NAME in
 *      the cache: REASON" (strerror); the previous cache file and memory
 *      copy are then removed, so no older answer is ever served again.
 *   1  failure; libwebdb_error says why, except after a transfer abandoned
 *      through the exit descriptor or by the idle wait (nothing recorded).
 *      Rows delivered before the failure are not taken back.
 * Result with LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED: the transfer's
 * outcome, and nothing is delivered or cached:
 *   0  an answer with a valid first line was received (not yet checked)
 *   1  "NOUPDATE", or no transfer was made
 *   2  the transfer failed (recorded)
 * A cached answer that fails its check is forgotten (memory and file), so
 * that the next request of the API asks for the whole answer again.
 *
 * Blocks the calling thread for the transfer: at most the I/O timeout when
 * one is set (connection included); otherwise as long as the server keeps
 * sending, or holds the request, unless the connect timeout, the stall
 * limit or the request's exit descriptor ends it first.
 */
LIBWEBDB_API int libwebdb_download(libwebdb_object *obj);
/* libwebdb_download in two steps, so that several requests of one
 * environment can be in flight at once: libwebdb_download_start sends the
 * request (or decides that none is made) and returns without waiting: 0,
 * or 1 when `obj` is null or already started. libwebdb_download_finish
 * waits for the answer and returns what libwebdb_download would have; 1
 * for a request not started. While any started request of an environment
 * is waited for, all of them progress on its kept connections (one
 * connection each while they run; an environment without keep-alive
 * gives each request a connection of its own, which moves only while that
 * request is waited for): their rows reach their callbacks then, on the
 * waiting thread. Two requests with one cache name must not be in flight
 * at once (they would share the cache's temporary file). libwebdb_free of
 * a started request abandons it. */
LIBWEBDB_API int libwebdb_download_start(libwebdb_object *obj);
LIBWEBDB_API int libwebdb_download_finish(libwebdb_object *obj);
/* The first line of the cached answer of this API, both 0x01 bytes
 * included: a new string, or null (null request, nothing cached, no
 * caches in use, or no memory). Reads the cache; never the network. */
LIBWEBDB_API char *libwebdb_get_configinfo(libwebdb_object *obj);
/* The first error recorded for the request, "message (URL)" with the URL
 * of the transfer (or the environment's URL prefix) and any password in
 * it shown as "****"; "No Error Set" when there is none or for null.
 * The message keeps at most its first 1024 bytes, followed by " [...]".
 * An HTTP error page is recorded as its text (line breaks and other
 * unprintable bytes as blanks); its status is libwebdb_http_status's. A
 * transfer abandoned through the exit descriptor, or ended by the idle
 * wait, records nothing. Owned by the request. */
LIBWEBDB_API const char *libwebdb_error(libwebdb_object *obj);
/* 1 if an error is recorded, else 0 (also for null). */
LIBWEBDB_API int libwebdb_has_error(libwebdb_object *obj);
/* The HTTP status of the last download's answer (as far as it arrived),
 * or 0 when none came (no transfer, or no status line). Also 0 for null. */
LIBWEBDB_API long libwebdb_http_status(libwebdb_object *obj);
/* The seconds of the last download's "Retry-After" header in its seconds
 * form (digits only, surrounding blanks allowed), or -1 when the answer
 * had none, gave a date or anything else, or for null. */
LIBWEBDB_API long libwebdb_retry_after(libwebdb_object *obj);
/* Milliseconds from the start of the last download's transfer (its
 * connection included) to the first byte of the answer, or -1 when no
 * byte came (no transfer, or none answered), also for null. */
LIBWEBDB_API long libwebdb_first_byte_ms(libwebdb_object *obj);
/* Frees the request and removes its temporary file; the cache file stays.
 * Null is ignored. */
LIBWEBDB_API void libwebdb_free(libwebdb_object *obj);

/* URL encoding: letters and digits stay, a blank becomes "+", every other
 * byte "%" and two lowercase hexadecimal digits. A new string, or null. */
LIBWEBDB_API char *urlencode(const char *text);

/* `url` (or a bare "user:password@host..." without a scheme) with the
 * password of its user information replaced by "****", as every recorded
 * error text shows it; anything else unchanged. A new string (free()), or
 * null for a null `url` or when out of memory. Any thread. */
LIBWEBDB_API char *libwebdb_mask_url(const char *url);

/*
 * Settings without an option number (version node LIBWEBDB_0.2). Each
 * returns 0 when applied and 1 for a null environment or request, an
 * invalid value or no memory; the setting is then unchanged. Like the
 * option lists they are used by the thread that owns the environment or
 * request, never during its libwebdb_download.
 */

/* Stall limit of the environment's transfers, in seconds; 0 (the default)
 * or less: none. A transfer that receives no byte (of headers or body)
 * for this long fails with libcurl's text ("Timeout was reached"), like
 * any failed transfer (with CANFAIL the cached answer is delivered). The
 * time counts from the start of the transfer and from every received
 * byte, to within a few milliseconds; a slow answer that keeps moving is
 * not cut. */
LIBWEBDB_API int libwebdb_env_set_stall_timeout(libwebdb_env *env, int seconds);

/* TLS of the environment's https transfers; replaces every earlier TLS
 * setting. Each text is copied; null means libcurl's default. The
 * server's certificate and host name are always verified.
 *   ca_file            PEM file of the CAs to trust (CURLOPT_CAINFO);
 *                      default libcurl's bundle
 *   ca_path            directory of hashed CA certificates (CURLOPT_CAPATH,
 *                      c_rehash), searched besides the CA file
 *   client_cert        PEM client certificate (CURLOPT_SSLCERT); default none
 *   client_key         PEM private key of the client certificate
 *                      (CURLOPT_SSLKEY); default: in the certificate file
 *   client_key_password  pass phrase of an encrypted client key
 *                      (CURLOPT_KEYPASSWD). Without one, a key whose PEM
 *                      header says it is encrypted fails the transfer
 *                      before it starts ("client key FILE is encrypted and
 *                      no webdb_tls_client_key_password is set"); a pass
 *                      phrase is never asked for on the terminal.
 *   pinned_public_key  CURLOPT_PINNEDPUBLICKEY: "sha256//BASE64" hashes
 *                      joined by ";", or a PEM/DER public key file; the
 *                      server's key must match one
 * Files are read at every transfer, on the calling thread, relative to the
 * working directory; one that cannot be read fails the transfer with
 * libcurl's text, like any failed transfer. */
LIBWEBDB_API int libwebdb_env_set_tls(libwebdb_env *env, const char *ca_file,
                                      const char *ca_path, const char *client_cert,
                                      const char *client_key, const char *client_key_password,
                                      const char *pinned_public_key);

/* Kept connections; `on` non-zero (the default): the connection to the
 * server stays open after a request and the environment's next request
 * reuses it (libcurl opens a new one when the server closed it, and closes
 * one whose transfer failed or was abandoned; timeouts, stall limit, exit
 * descriptor and TLS checks apply to every request alike). 0: one
 * connection per request, closed when it ends; turning it off closes a
 * kept one. A connection idle for more than 5 seconds is not reused: the
 * next request closes it and opens a new one. The connection is used only
 * inside libwebdb_download, on the thread of the environment's requests,
 * and closed by libwebdb_env_close_idle and libwebdb_env_free. */
LIBWEBDB_API int libwebdb_env_set_keepalive(libwebdb_env *env, int on);

/*
 * Ceilings, the memory cache's bounds and the low-speed limit (version
 * node LIBWEBDB_0.3), returning as the calls above.
 */

/* Ceilings of every answer of the environment's transfers: at most
 * `max_answer_bytes` bytes of body (counted after gzip decoding, as the
 * rows are read) and at most `max_row_bytes` content bytes in one element
 * (the first line, a data row or the checksum row, judged as soon as its
 * length prefix is read); 0 or less: none (the default). A data row has
 * at most 4096 fields whatever is set. An answer past a ceiling is
 * abandoned as a failed transfer ("Web API answer is longer than the limit
 * of N bytes", "Web API answer has a row longer than the limit of N
 * bytes", "Web API answer has a row of more than 4096 fields"), and the
 * environment's failure policy applies as for any failed transfer. A
 * cached answer past the row ceilings fails its delivery and is dropped. */
LIBWEBDB_API int libwebdb_env_set_limits(libwebdb_env *env, long long max_answer_bytes,
                                         long long max_row_bytes);

/* Bounds of the environment's memory cache: an answer longer than
 * `max_answer_bytes` is not kept in memory, and while the kept answers
 * hold more than `max_bytes` bytes the least recently used one is dropped;
 * 0 or less: none (the default). An answer not (or no longer) in memory is
 * delivered again from its cache file, read in blocks; a longer answer is
 * also received through a bounded window of memory (rows are parsed and
 * dropped as they arrive) when the request delivers its rows in real
 * time. An environment without a memory cache has nothing to bound (0). */
LIBWEBDB_API int libwebdb_env_set_memcache_limits(libwebdb_env *env, long long max_answer_bytes,
                                                  long long max_bytes);

/* Giving back the cache directory. The environment records in
 * "DIR/libwebdb.index" every cache name whose files it writes there
 * (before the first one is created), and notes every name its requests
 * ask for (libwebdb_download). libwebdb_env_cache_sweep removes the
 * "NAME.cache" and "NAME.temp" files (and the memory-cache entry) of every
 * recorded name not asked for since the previous sweep, and forgets it:
 * call it when the caller has asked for every name it still needs (after
 * a complete pass). libwebdb_env_cache_remove_temps removes the
 * "NAME.temp" file of every recorded name: call it before the first
 * request, when any such file is one a killed process left. Files of names
 * never recorded are never touched. */
LIBWEBDB_API int libwebdb_env_cache_sweep(libwebdb_env *env);
LIBWEBDB_API int libwebdb_env_cache_remove_temps(libwebdb_env *env);

/* Low-speed limit of the environment's transfers: fewer than
 * `bytes_per_second` bytes per second, averaged over `seconds` seconds,
 * fail the transfer with libcurl's text ("Timeout was reached"; the error
 * detail says "Operation too slow"), like any failed transfer. Either 0 or
 * less: none (the default). Unlike the stall limit this also ends an
 * answer that trickles in. */
LIBWEBDB_API int libwebdb_env_set_low_speed(libwebdb_env *env, long bytes_per_second,
                                            long seconds);

/* The name of the request's cached answer (memory-cache key and
 * "NAME.cache" file in the cache directory), default the API name: for
 * requests of one API whose answers differ by their arguments. Set before
 * the request's first libwebdb_download or libwebdb_get_configinfo. 1 (name
 * unchanged) for a null, empty, "." or ".." name or one holding "/". The
 * URL keeps the API name. */
LIBWEBDB_API int libwebdb_set_cache_name(libwebdb_object *obj, const char *name);

/* The request's reset callback (libwebdb_reset_callback), or null for
 * none (the default). It gets the callback data of
 * LIBWEBDB_OPTION_CALLBACK_DATA. */
LIBWEBDB_API int libwebdb_set_reset_callback(libwebdb_object *obj, libwebdb_reset_callback fn);

/* The request's first-line callback (libwebdb_firstline_callback), or
 * null for none (the default). It gets the callback data of
 * LIBWEBDB_OPTION_CALLBACK_DATA. */
LIBWEBDB_API int libwebdb_set_firstline_callback(libwebdb_object *obj,
                                                 libwebdb_firstline_callback fn);

/* What the operator needs besides the recorded error of the request's
 * last download, or null when there is nothing more (and for null):
 * libcurl's own account of a failed transfer where it says more than the
 * recorded text ("unable to get local issuer certificate", the address
 * that refused the connection), and the proxy the transfer went through
 * (taken from the environment variables libcurl reads, a password in it
 * shown as "****"): "ACCOUNT (via proxy PROXY)" or "ACCOUNT". Set only
 * together with the recorded error it explains. Owned by the request. */
LIBWEBDB_API const char *libwebdb_error_detail(libwebdb_object *obj);
/* 1 when the PEM file `path` holds an encrypted private key ("BEGIN
 * ENCRYPTED PRIVATE KEY", or a "Proc-Type: 4,ENCRYPTED" header; its first
 * 64 KiB are read); 0 when not, or when it cannot be read. Such a key
 * without libwebdb_env_set_tls's pass phrase fails every transfer. */
LIBWEBDB_API int libwebdb_key_file_encrypted(const char *path);

#ifdef __cplusplus
}
#endif

#endif
