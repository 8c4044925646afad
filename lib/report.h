/*
 * The reporting call of the modules the log module itself builds on (the
 * configuration store, the file helpers, the time service), the levels
 * every module reports at, and the standard-error policy.
 *
 * report_send() hands a printf-style message and its level to the sink.
 * The log module installs its own call, qzlog_send_va(), as the sink when
 * it starts, and leaves it installed. Until then, and in a program without
 * the log module, the default sink writes the message unchanged to
 * standard error unless silent mode is on, dropping QZLOG_DEBUG messages
 * and unknown levels: what qzlog_send() writes there while no log is
 * open. Every format ends with its own "\n": nothing adds a line end.
 *
 * DESIGN: this module depends on nothing in lib/, so that the modules
 * below the log module report without depending on it; the log module
 * depends on them and plugs itself in from above.
 *
 * Thread safety: report_send() and report_set_sink() may be called from
 * any thread at any time. The sink is an atomic pointer: a message sent
 * while the sink changes goes to the old or to the new one. No lock.
 */
#ifndef QZ_REPORT_H
#define QZ_REPORT_H

#include <stdarg.h>

#include <atomic>

#include "base/alloc.h"

#define QZLOG_MESSAGE 1
#define QZLOG_REMOTEADMIN 2
#define QZLOG_DEBUG 3
#define QZLOG_ERROR 4
#define QZLOG_WARNING 4
#define QZLOG_EMERG 4

/* Non-zero: nothing is ever written to standard error, neither by the
 * default sink nor by the log module. Starts at 0; set by
 * qzlog_config_initialize() when "stderr_allowed" is not true. Atomic
 * (relaxed is enough: it orders nothing) because other threads may report
 * while the log module initialises. */
extern std::atomic<int> qzlog_silent_mode;

/* Where report_send() delivers: the message `format` with its arguments
 * `ap` at `level` (a QZLOG_ level). */
using report_sink = void (*)(int level, const char *format, va_list ap);

/* Makes `sink` the sink of every later report_send(); null restores the
 * default sink. */
void report_set_sink(report_sink sink);

void report_send(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void report_send_va(int level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* alloc_ok(), and when the step ran out of memory, reports the message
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
    report_send_va(QZLOG_ERROR, format, ap);
    va_end(ap);
    return false;
}

#endif
