/*
 * Memory: an allocation failure as a result, and the owner of malloc'd
 * text.
 *
 * DESIGN: no std::bad_alloc leaves the step that allocates. An allocating
 * step (copying or joining strings, growing a container) runs inside
 * alloc_ok() or alloc_ok_or_log(), which catch std::bad_alloc, and only
 * it, and turn it into the result false; the caller turns that into its
 * own failure result in one line. Nothing else in lib/ and qzup2d/ throws
 * an exception to be caught, so no other exception is caught here.
 *
 * clang's thread-safety analysis does not see the caller's locks inside
 * the step (a lambda): a step that would change data guarded by a lock
 * builds a local value instead, which the caller moves into place (a move
 * does not allocate), or only reserves room that the caller then fills.
 *
 * Any thread may call these; they take no lock (alloc_ok_or_log logs
 * through qzlog_send, which takes the log's locks).
 */
#ifndef QZ_ALLOC_H
#define QZ_ALLOC_H

#include <stdarg.h>
#include <stdlib.h>

#include <memory>
#include <new>

#include "lib/qzlog.h"

/* Runs `step()`. true when it ran through; false when it ran out of
 * memory (threw std::bad_alloc), with whatever it changed before that
 * left as it is. */
template <typename Step>
bool alloc_ok(Step &&step)
{
    try {
        step();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

/* alloc_ok(), and when the step ran out of memory, logs the message
 * `format` with its arguments at QZLOG_ERROR before returning false. */
template <typename Step>
bool alloc_ok_or_log(Step &&step, const char *format, ...) __attribute__((format(printf, 2, 3)));

template <typename Step>
bool alloc_ok_or_log(Step &&step, const char *format, ...)
{
    if (alloc_ok(step))
        return true;
    va_list ap;
    va_start(ap, format);
    qzlog_send_va(QZLOG_ERROR, format, ap);
    va_end(ap);
    return false;
}

/* The owner of text allocated with malloc() (strdup, urlencode and the
 * like): frees it with free(). */
struct malloc_text_deleter {
    void operator()(char *text) const { free(text); }
};
using malloc_text = std::unique_ptr<char, malloc_text_deleter>;

#endif
