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
 * recorded error of a download that still succeeded as ignored. 0 when the
 * data was delivered (from the server or a cache), non-zero otherwise.
 * A success with a recorded error (the cache in place of a failed
 * transfer) also counts as failed for the retry passes (webdb_failed_count
 * and webdb_failed). Counts in qzup2d_stats: such a success in
 * updateFromCacheDownloadsCounter; any
 * other success while downloading is enabled (the server's answer or its
 * "NOUPDATE") sets updateLastServerContactTime to now. Main thread. */
int webdb_download(libwebdb_object *obj);
/* Runs libwebdb_download(obj); a failure with `fail` non-zero raises
 * webdb_failed_count and sets webdb_failed. Returns the download result.
 * The main thread passes 1, the check passes 0 (its failures do not
 * count). */
int webdb_download_internal(libwebdb_object *obj, int fail);

/* The text shown for a password in the dump. */
#define WEBDB_PASSWORD_MASK SETTING_MASK

/* The module's keys, the check's included, in the order of its dump. */
extern const setting_table webdb_settings_table;


/* Update downloads that failed (or fell back to the cache) since initialisation. Written by update
 * downloads and read at the end of each pass (the main thread; atomic so
 * that a download on another thread, as tests make them, is no race). */
extern std::atomic<int> webdb_failed_count;
/* 1 once an update download has failed; 0 after initialisation and after
 * every pass without a failed download (webdb_pass_finished). Written by
 * the main thread, read by the check thread; relaxed is enough (a single
 * flag, no data published with it). */
extern std::atomic<int> webdb_failed;

/* The owner of a request object: frees it with libwebdb_free. */
struct webdb_object_deleter {
    void operator()(libwebdb_object *obj) const { libwebdb_free(obj); }
};
using webdb_object_ptr = std::unique_ptr<libwebdb_object, webdb_object_deleter>;

/*
 * Retry passes. While webdb_failed is set, a periodic check answered by
 * the server requests a pass, but only once the pause after the last
 * failed pass is over: it starts at webdb_applysettingscheck_delay and
 * doubles with every failed pass up to webdb_retry_max_delay; each pause
 * is a random value between half and all of the current one. The first
 * pass without a failed download starts it over.
 */
/* The pause's state. first_ms and max_ms are set from the settings at
 * initialisation; current_ms is the value for the next failed pass, 0 for
 * first_ms. */
struct webdb_retry_backoff {
    long long first_ms = 1000;
    long long max_ms = 300000;
    long long current_ms = 0;
};
/* After a pass that ended at `now_ms` (any clock): with `failed` (a
 * download of the pass failed), the time from which a retry may start,
 * now_ms plus random(current / 2, current), and the current value doubles
 * up to max_ms; without, the pause starts over and the result is 0.
 * `random` gives a whole number in [low, high]. */
long long webdb_retry_after_pass(webdb_retry_backoff *b, bool failed, long long now_ms,
                                 long long (*random)(long long low, long long high));
/* Around every update pass, on the main thread: the start notes the failed
 * download count (and no retry is requested while the pass runs); the end
 * clears webdb_failed when none failed, and schedules the next retry. */
void webdb_pass_started();
void webdb_pass_finished();
/* The check thread's question whether it may request a retry pass now (the
 * pause is over); a yes holds for one request, until the next pass ends. */
bool webdb_retry_take();

/* Seconds a check request may last: a non-periodic one (`periodic` 0)
 * webdb_stall_timeout, a periodic one the longest hold it asks for
 * (webdb_applysettingscheck_web_totaltime plus 10 %, in whole seconds
 * rounded up) plus webdb_stall_timeout; 60 stands in for a stall limit of 0 (off).
 * Any thread, while the module is initialised. */
int webdb_check_time_limit(int periodic);

/*
 * Settings of the check, read by webdb_applysettingscheck.cpp. Written only
 * by initialise and terminate (see above), so the check thread reads them
 * without a lock: it starts after they are written (pthread_create) and is
 * stopped before they are freed.
 */
extern libwebdb_env *webdb_applysettingscheck_env;
extern size_t webdb_thread_stacksize;
extern long long webdb_applysettingscheck_delay; /* ms between periodic checks */
/* "webdelay=%llu" and "webtotaltime=%llu" (ms); none when not built. */
extern std::optional<std::string> webdb_applysettingscheck_web_delay_arg;
extern std::optional<std::string> webdb_applysettingscheck_web_totaltime_arg;
extern long long webdb_applysettingscheck_web_totaltime; /* ms a periodic check is held */
extern int webdb_retry_max_delay; /* s, the cap of the retry and check pauses */
/* ms; an answer "1" requests its pass after a random pause below it (0:
 * at once). */
extern long long webdb_apply_splay;
/* Passes started (webdb_pass_started), for the check thread's pauses that
 * a pass ends. Written by the main thread, read by the check thread. */
extern std::atomic<unsigned long> webdb_passes_started;

#endif
