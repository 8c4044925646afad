/*
 * API environments (libwebdb_env.h).
 */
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

/* Stores a copy of `value` into `field`, or clears it for a null value.
 * 0 done, 1 failed copy. */
int env_store_optional(std::optional<std::string> *field, const char *value)
{
    if (!value) {
        field->reset();
        return 0;
    }
    return env_store_string(field, value);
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
        case LIBWEBDB_ENV_STALL_TIMEOUT:
            env->stall_timeout = va_arg(ap, int);
            break;
        case LIBWEBDB_ENV_TLS_CA_FILE:
            if (env_store_optional(&env->tls.ca_file, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_TLS_CA_PATH:
            if (env_store_optional(&env->tls.ca_path, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_TLS_CLIENT_CERT:
            if (env_store_optional(&env->tls.client_cert, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_TLS_CLIENT_KEY:
            if (env_store_optional(&env->tls.client_key, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_TLS_PINNED_PUBLIC_KEY:
            if (env_store_optional(&env->tls.pinned_public_key, va_arg(ap, const char *)))
                return 1;
            break;
        case LIBWEBDB_ENV_KEEPALIVE:
            env->keepalive = va_arg(ap, int);
            if (!env->keepalive)
                env->connections.reset();
            break;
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

void libwebdb_env_update(libwebdb_env *env, ...)
{
    va_list ap;
    va_start(ap, env);
    (void)libwebdb_env_update_va(env, ap);
    va_end(ap);
}

void libwebdb_env_free(libwebdb_env *env)
{
    delete env;
}

void libwebdb_env_close_idle(libwebdb_env *env)
{
    if (env)
        env->connections.reset();
}
