/*
 * libwebdb_digest: the MD5 digest of one answer, computed beside the thread
 * that receives it once the answer is long.
 *
 * The first INLINE_BYTES bytes are hashed on the caller's thread as they
 * are added: a short answer never starts a thread. Past that the rest goes
 * through a block worker (libwebdb_block_worker.h), whose thread hashes
 * while the caller goes on receiving, parsing and writing. When the thread
 * cannot be started, or a block cannot be had, hashing goes on on the
 * caller's thread. The digest is the same in every case: the bytes reach
 * MD5_Update in the order they were added.
 *
 * Threads: one caller thread uses an object (the parser's). `ctx` belongs
 * to the caller while no worker runs and to the worker while it runs.
 */
#ifndef LIBWEBDB_DIGEST_H
#define LIBWEBDB_DIGEST_H

/* MD5_Init/MD5_Update/MD5_Final are deprecated in OpenSSL 3 but remain the
 * fastest digest path; keep the compiler quiet about them. */
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <stddef.h>

#include <openssl/md5.h>

#include "libwebdb/libwebdb_block_worker.h"

class libwebdb_digest {
public:
    static constexpr size_t INLINE_BYTES = 1u << 20;
    static constexpr size_t BLOCK_BYTES = libwebdb_block_worker::BLOCK_BYTES;

    libwebdb_digest();
    /* Stops the worker, discarding what it has not hashed. */
    ~libwebdb_digest() = default;
    libwebdb_digest(const libwebdb_digest &) = delete;
    libwebdb_digest &operator=(const libwebdb_digest &) = delete;

    /* Starts a new digest; a worker of the previous one is stopped and
     * what it had not hashed is discarded. */
    void reset();
    /* Adds `size` bytes at `data` (copied when a worker runs: the caller
     * may move or free them on return). */
    void update(const void *data, size_t size);
    /* Waits until every added byte is hashed and stores the digest in
     * `out`. Call reset() before adding to the object again. */
    void finish(unsigned char out[MD5_DIGEST_LENGTH]);

private:
    MD5_CTX ctx;
    size_t inline_bytes = 0;  // caller: bytes hashed on its own thread
    bool inline_only = false; // caller: no worker for the rest of this digest
    /* Declared last: destroyed (and its thread stopped) first. */
    libwebdb_block_worker worker;
};

#endif
