/*
 * libwebdb_parser (libwebdb_parser.h).
 *
 * Hashing is batched: the covered bytes consumed by one call form contiguous
 * runs, and each run is handed to MD5_Update in one piece (before a checksum
 * row, before a long row is delivered, and before the call returns), which
 * gives the same digest as hashing row by row at a fraction of the per-row
 * cost. When the element at the position is incomplete but its prefix is
 * readable, the offset the buffer must reach (`pending_end`) is kept, so a
 * call after a small append returns at once.
 *
 * Delivery copies a row's content into a scratch buffer kept in the parser
 * record, turns the first prefix byte of every field into a NUL (terminating
 * the field before it) and points the `row` entries into that copy. The
 * scratch vectors keep their capacity from row to row and from delivery to
 * delivery, so a long answer allocates only while its rows keep growing.
 */
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "libwebdb/libwebdb_parser.h"

namespace {

constexpr unsigned char FIRSTLINE_DELIMITER = 0x01;
constexpr unsigned char NULL_FIELD = 0x17;
constexpr unsigned char CHECKSUM_MARK = 0x04;

const char MSG_FIRST_CHAR[] =
    "API call did not return valid response.  First line was corrupted: first character invalid.";
const char MSG_LAST_CHAR[] =
    "API call did not return valid response.  First line was corrupted: last character invalid.";
const char MSG_CORRUPTED[] = "Corrupted string";
const char MSG_NOMEM[] = "Could not allocate buffer memory to parse response";
const char MSG_NOTHING[] = "Parser: nothing was available to parse";
const char MSG_INCOMPLETE[] = "Parser: unable to parse the complete buffer";
const char MSG_MD5[] = "Parser: MD5 checksum did not match";

/* Reports a fault of the answer itself (not of the callback or of memory). */
void report_damage(libwebdb_parser *parser, const char *message)
{
    parser->answer_damaged = true;
    parser->errors.report(message);
}

/* Decodes the length prefix at `p` with `avail` bytes available. Returns
 * the prefix size and stores the content length when prefix and content
 * are both available; 0 otherwise. *need, when given, receives the number
 * of bytes the element needs in all once its prefix is readable (INT_MAX
 * for a length no int-sized buffer can hold), or 0 when even the prefix is
 * not yet there. */
inline int decode_prefix(const unsigned char *p, int avail, int *length, long long *need)
{
    if (avail <= 0)
        return 0;
    unsigned int b = p[0];
    if (b < 0x80) {
        if (need != nullptr)
            *need = 1 + static_cast<long long>(b);
        if (static_cast<int>(b) > avail - 1)
            return 0;
        *length = static_cast<int>(b);
        return 1;
    }
    int n = static_cast<int>(b & 0x7f);
    if (n > 4) {
        if (need != nullptr)
            *need = INT_MAX;
        return 0;
    }
    if (n > avail - 1)
        return 0;
    unsigned long long value = 0;
    for (int i = 1; i <= n; i++)
        value = (value << 8) | p[i];
    if (value > static_cast<unsigned long long>(INT_MAX)) {
        if (need != nullptr)
            *need = INT_MAX;
        return 0;
    }
    if (need != nullptr)
        *need = 1 + n + static_cast<long long>(value);
    if (value > static_cast<unsigned long long>(avail - 1 - n))
        return 0;
    *length = static_cast<int>(value);
    return 1 + n;
}

/* Rows at least this long are hashed before they are copied for delivery,
 * so that the copy reads bytes the digest has just brought into cache. */
constexpr int HASH_FIRST_ROW_BYTES = 4096;

/* Offset of the checksum text when `content` (len bytes) is a checksum row
 * for this parser's callback kind, else 0. */
int checksum_offset(const libwebdb_parser *parser, const unsigned char *content, int len)
{
    if (parser->callbacks.load_qzup2d != nullptr) {
        if (len >= 3 && content[0] < 0x80 && content[1] == CHECKSUM_MARK &&
            content[2] == CHECKSUM_MARK)
            return 3;
        return 0;
    }
    if (len >= 2 && content[0] < 0x80 && content[1] == CHECKSUM_MARK)
        return 2;
    return 0;
}

/* Adds [*hash_from, upto) of the buffer to the running digest, unless the
 * digest has been finished by a checksum row already (rows after it are not
 * covered). */
void flush_digest(libwebdb_parser *parser, const unsigned char *buffer, int *hash_from, int upto)
{
    if (upto > *hash_from && parser->md5_generated[0] == '\0')
        parser->digest.update(buffer + *hash_from, static_cast<size_t>(upto - *hash_from));
    *hash_from = upto;
}

void finish_digest(libwebdb_parser *parser)
{
    static const char hex[] = "0123456789abcdef";
    unsigned char digest[MD5_DIGEST_LENGTH];
    parser->digest.finish(digest);
    for (int i = 0; i < MD5_DIGEST_LENGTH; i++) {
        parser->md5_generated[2 * i] = hex[digest[i] >> 4];
        parser->md5_generated[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    parser->md5_generated[2 * MD5_DIGEST_LENGTH] = '\0';
}

/* Bytes of content the element at `p` declares (`avail` bytes available),
 * LLONG_MAX for a prefix of more than four length bytes; -1 while even
 * the prefix is incomplete. */
long long declared_content(const unsigned char *p, int avail)
{
    if (avail <= 0)
        return -1;
    if (p[0] < 0x80)
        return p[0];
    const int n = p[0] & 0x7f;
    if (n > 4)
        return LLONG_MAX;
    if (n > avail - 1)
        return -1;
    long long value = 0;
    for (int i = 1; i <= n; i++)
        value = (value << 8) | p[i];
    return value;
}

/* True, reported, when the element at `p` declares more content than the
 * parser's row ceiling. */
bool over_row_limit(libwebdb_parser *parser, const unsigned char *p, int avail)
{
    /* Without a ceiling an element that no int-sized buffer can hold
     * stays incomplete, as the completion check then reports. */
    if (parser->max_row_bytes == INT_MAX || declared_content(p, avail) <= parser->max_row_bytes)
        return false;
    char message[128];
    snprintf(message, sizeof message, LIBWEBDB_TEXT_ROW_LIMIT, parser->max_row_bytes);
    report_damage(parser, message);
    return true;
}

/* Reads the first line at the start of the buffer. 0: consumed and valid (or
 * still incomplete: *done false); 1: failure recorded. */
int parse_firstline(libwebdb_parser *parser, const unsigned char *buffer, int size, bool *done)
{
    int length = 0;
    *done = false;
    if (over_row_limit(parser, buffer, size))
        return 1;
    int prefix = get_length(buffer, size, &length);
    if (prefix == 0)
        return 0;
    *done = true;
    parser->firstline_read = true;
    parser->last_load_position = prefix + length;
    const unsigned char *content = buffer + prefix;
    if (length == 0 || content[0] != FIRSTLINE_DELIMITER) {
        report_damage(parser, MSG_FIRST_CHAR);
        return 1;
    }
    if (content[length - 1] != FIRSTLINE_DELIMITER) {
        report_damage(parser, MSG_LAST_CHAR);
        return 1;
    }
    parser->firstline_ok = true;
    if (parser->configinfo == nullptr)
        return 0;
    return libwebdb_alloc_or_report(parser->errors, MSG_NOMEM, [&] {
               *parser->configinfo = std::string(reinterpret_cast<const char *>(content),
                                                 static_cast<size_t>(length));
           })
               ? 0
               : 1;
}

/* Delivers one data row (content at `content`, `len` bytes). 0 delivered;
 * 1 failure recorded. */
int deliver_row(libwebdb_parser *parser, const unsigned char *content, int len)
{
    /* First walk: check and count the fields (each takes at least a byte). */
    int fields = 0;
    for (int off = 0; off < len; fields++) {
        int flen = 0;
        int prefix;
        if (content[off] < 0x80) {
            flen = content[off];
            prefix = flen <= len - off - 1 ? 1 : 0;
        } else {
            prefix = decode_prefix(content + off, len - off, &flen, nullptr);
        }
        if (prefix == 0) {
            report_damage(parser, MSG_CORRUPTED);
            return 1;
        }
        off += prefix + flen;
        if (fields >= parser->max_row_fields) {
            char message[128];
            snprintf(message, sizeof message, LIBWEBDB_TEXT_FIELD_LIMIT, parser->max_row_fields);
            report_damage(parser, message);
            return 1;
        }
    }

    if (!libwebdb_alloc_or_report(parser->errors, MSG_NOMEM, [&] {
            if (parser->row_copy.size() < static_cast<size_t>(len) + 1)
                parser->row_copy.resize(static_cast<size_t>(len) + 1);
            if (parser->row.size() < static_cast<size_t>(fields) + 1) {
                parser->row.resize(static_cast<size_t>(fields) + 1);
                parser->rowlength.resize(static_cast<size_t>(fields) + 1);
            }
        }))
        return 1;
    char *copy = parser->row_copy.data();
    char **row = parser->row.data();
    int *rowlength = parser->rowlength.data();
    if (len > 0)
        memcpy(copy, content, static_cast<size_t>(len));
    copy[len] = '\0';

    /* Second walk: point the entries into the copy; the first prefix byte
     * of each field becomes the NUL that ends the field before it. */
    int off = 0;
    for (int i = 0; i < fields; i++) {
        int flen = 0;
        int prefix = 1;
        if (content[off] < 0x80)
            flen = content[off];
        else
            prefix = decode_prefix(content + off, len - off, &flen, nullptr);
        copy[off] = '\0';
        if (flen == 1 && content[off + prefix] == NULL_FIELD) {
            row[i] = nullptr;
            rowlength[i] = 0;
        } else {
            row[i] = copy + off + prefix;
            rowlength[i] = flen;
        }
        off += prefix + flen;
    }
    row[fields] = nullptr;
    rowlength[fields] = 0;
    parser->row_fields = fields;

    int r = 0;
    const libwebdb_parser_callbacks &cb = parser->callbacks;
    if (cb.load_qzup2d != nullptr)
        r = cb.load_qzup2d(cb.data, row, rowlength);
    else if (cb.load != nullptr)
        r = cb.load(cb.data, row);
    if (r != 0) {
        char message[64];
        snprintf(message, sizeof message, "Callback returned non-zero return value of %d", r);
        parser->errors.report(message);
        return 1;
    }
    return 0;
}

}  // namespace

void libwebdb_parser_init(libwebdb_parser *parser, const libwebdb_parser_callbacks &callbacks,
                          libwebdb_cache *cache, const libwebdb_error_sink &errors,
                          std::optional<std::string> *configinfo)
{
    parser->last_load_position = 0;
    parser->firstline_read = false;
    parser->firstline_ok = false;
    parser->pending_end = 0;
    parser->row_fields = 0;
    parser->after_checksum = false;
    parser->answer_damaged = false;
    parser->callbacks = callbacks;
    parser->cache = cache;
    parser->errors = errors;
    parser->configinfo = configinfo;
    parser->digest.reset();
    memset(parser->md5_generated, 0, sizeof parser->md5_generated);
    memset(parser->md5_received, FIRSTLINE_DELIMITER, sizeof parser->md5_received);
}

int get_length(const unsigned char *buffer, int size, int *length)
{
    if (buffer == nullptr)
        return 0;
    return decode_prefix(buffer, size, length, nullptr);
}

int libwebdb_parser_validate_firstline(const libwebdb_parser *parser)
{
    if (parser == nullptr)
        return 1;
    if (parser->firstline_read) /* the buffer may no longer begin with it */
        return parser->firstline_ok ? 0 : 1;
    if (parser->cache == nullptr || parser->cache->memory == nullptr)
        return 1;
    const unsigned char *buffer =
        reinterpret_cast<const unsigned char *>(parser->cache->memory.get());
    int length = 0;
    int prefix = get_length(buffer, parser->cache->size, &length);
    if (prefix == 0 || length == 0)
        return 1;
    if (buffer[prefix] != FIRSTLINE_DELIMITER || buffer[prefix + length - 1] != FIRSTLINE_DELIMITER)
        return 1;
    return 0;
}

bool libwebdb_parser_firstline_too_long(libwebdb_parser *parser)
{
    libwebdb_cache *cache = parser->cache;
    if (parser->firstline_read || cache == nullptr || cache->memory == nullptr)
        return false;
    const int judged_after =
        parser->max_row_bytes < LIBWEBDB_SHORT_BODY ? parser->max_row_bytes : LIBWEBDB_SHORT_BODY;
    return cache->size > judged_after &&
           over_row_limit(parser, reinterpret_cast<const unsigned char *>(cache->memory.get()),
                          cache->size);
}

libwebdb_parse_result libwebdb_parser_read_firstline(const char *data, int size,
                                                     std::optional<std::string> *configinfo,
                                                     const libwebdb_error_sink &errors)
{
    if (data == nullptr)
        return LIBWEBDB_PARSE_OK;
    libwebdb_parser parser;
    parser.errors = errors;
    parser.configinfo = configinfo;
    bool done = false;
    return parse_firstline(&parser, reinterpret_cast<const unsigned char *>(data), size, &done) != 0
               ? LIBWEBDB_PARSE_FAILED
               : LIBWEBDB_PARSE_OK;
}

libwebdb_parse_result libwebdb_parser_callback(libwebdb_parser *parser)
{
    libwebdb_cache *cache = parser->cache;
    if (cache == nullptr || cache->memory == nullptr)
        return LIBWEBDB_PARSE_NO_BUFFER;
    const unsigned char *buffer = reinterpret_cast<const unsigned char *>(cache->memory.get());
    const int size = cache->size;
    const bool has_callback =
        parser->callbacks.load != nullptr || parser->callbacks.load_qzup2d != nullptr;

    /* A buffer that has not yet reached the end of the pending element. */
    if (parser->firstline_read && size < parser->pending_end)
        return LIBWEBDB_PARSE_OK;

    int hash_from = parser->last_load_position;
    if (!parser->firstline_read) {
        bool done = false;
        if (parse_firstline(parser, buffer, size, &done) != 0)
            return LIBWEBDB_PARSE_FAILED;
        if (!done || !has_callback)
            return LIBWEBDB_PARSE_OK;
        if (parser->callbacks.firstline && parser->configinfo && *parser->configinfo)
            parser->callbacks.firstline(parser->callbacks.data, (*parser->configinfo)->c_str());
        /* the first line, prefix included, is covered: hash_from stays 0 */
    } else if (!has_callback) {
        return LIBWEBDB_PARSE_OK;
    }

    libwebdb_parse_result result = LIBWEBDB_PARSE_OK;
    for (;;) {
        int pos = parser->last_load_position;
        int len = 0;
        long long need = 0;
        if (over_row_limit(parser, buffer + pos, size - pos)) {
            result = LIBWEBDB_PARSE_FAILED;
            break;
        }
        int prefix = decode_prefix(buffer + pos, size - pos, &len, &need);
        if (prefix == 0) {
            long long end = pos + need;
            parser->pending_end = need == 0 ? 0 : end > INT_MAX ? INT_MAX : static_cast<int>(end);
            break;
        }
        const unsigned char *content = buffer + pos + prefix;
        if (parser->md5_generated[0] != '\0')
            parser->after_checksum = true;
        int text = checksum_offset(parser, content, len);
        if (text > 0) {
            flush_digest(parser, buffer, &hash_from, pos);
            int keep = len - text;
            if (keep > static_cast<int>(sizeof parser->md5_received) - 1)
                keep = static_cast<int>(sizeof parser->md5_received) - 1;
            memcpy(parser->md5_received, content + text, static_cast<size_t>(keep));
            parser->md5_received[keep] = '\0';
            if (parser->md5_generated[0] == '\0')
                finish_digest(parser);
            parser->last_load_position = pos + prefix + len;
            hash_from = parser->last_load_position;
            continue;
        }
        if (len >= HASH_FIRST_ROW_BYTES)
            flush_digest(parser, buffer, &hash_from, pos + prefix + len);
        if (deliver_row(parser, content, len) != 0) {
            result = LIBWEBDB_PARSE_FAILED;
            break;
        }
        parser->last_load_position = pos + prefix + len;
    }
    flush_digest(parser, buffer, &hash_from, parser->last_load_position);
    if (parser->stream && result == LIBWEBDB_PARSE_OK) {
        const int dropped = libwebdb_cache_consume(cache, parser->last_load_position);
        parser->last_load_position -= dropped;
        if (parser->pending_end > 0)
            parser->pending_end -= dropped;
    }
    return result;
}

int libwebdb_parser_callback_completed(libwebdb_parser *parser)
{
    libwebdb_cache *cache = parser->cache;
    if (cache == nullptr || cache->memory == nullptr ||
        (cache->size == 0 && cache->discarded == 0) || !parser->firstline_read) {
        report_damage(parser, MSG_NOTHING);
        return 1;
    }
    if (parser->last_load_position != cache->size) {
        report_damage(parser, MSG_INCOMPLETE);
        return 1;
    }
    /* The checksum row must be the last element: a second one, or rows
     * after it, would let a digest of part of the answer vouch for all. */
    if (parser->after_checksum ||
        strncmp(parser->md5_generated, parser->md5_received, sizeof parser->md5_generated) != 0) {
        report_damage(parser, MSG_MD5);
        return 1;
    }
    return 0;
}
