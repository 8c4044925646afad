/*
 * libwebdb_digest: the MD5 digest of one answer, computed beside the thread
 * that receives it once the answer is long.
 *
 * The first INLINE_BYTES bytes are hashed on the caller's thread as they
 * are added: a short answer never starts a thread. Past that a worker
 * thread is started; added bytes are then copied into blocks of
 * BLOCK_BYTES, which the worker hashes in order while the caller goes on
 * receiving, parsing and writing. At most MAX_BLOCKS blocks exist at a
 * time (the caller waits for a hashed one when all are taken), so a long
 * answer costs at most that much memory more. When the thread cannot be
 * started, hashing stays on the caller's thread. The digest is the same in
 * every case: the bytes reach MD5_Update in the order they were added.
 *
 * Threads: one caller thread uses an object (the parser's). `lock` guards
 * the block queues and the flags; `ctx` belongs to the caller while no
 * worker runs and to the worker while it runs (handed over by the thread's
 * start and by join).
 */
#ifndef LIBWEBDB_DIGEST_H
#define LIBWEBDB_DIGEST_H

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <stddef.h>

#include <openssl/md5.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class libwebdb_digest {
public:
    static constexpr size_t INLINE_BYTES = 1u << 20;
    static constexpr size_t BLOCK_BYTES = 1u << 20;
    static constexpr size_t MAX_BLOCKS = 4;

    libwebdb_digest();
    /* Stops the worker, discarding what it has not hashed. */
    ~libwebdb_digest();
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
    struct block {
        std::unique_ptr<unsigned char[]> data;
        size_t used = 0;
    };

    void start_worker();
    void stop_worker(bool discard);
    void worker_main();
    /* A block to fill: a hashed one, a new one, or (all taken) the next one
     * the worker hands back. */
    block take_spare();

    MD5_CTX ctx;
    size_t inline_bytes = 0;  // caller: bytes hashed on its own thread
    bool inline_only = false; // caller: a worker could not be started
    block filling;            // caller: the block being filled
    std::thread worker;

    std::mutex lock;
    std::condition_variable cond;
    std::deque<block> full;    // lock: filled blocks, oldest first
    std::vector<block> spare;  // lock: hashed blocks, for reuse
    size_t blocks = 0;         // lock: blocks in existence
    bool closing = false;      // lock: no more blocks come; end once `full` is empty
    bool discarding = false;   // lock: end at once
};

#endif
