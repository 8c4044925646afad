/*
 * Request objects (libwebdb.cpp): one call of one API, its download and the
 * fallbacks to the cached answer; the public functions are those of
 * libwebdb.h. The request owns its cache record and its parser, and keeps
 * the first error text that it or the modules it drives report.
 */
#ifndef LIBWEBDB_REQUEST_H
#define LIBWEBDB_REQUEST_H

#include <memory>
#include <optional>
#include <string>

#include "libwebdb/libwebdb.h"
#include "libwebdb/libwebdb_cache.h"
#include "libwebdb/libwebdb_common.h"
#include "libwebdb/libwebdb_download_curl.h"
#include "libwebdb/libwebdb_parser.h"

struct libwebdb_object {
    std::optional<std::string> error_message;
    /* libwebdb_error_detail's text; only with error_message. */
    std::optional<std::string> error_detail;
    std::string api;
    std::optional<std::string> api_arguments;
    std::optional<std::string> api_post_arguments;
    libwebdb_parser_callbacks callbacks;
    libwebdb_reset_callback reset_callback = nullptr;
    int load_callback_download_only = 0;
    int exit_fd = -1;
    int io_timeout = -1;
    int connect_timeout = -1;
    std::unique_ptr<libwebdb_cache, libwebdb_cache_deleter> cache;
    int download_enabled = 1;
    std::optional<std::string> configinfo;
    std::optional<std::string> url; /* only while a transfer is under way */
    libwebdb_parser parser;
    libwebdb_source source = LIBWEBDB_SOURCE_UNKNOWN;
    /* The current download's answer status; cleared by libwebdb_download,
     * set by the transport while the answer arrives. */
    libwebdb_answer_status status;
    /* Between libwebdb_download_start and libwebdb_download_finish: the
     * posted body, the connections of an environment that keeps none
     * (declared before the transfer, which is freed first), the transfer
     * (none when none could be made) and the result when there is none. */
    std::string postdata;
    libwebdb_kept_connections own_connections;
    std::unique_ptr<libwebdb_transfer, libwebdb_transfer_deleter> transfer;
    libwebdb_transfer_result pending = LIBWEBDB_TRANSFER_NOUPDATE;
    bool started = false;
};

/* Bytes of a message that an error text keeps; longer ones are cut there
 * and " [...]" follows. */
#define LIBWEBDB_ERROR_TEXT_MAX 1024u

/* Records "message (URL or URL prefix)" unless an error is recorded already;
 * a password in the URL's user information is shown as "****". The message
 * keeps its first LIBWEBDB_ERROR_TEXT_MAX bytes, then " [...]". A null
 * request is ignored. */
void libwebdb_set_error(libwebdb_object *obj, const char *message);
/* The sink through which the parser and the transport report to `obj`
 * (libwebdb_set_error). */
libwebdb_error_sink libwebdb_object_errors(libwebdb_object *obj);

#endif
