/*
 * The "snmp_lib" module: an embedded SNMP master agent on its own thread,
 * with registration calls for read-only scalars.
 */
#ifndef QZ_SNMP_LIB_H
#define QZ_SNMP_LIB_H

#include <optional>
#include <string>

#include "lib/config.h"
#include "lib/qzpolicy.h"

/* Module callbacks, registered as "snmp_lib". */
int snmp_lib_config_initialize(int onStartup, configuration *config, QuenzarPolicy *policy,
                               void *db);
std::optional<std::string> snmp_lib_config_dump(configuration *config, QuenzarPolicy *policy);
void snmp_lib_config_terminate(int onShutdown, QuenzarPolicy *policy);

#endif
