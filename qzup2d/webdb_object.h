/*
 * The owner of a web database request object, shared by the modules that
 * make requests (the updater, the web database module, the check).
 */
#ifndef QZ_WEBDB_OBJECT_H
#define QZ_WEBDB_OBJECT_H

#include <memory>

#include "libwebdb/libwebdb.h"

/* Frees a request object with libwebdb_free; null is ignored. */
struct webdb_object_deleter {
    void operator()(libwebdb_object *obj) const { libwebdb_free(obj); }
};
using webdb_object_ptr = std::unique_ptr<libwebdb_object, webdb_object_deleter>;

#endif
