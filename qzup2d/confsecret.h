/*
 * The start-up warning about a configuration file that holds a password
 * other users can read.
 *
 * Main thread, once at start-up, on the store the configuration file was
 * read into (its lines know the file they came from).
 */
#ifndef QZ_CONFSECRET_H
#define QZ_CONFSECRET_H

#include <string>
#include <vector>

#include "lib/config.h"

/* The files of `config`'s lines that set a password and that other users
 * may read (mode o+r), each once, in the order first found. A line sets a
 * password when its key is a secret (SETTING_SECRET) and it has a value,
 * or when its key may hold one (SETTING_MAY_HOLD_SECRET: a URL or host)
 * and its user information holds a password ("user:password@"). Every line of those names counts, not only the one
 * that wins. A file that cannot be stat'ed is left out. */
std::vector<std::string> confsecret_exposed_files(const configuration *config);

/* Logs "Configuration file %s holds a password and is readable by other
 * users.\n" at QZLOG_ERROR for each of confsecret_exposed_files(`config`). */
void confsecret_report(const configuration *config);

#endif
