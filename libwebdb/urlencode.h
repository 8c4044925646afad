/*
 * URLs: encoding of argument values (urlencode, public in libwebdb.h) and
 * the masking of a password in a URL's user information, as every error
 * text shows a URL (libwebdb_mask_url, public in libwebdb.h, and its C++
 * form here). Pure functions of their arguments: any thread.
 */
#ifndef LIBWEBDB_URLENCODE_H
#define LIBWEBDB_URLENCODE_H

#include <string>

#include "libwebdb/libwebdb.h"

/* libwebdb_mask_url() on a std::string. May throw std::bad_alloc. */
std::string libwebdb_mask_url_text(const std::string &url);

#endif
