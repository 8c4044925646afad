/*
 * API environments (libwebdb_env.h).
 */
#include <limits.h>
#include <stdarg.h>
#include <string.h>

#include <new>

#include "libwebdb/libwebdb_env.h"

int libwebdb_arguments_append(std::optional<std::string> *current, const char *argument)
{
    if (!argument)
        return 0;
    if (!current)
        return 1;
    std::string joined;
    if (!alloc_ok([&] {
            if (current->has_value()) {
                joined.reserve((*current)->size() + 1 + strlen(argument));
                joined = **current;
                joined += '&';
            }
            joined += argument;
        }))
        return 1;
    *current = std::move(joined);
    return 0;
}

namespace {

/* Stores a copy of `value` into `field`; a null value clears the field.
 * 0 stored, 1 null value or failed copy. */
int env_store_string(std::optional<std::string> *field, const char *value)
{
    if (!value) {
        field->reset();
        return 1;
    }
    return alloc_ok([&] { *field = std::string(value); }) ? 0 : 1;
}

/* A copy of `value`, or none for a null value, into *out. False when the
 * copy cannot be made. */
bool copy_optional(const char *value, std::optional<std::string> *out)
{
    return alloc_ok([&] {
        if (value)
            *out = std::string(value);
        else
            out->reset();
    });
}

}  // namespace

int libwebdb_env_update_va(libwebdb_env *env, va_list ap)
{
    if (!env)
        return 1;
    for (;;) {
        int option = va_arg(ap, int);
        switch (option) {
        case LIBWEBDB_ENV_MEMCACHE_ENABLED:
            env->memcache_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_DISKCACHE_ENABLED:
            env->diskcache_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_DISKCACHE_DIRECTORY:
            if (env_store_string(&env->memcache_directory, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_API_ARGUMENT:
            if (libwebdb_arguments_append(&env->api_arguments, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_API_POST_ARGUMENT:
            if (libwebdb_arguments_append(&env->api_post_arguments, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_DOWNLOAD_ENABLED:
            env->download_enabled = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_DOWNLOAD_URL_PREFIX:
            if (env_store_string(&env->url_prefix, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_DOWNLOAD_URL_POSTFIX:
            if (env_store_string(&env->url_postfix, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_DOWNLOAD_CANFAIL:
            env->download_canfail = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_IO_TIMEOUT:
            env->io_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_CONNECT_TIMEOUT:
            env->connect_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_DOWNLOAD_FAILED:
            env->download_failed = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_REMEMBER_DOWNLOAD_FAIL:
            env->remember_download_fail = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_AUTH_CREDENTIALS: {
            const char *value = va_arg(ap, const char *);
            if (value && env_store_string(&env->auth_credentials, value))
                return 1;
            break;
        }
        default: /* LIBWEBDB_ENV_EOL or an unknown number ends the list */
            return 0;
        }
    }
}

libwebdb_env *libwebdb_env_init(const char *name, ...)
{
    if (!name)
        return nullptr;
    std::unique_ptr<libwebdb_env> env(new (std::nothrow) libwebdb_env);
    if (!env || !alloc_ok([&] { env->name = name; }))
        return nullptr;

    va_list ap;
    va_start(ap, name);
    int rc = libwebdb_env_update_va(env.get(), ap);
    va_end(ap);
    if (rc != 0)
        return nullptr;

    if (!alloc_ok([&] {
            if (!env->url_prefix)
                env->url_prefix = std::string(LIBWEBDB_DEFAULT_URL_PREFIX);
            if (!env->url_postfix)
                env->url_postfix = std::string();
        }))
        return nullptr;
    if (env->memcache_enabled) {
        env->pcache.reset(libwebdb_memory_cache_init());
        if (!env->pcache)
            return nullptr;
    }
    return env.release();
}

// The result is dropped: the caller is not told of a failed option, and the options after it are
// not applied.
void libwebdb_env_update(libwebdb_env *env, ...)
{
    va_list ap;
    va_start(ap, env);
    (void)libwebdb_env_update_va(env, ap);
    va_end(ap);
}

// Deleting also releases the memory cache and the kept connections through their deleters; null
// does nothing.
void libwebdb_env_free(libwebdb_env *env)
{
    delete env;
}

int libwebdb_env_set_stall_timeout(libwebdb_env *env, int seconds)
{
    if (!env)
        return 1;
    env->stall_timeout = seconds > 0 ? seconds : 0;
    return 0;
}

int libwebdb_env_set_limits(libwebdb_env *env, long long max_answer_bytes,
                            long long max_row_bytes)
{
    if (!env)
        return 1;
    env->max_answer_bytes = max_answer_bytes > 0 ? max_answer_bytes : 0;
    env->max_row_bytes = max_row_bytes <= 0        ? 0
                         : max_row_bytes > INT_MAX ? INT_MAX
                                                   : static_cast<int>(max_row_bytes);
    return 0;
}

std::string libwebdb_env_cache_directory(const libwebdb_env *env)
{
    return env->memcache_directory ? *env->memcache_directory
                                   : std::string(LIBWEBDB_DEFAULT_CACHE_DIRECTORY);
}

namespace {

void forget_in_memory(void *env, const char *name)
{
    auto *e = static_cast<libwebdb_env *>(env);
    if (e->pcache)
        (void)libwebdb_memory_cache_insert(e->pcache.get(), name, nullptr, 0);
}

}  // namespace

int libwebdb_env_cache_sweep(libwebdb_env *env)
{
    if (!env)
        return 1;
    std::string dir;
    if (!alloc_ok([&] { dir = libwebdb_env_cache_directory(env); }))
        return 1;
    return libwebdb_cache_index_sweep(&env->cache_index, dir, forget_in_memory, env) == 0 ? 0 : 1;
}

int libwebdb_env_cache_remove_temps(libwebdb_env *env)
{
    if (!env)
        return 1;
    std::string dir;
    if (!alloc_ok([&] { dir = libwebdb_env_cache_directory(env); }))
        return 1;
    return libwebdb_cache_index_remove_temps(&env->cache_index, dir) == 0 ? 0 : 1;
}

int libwebdb_env_set_memcache_limits(libwebdb_env *env, long long max_answer_bytes,
                                     long long max_bytes)
{
    if (!env)
        return 1;
    if (!env->pcache)
        return 0; /* no memory cache: nothing to bound */
    libwebdb_memory_cache *pcache = env->pcache.get();
    pcache->max_answer = max_answer_bytes > 0 ? max_answer_bytes : 0;
    pcache->max_bytes = max_bytes > 0 ? max_bytes : 0;
    return 0;
}

int libwebdb_env_set_low_speed(libwebdb_env *env, long bytes_per_second, long seconds)
{
    if (!env)
        return 1;
    const bool on = bytes_per_second > 0 && seconds > 0;
    env->low_speed_limit = on ? bytes_per_second : 0;
    env->low_speed_time = on ? seconds : 0;
    return 0;
}

int libwebdb_env_set_tls(libwebdb_env *env, const char *ca_file, const char *ca_path,
                         const char *client_cert, const char *client_key,
                         const char *client_key_password, const char *pinned_public_key)
{
    if (!env)
        return 1;
    /* Built whole first: a copy that fails leaves the old settings. */
    libwebdb_tls_settings tls;
    if (!copy_optional(ca_file, &tls.ca_file) || !copy_optional(ca_path, &tls.ca_path) ||
        !copy_optional(client_cert, &tls.client_cert) ||
        !copy_optional(client_key, &tls.client_key) ||
        !copy_optional(client_key_password, &tls.client_key_password) ||
        !copy_optional(pinned_public_key, &tls.pinned_public_key))
        return 1;
    env->tls = std::move(tls);
    return 0;
}

int libwebdb_env_set_keepalive(libwebdb_env *env, int on)
{
    if (!env)
        return 1;
    env->keepalive = on ? 1 : 0;
    if (!env->keepalive)
        env->connections.reset();
    return 0;
}

void libwebdb_env_close_idle(libwebdb_env *env)
{
    if (env)
        env->connections.reset();
}
