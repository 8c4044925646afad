/*
 * The "webdb" module: the daemon's settings for the web database API, its
 * two API environments, the download wrapper of every update download, and
 * the apply-settings check thread (webdb_applysettingscheck.h).
 *
 * Life cycle: uninitialised -> webdb_config_initialize() at the start-up
 * load (environments made, check thread running when enabled, one
 * start-up check done) -> webdb_config_terminate() with onShutdown set at
 * shutdown or after a failed load. Settings and environments are written
 * only by those two calls, on the main thread, while no update pass runs
 * and while the check thread does not run.
 */
#ifndef QZ_WEBDB_H
#define QZ_WEBDB_H

#include <stddef.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "lib/config.h"
#include "lib/qzpolicy.h"
#include "lib/settings.h"
#include "libwebdb/libwebdb.h"
#include "qzup2d/schedule.h"
#include "qzup2d/webdb_object.h"

/*
 * Module callbacks, registered as "webdb".
 * initialize: reads the webdb_ settings from `config`, builds the URL and
 *   arguments, creates both environments, starts the check thread when
 *   enabled and performs one start-up check. 0 success; 1 failure (one
 *   QZLOG_ERROR message names the cause). `policy` and `db` are unused.
 * dump: the module's settings as "name value\n" lines; passwords (the
 *   password setting and one inside a user:password@ URL) appear only as
 *   WEBDB_PASSWORD_MASK. None when the text cannot be built.
 * terminate: nothing with onShutdown 0; otherwise stops the check thread,
 *   frees settings and environments and ends libcurl's global state.
 */
int webdb_config_initialize(int onStartup, configuration *config, QuenzarPolicy *policy, void *db);
std::optional<std::string> webdb_config_dump(configuration *config, QuenzarPolicy *policy);
void webdb_config_terminate(int onShutdown, QuenzarPolicy *policy);

/* The main environment ("qzup2d_config"), or null before initialisation
 * and after termination. Owned by the module. Main thread. */
libwebdb_env *webdb_get_global_env();
/* Runs one update download: webdb_download_internal(obj, 1), and logs a
 * recorded error of a download that still succeeded as ignored (its
 * detail, if any, on the next line: webdb_log_error_detail). 0 when the
 * data was delivered (from the server or a cache), non-zero otherwise.
 * A success with a recorded error (the cache in place of a failed
 * transfer) also counts as failed for the retry passes (webdb_failed_count
 * and webdb_failed, qzup2d/schedule.h). Counts in qzup2d_stats: such a success in
 * updateFromCacheDownloadsCounter; any
 * other success while downloading is enabled (the server's answer or its
 * "NOUPDATE") sets updateLastServerContactTime to now. Main thread. */
int webdb_download(libwebdb_object *obj);
/* webdb_download() in two steps, for a request sent with
 * libwebdb_download_start(): webdb_download_wait() waits for its answer
 * (libwebdb_download_finish) and counts as webdb_download() does, logging
 * nothing; webdb_download_report() then logs what webdb_download() logs
 * and returns the result `result` of the wait. Main thread. */
int webdb_download_wait(libwebdb_object *obj);
int webdb_download_report(libwebdb_object *obj, int result);
/* Logs the detail of the request's recorded error (libwebdb_error_detail)
 * as "Detail: TEXT", an error-log line meant to follow the line that logs
 * the error itself; nothing when there is none. Any thread. */
void webdb_log_error_detail(libwebdb_object *obj);
/* For the end of a successful pass (every configured file and directory
 * list asked for): removes the cache files of the names the main
 * environment recorded but no request asked for since the last sweep
 * (libwebdb_env_cache_sweep); a failure to rewrite the index is logged.
 * Main thread. */
void webdb_cache_sweep();
/* Runs libwebdb_download(obj); a failure with `fail` non-zero raises
 * webdb_failed_count and sets webdb_failed. Returns the download result.
 * The main thread passes 1, the check passes 0 (its failures do not
 * count). */
int webdb_download_internal(libwebdb_object *obj, int fail);

/* webdb_download_pipeline: how many downloads of one directory list may be
 * under way at once, each on a kept connection of its own (1: one after
 * the other). Written by the module's initialisation; main thread. */
extern int webdb_download_pipeline;

/* The text shown for a password in the dump. */
#define WEBDB_PASSWORD_MASK SETTING_MASK

/* The module's keys, the check's and the schedule's included, in the
 * order of its dump. */
extern const setting_table webdb_settings_table;


/* The check environment ("qzup2d_applysettngscheck"), or null before
 * initialisation and after termination. Owned by the module; the check
 * uses it (webdb_applysettingscheck_use). */
extern libwebdb_env *webdb_applysettingscheck_env;

#endif
