/*
 * The "snmp_lib" module (see snmp_lib.h).
 */
#include "lib/snmp_lib.h"

int snmp_lib_config_initialize(int, configuration *, QuenzarPolicy *, void *)
{
    return 0;
}

std::optional<std::string> snmp_lib_config_dump(configuration *, QuenzarPolicy *)
{
    return std::nullopt;
}

void snmp_lib_config_terminate(int, QuenzarPolicy *) {}
