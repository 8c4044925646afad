/*
 * The daemon's configuration modules (see modules.h).
 */
#include "qzup2d/modules.h"

#include "lib/qzlog.h"
#include "lib/snmp_lib.h"
#include "qzup2d/main_startup.h"
#include "qzup2d/update.h"
#include "qzup2d/webdb.h"

// Built on the first call and kept until exit, so the returned reference stays valid.
// main_init_common() registers each row and daemon_settings_tables() takes its key table from the
// same row, so a module added here reaches both.
const std::vector<daemon_module> &daemon_modules()
{
    static const std::vector<daemon_module> modules = {
        {"qzlog", qzlog_config_initialize, qzlog_config_dump, qzlog_config_terminate,
         &qzlog_settings_table},
        {"webdb", webdb_config_initialize, webdb_config_dump, webdb_config_terminate,
         &webdb_settings_table},
        {"snmp_lib", snmp_lib_config_initialize, snmp_lib_config_dump, snmp_lib_config_terminate,
         &snmp_lib_settings_table},
    };
    return modules;
}

const std::vector<const setting_table *> &daemon_settings_tables()
{
    // The lambda runs once, on the first call, and concurrent first callers wait for the finished
    // list: 2 + 3 + 2 = 7 table addresses.
    static const std::vector<const setting_table *> tables = [] {
        std::vector<const setting_table *> all = {&settings_common_table, &qzpolicy_settings_table};
        for (const daemon_module &m : daemon_modules())
            all.push_back(m.settings);
        // No row of daemon_modules() carries these two tables, so the loop cannot supply them.
        all.push_back(&update_settings_table);
        all.push_back(&main_settings_table);
        return all;
    }();
    return tables;
}
