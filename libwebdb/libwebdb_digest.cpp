/*
 * libwebdb_digest (libwebdb_digest.h).
 */
#include "libwebdb/libwebdb_digest.h"

// Caller and worker feed one shared ctx, so each method settles who owns it before touching it.
libwebdb_digest::libwebdb_digest()
    : worker([this](const unsigned char *data, size_t size) { MD5_Update(&ctx, data, size); })
{
    MD5_Init(&ctx);
}

void libwebdb_digest::reset()
{
    // The worker's callback writes ctx, so it must have ended before MD5_Init overwrites it.
    worker.stop(true);
    MD5_Init(&ctx);
    inline_bytes = 0;
    inline_only = false;
}

void libwebdb_digest::update(const void *data, size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (!worker.running()) {
        // A call is never split here: with 1,000,000 bytes hashed, 48,576 more stay inline, while
        // 48,577 go whole to the worker.
        if (inline_only || inline_bytes + size <= INLINE_BYTES) {
            MD5_Update(&ctx, bytes, size);
            inline_bytes += size;
            return;
        }
        if (!worker.start()) {
            inline_only = true;
            MD5_Update(&ctx, bytes, size);
            return;
        }
    }
    const size_t taken = worker.add(bytes, size);
    if (taken < size) {
        /* No memory for a block: hash here, after what the worker took. */
        inline_only = true;
        MD5_Update(&ctx, bytes + taken, size - taken);
    }
}

void libwebdb_digest::finish(unsigned char out[MD5_DIGEST_LENGTH])
{
    // Unlike reset(), this lets queued blocks be hashed first; MD5_Final would otherwise miss
    // them.
    worker.stop(false);
    MD5_Final(out, &ctx);
}
