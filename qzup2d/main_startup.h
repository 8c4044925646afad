/*
 * The start-up and shutdown sequence of the modules: time service,
 * persistent lines, module registry, the configuration load with the
 * configuration rules (qzup2d/checkconfig.h), updater and statistics; and
 * their termination. Main thread only.
 *
 * A failing step of the start-up (here or in the lock, signal and detach
 * steps) leaves one line, its reason, for main_run() to report.
 *
 * The start-up load's policy handle is the global `policy`
 * (QuenzarPolicy *, defined in main_startup.cpp). It is deliberately not
 * declared here: module callbacks take a parameter of that name, and a
 * visible global would shadow-warn in every file that includes this header.
 */
#ifndef QZ_MAIN_STARTUP_H
#define QZ_MAIN_STARTUP_H

#include "lib/settings.h"

/* The daemon's own keys: debug_core_dumps. */
extern const setting_table main_settings_table;

/*
 * Keeps the secrets in memory out of core files: the process is made not
 * dumpable (PR_SET_DUMPABLE 0) and its core size soft limit set to 0.
 * Call first, before anything is read; the start-up load puts both back
 * as they were only when debug_core_dumps is yes.
 */
void main_core_dumps_off();

/*
 * Judges the daemon's fixed places before anything is opened there
 * (checkconfig_place_findings() without a store): QZSUCCESS, or QZFAIL
 * with the first directory others can change as the reason.
 */
int main_check_places();

/* Start-up: main_init_common(), then main_init_qzupdate() if that
 * succeeded. QZSUCCESS if both succeeded, else QZFAIL. */
int main_init();
/* Time service, persistent lines, registry and module registration.
 * QZSUCCESS or QZFAIL. */
int main_init_common();
/* The configuration load, the updater's store, updater and statistics;
 * the store's findings of the configuration rules (qzup2d/checkconfig.h)
 * are logged as ignored after a good load and name the reason of a failed
 * one. QZSUCCESS or QZFAIL (logged, reason recorded). */
int main_init_qzupdate();

/* Shutdown: terminates the modules (last first) and frees the policy,
 * stops the time service, releases the updater. */
void main_terminate();

/* Records the reason of a failed step (printf-style, one line, no "\n"),
 * unless an earlier step already gave one, and hands it at once to the
 * reporter of startup_report_reasons_to(). */
void __attribute__((format(printf, 1, 2))) startup_failed(const char *format, ...);
/* Sets the function that gets each reason as it is recorded (main_run's
 * report on standard error); none before. Main thread, before start-up. */
void startup_report_reasons_to(void (*report)(const char *reason));
/* The reason recorded; "Start-up failed for a reason not known" when no
 * step gave one. */
const char *main_startup_reason();

#endif
