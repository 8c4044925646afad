/*
 * What every libwebdb module shares: the owner of malloc'd text, the sink
 * through which a module reports an error text of a request, and the one
 * place where an allocation failure becomes a failure result.
 */
#ifndef LIBWEBDB_COMMON_H
#define LIBWEBDB_COMMON_H

#include <stdlib.h>

#include <memory>
#include <new>
#include <stdexcept>

/* Releases a malloc'd block. */
struct libwebdb_free_deleter {
    void operator()(char *p) const { free(p); }
};
/* Owner of a malloc'd block of bytes or text. */
using libwebdb_text = std::unique_ptr<char[], libwebdb_free_deleter>;

/* Where a module reports the error texts of a request. The request keeps
 * the first one, formatted as libwebdb_error() shows it (`record` is its
 * libwebdb_set_error, see libwebdb_request.h); a sink without `record`
 * drops every text. Valid while the request lives. */
struct libwebdb_error_sink {
    void (*record)(void *owner, const char *message) = nullptr;
    void *owner = nullptr;

    void report(const char *message) const
    {
        if (record != nullptr)
            record(owner, message);
    }
};

/* Runs `step`, which may fail only for want of memory (std::bad_alloc, or
 * std::length_error for a size that cannot be had). True when it ran
 * through; false when it ran out of memory, what it had changed left as
 * it was then. Never throws. */
template <typename Step>
bool libwebdb_alloc(Step &&step) noexcept
{
    try {
        step();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    } catch (const std::length_error &) {
        return false;
    }
}

/* libwebdb_alloc that also reports `message` to `errors` when memory ran
 * out: each out-of-memory path with an error text is one call. */
template <typename Step>
bool libwebdb_alloc(const libwebdb_error_sink &errors, const char *message, Step &&step) noexcept
{
    if (libwebdb_alloc(step))
        return true;
    errors.report(message);
    return false;
}

#endif
