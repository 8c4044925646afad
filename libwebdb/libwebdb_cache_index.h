/*
 * libwebdb_cache_index: the names whose files an environment wrote into
 * its cache directory, kept in the index file "DIR/libwebdb.index" (one
 * name a line; no cache name can take that file's name, which ends in
 * neither ".cache" nor ".temp"), so that files of names no longer asked
 * for can be given back, and temporary files left by a killed process
 * removed, without touching any file the environment did not write.
 *
 * A name is recorded (appended to the index) before its first temporary
 * file is created; names holding a line end are never recorded, and so
 * never removed. The index is read on first use. A name asked for by a
 * request is noted as used until the next sweep. Threads: the rule of
 * libwebdb.h (the environment's requests' thread); no lock.
 */
#ifndef LIBWEBDB_CACHE_INDEX_H
#define LIBWEBDB_CACHE_INDEX_H

#include <set>
#include <string>

struct libwebdb_cache_index {
    bool loaded = false;          /* `recorded` holds the index file's names */
    std::set<std::string> recorded;
    std::set<std::string> used;   /* asked for since the last sweep */
};

/* The index file of the cache directory `dir`. May throw bad_alloc. */
std::string libwebdb_cache_index_path(const std::string &dir);
/* Records `name` (in memory and in the index file) unless it is recorded
 * already. 0 recorded (or already); -1 not (no memory, a line end in the
 * name, or the index cannot be written: the file is then still written,
 * only never swept). */
int libwebdb_cache_index_record(libwebdb_cache_index *index, const std::string &dir,
                                const std::string &name);
/* Notes `name` as used until the next sweep. */
void libwebdb_cache_index_use(libwebdb_cache_index *index, const std::string &name);
/* Removes "DIR/NAME.cache" and "DIR/NAME.temp" of every recorded name not
 * used since the last sweep, forgets those names (the index file is
 * rewritten: a temporary index renamed over it), and starts a new use
 * period. The names removed are passed to `removed` (with `data`) when
 * given. 0 done; -1 the index could not be read or rewritten (what was
 * removed stays removed; the old index may still name it, harmlessly). */
int libwebdb_cache_index_sweep(libwebdb_cache_index *index, const std::string &dir,
                               void (*removed)(void *data, const char *name), void *data);
/* Removes "DIR/NAME.temp" of every recorded name: for start-up, before any
 * request, when every temporary file is one a killed process left. 0
 * done; -1 the index could not be read. */
int libwebdb_cache_index_remove_temps(libwebdb_cache_index *index, const std::string &dir);

#endif
