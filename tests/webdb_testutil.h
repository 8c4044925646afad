/*
 * Test helpers for the web API client: owning pointers for its records
 * and a builder of answers in the row format, written independently of the
 * parser (shortest length prefixes, MD5 from OpenSSL).
 */
#ifndef QZ_WEBDB_TESTUTIL_H
#define QZ_WEBDB_TESTUTIL_H

#include <memory>
#include <string>
#include <vector>

#include "libwebdb/libwebdb_request.h"

namespace webdbtest {

struct EnvDeleter {
    void operator()(libwebdb_env *env) const { libwebdb_env_free(env); }
};
struct ObjDeleter {
    void operator()(libwebdb_object *obj) const { libwebdb_free(obj); }
};
struct CacheDeleter {
    void operator()(libwebdb_cache *cache) const { libwebdb_cache_free(cache); }
};
using EnvPtr = std::unique_ptr<libwebdb_env, EnvDeleter>;
using ObjPtr = std::unique_ptr<libwebdb_object, ObjDeleter>;
using CachePtr = std::unique_ptr<libwebdb_cache, CacheDeleter>;

/* One element: the shortest length prefix for `content`, then `content`. */
inline std::string element(const std::string &content)
{
    size_t n = content.size();
    if (n < 0x80)
        return std::string(1, static_cast<char>(n)) + content;
    std::string len;
    while (n > 0) {
        len.insert(len.begin(), static_cast<char>(n & 0xff));
        n >>= 8;
    }
    return std::string(1, static_cast<char>(0x80 | len.size())) + len + content;
}

/* The 32 lowercase hexadecimal digits of the MD5 of `data`. */
inline std::string md5_hex(const std::string &data)
{
    unsigned char d[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char *>(data.data()), data.size(), d);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

/* A complete answer: first line 0x01 CONFIG 0x01, the rows, and the
 * checksum row in the form of the plain callback (qzup2d false) or of the
 * field-length callback. */
inline std::string answer(const std::string &config,
                          const std::vector<std::vector<std::string>> &rows, bool qzup2d)
{
    std::string body = element("\x01" + config + "\x01");
    for (const auto &row : rows) {
        std::string content;
        for (const auto &field : row)
            content += element(field);
        body += element(content);
    }
    return body + element(std::string(qzup2d ? "\x21\x04\x04" : "\x21\x04") + md5_hex(body));
}

/* Deterministic content of `n` bytes that holds every byte value, the row
 * format's special bytes (0x00, 0x01, 0x04, 0x17, 0x80...) included. */
inline std::string make_content(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace webdbtest

#endif
