/*
 * Fuzz target of the answer parser: the same bytes parsed in one pass and
 * incrementally (appended in pieces of fuzzer-chosen sizes, parsing after
 * each) must give identical deliveries, configinfo, digest, position,
 * results and recorded error.
 *
 * Input: byte 0 picks the callback (plain, field-length, none), byte 1 the
 * row whose callback fails (0xff: none), byte 2 seeds the piece sizes; the
 * rest is the answer.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "libwebdb/libwebdb_parser.h"

namespace {

// State of one run, reached by the row callbacks through callbacks.data. Rows are counted from 0,
// so the default fail_at of -1 matches no row.
struct Recorder {
    const libwebdb_parser *parser = nullptr;
    std::string seen;
    int rows = 0;
    int fail_at = -1;
};

// Appends one field with its length in front, so different splits of the same bytes stay distinct:
// "ab","c" gives 2:ab|1:c| while "a","bc" gives 1:a|2:bc|. A null field becomes ~|, which no
// length-prefixed field can equal.
void record_field(std::string *out, const char *text, int length)
{
    if (text == nullptr) {
        *out += "~|";
        return;
    }
    if (text[length] != '\0')
        abort(); /* every field text is NUL-terminated */
    *out += std::to_string(length);
    *out += ':';
    out->append(text, static_cast<size_t>(length));
    *out += '|';
}

// Closes the row in the transcript and picks the callback's result. The failing row is recorded
// too, and the index is compared before it is incremented, so fail_at 2 returns 7 on the third
// row.
int next(Recorder *r)
{
    r->seen += '\n';
    return r->rows++ == r->fail_at ? 7 : 0;
}

int qz_cb(void *data, char **row, int *rowlength)
{
    auto *r = static_cast<Recorder *>(data);
    size_t fields = static_cast<size_t>(r->parser->row_fields);
    // Both arrays must carry an end entry just past the last field.
    if (row[fields] != nullptr || rowlength[fields] != 0)
        abort();
    // Bounded by the field count, not by a null pointer, so a null field in mid-row is still
    // recorded.
    for (size_t i = 0; i < fields; i++)
        record_field(&r->seen, row[i], rowlength[i]);
    return next(r);
}

// Gets no lengths, so a field counts only up to its first NUL and the row ends at the first null
// pointer.
int plain_cb(void *data, char **row)
{
    auto *r = static_cast<Recorder *>(data);
    for (int i = 0; row[i] != nullptr; i++)
        record_field(&r->seen, row[i], static_cast<int>(strlen(row[i])));
    return next(r);
}

struct Outcome {
    std::string seen;
    int rc = 0;
    // Stays -1 when parsing failed and the completion step was not run.
    int completed = -1;
    std::string error;
    std::optional<std::string> configinfo;
    std::string md5;
    int position = 0;
    bool operator==(const Outcome &) const = default;
};

libwebdb_env *fuzz_env()
{
    // Built on first use, then shared by all runs and never freed.
    static libwebdb_env *env = [] {
        auto *e = new libwebdb_env;
        e->memcache_enabled = 0;
        e->diskcache_enabled = 0;
        e->memcache_directory = "/nonexistent-qz-fuzz-dir"; /* no temporary files */
        return e;
    }();
    return env;
}

Outcome run(const uint8_t *answer, size_t size, int kind, int fail_at, unsigned seed,
            bool incremental)
{
    libwebdb_cache *cache = libwebdb_cache_init(fuzz_env(), "fuzz", 0, 0);
    if (cache == nullptr)
        abort();
    libwebdb_parser parser;
    Recorder rec;
    rec.parser = &parser;
    rec.fail_at = fail_at;
    libwebdb_parser_callbacks callbacks;
    callbacks.load = kind == 0 ? plain_cb : nullptr;
    callbacks.load_qzup2d = kind == 1 ? qz_cb : nullptr;
    callbacks.data = &rec;
    /* The first error text, as a request keeps it. */
    std::optional<std::string> error;
    libwebdb_error_sink errors;
    errors.record = [](void *owner, const char *message) {
        auto *first = static_cast<std::optional<std::string> *>(owner);
        if (!*first)
            *first = message;
    };
    errors.owner = &error;
    std::optional<std::string> configinfo;
    libwebdb_parser_init(&parser, callbacks, cache, errors, &configinfo);
    Outcome out;
    size_t from = 0;
    // Unsigned arithmetic wraps, so a seed always reproduces the same piece sizes.
    unsigned state = seed * 2654435761u + 1;
    // The from == 0 test lets an empty answer through once, so the parser also sees zero bytes.
    while (from < size || from == 0) {
        size_t piece = size - from;
        if (incremental) {
            state = state * 1103515245u + 12345u;
            // Gives 1 to 64, never 0, so each pass advances. Seed 0 starts with state 1, whose
            // next value shifted right by 16 is 16838, making the first piece 7 bytes.
            size_t want = 1 + (state >> 16) % 64;
            if (want < piece)
                piece = want;
        }
        if (libwebdb_cache_append(cache, reinterpret_cast<const char *>(answer) + from,
                                  static_cast<int>(piece)) != 0)
            abort();
        from += piece;
        out.rc = libwebdb_parser_callback(&parser);
        if (out.rc != 0 || from >= size)
            break;
    }
    // A zero result here means the whole answer was appended and parsed.
    if (out.rc == 0)
        out.completed = libwebdb_parser_callback_completed(&parser);
    out.seen = rec.seen;
    out.error = error.value_or("");
    out.configinfo = configinfo;
    out.md5 = parser.md5_generated;
    out.position = parser.last_load_position;
    // Needs the cache's size, so it must come before the cache is freed.
    if (out.position < 0 || out.position > cache->size)
        abort();
    libwebdb_cache_free(cache);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Three control bytes are required, and the 1 MiB cap keeps piece sizes within int.
    if (size < 3 || size > (1u << 20))
        return 0;
    int kind = data[0] % 3;
    // Rows 0 to 15 can fail: 0x12 is 18, which selects row 2.
    int fail_at = data[1] == 0xff ? -1 : data[1] % 16;
    unsigned seed = data[2];
    Outcome whole = run(data + 3, size - 3, kind, fail_at, seed, false);
    Outcome pieces = run(data + 3, size - 3, kind, fail_at, seed, true);
    if (!(whole == pieces)) {
        fprintf(stderr, "one pass: rc=%d completed=%d error=%s position=%d\n", whole.rc,
                whole.completed, whole.error.c_str(), whole.position);
        fprintf(stderr, "pieces:   rc=%d completed=%d error=%s position=%d\n", pieces.rc,
                pieces.completed, pieces.error.c_str(), pieces.position);
        abort();
    }
    return 0;
}
