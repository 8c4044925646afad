/*
 * libwebdb_file_writer: one file written sequentially in large blocks,
 * beside the thread that produces its bytes once there are many.
 *
 * The caller opens the file, hands over bytes with write_async() while
 * they arrive (written in order by a block worker, libwebdb_block_worker.h,
 * whose thread the first call starts), and ends with finish(), which waits
 * for the worker and writes the rest itself. A file that only ever gets
 * finish() is written with one write() call (or a few, when the kernel
 * takes less), on the caller's thread, without a thread. When the worker
 * cannot be started, or a block cannot be had, writing goes on on the
 * caller's thread. The first failed write stops all later writes of the
 * file; finish() reports it.
 *
 * Threads: one caller thread uses an object (the cache record's). `fd` and
 * `failed_errno` belong to the caller while no worker runs and to the
 * worker while it runs.
 */
#ifndef LIBWEBDB_FILE_WRITER_H
#define LIBWEBDB_FILE_WRITER_H

#include <stddef.h>

#include "libwebdb/libwebdb_block_worker.h"

class libwebdb_file_writer {
public:
    static constexpr size_t BLOCK_BYTES = libwebdb_block_worker::BLOCK_BYTES;

    libwebdb_file_writer();
    /* Stops the worker and closes the file (see discard). */
    ~libwebdb_file_writer();
    libwebdb_file_writer(const libwebdb_file_writer &) = delete;
    libwebdb_file_writer &operator=(const libwebdb_file_writer &) = delete;

    /* Creates or truncates `path` for writing, mode 0600 (an existing
     * regular file's mode is set so too); a file still open here is
     * discarded first. 0 done; -1 with errno when
     * it cannot be opened. */
    int open(const char *path);
    /* True between a successful open and finish or discard. */
    bool is_open() const { return fd >= 0; }
    /* Queues `size` bytes at `data` (copied: the caller may move or free
     * them on return) to be written after what was queued before. Nothing
     * happens when no file is open. */
    void write_async(const void *data, size_t size);
    /* Writes `size` bytes at `data` after everything queued, waits until
     * all is written and closes the file. 0 when every byte of the file
     * was written and synced (fdatasync); -1 otherwise (no file open, a
     * failed write, sync or close), with errno set to the first failure's. */
    int finish(const void *data, size_t size);
    /* Stops the worker, discarding what it has not written, and closes the
     * file (which stays where it is). */
    void discard();

private:
    /* Writes all `size` bytes unless a write failed before; notes a failure. */
    void write_all(const unsigned char *data, size_t size);
    /* Closes the file when one is open (the worker stopped): close()'s
     * result, 0 when none was open. The one place the file is closed. */
    int close_file();

    int fd = -1;
    int failed_errno = 0;      // caller or worker (see above): first failure
    bool inline_only = false;  // caller: no worker for the rest of this file
    /* Declared last: destroyed (and its thread stopped) first. */
    libwebdb_block_worker worker;
};

#endif
