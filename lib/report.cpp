/*
 * The reporting call below the log module and its default sink (see
 * report.h).
 */
#include "lib/report.h"

#include <stdio.h>

// Passes each variadic message as a va_list to the one current sink, falling back to the standard
// error writer while the stored pointer is null.
std::atomic<int> qzlog_silent_mode{0};

namespace {

__attribute__((format(printf, 2, 0))) void report_to_stderr(int level, const char *format,
                                                            va_list ap)
{
    // Levels 1, 2 and 4 pass; 0, 3 and 5 are dropped.
    if (qzlog_silent_mode || level < QZLOG_MESSAGE || level == QZLOG_DEBUG || level > QZLOG_ERROR)
        return;
    vfprintf(stderr, format, ap);
}

std::atomic<report_sink> report_current{nullptr};

}  // namespace

void report_set_sink(report_sink sink)
{
    report_current.store(sink, std::memory_order_release);
}

void report_send(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    report_send_va(level, format, ap);
    va_end(ap);
}

void report_send_va(int level, const char *format, va_list ap)
{
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // the sink in between.
    report_sink sink = report_current.load(std::memory_order_acquire);
    (sink ? sink : report_to_stderr)(level, format, ap);
}
