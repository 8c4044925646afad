/*
 * The install root and paths below it.
 *
 * The root comes from the environment variable QZ_PATH; when that is not
 * set, "/usr/local/quenzar" is used and also put into the environment
 * (without overwriting), so child processes see the same root.
 */
#ifndef QZ_QZPATH_H
#define QZ_QZPATH_H

#include <atomic>
#include <optional>
#include <string>

/*
 * The install root: null until qzpath_init() has run, then the value of
 * QZ_PATH (not copied; it lives in the process environment) or the
 * constant "/usr/local/quenzar". Never freed. Atomic because start-up code
 * may repeat qzpath_init() while other threads read the root; the text it
 * points at never changes.
 */
extern std::atomic<const char *> qzpath_path;

/*
 * Looks up QZ_PATH again and sets qzpath_path. If it is unset, sets it to
 * "/usr/local/quenzar" (setenv without overwrite). Changes the process
 * environment: call it on the main thread, while no other thread reads or
 * changes the environment.
 */
void qzpath_init();

/*
 * A new string: the root followed by `path` ("%s%s" when `path` begins
 * with "/", else "%s/%s"); nothing is normalised. Calls qzpath_init()
 * first if it has never run. std::nullopt for a null `path` or when out of
 * memory. Any thread may call it.
 */
std::optional<std::string> qzpath_append(const char *path);

#endif
