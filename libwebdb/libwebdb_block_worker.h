/*
 * libwebdb_block_worker: a thread that consumes a byte stream in order,
 * beside the thread that produces it. The digest (libwebdb_digest.h) hashes
 * with one, the file writer (libwebdb_file_writer.h) writes with one.
 *
 * The producer adds bytes, which are copied into blocks of BLOCK_BYTES; a
 * full block is queued, and the worker hands the queued blocks to the
 * consumer function in order while the producer goes on. At most
 * MAX_BLOCKS blocks exist at a time (the producer waits for a consumed one
 * when all are taken), so a long stream costs at most that much memory
 * more. stop() ends the thread, after the rest (the partly filled block
 * included) was consumed, or at once, discarding it.
 *
 * Threads: one producer thread calls the member functions; the consumer
 * function runs on the worker while it runs, and its owner's state that it
 * touches belongs to the worker from start() until stop() returns (handed
 * over by the thread's start and by join). `lock` guards the block queues
 * and the flags; no other lock is held while it is taken, and the consumer
 * runs without it.
 */
#ifndef LIBWEBDB_BLOCK_WORKER_H
#define LIBWEBDB_BLOCK_WORKER_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_safety.h"

class libwebdb_block_worker {
public:
    static constexpr size_t BLOCK_BYTES = 1u << 20;
    static constexpr size_t MAX_BLOCKS = 4;
    using consumer = std::function<void(const unsigned char *data, size_t size)>;

    explicit libwebdb_block_worker(consumer consume) : consume_(std::move(consume)) {}
    /* Stops the thread, discarding what it has not consumed. */
    ~libwebdb_block_worker() { stop(true); }
    libwebdb_block_worker(const libwebdb_block_worker &) = delete;
    libwebdb_block_worker &operator=(const libwebdb_block_worker &) = delete;

    /* Starts the thread (when none runs). False when it cannot be started
     * (no thread or no memory): the producer then consumes by itself. */
    bool start();
    /* True between a successful start() and stop(). */
    bool running() const { return thread_.joinable(); }
    /* Copies up to `size` bytes at `data` (the producer may move or free
     * them on return) into blocks consumed after what was added before.
     * Gives the number of bytes taken: all of them, or fewer when no block
     * could be had for the rest, and then the thread has been stopped after
     * consuming what was taken; the producer consumes the rest itself. */
    size_t add(const void *data, size_t size);
    /* Ends the thread (when one runs) after every added byte was consumed,
     * or at once when `discard` is set; frees the blocks. */
    void stop(bool discard);

private:
    struct block {
        std::unique_ptr<unsigned char[]> data;
        size_t used = 0;
    };

    void main();
    /* A block to fill: a consumed one, a new one, or (all taken) the next
     * one the worker hands back; one without data when none can be had. */
    block take_spare();

    const consumer consume_;
    block filling_;      // producer: the block being filled
    std::thread thread_; // producer

    /* Guards the queues below; a leaf lock, taken by the producer and the
     * worker thread (the daemon's lock order: doc/locking.md). */
    qz_mutex lock_;
    qz_condition cond_; // signalled when a queue changes, under lock_
    /* Made by start() with room for MAX_BLOCKS: queueing never allocates. */
    std::vector<block> full_ QZ_GUARDED_BY(lock_);  // filled blocks, oldest first
    std::vector<block> spare_ QZ_GUARDED_BY(lock_); // consumed blocks, for reuse
    size_t blocks_ QZ_GUARDED_BY(lock_) = 0;        // blocks in existence
    bool closing_ QZ_GUARDED_BY(lock_) = false;     // no more blocks come; end once full_ is empty
    bool discarding_ QZ_GUARDED_BY(lock_) = false;  // end at once
};

#endif
