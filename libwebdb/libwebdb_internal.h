/*
 * Internal records and functions of libwebdb, shared by its modules:
 *   libwebdb_memory_cache  per-environment map of the last accepted answers
 *   libwebdb_env           environments and argument joining
 *   libwebdb_cache         a request's answer buffer, temporary and cache file
 *   libwebdb_parser        the incremental answer parser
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

/* A new, empty cache, or null. */
libwebdb_memory_cache *libwebdb_memory_cache_init();
/* Replaces the entry of `name` by a copy of `size` bytes; null content
 * removes it. 0 stored, 1 not stored (null cache, null name or content). */
int libwebdb_memory_cache_insert(libwebdb_memory_cache *pcache, const char *name,
                                 const char *content, int size);
/* Like libwebdb_memory_cache_insert, but takes ownership of `content`, a
 * malloc'd block of at least `size` bytes, instead of copying it (it is
 * released on failure too). Lets an accepted answer move into the cache
 * without a second copy of a possibly large buffer. */
int libwebdb_memory_cache_insert_owned(libwebdb_memory_cache *pcache, const char *name,
                                       char *content, int size);
/* 0 found (outputs set when given; the pointer is borrowed until the entry
 * changes), 1 not found (outputs untouched). */
int libwebdb_memory_cache_lookup(libwebdb_memory_cache *pcache, const char *name,
                                 const char **content, int *size);
void libwebdb_memory_cache_free(libwebdb_memory_cache *pcache);

/* ---- environment ----------------------------------------------------- */

struct libwebdb_env {
    int memcache_enabled = 1;
    std::optional<std::string> memcache_directory; /* none: default directory */
    int diskcache_enabled = 1;
    libwebdb_memory_cache *pcache = nullptr;       /* owned */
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
    std::string name;
};

#define LIBWEBDB_DEFAULT_URL_PREFIX "http://127.0.0.1/webadmin/webdb/download.php?api="

/* Applies (option, value) pairs. 0 success, 1 failure (applied options stay). */
int libwebdb_env_update_va(libwebdb_env *env, va_list ap);
/* Appends "&argument" (or sets `argument` when *current is none). A null
 * argument changes nothing. 0 success, 1 failure. */
int libwebdb_arguments_append(std::optional<std::string> *current, const char *argument);

/* ---- disk cache and answer buffer -------------------------------------- */

#define LIBWEBDB_DEFAULT_CACHE_DIRECTORY "../var/lib/qzd/config/"

struct libwebdb_cache {
    std::string cache_filename;
    std::string temp_filename;
    FILE *temp_fp = nullptr;
    int size = 0;              /* answer bytes in memory */
    char *memory = nullptr;    /* answer buffer (malloc), NUL after the data; null: absent */
    size_t capacity = 0;       /* bytes allocated at memory */
    libwebdb_env *env = nullptr; /* not owned */
    int memcache_enabled = 0;
    int diskcache_enabled = 0;
    std::string name;
};

libwebdb_cache *libwebdb_cache_init(libwebdb_env *env, const char *name, int memcache_enabled,
                                    int diskcache_enabled);
/* 0 success, -1 out of memory (buffer left as it was). */
int libwebdb_cache_append(libwebdb_cache *cache, const char *data, int size);
/* 0, or the result of renaming the temporary file to the cache file. */
int libwebdb_cache_serialize(libwebdb_cache *cache);
/* 0 a cached answer is in the buffer, 1 none. */
int libwebdb_cache_deserialize(libwebdb_cache *cache);
void libwebdb_cache_empty(libwebdb_cache *cache);
/* Forgets the cached answer of the record's name: drops the buffer, the
 * memory-cache entry (when the record uses the memory cache) and the cache
 * file (when it uses the cache file). For an answer that failed its check:
 * the next request then asks for the whole answer again. */
void libwebdb_cache_drop(libwebdb_cache *cache);
void libwebdb_cache_free(libwebdb_cache *cache);
/* Whether the record may use the memory cache / the cache file. */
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
    MD5_CTX md5_ctx;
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
    /* A failure was the answer's own fault (corrupted first line or field,
     * incomplete answer, checksum), not the callback's or memory's. */
    bool answer_damaged = false;
};

void libwebdb_parser_init(libwebdb_parser *parser, libwebdb_load_callback load_callback,
                          libwebdb_load_qzup2d_callback load_qzup2d_callback,
                          void *load_callback_data, int realtime, int delayed,
                          libwebdb_cache *cache, libwebdb_object *obj);
/* Prefix bytes (1 or more) of the element at `buffer` when it is complete
 * within `size` bytes, with its length in *length; 0 when incomplete. */
int get_length(const unsigned char *buffer, int size, int *length);
/* 0 when the buffer starts with a complete, valid first line, else 1. */
int libwebdb_parser_validate_firstline(libwebdb_parser *parser);
/* Outcome of one libwebdb_parser_callback call. */
enum libwebdb_parse_result {
    LIBWEBDB_PARSE_NO_BUFFER = -1, /* the cache record holds no buffer; nothing recorded */
    LIBWEBDB_PARSE_OK = 0,         /* every complete element consumed; call again when more came */
    LIBWEBDB_PARSE_FAILED = 1      /* failure, recorded in the request */
};

/* Consumes every complete element from last_load_position on: the first
 * line (its content becomes the request's configinfo), data rows (each
 * handed to the callback) and checksum rows. A parser with neither
 * callback reads only the first line. */
libwebdb_parse_result libwebdb_parser_callback(libwebdb_parser *parser);
/* 0 when the answer was consumed exactly and its checksum matches, else 1. */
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
    /* Failure, recorded in the request unless the exit descriptor or the
     * idle time abandoned the transfer. */
    LIBWEBDB_TRANSFER_FAILED = 2
};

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
 * authentication. Blocks the calling thread until the transfer ends: at
 * most the I/O timeout when one is given, otherwise for as long as the
 * server keeps sending (or holds the request) unless the stall limit, the
 * idle wait or the exit descriptor ends it. */
libwebdb_transfer_result libwebdb_download_curl(const char *url, const char *postdata,
                                                libwebdb_parser *parser,
                                                const libwebdb_transfer_limits &limits,
                                                const char *credentials);
/* 0 for a "NOUPDAT" body (nothing recorded), else 1 after recording. */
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
    libwebdb_cache *cache = nullptr; /* owned */
    int download_enabled = 1;
    std::optional<std::string> configinfo;
    std::optional<std::string> url; /* only while a transfer is under way */
    libwebdb_parser parser;
    libwebdb_source source = LIBWEBDB_SOURCE_UNKNOWN;
};

/* Records "message (URL or URL prefix)" unless an error is recorded already;
 * a password in the URL's user information is shown as "****". */
void libwebdb_set_error(libwebdb_object *obj, const char *message);
/* `url` with the password of its user information ("scheme://user:password@
 * host...") replaced by "****"; other URLs unchanged. May throw bad_alloc. */
std::string libwebdb_mask_url(const std::string &url);
/* Replaces configinfo (none clears it). */
void libwebdb_set_configinfo(libwebdb_object *obj, std::optional<std::string> text);
/* Result handling after a transfer (or none): 0 when the answer, or the
 * cached answer in its place, was delivered and checked (an error may be
 * recorded all the same); 1 failure, the reason recorded. */
int libwebdb_download_callback(libwebdb_object *obj, libwebdb_transfer_result result);
void libwebdb_load_configinfo(libwebdb_object *obj);

#endif
