/*
 * The answer digest: whichever way the bytes are split, hashed inline or
 * by the worker, the result is MD5 of all of them; reset and destruction
 * with a worker running leave nothing behind (ASan, TSan).
 */
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libwebdb/libwebdb_digest.h"

namespace {

std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    uint32_t x = 12345;
    for (auto &c : v) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

std::string hex(const unsigned char *d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string one_shot(const std::vector<unsigned char> &v)
{
    unsigned char d[MD5_DIGEST_LENGTH];
    MD5(v.data(), v.size(), d);
    return hex(d);
}

std::string split(libwebdb_digest &digest, const std::vector<unsigned char> &v, size_t piece)
{
    for (size_t at = 0; at < v.size(); at += piece)
        digest.update(v.data() + at, std::min(piece, v.size() - at));
    unsigned char d[MD5_DIGEST_LENGTH];
    digest.finish(d);
    return hex(d);
}

TEST(LibwebdbDigest, AnySplitGivesTheDigestOfAllBytes)
{
    const size_t inl = libwebdb_digest::INLINE_BYTES, blk = libwebdb_digest::BLOCK_BYTES;
    struct {
        size_t size, piece;
    } cases[] = {
        {0, 1},                 // nothing
        {100, 7},               // short: inline only
        {inl, 4096},            // exactly the inline part
        {inl + 1, 4096},        // one byte for the worker
        {inl + 9 * blk + 3, 65536 + 5},  // more blocks than exist: blocks are reused
        {3 * blk, 3 * blk},     // one update larger than a block, from the start
        {inl + 2 * blk, 1},     // byte by byte across block edges (kept small)
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> v = pattern(c.size);
        libwebdb_digest digest;
        EXPECT_EQ(split(digest, v, c.piece), one_shot(v)) << c.size << " by " << c.piece;
        /* The object serves the next answer after a reset. */
        digest.reset();
        std::vector<unsigned char> w = pattern(c.size / 2 + 1);
        EXPECT_EQ(split(digest, w, c.piece), one_shot(w)) << "after reset, " << c.size;
    }
}

TEST(LibwebdbDigest, ResetOrDestructionWhileTheWorkerHasBlocks)
{
    std::vector<unsigned char> v = pattern(libwebdb_digest::INLINE_BYTES + 3 * libwebdb_digest::BLOCK_BYTES);
    {
        libwebdb_digest digest;
        digest.update(v.data(), v.size());
        digest.reset();  // discards what waits
        std::vector<unsigned char> w = pattern(10);
        EXPECT_EQ(split(digest, w, 3), one_shot(w));
    }
    {
        libwebdb_digest digest;
        digest.update(v.data(), v.size());
    }  // destroyed with the worker running
}

}  // namespace
