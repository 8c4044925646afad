/*
 * Benchmarks of the answer parser (libwebdb_parser.cpp).
 *
 * Generated 256 MiB answers (first line, rows, checksum row) are parsed as
 * they would arrive, with the field-length callback of the daemon:
 *   - 64 KiB rows fed in 16 KiB pieces, against MD5 alone over the same
 *     bytes in the same pieces (goal: parser at least 0.90x MD5's speed);
 *   - 100-byte rows, the same comparison (goal: at least 0.75x);
 *   - 64 KiB rows fed in 64-byte pieces (goal: at most 1.10x the time of
 *     16 KiB pieces);
 *   - two 128 MiB answers appended alternately to two cache records in
 *     16 KiB chunks, against one 256 MiB answer appended the same way
 *     (goal: at most 1.3x the time).
 * The single-answer cases grow the record's buffer over the generated
 * answer (no copy), so they measure the parser; the growing cases go
 * through libwebdb_cache_append (buffer growth included, no temporary file).
 * After the run a summary prints the measured ratios next to their goals.
 *
 * Reduced single cases for callgrind (see tools/bench-callgrind.sh):
 *   parser_bench --callgrind parse|md5 MIB [ROW_BYTES]
 * runs only qz_callgrind_parse or qz_callgrind_md5 over an answer of MIB
 * MiB with rows of ROW_BYTES (default 64 KiB) and prints the byte count.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libwebdb/libwebdb_parser.h"
#include "tests/webdb_testutil.h"

namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr int PIECE = 16 * 1024;

using webdbtest::element;

size_t prefix_size(size_t content)
{
    if (content < 0x80)
        return 1;
    size_t n = 0;
    for (size_t v = content; v > 0; v >>= 8)
        n++;
    return 1 + n;
}

/* Content length c with c + prefix_size(c) == element_bytes, or 0 when no
 * element has exactly that size (then *ok is false). */
size_t content_for(size_t element_bytes, bool *ok)
{
    for (size_t p = 1; p <= 5 && p <= element_bytes; p++) {
        if (prefix_size(element_bytes - p) == p) {
            *ok = true;
            return element_bytes - p;
        }
    }
    *ok = false;
    return 0;
}

/* An answer of about `total` bytes made of identical rows whose element
 * (prefix and content) is `row_bytes` long, holding fields of at most
 * 16 KiB (20 bytes in rows under 1000 bytes), then the field-length
 * checksum row. */
std::string make_answer(size_t total, size_t row_bytes)
{
    std::string out = element("\x01" "1 1700000000 0644\x01");
    bool ok = false;
    size_t content = content_for(row_bytes, &ok);
    if (!ok)
        abort();
    const size_t target = row_bytes < 1000 ? 20 : 16384;
    std::string row_content;
    char fill = 'a';
    while (row_content.size() < content) {
        size_t e = content - row_content.size();
        if (e > target)
            e = target;
        size_t c = content_for(e, &ok);
        if (!ok)
            c = content_for(--e, &ok);
        row_content += element(std::string(c, fill));
        fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
    }
    std::string row = element(row_content);
    out.reserve(total + row.size() + 64);
    while (out.size() + row.size() < total)
        out += row;
    out += element(std::string("\x21\x04\x04", 3) + webdbtest::md5_hex(out));
    return out;
}

const std::string &answer_64k()
{
    static const std::string a = make_answer(256 * MiB, 64 * 1024);
    return a;
}

const std::string &answer_100()
{
    static const std::string a = make_answer(256 * MiB, 100);
    return a;
}

long long g_sink = 0;

int count_cb(void *data, char **row, int *rowlength)
{
    auto *sum = static_cast<long long *>(data);
    for (int i = 0; row[i] != nullptr; i++)
        *sum += rowlength[i];
    return 0;
}

/* The field-length callback count_cb adding to *sum, rows while they come. */
libwebdb_parser_callbacks count_callbacks(long long *sum)
{
    libwebdb_parser_callbacks callbacks;
    callbacks.load_qzup2d = count_cb;
    callbacks.data = sum;
    return callbacks;
}

libwebdb_env *bench_env()
{
    static libwebdb_env env = [] {
        libwebdb_env e;
        e.memcache_enabled = 0;
        e.diskcache_enabled = 0;
        e.memcache_directory = "/nonexistent-qz-bench-dir"; /* no temporary files */
        return e;
    }();
    return &env;
}

/* Parses `answer` over a record whose buffer is the answer itself, grown by
 * `piece` bytes before each call. Returns the completion result. */
int parse_in_place(const std::string &answer, int piece, long long *sum)
{
    libwebdb_cache cache;
    cache.memory.reset(const_cast<char *>(answer.data()));
    cache.capacity = answer.size();
    libwebdb_parser parser;
    libwebdb_parser_init(&parser, count_callbacks(sum), &cache, libwebdb_error_sink(), nullptr);
    const int total = static_cast<int>(answer.size());
    int rc = 0;
    for (int have = 0; have < total && rc == 0;) {
        have = total - have < piece ? total : have + piece;
        cache.size = have;
        rc = libwebdb_parser_callback(&parser);
    }
    int done = rc == 0 ? libwebdb_parser_callback_completed(&parser) : rc;
    (void)cache.memory.release(); /* not ours */
    return done;
}

void md5_pieces(const std::string &answer, int piece, unsigned char *digest)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    for (size_t at = 0; at < answer.size(); at += static_cast<size_t>(piece)) {
        size_t n = answer.size() - at < static_cast<size_t>(piece) ? answer.size() - at
                                                                   : static_cast<size_t>(piece);
        MD5_Update(&ctx, answer.data() + at, n);
    }
    MD5_Final(digest, &ctx);
}

/* Seconds per iteration of each case (the fastest iteration). */
std::map<std::string, double> g_seconds;

template <typename F>
void timed(benchmark::State &state, const std::string &name, size_t bytes, F &&body)
{
    double best = 1e30;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        body();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best)
            best = s;
    }
    g_seconds[name] = best;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void fail(benchmark::State &state, const char *what)
{
    state.SkipWithError(what);
}

void BM_Md5Only_64KiBRows(benchmark::State &state)
{
    const std::string &a = answer_64k();
    unsigned char d[MD5_DIGEST_LENGTH];
    timed(state, "md5_64k", a.size(), [&] {
        md5_pieces(a, PIECE, d);
        benchmark::DoNotOptimize(d);
    });
}

void BM_Parse_64KiBRows_16KiBPieces(benchmark::State &state)
{
    const std::string &a = answer_64k();
    int rc = 0;
    timed(state, "parse_64k", a.size(), [&] { rc |= parse_in_place(a, PIECE, &g_sink); });
    if (rc != 0)
        fail(state, "answer rejected");
}

void BM_Md5Only_100ByteRows(benchmark::State &state)
{
    const std::string &a = answer_100();
    unsigned char d[MD5_DIGEST_LENGTH];
    timed(state, "md5_100", a.size(), [&] {
        md5_pieces(a, PIECE, d);
        benchmark::DoNotOptimize(d);
    });
}

void BM_Parse_100ByteRows_16KiBPieces(benchmark::State &state)
{
    const std::string &a = answer_100();
    int rc = 0;
    timed(state, "parse_100", a.size(), [&] { rc |= parse_in_place(a, PIECE, &g_sink); });
    if (rc != 0)
        fail(state, "answer rejected");
}

void BM_Parse_64KiBRows_64BytePieces(benchmark::State &state)
{
    const std::string &a = answer_64k();
    int rc = 0;
    timed(state, "parse_64k_64b", a.size(), [&] { rc |= parse_in_place(a, 64, &g_sink); });
    if (rc != 0)
        fail(state, "answer rejected");
}

/* Appends each answer to its own cache record in 16 KiB chunks, the records
 * taking turns, parsing after each chunk. Returns the OR of the results. */
int grow_and_parse(const std::vector<const std::string *> &answers)
{
    struct Feed {
        const std::string *answer;
        libwebdb_cache *cache;
        libwebdb_parser parser;
        size_t at = 0;
        int rc = 0;
    };
    std::vector<Feed> feeds(answers.size());
    for (size_t i = 0; i < answers.size(); i++) {
        feeds[i].answer = answers[i];
        feeds[i].cache = libwebdb_cache_init(bench_env(), ("bench" + std::to_string(i)).c_str(), 0, 0);
        libwebdb_parser_init(&feeds[i].parser, count_callbacks(&g_sink), feeds[i].cache,
                             libwebdb_error_sink(), nullptr);
    }
    for (bool more = true; more;) {
        more = false;
        for (Feed &f : feeds) {
            if (f.at >= f.answer->size() || f.rc != 0)
                continue;
            size_t n = f.answer->size() - f.at < static_cast<size_t>(PIECE)
                           ? f.answer->size() - f.at
                           : static_cast<size_t>(PIECE);
            if (libwebdb_cache_append(f.cache, f.answer->data() + f.at, static_cast<int>(n)) != 0)
                f.rc = 1;
            f.at += n;
            if (f.rc == 0)
                f.rc = libwebdb_parser_callback(&f.parser);
            more = true;
        }
    }
    int rc = 0;
    for (Feed &f : feeds) {
        rc |= f.rc != 0 ? f.rc : libwebdb_parser_callback_completed(&f.parser);
        libwebdb_cache_free(f.cache);
    }
    return rc;
}

const std::string &answer_128_a()
{
    static const std::string a = make_answer(128 * MiB, 64 * 1024);
    return a;
}

void BM_Grow_One256MiB(benchmark::State &state)
{
    const std::string &a = answer_64k();
    int rc = 0;
    timed(state, "grow_one", a.size(), [&] { rc |= grow_and_parse({&a}); });
    if (rc != 0)
        fail(state, "answer rejected");
}

void BM_Grow_Two128MiB(benchmark::State &state)
{
    const std::string &a = answer_128_a();
    int rc = 0;
    timed(state, "grow_two", 2 * a.size(), [&] { rc |= grow_and_parse({&a, &a}); });
    if (rc != 0)
        fail(state, "answer rejected");
}

BENCHMARK(BM_Md5Only_64KiBRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Parse_64KiBRows_16KiBPieces)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Parse_64KiBRows_64BytePieces)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Md5Only_100ByteRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Parse_100ByteRows_16KiBPieces)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Grow_One256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Grow_Two128MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void summary_line(const char *what, const char *a, const char *b, bool speed, double goal,
                  bool at_least)
{
    auto ia = g_seconds.find(a), ib = g_seconds.find(b);
    if (ia == g_seconds.end() || ib == g_seconds.end())
        return;
    /* speed: throughput of a relative to b = time b / time a */
    double ratio = speed ? ib->second / ia->second : ia->second / ib->second;
    bool met = at_least ? ratio >= goal : ratio <= goal;
    printf("  %-44s %6.3fx  (goal %s %.2fx) %s\n", what, ratio, at_least ? ">=" : "<=", goal,
           met ? "met" : "NOT MET");
}

}  // namespace

/* Kept out of line so that callgrind can collect exactly these. */
extern "C" __attribute__((noinline)) int qz_callgrind_parse(const std::string *answer)
{
    return parse_in_place(*answer, PIECE, &g_sink);
}

extern "C" __attribute__((noinline)) void qz_callgrind_md5(const std::string *answer,
                                                          unsigned char *digest)
{
    md5_pieces(*answer, PIECE, digest);
}

int main(int argc, char **argv)
{
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "--callgrind") == 0) {
        long mib = strtol(argv[3], nullptr, 10);
        long row_bytes = argc == 5 ? strtol(argv[4], nullptr, 10) : 64 * 1024;
        if (mib <= 0 || mib > 1024 || row_bytes < 2 || row_bytes > 16 * 1024 * 1024)
            return 2;
        std::string a = make_answer(static_cast<size_t>(mib) * MiB, static_cast<size_t>(row_bytes));
        if (strcmp(argv[2], "parse") == 0) {
            if (qz_callgrind_parse(&a) != 0)
                return 1;
        } else if (strcmp(argv[2], "md5") == 0) {
            unsigned char d[MD5_DIGEST_LENGTH];
            qz_callgrind_md5(&a, d);
        } else {
            return 2;
        }
        printf("bytes %zu\n", a.size());
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printf("\nSummary (fastest iteration of each case):\n");
    summary_line("parser+MD5 vs MD5, 64 KiB rows (speed)", "parse_64k", "md5_64k", true, 0.90, true);
    summary_line("parser+MD5 vs MD5, 100-byte rows (speed)", "parse_100", "md5_100", true, 0.75,
                 true);
    summary_line("64-byte vs 16 KiB pieces, 64 KiB rows (time)", "parse_64k_64b", "parse_64k",
                 false, 1.10, false);
    summary_line("two 128 MiB vs one 256 MiB growing (time)", "grow_two", "grow_one", false, 1.30,
                 false);
    return 0;
}
