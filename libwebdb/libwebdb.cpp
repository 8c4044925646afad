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
 * page cannot make a log line too long to be written, and it begins with
 * "HTTP %d: " once the server has answered with a status of 400 or more.
 *
 * Errors are recorded as text in the request, the first one wins. Nothing
 * here locks: a request is used by one thread, and all requests of one
 * environment come from one thread at a time.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include <new>

#include "libwebdb/libwebdb_internal.h"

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
    const char *step = "Could not allocate memory for API url";
    try {
        const std::string empty;
        const std::string &prefix = env->url_prefix ? *env->url_prefix : empty;
        const std::string &postfix = env->url_postfix ? *env->url_postfix : empty;
        const char *separator = prefix.find('?') != std::string::npos ? "&" : "?";
        std::string out = prefix + obj->api + postfix;
        step = "Could not allocate memory to append environment api arguments";
        if (env->api_arguments) {
            out += separator;
            out += *env->api_arguments;
            separator = "&";
        }
        step = "Could not allocate memory to append api arguments";
        if (obj->api_arguments) {
            out += separator;
            out += *obj->api_arguments;
        }
        *url = std::move(out);
        return 0;
    } catch (...) {
        const bool had_error = obj->error_message.has_value();
        libwebdb_set_error(obj, step);
        if (!had_error)
            libwebdb_set_error(obj, "Could not allocate URL for download");
        return 1;
    }
}

/* The "configinfo=" field into *field. 0 success; 1 failure. */
int formulate_configinfo(libwebdb_object *obj, bool cached, std::string *field)
{
    try {
        std::string out = "configinfo=";
        if (cached && obj->configinfo) {
            char *encoded = urlencode(obj->configinfo->c_str());
            if (!encoded) {
                libwebdb_set_error(obj, "Could not allocate memory for API encoded configinfo");
                return 1;
            }
            try {
                out += encoded;
            } catch (...) {
                free(encoded);
                return 1;
            }
            free(encoded);
        }
        *field = std::move(out);
        return 0;
    } catch (...) {
        return 1;
    }
}

/* The POST body into *body. 0 success; 1 failure (recorded). */
int formulate_postdata(libwebdb_object *obj, const std::string &configinfo, std::string *body)
{
    const libwebdb_env *env = object_env(obj);
    try {
        std::string out = configinfo;
        out += '&';
        if (env->api_post_arguments)
            out += *env->api_post_arguments;
        out += '&';
        if (obj->api_post_arguments)
            out += *obj->api_post_arguments;
        *body = std::move(out);
        return 0;
    } catch (...) {
        libwebdb_set_error(obj, "Could not allocate postdata for download");
        return 1;
    }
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
        int r = obj->reset_callback(obj->load_callback_data);
        if (r != 0) {
            char message[64];
            snprintf(message, sizeof message, "Reset callback returned non-zero return value of %d",
                     r);
            libwebdb_set_error(obj, message);
            return 1;
        }
    }
    libwebdb_parser_init(&obj->parser, obj->load_callback, obj->load_qzup2d_callback,
                         obj->load_callback_data, obj->load_callback_realtime,
                         obj->load_callback_delayed, obj->cache.get(), obj);
    libwebdb_parse_result rc = libwebdb_parser_callback(&obj->parser);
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

}  // namespace

libwebdb_object *libwebdb_init(libwebdb_env *env, const char *api, ...)
{
    if (!env || !api)
        return nullptr;
    libwebdb_cache *cache = libwebdb_cache_init(env, api, 1, 1);
    if (!cache)
        return nullptr;
    libwebdb_object *obj = new (std::nothrow) libwebdb_object;
    if (!obj) {
        libwebdb_cache_free(cache);
        return nullptr;
    }
    obj->cache.reset(cache);
    try {
        obj->api = api;
    } catch (...) {
        libwebdb_free(obj);
        return nullptr;
    }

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
            obj->load_callback = va_arg(ap, libwebdb_load_callback);
            break;
        case LIBWEBDB_OPTION_CALLBACK_DATA:
            obj->load_callback_data = va_arg(ap, void *);
            break;
        case LIBWEBDB_OPTION_CALLBACK_REALTIME_ENABLED:
            obj->load_callback_realtime = va_arg(ap, int);
            break;
        case LIBWEBDB_OPTION_CALLBACK_DELAYED_ENABLED:
            obj->load_callback_delayed = va_arg(ap, int);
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
            obj->load_qzup2d_callback = va_arg(ap, libwebdb_load_qzup2d_callback);
            break;
        case LIBWEBDB_OPTION_RESET_CALLBACK_FUNCTION:
            obj->reset_callback = va_arg(ap, libwebdb_reset_callback);
            break;
        case LIBWEBDB_OPTION_CACHE_NAME:
            failed = libwebdb_cache_set_name(obj->cache.get(), va_arg(ap, const char *)) != 0;
            break;
        default: /* LIBWEBDB_OPTION_EOL, or a number outside 1..16 */
            done = true;
            break;
        }
    }
    va_end(ap);
    if (failed) {
        libwebdb_free(obj);
        return nullptr;
    }
    return obj;
}

int libwebdb_download(libwebdb_object *obj)
{
    if (!obj || !obj->cache || !obj->cache->env)
        return 1;
    const libwebdb_env *env = obj->cache->env;
    libwebdb_transfer_result result = LIBWEBDB_TRANSFER_NOUPDATE; /* no transfer made */

    obj->http_status = 0;
    obj->retry_after = -1;
    if (download_allowed(obj)) {
        obj->source = LIBWEBDB_SOURCE_DOWNLOAD;
        const bool cached = libwebdb_load_configinfo(obj);

        std::string url;
        std::string configinfo;
        std::string postdata;
        if (formulate_url(obj, &url) == 0 && formulate_configinfo(obj, cached, &configinfo) == 0 &&
            formulate_postdata(obj, configinfo, &postdata) == 0) {
            bool stored = false;
            try {
                obj->url = std::move(url);
                stored = true;
            } catch (...) {
                libwebdb_set_error(obj, "Could not allocate URL for download");
            }
            if (stored) {
                libwebdb_parser_init(&obj->parser, obj->load_callback, obj->load_qzup2d_callback,
                                     obj->load_callback_data, obj->load_callback_realtime,
                                     obj->load_callback_delayed, obj->cache.get(), obj);
                libwebdb_transfer_limits limits;
                limits.exit_fd = obj->exit_fd;
                limits.io_timeout = obj->io_timeout >= 0 ? obj->io_timeout : env->io_timeout;
                limits.connect_timeout =
                    obj->connect_timeout >= 0 ? obj->connect_timeout : env->connect_timeout;
                limits.stall_timeout = env->stall_timeout;
                result = libwebdb_download_curl(
                    obj->url->c_str(), postdata.c_str(), &obj->parser, limits,
                    env->auth_credentials ? env->auth_credentials->c_str() : nullptr, env->tls,
                    env->keepalive ? &env->connections : nullptr);
                obj->url.reset();
            }
        }
    }

    if (obj->load_callback_delayed)
        return result;
    return libwebdb_download_callback(obj, result);
}

int libwebdb_download_callback(libwebdb_object *obj, libwebdb_transfer_result result)
{
    if (!obj || !obj->cache || !obj->cache->env)
        return 1;
    libwebdb_env *env = obj->cache->env;

    if (download_allowed(obj) && result == LIBWEBDB_TRANSFER_ACCEPTED) {
        if (!obj->load_callback_delayed)
            return 0;
        /* Delayed delivery: the transport left parsing to us. */
        if (libwebdb_parser_callback(&obj->parser) == LIBWEBDB_PARSE_OK &&
            libwebdb_parser_callback_completed(&obj->parser) == 0) {
            (void)libwebdb_cache_serialize(obj->cache.get());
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

bool libwebdb_load_configinfo(libwebdb_object *obj)
{
    if (!obj || !obj->cache)
        return false;
    /* From the memory cache the first line is read in place: copying a
     * large answer out only to read its first bytes would cost every
     * request of the API a pass over the whole answer. */
    const char *content = nullptr;
    int size = 0;
    if (libwebdb_cache_peek_memory(obj->cache.get(), &content, &size)) {
        if (libwebdb_parser_read_firstline(obj, content, size) != LIBWEBDB_PARSE_OK)
            libwebdb_set_configinfo(obj, std::nullopt);
        return true;
    }
    if (libwebdb_cache_deserialize(obj->cache.get()) != 0) {
        libwebdb_set_configinfo(obj, std::nullopt);
        return false;
    }
    if (libwebdb_parser_read_firstline(obj, obj->cache->memory, obj->cache->size) !=
        LIBWEBDB_PARSE_OK)
        libwebdb_set_configinfo(obj, std::nullopt);
    return true;
}

void libwebdb_set_configinfo(libwebdb_object *obj, std::optional<std::string> text)
{
    if (!obj)
        return;
    obj->configinfo = std::move(text);
}

char *libwebdb_get_configinfo(libwebdb_object *obj)
{
    if (!obj)
        return nullptr;
    libwebdb_load_configinfo(obj);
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
    try {
        const libwebdb_env *env = object_env(obj);
        std::string where;
        if (obj->url)
            where = libwebdb_mask_url_text(*obj->url);
        else if (env && env->url_prefix)
            where = libwebdb_mask_url_text(*env->url_prefix);
        std::string text;
        if (obj->http_status >= 400)
            text = "HTTP " + std::to_string(obj->http_status) + ": ";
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
        obj->error_message = std::move(text);
    } catch (...) {
        try {
            obj->error_message = std::string(message);
        } catch (...) {
        }
    }
}

std::string libwebdb_mask_url_text(const std::string &url)
{
    size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    /* The user information ends at the authority's last "@". */
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "****" + url.substr(at);
}

char *libwebdb_mask_url(const char *url)
{
    if (!url)
        return nullptr;
    try {
        return strdup(libwebdb_mask_url_text(url).c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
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

long libwebdb_http_status(libwebdb_object *obj)
{
    return obj ? obj->http_status : 0;
}

long libwebdb_retry_after(libwebdb_object *obj)
{
    return obj ? obj->retry_after : -1;
}

void libwebdb_free(libwebdb_object *obj)
{
    if (!obj)
        return;
    delete obj;
}
