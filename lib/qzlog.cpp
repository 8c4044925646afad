/*
 * Reporting calls: routing of a message by level.
 *
 * Until the log module opens its files, every level but debug goes to
 * standard error exactly as formatted, without a time stamp; silent mode
 * drops everything. Debug messages have nowhere to go before a debug log
 * exists and are dropped.
 */
#include "lib/qzlog.h"

#include <stdio.h>
#include <time.h>

#include <atomic>

#include "lib/qztime.h"

volatile int qzlog_silent_mode = 0;

void qzlog_send(int log_type, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    qzlog_send_va(log_type, msg, ap);
    va_end(ap);
}

void qzlog_send_va(int log_type, const char *msg, va_list ap)
{
    switch (log_type) {
    case QZLOG_MESSAGE:
    case QZLOG_REMOTEADMIN:
    case QZLOG_ERROR:
        break;
    case QZLOG_DEBUG:
        /* No debug log record exists before the log module: dropped. */
        return;
    default:
        return;
    }
    if (qzlog_silent_mode)
        return;
    vfprintf(stderr, msg, ap);
}

namespace {
/* Throttling state of qzlog_memory_error__; races only miscount. */
std::atomic<time_t> lastMessage{0};
std::atomic<int> count{0};
}

void qzlog_memory_error__(const char *file, int lineno)
{
    time_t now = current_time.load(std::memory_order_relaxed);
    time_t last = lastMessage.load(std::memory_order_relaxed);
    if (now < last + 60) {
        count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    int failed = count.exchange(0, std::memory_order_relaxed);
    if (failed == 0)
        qzlog_send(QZLOG_ERROR, "Failed to allocate memory in file %s line %d\n", file, lineno);
    else
        qzlog_send(QZLOG_ERROR,
                   "Failed to allocate memory in file %s line %d (failed %d times in last %d seconds)\n",
                   file, lineno, failed, (int)(now - last));
    lastMessage.store(now, std::memory_order_relaxed);
}

int qzlog_config_initialize(int, configuration *, QuenzarPolicy *, void *)
{
    return 0;
}

std::optional<std::string> qzlog_config_dump(configuration *, QuenzarPolicy *)
{
    return std::nullopt;
}

void qzlog_config_terminate(int, QuenzarPolicy *) {}
