/*
 * Module registry and configuration load.
 *
 * A module is a name with three callbacks: initialize, dump and terminate.
 * The registry keeps the modules in registration order. A load reads a
 * configuration file into a fresh store, terminates every module for the
 * coming load (last first, onShutdown 0, no policy), initialises every
 * module from the store (first first), writes the running-configuration
 * dump to the debug log and to "../var/run/PROGRAM.BASENAME[.failed]"
 * (relative to the working directory), frees the store and hands back a
 * policy handle that identifies the load.
 *
 * Thread safety: none. The registry and loads belong to the main thread
 * (registration and the load at start-up, qzpolicy_free() at shutdown);
 * module callbacks run on the calling thread.
 */
#ifndef QZ_QZPOLICY_H
#define QZ_QZPOLICY_H

#include <sys/time.h>

#include <list>
#include <optional>
#include <string>

#include "lib/config.h"
#include "lib/settings.h"

/* The identification of one load. */
struct qzpolicy_loadid {
    struct timeval starttime; /* wall clock just after the policy was allocated */
    struct timeval stoptime;  /* wall clock after the load's store was freed */
    struct timeval loadtime;  /* stoptime - starttime */
    double loadid;            /* sequence number of the load: 1.0 for the first */
};

/* The handle of one load. Only `loadid` is used by this daemon. */
struct QuenzarPolicy {
    qzpolicy_loadid loadid;
};

/*
 * Module callbacks.
 * initialize: reads the module's settings from `config` (valid only during
 *   the call) and starts the module; `db` is passed through unchanged.
 *   Returns 0 on success, anything else on failure.
 * dump: the module's effective settings as lines "name value\n", or none
 *   for "no configuration".
 * terminate: with onShutdown 0 releases only what must not survive into a
 *   new load (also called before the first initialise, with no policy);
 *   otherwise stops the module completely.
 */
typedef int (*qzpolicy_config_initialize)(int onStartup, configuration *config,
                                          QuenzarPolicy *policy, void *db);
typedef std::optional<std::string> (*qzpolicy_config_dump)(configuration *config,
                                                           QuenzarPolicy *policy);
typedef void (*qzpolicy_config_terminate)(int onShutdown, QuenzarPolicy *policy);

/* One registry entry. Null callbacks are skipped. */
struct qzpolicy_module {
    std::optional<std::string> name; /* owned copy; none when registered with a null name */
    qzpolicy_config_initialize config_initialize = nullptr;
    qzpolicy_config_dump config_dump = nullptr;
    qzpolicy_config_terminate config_terminate = nullptr;
    const setting_table *settings = nullptr; /* the module's keys; none: not told */
};

/*
 * The registry, in registration order, duplicates allowed. Absent until
 * qzpolicy_module_init(); then lives until the process exits. No lock: main
 * thread only. Tests may reset it to start from a registry never created.
 */
extern std::optional<std::list<qzpolicy_module>> qzpolicy_modules;

/*
 * The process-wide load counter: advanced by 1.0 at every qzpolicy_load()
 * call, also by loads that fail. Starts at 0.0. No lock: main thread only.
 */
extern double qzpolicy_load_counter;

/* Creates the registry. 0 created; 1 if it already exists (nothing changes)
 * or cannot be created. */
int qzpolicy_module_init();

/* The loader's own key: module_config_dump. */
extern const setting_table qzpolicy_settings_table;

/*
 * Appends a module holding a copy of `name` (a null name stays none), the
 * three callbacks (each may be null) and the table of its keys (may be
 * null). 0 appended; 1 if there is no
 * registry or memory runs out (nothing is appended).
 */
int qzpolicy_module_append(const char *name, qzpolicy_config_initialize config_initialize,
                           qzpolicy_config_dump config_dump,
                           qzpolicy_config_terminate config_terminate,
                           const setting_table *settings = nullptr);

/*
 * Performs one configuration load of `filename`, passing `db` to every
 * initialize and `onStartup` as its first argument. Returns the new policy,
 * owned by the caller until qzpolicy_free(), or null on any failure (logged
 * here). After any failure but the allocation of the policy record itself,
 * every module has already been terminated with onShutdown = onStartup.
 */
QuenzarPolicy *qzpolicy_load(const char *filename, void *db, int onStartup);

/* Terminates every module, last registered first, with `onShutdown` and
 * `policy`, then frees `policy` (null allowed). */
void qzpolicy_free(QuenzarPolicy *policy, int onShutdown);

/*
 * Writes the running-configuration dump of every module to the debug log
 * and, when a file name can be built, to "../var/run/%s.%s%s" (program_name
 * from `config`, base name of `filename`, ".failed" when `failed` is
 * non-zero). Does nothing without a registry or when module_config_dump is
 * false in `config`. The file is written as a new file beside that name
 * (NAME.new, created with O_EXCL and mode 0600) and renamed over it when
 * complete, so a link at the name is replaced and never followed. A
 * missing directory skips the file silently; any other failure to write
 * it reports "Could not write the configuration dump %s: %s\n" at
 * QZLOG_ERROR and leaves the previous dump.
 */
void qzpolicy_module_config_dump(const char *filename, configuration *config,
                                 QuenzarPolicy *policy, int failed);

#endif
