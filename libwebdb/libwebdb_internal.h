/*
 * Internal records and functions of libwebdb, shared by its modules:
 *   libwebdb_memory_cache  per-environment map of the last accepted answers
 *   libwebdb_env           environments and argument joining
 *   libwebdb_cache         a request's answer buffer, temporary and cache file
 *   libwebdb_parser        the incremental answer parser
 *   libwebdb_digest        its MD5 digest, hashed beside a long answer (own header)
 *   libwebdb_download_curl the HTTP transport
 *   libwebdb               request objects, download and fallbacks
 *
 * Nothing here locks: see the thread-safety contract in libwebdb.h.
 */
#ifndef LIBWEBDB_INTERNAL_H
#define LIBWEBDB_INTERNAL_H

/* MD5_Init/MD5_Update/MD5_Final are deprecated in OpenSSL 3 but remain the
 * fastest digest path; keep the compiler quiet about them. */
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <openssl/md5.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libwebdb/libwebdb.h"
#include "libwebdb/libwebdb_digest.h"
#include "libwebdb/libwebdb_file_writer.h"

/* ---- memory cache ---------------------------------------------------- */

/* Releases a malloc'd block (owner of a memory-cache entry's bytes). */
struct libwebdb_free_deleter {
    void operator()(char *p) const { free(p); }
};

struct libwebdb_memory_cache_item {
    std::string name;
    std::unique_ptr<char, libwebdb_free_deleter> content; /* malloc'd, `size` bytes */
    int size = 0;
};

struct libwebdb_memory_cache {
    std::map<std::string, libwebdb_memory_cache_item> tree;
};

struct libwebdb_memory_cache_deleter {
    void operator()(libwebdb_memory_cache *pcache) const;
};

/* A new, empty cache owned by the caller (release with
 * libwebdb_memory_cache_free), or null when out of memory. */
libwebdb_memory_cache *libwebdb_memory_cache_init();
/* Removes the entry of `name`, then stores a copy of `size` bytes of
 * `content` under it. 0 stored; 1 not stored (null cache or name, null
 * content or a negative size, which leave the entry removed, or no memory). */
int libwebdb_memory_cache_insert(libwebdb_memory_cache *pcache, const char *name,
                                 const char *content, int size);
/* Like libwebdb_memory_cache_insert, but takes ownership of `content`, a
 * malloc'd block of at least `size` bytes, instead of copying it (it is
 * released on failure too; the entry then stays removed). Lets an accepted answer move into the cache
 * without a second copy of a possibly large buffer. */
int libwebdb_memory_cache_insert_owned(libwebdb_memory_cache *pcache, const char *name,
                                       char *content, int size);
/* 0 found: *size and *content (each when given) are set; the content is
 * borrowed and valid until the entry is replaced or removed. 1 not found,
 * outputs untouched. */
int libwebdb_memory_cache_lookup(libwebdb_memory_cache *pcache, const char *name,
                                 const char **content, int *size);
/* Releases the cache and every entry; null is ignored. */
void libwebdb_memory_cache_free(libwebdb_memory_cache *pcache);

/* ---- environment ----------------------------------------------------- */

/* The connections an environment keeps open between its transfers (a
 * libcurl multi handle whose connection cache outlives each transfer);
 * made by the first transfer with keep-alive on, released with the
 * environment or when keep-alive is turned off. */
struct libwebdb_connections;
struct libwebdb_connections_deleter {
    void operator()(libwebdb_connections *kept) const;
};

/* The TLS settings of an environment's transfers; none: libcurl's default. */
struct libwebdb_tls_settings {
    std::optional<std::string> ca_file;           /* CURLOPT_CAINFO */
    std::optional<std::string> ca_path;           /* CURLOPT_CAPATH */
    std::optional<std::string> client_cert;       /* CURLOPT_SSLCERT */
    std::optional<std::string> client_key;        /* CURLOPT_SSLKEY */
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
    libwebdb_tls_settings tls;
    int keepalive = 1;                             /* 0: one connection per transfer */
    /* Kept connections (keep-alive on and a transfer made); used only by
     * the thread that makes the environment's requests (mutable: requests
     * read the environment as const and still use them). */
    mutable std::unique_ptr<libwebdb_connections, libwebdb_connections_deleter> connections;
    std::string name;
};

#define LIBWEBDB_DEFAULT_URL_PREFIX "http://127.0.0.1/webadmin/webdb/download.php?api="

/* Applies (option, value) pairs until LIBWEBDB_ENV_EOL or a number outside
 * 1..21: 0. A null value for options 3, 7 or 8 clears that field and gives
 * 1, as does a failed copy or append; a null value for options 16..20
 * clears that setting and goes on. Options before a failure stay applied. The
 * memory cache is made by libwebdb_env_init only, never here. */
int libwebdb_env_update_va(libwebdb_env *env, va_list ap);
/* Joins `argument` to *current with "&" (or stores it alone when *current
 * holds none). A null argument changes nothing: 0. 1 when the joined text
 * cannot be made (or `current` is null); *current then stays. */
int libwebdb_arguments_append(std::optional<std::string> *current, const char *argument);

/* ---- disk cache and answer buffer -------------------------------------- */

#define LIBWEBDB_DEFAULT_CACHE_DIRECTORY "../var/lib/qzd/config/"

struct libwebdb_cache {
    std::string cache_filename;
    std::string temp_filename;
    libwebdb_file_writer temp_file; /* the temporary file while written */
    size_t temp_written = 0;        /* buffer bytes handed to temp_file */
    bool temp_failed = false;       /* this answer's temporary file failed */
    int size = 0;              /* answer bytes in memory */
    char *memory = nullptr;    /* answer buffer (malloc), NUL after the data; null: absent */
    size_t capacity = 0;       /* bytes allocated at memory */
    libwebdb_env *env = nullptr; /* not owned */
    int memcache_enabled = 0;
    int diskcache_enabled = 0;
    std::string name;
};

/* A new record for the cache name `name` in `env` (not owned; it must
 * outlive the record), with "DIR/NAME.temp" and "DIR/NAME.cache" as paths.
 * Owned by the caller, released with libwebdb_cache_free; null for a null
 * environment or name or when out of memory. */
libwebdb_cache *libwebdb_cache_init(libwebdb_env *env, const char *name, int memcache_enabled,
                                    int diskcache_enabled);
/* Appends `size` bytes to the buffer and to the temporary file (opened by
 * the first chunk after the record was emptied; a write error deletes it for
 * the rest of the answer and is not reported). 0 success; -1 for a bad
 * argument, when size + `size` would exceed INT_MAX, or when the buffer
 * cannot grow: the buffer and the file are then left as they were. */
int libwebdb_cache_append(libwebdb_cache *cache, const char *data, int size);
/* Gives an empty record (nothing appended yet) the cache name `name` and
 * its paths. 0 done; -1 for a name that is null, empty, "." or "..", or
 * holds a "/", or when out of memory (the record is then unchanged). */
int libwebdb_cache_set_name(libwebdb_cache *cache, const char *name);
/* Stores the accepted answer: moved into the memory cache (outcome ignored;
 * the buffer is then absent) and, when the record uses the cache file, the
 * temporary file flushed and renamed over it. 0 success or no cache file in
 * use; -1 when the flush or the rename fails (the previous cache file stays). */
int libwebdb_cache_serialize(libwebdb_cache *cache);
/* Replaces the buffer by the cached answer: from the memory cache when it
 * has the name, else from the cache file (then also copied into the memory
 * cache). 0 a cached answer is loaded (the buffer, owned by the record, has
 * a NUL after it; a memory-cache copy that cannot be made leaves it absent);
 * 1 none, the buffer is left absent. */
int libwebdb_cache_deserialize(libwebdb_cache *cache);
/* True, with the memory-cache entry of the record's name (borrowed, valid
 * until the entry changes), when the record uses the memory cache and it
 * has one; false otherwise (outputs untouched). */
bool libwebdb_cache_peek_memory(const libwebdb_cache *cache, const char **content, int *size);
/* Drops the buffer, closes and deletes the temporary file; null ignored. */
void libwebdb_cache_empty(libwebdb_cache *cache);
/* Forgets the cached answer of the record's name: drops the buffer, the
 * memory-cache entry (when the record uses the memory cache) and the cache
 * file (when it uses the cache file). For an answer that failed its check:
 * the next request then asks for the whole answer again. */
void libwebdb_cache_drop(libwebdb_cache *cache);
/* Releases the record and deletes its temporary file; the cache file
 * stays. Null is ignored. */
void libwebdb_cache_free(libwebdb_cache *cache);
struct libwebdb_cache_deleter {
    void operator()(libwebdb_cache *cache) const { libwebdb_cache_free(cache); }
};
/* The record uses the memory cache only when its own flag and the
 * environment's are set and the environment has a memory cache; the cache
 * file only when both disk-cache flags are set. */
bool libwebdb_cache_use_memory(const libwebdb_cache *cache);
bool libwebdb_cache_use_disk(const libwebdb_cache *cache);

/* ---- parser ---------------------------------------------------------- */

struct libwebdb_parser {
    int last_load_position = 0;
    libwebdb_load_callback load_callback = nullptr;
    libwebdb_load_qzup2d_callback load_qzup2d_callback = nullptr;
    void *load_callback_data = nullptr;
    int load_callback_realtime = 0;
    int load_callback_delayed = 0;
    libwebdb_cache *cache = nullptr;
    libwebdb_object *obj = nullptr;
    libwebdb_digest digest;
    char md5_generated[256];
    char md5_received[256];
    /* Scratch space reused from row to row (not part of the parse state):
     * the row's copy and the arrays handed to the callback, which only
     * grow; row_fields is the field count of the row being delivered (the
     * arrays' entry row_fields is the terminator). */
    std::vector<char> row_copy;
    std::vector<char *> row;
    std::vector<int> rowlength;
    int row_fields = 0;
    /* Offset the buffer must reach before the element at last_load_position
     * can be complete (0: not known); lets a call on a buffer that grew by
     * a few bytes return at once. */
    int pending_end = 0;
    /* An element (a second checksum row or any row) followed the first
     * checksum row: such an answer fails its checksum check. */
    bool after_checksum = false;
    /* The libcurl easy handle while the transport runs (its status is read
     * before the body is parsed); null otherwise. Not owned. */
    void *transfer = nullptr;
    /* A failure was the answer's own fault (corrupted first line or field,
     * incomplete answer, checksum), not the callback's or memory's. */
    bool answer_damaged = false;
};

/* Sets the parser up for a new delivery of the answer held by `cache`:
 * callbacks, data and flags are stored, the position is reset to 0, a new
 * digest is started, `md5_generated` is cleared and `md5_received` filled
 * with 0x01 bytes. Nothing is owned by the parser except its scratch space,
 * which it keeps (and reuses) across deliveries. */
void libwebdb_parser_init(libwebdb_parser *parser, libwebdb_load_callback load_callback,
                          libwebdb_load_qzup2d_callback load_qzup2d_callback,
                          void *load_callback_data, int realtime, int delayed,
                          libwebdb_cache *cache, libwebdb_object *obj);
/* Decodes the length prefix at `buffer`, `size` bytes being available.
 * Returns the prefix size (1 or more) and stores the content length in
 * *length when prefix and content both lie within `size`; returns 0 (and
 * leaves *length alone) when the element is incomplete. A long-form prefix
 * with more than four length bytes, or a length above INT_MAX, can never be
 * complete in an int-sized buffer and is reported as incomplete. */
int get_length(const unsigned char *buffer, int size, int *length);
/* 0 when the answer buffer starts with a complete first line whose content
 * begins and ends with 0x01; 1 otherwise (incomplete, empty or wrong
 * delimiters, or no buffer). Records nothing. */
int libwebdb_parser_validate_firstline(libwebdb_parser *parser);
/* Outcome of one libwebdb_parser_callback call. */
enum libwebdb_parse_result {
    LIBWEBDB_PARSE_NO_BUFFER = -1, /* the cache record holds no buffer; nothing recorded */
    LIBWEBDB_PARSE_OK = 0,         /* every complete element consumed; call again when more came */
    LIBWEBDB_PARSE_FAILED = 1      /* failure, recorded in the request */
};

/* Consumes every complete element from last_load_position on: the first
 * line (its content becomes the request's configinfo), data rows (each
 * handed to the callback) and checksum rows (their text kept in
 * md5_received, the digest of what came before in md5_generated). Stops
 * at the first incomplete element: call again when more bytes arrived. A
 * parser with neither callback reads only the first line; once that is
 * consumed every call gives OK and consumes nothing. */
libwebdb_parse_result libwebdb_parser_callback(libwebdb_parser *parser);
/* Reads only the first line of the `size` bytes at `data` (not kept): on
 * a complete, valid one its content becomes the request's configinfo and
 * the result is OK; an incomplete one changes nothing (OK); an invalid one
 * is recorded as the parser records it (FAILED). */
libwebdb_parse_result libwebdb_parser_read_firstline(libwebdb_object *obj, const char *data,
                                                     int size);
/* Judges the delivery once the whole answer is in the buffer: 0 when the
 * first line was read, the buffer was consumed exactly and its one checksum
 * row, the last element, matched the digest; 1 otherwise, with the reason
 * recorded in the request. */
int libwebdb_parser_callback_completed(libwebdb_parser *parser);

/* ---- transport ------------------------------------------------------- */

/* Outcome of one transfer. */
enum libwebdb_transfer_result {
    /* An answer with a valid first line arrived, its rows were delivered
     * (unless delayed) and it passed the completion check; it is stored in
     * the caches (with delayed delivery: only received). */
    LIBWEBDB_TRANSFER_ACCEPTED = 0,
    /* The body begins "NOUPDAT": the cached answer is current. Nothing is
     * recorded. Also the result when no transfer was made. */
    LIBWEBDB_TRANSFER_NOUPDATE = 1,
    /* Failure, recorded in the request (an abandonment by the exit
     * descriptor or the idle wait too). */
    LIBWEBDB_TRANSFER_FAILED = 2
};

/* Error texts of a transfer that the transport itself gives up: the exit
 * descriptor became readable; the idle wait (the "%d", its milliseconds)
 * passed without any activity. */
#define LIBWEBDB_TEXT_EXIT_FD "Transfer abandoned: exit descriptor readable"
#define LIBWEBDB_TEXT_IDLE "Transfer abandoned: nothing received for %d ms"

/* Limits of one transfer. Seconds; negative (stall: 0 or less) for none. */
struct libwebdb_transfer_limits {
    int exit_fd = -1;          /* readable: abandon at once (never read) */
    int io_timeout = -1;       /* whole transfer (CURLOPT_TIMEOUT), and the idle wait */
    int connect_timeout = -1;  /* connection set-up (CURLOPT_CONNECTTIMEOUT) */
    int stall_timeout = 0;     /* no byte received for this long fails the transfer */
};

/* Posts `postdata` (null: a GET) to `url` and judges the answer, which is
 * collected in the parser's cache record and, in real-time mode, delivered
 * while it arrives. `credentials` ("user:password", or null) enable basic
 * authentication; `tls` (borrowed for the call) gives the CAs, client
 * certificate and pinned key of an https URL. Blocks the calling thread
 * until the transfer ends: at most the I/O timeout when one is given,
 * otherwise for as long as the server keeps sending (or holds the request)
 * unless the stall limit, the idle wait or the exit descriptor ends it.
 * With `kept` (the environment's kept connections, made here when absent),
 * the connection stays open for the next transfer of that environment and
 * an open one is reused (libcurl closes one whose transfer was cut or
 * abandoned, and one the server closed); null: a connection of this
 * transfer's own, closed when it ends. */
libwebdb_transfer_result libwebdb_download_curl(const char *url, const char *postdata,
                                                libwebdb_parser *parser,
                                                const libwebdb_transfer_limits &limits,
                                                const char *credentials,
                                                const libwebdb_tls_settings &tls,
                                                std::unique_ptr<libwebdb_connections,
                                                                libwebdb_connections_deleter> *kept);
/* Records why a body is not an accepted answer. With `message`, records it
 * and gives 1. Without one: an empty buffer records "Nothing from URL" (1);
 * a body whose first seven bytes are "NOUPDAT" records nothing (0); any
 * other body is recorded whole, each byte outside 0x20..0x7E shown as a
 * space (1). The buffer itself is left as received. */
int libwebdb_download_message(const char *url, libwebdb_parser *parser, const char *message);
/* libcurl write callback (`userdata` is the parser): appends the bytes to the
 * parser's cache record and, in real-time mode, parses what is complete.
 * size*nmemb when taken; any other count makes libcurl abort. */
size_t libwebdb_download_curl_data_append(char *ptr, size_t size, size_t nmemb, void *userdata);
/* libcurl socket callback (signature of curl_socket_callback; `userp` is the
 * struct pollfd tracking the transfer's one socket). Always 0. */
int libwebdb_curl_socket_cb(void *easy, int s, int what, void *userp, void *socketp);
/* Idle time in ms of a wait on which libcurl announces no timer: the first
 * wait (first_wait non-zero) takes the I/O timeout, else the connect
 * timeout; later waits the I/O timeout. Seconds * 1000, clamped to INT_MAX;
 * -1 (no limit) for a timeout of 0 or less. */
int libwebdb_download_idle_ms(int io_timeout, int connect_timeout, int first_wait);

/* ---- request object -------------------------------------------------- */

struct libwebdb_object {
    std::optional<std::string> error_message;
    const char *api_message = nullptr;
    int api_error = 0;
    std::string api;
    std::optional<std::string> api_arguments;
    std::optional<std::string> api_post_arguments;
    libwebdb_load_callback load_callback = nullptr;
    libwebdb_load_qzup2d_callback load_qzup2d_callback = nullptr;
    libwebdb_reset_callback reset_callback = nullptr;
    void *load_callback_data = nullptr;
    int load_callback_realtime = 1;
    int load_callback_delayed = 0;
    int load_callback_download_only = 0;
    int exit_fd = -1;
    int io_timeout = -1;
    int connect_timeout = -1;
    std::unique_ptr<libwebdb_cache, libwebdb_cache_deleter> cache;
    int download_enabled = 1;
    std::optional<std::string> configinfo;
    std::optional<std::string> url; /* only while a transfer is under way */
    libwebdb_parser parser;
    libwebdb_source source = LIBWEBDB_SOURCE_UNKNOWN;
    /* HTTP status of the current download's answer as far as received; 0
     * before the status line (and for no transfer). Set by the transport,
     * cleared by libwebdb_download. */
    long http_status = 0;
    /* Seconds of the answer's Retry-After header (seconds form), -1 when
     * none; set and cleared with http_status. */
    long retry_after = -1;
};

/* Bytes of a message that an error text keeps; longer ones are cut there
 * and " [...]" follows. */
#define LIBWEBDB_ERROR_TEXT_MAX 1024u

/* Records "message (URL or URL prefix)" unless an error is recorded already;
 * a password in the URL's user information is shown as "****". The message
 * keeps its first LIBWEBDB_ERROR_TEXT_MAX bytes, then " [...]"; once the
 * server answered with a status of 400 or more it is preceded by
 * "HTTP %d: ". */
void libwebdb_set_error(libwebdb_object *obj, const char *message);
/* libwebdb_mask_url() on a std::string. May throw bad_alloc. */
std::string libwebdb_mask_url_text(const std::string &url);
/* Replaces configinfo (none clears it); the object takes the text. */
void libwebdb_set_configinfo(libwebdb_object *obj, std::optional<std::string> text);
/* Result handling after a transfer (or none): 0 when the answer, or the
 * cached answer in its place, was delivered and checked (an error may be
 * recorded all the same); 1 failure, the reason recorded. */
int libwebdb_download_callback(libwebdb_object *obj, libwebdb_transfer_result result);
/* Reloads configinfo from the first line of the cached answer: none when
 * there is no cached answer or its first line is invalid (recorded as
 * libwebdb_parser_read_firstline does), unchanged when the first line is
 * incomplete. True when a cached answer exists. A memory-cache entry is
 * read in place; the cache file (when the memory cache has no entry) is
 * loaded into the record's buffer and, as libwebdb_cache_deserialize
 * does, into the memory cache. */
bool libwebdb_load_configinfo(libwebdb_object *obj);

#endif
