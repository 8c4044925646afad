/*
 * What every libwebdb module shares: the sink through which a module
 * reports an error text of a request, and the out-of-memory step that
 * reports to it (the owner of malloc'd text and alloc_ok() itself are
 * base/alloc.h's).
 */
#ifndef LIBWEBDB_COMMON_H
#define LIBWEBDB_COMMON_H

#include "base/alloc.h"

/* Where a module reports the error texts of a request. The request keeps
 * the first one, formatted as libwebdb_error() shows it (`record` is its
 * libwebdb_set_error, see libwebdb_request.h); a sink without `record`
 * drops every text. A text may come with a detail for the operator
 * (libwebdb_error_detail), kept with the text it explains; a sink without
 * `record_detail` drops details. Valid while the request lives. */
struct libwebdb_error_sink {
    void (*record)(void *owner, const char *message) = nullptr;
    void (*record_detail)(void *owner, const char *message, const char *detail) = nullptr;
    void *owner = nullptr;

    void report(const char *message) const
    {
        if (record != nullptr)
            record(owner, message);
    }
    /* `message` with `detail` (null: none). */
    void report(const char *message, const char *detail) const
    {
        if (record_detail != nullptr)
            record_detail(owner, message, detail);
        else
            report(message);
    }
};

/* alloc_ok() (base/alloc.h) that also reports `message` to `errors` when
 * memory ran out: each out-of-memory path with an error text is one call. */
template <typename Step>
bool libwebdb_alloc_or_report(const libwebdb_error_sink &errors, const char *message,
                              Step &&step) noexcept
{
    if (alloc_ok(step))
        return true;
    errors.report(message);
    return false;
}

#endif
