/*
 * The "webdb" module (see webdb.h).
 */
#include "qzup2d/webdb.h"

int webdb_config_initialize(int, configuration *, QuenzarPolicy *, void *)
{
    return 0;
}

std::optional<std::string> webdb_config_dump(configuration *, QuenzarPolicy *)
{
    return std::nullopt;
}

void webdb_config_terminate(int, QuenzarPolicy *) {}

libwebdb_env *webdb_get_global_env()
{
    return nullptr;
}

int webdb_download(libwebdb_object *obj)
{
    return libwebdb_download(obj);
}
