/*
 * Memory: an allocation failure as a result, and the owner of malloc'd
 * text. Header only; includes nothing but the standard library, so that
 * lib/, libwebdb/ and qzup2d/ may all include it.
 *
 * DESIGN: no exception leaves the step that allocates. An allocating step
 * (copying or joining strings, growing a container) runs inside alloc_ok(),
 * which catches std::bad_alloc and std::length_error (a size that cannot
 * be had), and only those, and turns them into the result false; the
 * caller turns that into its own failure result in one line. Nothing else
 * in lib/, libwebdb/ and qzup2d/ throws an exception to be caught (but
 * starting a std::thread, caught where libwebdb starts its workers), so no
 * other exception is caught here. The forms that also report the failure
 * sit with their reporting call: alloc_ok_or_log() in lib/report.h,
 * libwebdb_alloc_or_report() in libwebdb/libwebdb_common.h.
 *
 * clang's thread-safety analysis does not see the caller's locks inside
 * the step (a lambda): a step that would change data guarded by a lock
 * builds a local value instead, which the caller moves into place (a move
 * does not allocate), or only reserves room that the caller then fills.
 *
 * Any thread may call alloc_ok(); it takes no lock.
 */
#ifndef BASE_ALLOC_H
#define BASE_ALLOC_H

#include <stdlib.h>

#include <memory>
#include <new>
#include <stdexcept>

/* Runs `step()`. true when it ran through; false when it ran out of
 * memory (threw std::bad_alloc or std::length_error), with whatever it
 * changed before that left as it is. Never throws. */
template <typename Step>
bool alloc_ok(Step &&step) noexcept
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

/* The owner of text or bytes allocated with malloc() (strdup, urlencode, a
 * malloc'd buffer and the like): frees them with free(). */
struct malloc_text_deleter {
    void operator()(char *text) const { free(text); }
};
using malloc_text = std::unique_ptr<char[], malloc_text_deleter>;

#endif
