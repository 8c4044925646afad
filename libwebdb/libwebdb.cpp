/*
 * Request objects: one call of one API, its download and the fallbacks to
 * the cached answer.
 *
 * A download loads the cached answer's first line (configinfo), builds the
 * URL (prefix, API name, postfix, the environment's and then the request's
 * URL arguments) and the POST body ("configinfo=" with the encoded cached
 * first line, "&", the environment's POST arguments, "&", the request's),
 * and hands both to the transport. The result handling then accepts the
 * answer, or serves the cached answer after "NOUPDATE", after a failure
 * while building the request, or after a failed transfer when the
 * environment may fail. Rows already delivered from a failed transfer are
 * not taken back: the cached rows follow them through the same callback,
 * after the reset callback has let the sink drop them. A cached answer
 * that fails its check while being delivered is forgotten.
 *
 * Error texts end with the URL (or the URL prefix) in parentheses, with the
 * password of a "user:password@" part masked: the URL itself is passed to
 * libcurl unchanged. The message before it keeps its first
 * LIBWEBDB_ERROR_TEXT_MAX bytes (then " [...]"), so that a large error
 * page cannot make a log line too long to be written. The transport may
 * give a failure's text with a detail (libcurl's own account, the proxy),
 * kept beside the error it explains.
 *
 * Errors are recorded as text in the request, the first one wins. The
 * parser and the transport report theirs through the request's error sink
 * (libwebdb_object_errors), the transport its answer's status through the
 * request's `status`: neither knows the request. Threads: the rule of
 * libwebdb.h.
 *
 * Modules, each with its header holding its contract, in the order in
 * which they build on each other; after "includes": the other modules
 * whose headers it includes (besides libwebdb.h and libwebdb_common.h),
 * which are always earlier ones:
 *   libwebdb_common.h       owner of malloc'd text, error sink, out-of-memory helper
 *   urlencode               URL encoding and password mask (urlencode.h)
 *   libwebdb_memory_cache   per-environment map of the last accepted answers
 *   libwebdb_cache_index    the cache names an environment wrote, and their sweep
 *   libwebdb_env            environments; includes memory_cache, cache_index
 *   libwebdb_block_worker   a thread consuming a byte stream in blocks (base/thread_safety.h)
 *   libwebdb_digest         MD5 of an answer; includes block_worker
 *   libwebdb_file_writer    the temporary file's writes; includes block_worker
 *   libwebdb_cache          answer buffer, temporary and cache file; includes env, file_writer
 *   libwebdb_parser         the incremental parser; includes cache, digest
 *   libwebdb_download_curl  the HTTP transport; includes env, parser, urlencode
 *   libwebdb (libwebdb_request.h) request objects; includes download_curl, parser, cache,
 *                           urlencode
 * The environment declares its kept connections; the transport, which
 * alone looks inside them, defines them and their deleter.
 */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include <new>

#include "libwebdb/libwebdb_request.h"
#include "libwebdb/urlencode.h"

const char *const libwebdb_noerror = "No Error Set";
int libwebdb_curl_global_init = 0;

int libwebdb_global_init(int features)
{
    if (features & LIBWEBDB_CURL_GLOBAL_INIT) {
        libwebdb_curl_global_init = 1;
        curl_global_init(CURL_GLOBAL_SSL);
    }
    return 0;
}

int libwebdb_global_cleanup(void)
{
    curl_global_cleanup();
    return 0;
}

namespace {

libwebdb_env *object_env(const libwebdb_object *obj)
{
    return obj->cache ? obj->cache->env : nullptr;
}

/* Whether the request may use the network now: its own and the
 * environment's downloading on, and no remembered failure. */
bool download_allowed(const libwebdb_object *obj)
{
    const libwebdb_env *env = object_env(obj);
    return obj->download_enabled && env && env->download_enabled && !env->download_failed;
}

/* The URL of the request into *url. 0 success; 1 failure (recorded). */
int formulate_url(libwebdb_object *obj, std::string *url)
{
    const libwebdb_env *env = object_env(obj);
    const libwebdb_error_sink errors = libwebdb_object_errors(obj);
    const std::string empty;
    const std::string &prefix = env->url_prefix ? *env->url_prefix : empty;
    const std::string &postfix = env->url_postfix ? *env->url_postfix : empty;
    const char *separator = prefix.find('?') != std::string::npos ? "&" : "?";
    std::string out;
    const bool built =
        libwebdb_alloc_or_report(errors, "Could not allocate memory for API url",
                                 [&] { out = prefix + obj->api + postfix; }) &&
        libwebdb_alloc_or_report(errors,
                                 "Could not allocate memory to append environment api arguments",
                                 [&] {
                                     if (env->api_arguments) {
                                         out += separator;
                                         out += *env->api_arguments;
                                         separator = "&";
                                     }
                                 }) &&
        libwebdb_alloc_or_report(errors, "Could not allocate memory to append api arguments", [&] {
            if (obj->api_arguments) {
                out += separator;
                out += *obj->api_arguments;
            }
        });
    if (!built) {
        /* Shown only when the step's own text could not be recorded. */
        libwebdb_set_error(obj, "Could not allocate URL for download");
        return 1;
    }
    *url = std::move(out);
    return 0;
}

/* The "configinfo=" field into *field. 0 success; 1 failure (recorded
 * when the encoding failed). */
int formulate_configinfo(libwebdb_object *obj, bool cached, std::string *field)
{
    malloc_text encoded;
    if (cached && obj->configinfo) {
        encoded.reset(urlencode(obj->configinfo->c_str()));
        if (!encoded) {
            libwebdb_set_error(obj, "Could not allocate memory for API encoded configinfo");
            return 1;
        }
    }
    return alloc_ok([&] {
               *field = "configinfo=";
               if (encoded)
                   *field += encoded.get();
           })
               ? 0
               : 1;
}

/* The POST body into *body. 0 success; 1 failure (recorded). */
int formulate_postdata(libwebdb_object *obj, const std::string &configinfo, std::string *body)
{
    const libwebdb_env *env = object_env(obj);
    return libwebdb_alloc_or_report(libwebdb_object_errors(obj),
                                    "Could not allocate postdata for download", [&] {
                                        std::string out = configinfo;
                                        out += '&';
                                        if (env->api_post_arguments)
                                            out += *env->api_post_arguments;
                                        out += '&';
                                        if (obj->api_post_arguments)
                                            out += *obj->api_post_arguments;
                                        *body = std::move(out);
                                    })
               ? 0
               : 1;
}

/* Sets the request's parser up for a delivery of its cache record;
 * `stream`: parsed bytes go back to the record (libwebdb_parser.h). */
void start_parser(libwebdb_object *obj, bool stream)
{
    libwebdb_parser_init(&obj->parser, obj->callbacks, obj->cache.get(),
                         libwebdb_object_errors(obj), &obj->configinfo);
    const libwebdb_env *env = object_env(obj);
    obj->parser.max_row_bytes = env && env->max_row_bytes > 0 ? env->max_row_bytes : INT_MAX;
    obj->parser.stream = stream;
}

/* Reloads configinfo from the first line of the cached answer: none when
 * there is no cached answer or its first line is invalid (recorded as
 * libwebdb_parser_read_firstline does), unchanged when the first line is
 * incomplete. True when a cached answer exists. A memory-cache entry is
 * read in place; the cache file (when the memory cache has no entry) is
 * loaded into the record's buffer and, as libwebdb_cache_deserialize
 * does, into the memory cache. */
bool load_configinfo(libwebdb_object *obj)
{
    if (!obj->cache)
        return false;
    /* From the memory cache the first line is read in place: copying a
     * large answer out only to read its first bytes would cost every
     * request of the API a pass over the whole answer. */
    const char *content = nullptr;
    int size = 0;
    bool cached = libwebdb_cache_peek_memory(obj->cache.get(), &content, &size);
    if (!cached && libwebdb_cache_deserialize(obj->cache.get()) == 0) {
        /* From the cache file only as many blocks as the first line needs. */
        libwebdb_cache *cache = obj->cache.get();
        const libwebdb_env *env = object_env(obj);
        const long long cap = env->max_row_bytes > 0 ? env->max_row_bytes + 8LL : INT_MAX;
        int length = 0;
        while (cache->memory && cache->size <= cap &&
               get_length(reinterpret_cast<const unsigned char *>(cache->memory.get()),
                          cache->size, &length) == 0 &&
               libwebdb_cache_read_more(cache) == 1) {
        }
        cached = true;
        content = cache->memory.get();
        size = cache->size;
    }
    if (!cached ||
        libwebdb_parser_read_firstline(content, size, &obj->configinfo,
                                       libwebdb_object_errors(obj)) != LIBWEBDB_PARSE_OK)
        obj->configinfo.reset();
    return cached;
}

/* Delivers the cached answer to the request's callbacks. 0 delivered and
 * checked; 1 failure (recorded). */
int deliver_from_cache(libwebdb_object *obj)
{
    if (libwebdb_cache_deserialize(obj->cache.get()) != 0) {
        libwebdb_set_error(obj, "Could not load configuration from cache");
        return 1;
    }
    if (obj->reset_callback) {
        int r = obj->reset_callback(obj->callbacks.data);
        if (r != 0) {
            char message[64];
            snprintf(message, sizeof message, "Reset callback returned non-zero return value of %d",
                     r);
            libwebdb_set_error(obj, message);
            return 1;
        }
    }
    start_parser(obj, true);
    /* The cache file arrives in blocks, each parsed and dropped in turn. */
    libwebdb_parse_result rc = libwebdb_parser_callback(&obj->parser);
    int more = 1;
    while (rc == LIBWEBDB_PARSE_OK && (more = libwebdb_cache_read_more(obj->cache.get())) == 1)
        rc = libwebdb_parser_callback(&obj->parser);
    if (more < 0) {
        libwebdb_set_error(obj, "Could not load configuration from cache");
        return 1;
    }
    /* No buffer (a memory-cache copy that could not be made): the
     * completion check records why. */
    bool ok = rc != LIBWEBDB_PARSE_FAILED && libwebdb_parser_callback_completed(&obj->parser) == 0;
    if (ok)
        return 0;
    /* A damaged cached answer would otherwise stay: its first line is sent
     * as configinfo, the server says NOUPDATE, and every later request
     * fails on the same bytes. Forgetting it makes the next request ask
     * for the whole answer. */
    if (obj->parser.answer_damaged)
        libwebdb_cache_drop(obj->cache.get());
    return 1;
}

/* Records why the accepted answer could not be stored in the cache file,
 * when the last store failed. The answer's rows are delivered all the
 * same: only the cached copy is missing. */
void report_store_failure(libwebdb_object *obj)
{
    const int err = obj->cache->store_errno;
    if (err == 0)
        return;
    char buf[256];
    const char *reason = strerror_r(err, buf, sizeof buf);
    (void)libwebdb_alloc_or_report(libwebdb_object_errors(obj),
                                   "Could not store the answer in the cache", [&] {
                                       const std::string text = "Could not store the answer of " +
                                                                obj->cache->name +
                                                                " in the cache: " + reason;
                                       libwebdb_set_error(obj, text.c_str());
                                   });
}

/* Result handling after a transfer (or none): 0 when the answer, or the
 * cached answer in its place, was delivered and checked (an error may be
 * recorded all the same); 1 failure, the reason recorded. */
int finish_download(libwebdb_object *obj, libwebdb_transfer_result result)
{
    libwebdb_env *env = obj->cache->env;

    if (download_allowed(obj) && result == LIBWEBDB_TRANSFER_ACCEPTED) {
        if (!obj->callbacks.delayed)
            return 0;
        /* Delayed delivery: the transport left parsing to us. */
        if (libwebdb_parser_callback(&obj->parser) == LIBWEBDB_PARSE_OK &&
            libwebdb_parser_callback_completed(&obj->parser) == 0) {
            (void)libwebdb_cache_serialize(obj->cache.get());
            report_store_failure(obj);
            return 0;
        }
        result = LIBWEBDB_TRANSFER_FAILED;
    }

    if (result == LIBWEBDB_TRANSFER_FAILED) {
        if (env->remember_download_fail)
            env->download_failed = 1;
        if (!env->download_canfail)
            return 1;
    }

    obj->source = LIBWEBDB_SOURCE_CACHE;
    if (obj->load_callback_download_only) {
        if (obj->download_enabled && env->download_enabled)
            return 0;
        libwebdb_set_error(obj, "Downloading was disabled and callbacks on download only was "
                                "enabled.  Invalid configuration!");
        return 1;
    }
    return deliver_from_cache(obj);
}

/* Records an error text reported by a module that works for the request. */
void record_error(void *obj, const char *message)
{
    libwebdb_set_error(static_cast<libwebdb_object *>(obj), message);
}

/* Records an error text and, when it is the one kept, its detail. */
void record_error_detail(void *owner, const char *message, const char *detail)
{
    auto *obj = static_cast<libwebdb_object *>(owner);
    const bool first = !obj->error_message;
    libwebdb_set_error(obj, message);
    if (first && detail && obj->error_message)
        (void)alloc_ok([&] { obj->error_detail = std::string(detail); });
}

/* "message (where)" as libwebdb_set_error records it. May throw bad_alloc. */
std::string error_text(const libwebdb_object *obj, const char *message)
{
    const libwebdb_env *env = object_env(obj);
    std::string where;
    if (obj->url)
        where = libwebdb_mask_url_text(*obj->url);
    else if (env && env->url_prefix)
        where = libwebdb_mask_url_text(*env->url_prefix);
    std::string text;
    const size_t length = strlen(message);
    if (length > LIBWEBDB_ERROR_TEXT_MAX) {
        text.append(message, LIBWEBDB_ERROR_TEXT_MAX);
        text += " [...]";
    } else {
        text.append(message, length);
    }
    text += " (";
    text += where;
    text += ')';
    return text;
}

}  // namespace

libwebdb_object *libwebdb_init(libwebdb_env *env, const char *api, ...)
{
    if (!env || !api)
        return nullptr;
    std::unique_ptr<libwebdb_cache, libwebdb_cache_deleter> cache(
        libwebdb_cache_init(env, api, 1, 1));
    if (!cache)
        return nullptr;
    std::unique_ptr<libwebdb_object> obj(new (std::nothrow) libwebdb_object);
    if (!obj)
        return nullptr;
    obj->cache = std::move(cache);
    if (!alloc_ok([&] { obj->api = api; }))
        return nullptr;

    va_list ap;
    va_start(ap, api);
    bool failed = false;
    bool done = false;
    while (!done && !failed) {
        int option = va_arg(ap, int);
        switch (option) {
        case LIBWEBDB_OPTION_DOWNLOAD_ENABLED:
            obj->download_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_MEMCACHE_ENABLED:
            obj->cache->memcache_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_DISKCACHE_ENABLED:
            obj->cache->diskcache_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CALLBACK_FUNCTION:
            obj->callbacks.load = va_arg(ap, libwebdb_load_callback);
            break;
        case LIBWEBDB_OPTION_CALLBACK_DATA:
            obj->callbacks.data = va_arg(ap, void *);
            break;
        case LIBWEBDB_OPTION_CALLBACK_REALTIME_ENABLED:
            obj->callbacks.realtime = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED:
            obj->callbacks.delayed = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CALLBACK_DOWNLOAD_ONLY:
            obj->load_callback_download_only = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_API_ARGUMENT:
            failed = libwebdb_arguments_append(&obj->api_arguments, va_arg(ap, const char *)) != 0;
            break;
        case LIBWEBDB_OPTION_API_POST_ARGUMENT:
            failed =
                libwebdb_arguments_append(&obj->api_post_arguments, va_arg(ap, const char *)) != 0;
            break;
        case LIBWEBDB_OPTION_EXIT_FD:
            obj->exit_fd = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_IO_TIMEOUT:
            obj->io_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CONNECT_TIMEOUT:
            obj->connect_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_QZUP2D_CALLBACK_FUNCTION:
            obj->callbacks.load_qzup2d = va_arg(ap, libwebdb_load_qzup2d_callback);
            break;
        default: /* LIBWEBDB_OPTION_EOL, or a number outside 1..14 */
            done = true;
            break;
        }
    }
    va_end(ap);
    if (failed)
        return nullptr;
    return obj.release();
}

int libwebdb_download_start(libwebdb_object *obj)
{
    if (!obj || !obj->cache || !obj->cache->env || obj->started)
        return 1;
    libwebdb_env *env = obj->cache->env;
    obj->pending = LIBWEBDB_TRANSFER_NOUPDATE; /* no transfer made */
    obj->status = libwebdb_answer_status();
    obj->cache->store_errno = 0;
    obj->started = true;
    libwebdb_cache_index_use(&env->cache_index, obj->cache->name);
    if (!download_allowed(obj))
        return 0;
    obj->source = LIBWEBDB_SOURCE_DOWNLOAD;
    const bool cached = load_configinfo(obj);
    std::string url;
    std::string configinfo;
    if (formulate_url(obj, &url) != 0 || formulate_configinfo(obj, cached, &configinfo) != 0 ||
        formulate_postdata(obj, configinfo, &obj->postdata) != 0)
        return 0;
    obj->url = std::move(url);
    start_parser(obj, obj->callbacks.realtime && !obj->callbacks.delayed);
    libwebdb_transfer_limits limits;
    limits.exit_fd = obj->exit_fd;
    limits.io_timeout = obj->io_timeout >= 0 ? obj->io_timeout : env->io_timeout;
    limits.connect_timeout = obj->connect_timeout >= 0 ? obj->connect_timeout : env->connect_timeout;
    limits.stall_timeout = env->stall_timeout;
    limits.max_answer_bytes = env->max_answer_bytes;
    limits.low_speed_limit = env->low_speed_limit;
    limits.low_speed_time = env->low_speed_time;
    obj->transfer.reset(libwebdb_transfer_start(
        obj->url->c_str(), obj->postdata.c_str(), &obj->parser, limits,
        env->auth_credentials ? env->auth_credentials->c_str() : nullptr, env->tls,
        env->keepalive ? &env->connections : &obj->own_connections, &obj->status,
        libwebdb_object_errors(obj)));
    if (!obj->transfer)
        obj->pending = LIBWEBDB_TRANSFER_FAILED;
    return 0;
}

int libwebdb_download_finish(libwebdb_object *obj)
{
    if (!obj || !obj->started)
        return 1;
    libwebdb_transfer_result result = obj->pending;
    if (obj->transfer) {
        result = libwebdb_transfer_wait(obj->transfer.get());
        obj->transfer.reset();
        if (result == LIBWEBDB_TRANSFER_ACCEPTED)
            report_store_failure(obj);
    }
    obj->own_connections.reset();
    obj->url.reset();
    obj->postdata.clear();
    obj->started = false;
    if (obj->callbacks.delayed)
        return result;
    return finish_download(obj, result);
}

int libwebdb_download(libwebdb_object *obj)
{
    if (libwebdb_download_start(obj) != 0)
        return 1;
    return libwebdb_download_finish(obj);
}

char *libwebdb_get_configinfo(libwebdb_object *obj)
{
    if (!obj)
        return nullptr;
    load_configinfo(obj);
    if (!obj->configinfo)
        return nullptr;
    const std::string &text = *obj->configinfo;
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void libwebdb_set_error(libwebdb_object *obj, const char *message)
{
    if (!obj || obj->error_message)
        return;
    if (!message)
        message = "";
    /* Out of memory for the whole text: the message alone, if even that. */
    if (!alloc_ok([&] { obj->error_message = error_text(obj, message); }))
        (void)alloc_ok([&] { obj->error_message = std::string(message); });
}

libwebdb_error_sink libwebdb_object_errors(libwebdb_object *obj)
{
    libwebdb_error_sink sink;
    sink.record = record_error;
    sink.record_detail = record_error_detail;
    sink.owner = obj;
    return sink;
}

const char *libwebdb_error(libwebdb_object *obj)
{
    if (!obj || !obj->error_message)
        return libwebdb_noerror;
    return obj->error_message->c_str();
}

int libwebdb_has_error(libwebdb_object *obj)
{
    return obj && obj->error_message ? 1 : 0;
}

const char *libwebdb_error_detail(libwebdb_object *obj)
{
    return obj && obj->error_detail ? obj->error_detail->c_str() : nullptr;
}

long libwebdb_http_status(libwebdb_object *obj)
{
    return obj ? obj->status.http_status : 0;
}

long libwebdb_retry_after(libwebdb_object *obj)
{
    return obj ? obj->status.retry_after : -1;
}

long libwebdb_first_byte_ms(libwebdb_object *obj)
{
    return obj ? obj->status.first_byte_ms : -1;
}

void libwebdb_free(libwebdb_object *obj)
{
    delete obj;
}

int libwebdb_set_cache_name(libwebdb_object *obj, const char *name)
{
    if (!obj || !obj->cache)
        return 1;
    return libwebdb_cache_set_name(obj->cache.get(), name) != 0 ? 1 : 0;
}

int libwebdb_set_reset_callback(libwebdb_object *obj, libwebdb_reset_callback fn)
{
    if (!obj)
        return 1;
    obj->reset_callback = fn;
    return 0;
}

int libwebdb_set_firstline_callback(libwebdb_object *obj, libwebdb_firstline_callback fn)
{
    if (!obj)
        return 1;
    obj->callbacks.firstline = fn;
    return 0;
}
