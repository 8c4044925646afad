/*
 * The file updater: the configured update instances and the update pass.
 */
#ifndef QZ_UPDATE_H
#define QZ_UPDATE_H

#include "lib/config.h"

/* Builds the instance lists from `config`, sets the holding file path and
 * looks up the owner ids. Always 0. Main thread, at start-up. */
int update_init(const configuration *config);
/* Releases the instance lists and the holding file path. Main thread. */
void update_terminate();
/* One update pass over every configured file and directory. Always 0.
 * Main thread. */
int update_run();
/* Files installed by the last pass (0 before the first). Main thread. */
int update_installed_count();

#endif
