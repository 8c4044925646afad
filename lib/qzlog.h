/*
 * The one reporting call of every module.
 *
 * qzlog_send() formats a printf-style message and routes it by level.
 * Until the log files are open a message goes to standard error unchanged
 * (debug messages are dropped), unless silent mode is on. Every format
 * ends with its own "\n": nothing adds a line end.
 *
 * Thread safety: qzlog_send() and qzlog_memory_error__() may be called from
 * any thread at any time, before the log module starts and after it stops.
 */
#ifndef QZ_QZLOG_H
#define QZ_QZLOG_H

#include <stdarg.h>

#include <optional>
#include <string>

struct configuration;
struct QuenzarPolicy;

#define QZLOG_MESSAGE 1
#define QZLOG_REMOTEADMIN 2
#define QZLOG_DEBUG 3
#define QZLOG_ERROR 4
#define QZLOG_WARNING 4
#define QZLOG_EMERG 4

/* Non-zero: nothing is ever written to standard error. Starts at 0. */
extern volatile int qzlog_silent_mode;

void qzlog_send(int log_type, const char *msg, ...) __attribute__((format(printf, 2, 3)));
void qzlog_send_va(int log_type, const char *msg, va_list ap) __attribute__((format(printf, 2, 0)));

/*
 * Reports an allocation failure at `file`:`lineno`, at most once a minute
 * by the time service's cached clock; failures in between are counted and
 * named in the next report.
 */
void qzlog_memory_error__(const char *file, int lineno);
#define sendMemoryMessage() qzlog_memory_error__(__FILE__, __LINE__)

/* The log module's callbacks, registered as "qzlog". */
int qzlog_config_initialize(int onStartup, configuration *config, QuenzarPolicy *policy, void *db);
std::optional<std::string> qzlog_config_dump(configuration *config, QuenzarPolicy *policy);
void qzlog_config_terminate(int onShutdown, QuenzarPolicy *policy);

#endif
