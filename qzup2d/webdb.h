/*
 * The "webdb" module: the daemon's settings for the web database API, its
 * two API environments, the download wrapper of every update download, and
 * the apply-settings check thread.
 */
#ifndef QZ_WEBDB_H
#define QZ_WEBDB_H

#include <optional>
#include <string>

#include "lib/config.h"
#include "lib/qzpolicy.h"
#include "libwebdb/libwebdb.h"

/* Module callbacks, registered as "webdb". */
int webdb_config_initialize(int onStartup, configuration *config, QuenzarPolicy *policy, void *db);
std::optional<std::string> webdb_config_dump(configuration *config, QuenzarPolicy *policy);
void webdb_config_terminate(int onShutdown, QuenzarPolicy *policy);

/* The main environment ("qzup2d_config"), or null before initialisation. */
libwebdb_env *webdb_get_global_env();
/* Runs one update download; 0 when the data was delivered (from the server
 * or a cache), non-zero otherwise (counted in webdb_failed). Main thread. */
int webdb_download(libwebdb_object *obj);

#endif
