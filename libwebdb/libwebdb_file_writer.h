/*
 * libwebdb_file_writer: one file written sequentially in large blocks,
 * beside the thread that produces its bytes once there are many.
 *
 * The caller opens the file, hands over whole blocks with write_async()
 * while they arrive (copied into blocks of BLOCK_BYTES, which a worker
 * thread started by the first one writes in order, MAX_BLOCKS at most at a
 * time: the caller waits for a written one when all are taken), and ends
 * with finish(), which waits for the worker and writes the rest itself. A
 * file that only ever gets finish() is written with one write() call (or a
 * few, when the kernel takes less), on the caller's thread, without a
 * thread. When the worker cannot be started, write_async() writes on the
 * caller's thread. The first failed write stops all later writes of the
 * file; finish() reports it.
 *
 * Threads: one caller thread uses an object (the cache record's). `lock`
 * guards the block queues and the flags; `fd` and `failed_errno` belong to
 * the caller while no worker runs and to the worker while it runs (handed
 * over by the thread's start and by join).
 */
#ifndef LIBWEBDB_FILE_WRITER_H
#define LIBWEBDB_FILE_WRITER_H

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class libwebdb_file_writer {
public:
    static constexpr size_t BLOCK_BYTES = 1u << 20;
    static constexpr size_t MAX_BLOCKS = 4;

    libwebdb_file_writer() = default;
    /* Stops the worker and closes the file (see discard). */
    ~libwebdb_file_writer();
    libwebdb_file_writer(const libwebdb_file_writer &) = delete;
    libwebdb_file_writer &operator=(const libwebdb_file_writer &) = delete;

    /* Creates or truncates `path` for writing (a file still open here is
     * discarded first). 0 done; -1 with errno when it cannot be opened. */
    int open(const char *path);
    /* True between a successful open and finish or discard. */
    bool is_open() const { return fd >= 0; }
    /* Queues `size` bytes at `data` (copied: the caller may move or free
     * them on return) to be written after what was queued before. Nothing
     * happens when no file is open. */
    void write_async(const void *data, size_t size);
    /* Writes `size` bytes at `data` after everything queued, waits until
     * all is written and closes the file. 0 when every byte of the file
     * was written; -1 otherwise (no file open, a failed write or close). */
    int finish(const void *data, size_t size);
    /* Stops the worker, discarding what it has not written, and closes the
     * file (which stays where it is). */
    void discard();

private:
    struct block {
        std::unique_ptr<unsigned char[]> data;
        size_t used = 0;
    };

    /* Writes all `size` bytes unless a write failed before; notes a failure. */
    void write_all(const unsigned char *data, size_t size);
    void start_worker();
    void stop_worker(bool discard);
    void worker_main();
    block take_spare();

    int fd = -1;
    int failed_errno = 0;      // caller or worker (see above): first failure
    bool inline_only = false;  // caller: a worker could not be started
    std::thread worker;

    std::mutex lock;
    std::condition_variable cond;
    std::deque<block> full;    // lock: filled blocks, oldest first
    std::vector<block> spare;  // lock: written blocks, for reuse
    size_t blocks = 0;         // lock: blocks in existence
    bool closing = false;      // lock: no more blocks come; end once `full` is empty
    bool discarding = false;   // lock: end at once
};

#endif
