/*
 * The daemon's configuration modules and the tables of every key it
 * reads: one list, which start-up registers and the configuration rules
 * judge a file by.
 *
 * Constant data; any thread.
 */
#ifndef QZ_MODULES_H
#define QZ_MODULES_H

#include <vector>

#include "lib/qzpolicy.h"
#include "lib/settings.h"

/* One configuration module: its registered name, callbacks and keys. */
struct daemon_module {
    const char *name;
    qzpolicy_config_initialize config_initialize;
    qzpolicy_config_dump config_dump;
    qzpolicy_config_terminate config_terminate;
    const setting_table *settings;
};

/* The modules in registration order ("qzlog", "webdb", "snmp_lib"): they
 * are initialised and dumped in this order and terminated in reverse. */
const std::vector<daemon_module> &daemon_modules();

/* Every table of the daemon's keys: the keys all modules share, the
 * loader's, each module's (in registration order), the updater's and
 * start-up's own (main_settings_table), which start-up reads from a store
 * of its own. */
const std::vector<const setting_table *> &daemon_settings_tables();

#endif
