/*
 * libwebdb_parser: the incremental parser of web database API answers.
 *
 * Design. An answer is a sequence of elements, each a length prefix and that
 * many content bytes: a first line (0x01 ... 0x01), data rows made of field
 * elements, and a checksum row holding the MD5 of everything before it. The
 * answer buffer of a cache record grows while the answer arrives and may
 * move when it grows, so the parser keeps only an offset into it
 * (`last_load_position`, the first unconsumed byte). Every call of
 * libwebdb_parser_callback resumes there, consumes each element that is now
 * complete and stops at the first incomplete one; a row is therefore decoded,
 * delivered and hashed exactly once however the bytes are split into chunks.
 *
 * With `stream` set the parser keeps a window, not the answer: at the end
 * of every call the bytes it consumed go back to the cache record, which
 * drops them once the answer is longer than it keeps whole; the offsets
 * then count from the window's start, and the digest, fed as the bytes
 * are consumed, covers them all the same.
 *
 * The parser works on what it is given at libwebdb_parser_init: the cache
 * record whose buffer it reads, the row callbacks, the sink for its error
 * texts and where the first line goes. It knows nothing of requests.
 *
 * Threads: the rule of libwebdb.h (a parser belongs to one request); its
 * digest may hash on a worker thread of its own (libwebdb_digest.h).
 */
#ifndef LIBWEBDB_PARSER_H
#define LIBWEBDB_PARSER_H

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "libwebdb/libwebdb.h"
#include "libwebdb/libwebdb_cache.h"
#include "libwebdb/libwebdb_common.h"
#include "libwebdb/libwebdb_digest.h"

/* Fields one data row may have at most: a row of N zero bytes is N empty
 * fields, and each costs an entry in the arrays handed to the callback. */
#define LIBWEBDB_MAX_ROW_FIELDS 4096

/* Error texts of an answer past a ceiling ("%d"/"%lld": the limit). */
#define LIBWEBDB_TEXT_ROW_LIMIT "Web API answer has a row longer than the limit of %d bytes"
#define LIBWEBDB_TEXT_FIELD_LIMIT "Web API answer has a row of more than %d fields"

/* The row callbacks of a request and when they are called (the options
 * LIBWEBDB_OPTION_CALLBACK_* of libwebdb.h). */
struct libwebdb_parser_callbacks {
    libwebdb_load_callback load = nullptr;
    libwebdb_load_qzup2d_callback load_qzup2d = nullptr; /* used when both are set */
    libwebdb_firstline_callback firstline = nullptr;     /* before the first row, if set */
    void *data = nullptr;                                /* first argument of each */
    int realtime = 1; /* rows while the answer arrives; 0: once it is in */
    int delayed = 0;  /* rows only when the request asks (libwebdb_download) */
};

struct libwebdb_parser {
    int last_load_position = 0;
    /* The first line was read (valid or not; firstline_ok: valid). */
    bool firstline_read = false;
    bool firstline_ok = false;
    /* Set by the owner after libwebdb_parser_init (which leaves it): each
     * call ends by handing the consumed bytes back to the cache record
     * (libwebdb_cache_consume), which may drop them; positions then count
     * from the window's new start. */
    bool stream = false;
    libwebdb_parser_callbacks callbacks;
    libwebdb_cache *cache = nullptr;                  /* not owned */
    libwebdb_error_sink errors;                       /* where failures are reported */
    std::optional<std::string> *configinfo = nullptr; /* receives the first line; not owned */
    libwebdb_digest digest;
    char md5_generated[256];
    char md5_received[256];
    /* Scratch space reused from row to row (not part of the parse state):
     * the row's copy and the arrays handed to the callback, which only
     * grow; row_fields is the field count of the row being delivered (the
     * arrays' entry row_fields is the terminator). */
    std::vector<char> row_copy;
    std::vector<char *> row;
    std::vector<int> rowlength;
    int row_fields = 0;
    /* Offset the buffer must reach before the element at last_load_position
     * can be complete (0: not known); lets a call on a buffer that grew by
     * a few bytes return at once. */
    int pending_end = 0;
    /* Ceilings of one element (first line, data row or checksum row: the
     * content after its length prefix, checked as soon as the prefix is
     * readable) and of the fields of one data row. Set by the owner after
     * libwebdb_parser_init, which leaves them alone. Passing one fails
     * the parse as damage (LIBWEBDB_TEXT_ROW_LIMIT, _FIELD_LIMIT);
     * max_row_bytes INT_MAX is no row ceiling at all. */
    int max_row_bytes = INT_MAX;
    int max_row_fields = LIBWEBDB_MAX_ROW_FIELDS;
    /* An element (a second checksum row or any row) followed the first
     * checksum row: such an answer fails its checksum check. */
    bool after_checksum = false;
    /* A failure was the answer's own fault (corrupted first line or field,
     * incomplete answer, checksum), not the callback's or memory's. */
    bool answer_damaged = false;
};

/* Sets the parser up for a new delivery of the answer held by `cache`
 * (borrowed, as `configinfo` is, until the next init): callbacks, sink
 * and flags are stored, the position is reset to 0, a new digest is
 * started, `md5_generated` is cleared and `md5_received` filled with 0x01
 * bytes. The first line read replaces *configinfo (when given). Nothing is
 * owned by the parser except its scratch space, which it keeps (and
 * reuses) across deliveries. */
void libwebdb_parser_init(libwebdb_parser *parser, const libwebdb_parser_callbacks &callbacks,
                          libwebdb_cache *cache, const libwebdb_error_sink &errors,
                          std::optional<std::string> *configinfo);
/* Decodes the length prefix at `buffer`, `size` bytes being available.
 * Returns the prefix size (1 or more) and stores the content length in
 * *length when prefix and content both lie within `size`; returns 0 (and
 * leaves *length alone) when the element is incomplete. A long-form prefix
 * with more than four length bytes, or a length above INT_MAX, can never be
 * complete in an int-sized buffer and is reported as incomplete. */
int get_length(const unsigned char *buffer, int size, int *length);
/* True, reported to the sink as LIBWEBDB_TEXT_ROW_LIMIT (as damage), when
 * the answer's first line is not yet read, its length prefix declares more
 * content than max_row_bytes, and the buffer holds more bytes than a short
 * error page would (LIBWEBDB_SHORT_BODY, or max_row_bytes when smaller):
 * such a body can never become an answer. Lets the transport, which waits
 * for a complete first line before it parses, stop an endless first line;
 * a short body that is not an answer is left to be reported whole. */
#define LIBWEBDB_SHORT_BODY 65536
bool libwebdb_parser_firstline_too_long(libwebdb_parser *parser);
bool libwebdb_parser_element_too_long(libwebdb_parser *parser);
/* 0 when the answer buffer starts with a complete first line whose content
 * begins and ends with 0x01; 1 otherwise (incomplete, empty or wrong
 * delimiters, or no buffer). Reports nothing. */
int libwebdb_parser_validate_firstline(const libwebdb_parser *parser);
/* Outcome of one libwebdb_parser_callback call. */
enum libwebdb_parse_result {
    LIBWEBDB_PARSE_NO_BUFFER = -1, /* the cache record holds no buffer; nothing reported */
    LIBWEBDB_PARSE_OK = 0,         /* every complete element consumed; call again when more came */
    LIBWEBDB_PARSE_FAILED = 1      /* failure, reported to the sink */
};

/* Consumes every complete element from last_load_position on: the first
 * line (its content goes to *configinfo), data rows (each handed to the
 * callback) and checksum rows (their text kept in md5_received, the digest
 * of what came before in md5_generated). Stops at the first incomplete
 * element: call again when more bytes arrived. A parser with neither
 * callback reads only the first line; once that is consumed every call
 * gives OK and consumes nothing. */
libwebdb_parse_result libwebdb_parser_callback(libwebdb_parser *parser);
/* Reads only the first line of the `size` bytes at `data` (not kept): on
 * a complete, valid one its content replaces *configinfo and the result is
 * OK; an incomplete one changes nothing (OK); an invalid one is reported
 * to `errors` as the parser reports it (FAILED). */
libwebdb_parse_result libwebdb_parser_read_firstline(const char *data, int size,
                                                     std::optional<std::string> *configinfo,
                                                     const libwebdb_error_sink &errors);
/* Judges the delivery once the whole answer is in the buffer: 0 when the
 * first line was read, the buffer was consumed exactly and its one checksum
 * row, the last element, matched the digest; 1 otherwise, the reason
 * reported to the sink. */
int libwebdb_parser_callback_completed(libwebdb_parser *parser);

#endif
