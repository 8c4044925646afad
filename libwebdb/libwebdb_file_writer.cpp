/*
 * libwebdb_file_writer (see libwebdb_file_writer.h).
 */
#include "libwebdb/libwebdb_file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <system_error>

libwebdb_file_writer::~libwebdb_file_writer()
{
    discard();
}

int libwebdb_file_writer::open(const char *path)
{
    discard();
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    failed_errno = 0;
    inline_only = false;
    return fd >= 0 ? 0 : -1;
}

void libwebdb_file_writer::write_all(const unsigned char *data, size_t size)
{
    while (size > 0 && failed_errno == 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno != EINTR)
                failed_errno = errno;
            continue;
        }
        if (n == 0) {
            failed_errno = EIO;
            continue;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void libwebdb_file_writer::write_async(const void *data, size_t size)
{
    if (fd < 0 || size == 0)
        return;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (!worker.joinable() && !inline_only)
        start_worker();
    if (!worker.joinable()) {
        write_all(bytes, size);
        return;
    }
    while (size > 0) {
        block next = take_spare();
        if (!next.data) {
            /* No memory for a block: write here, after what waits. */
            stop_worker(false);
            inline_only = true;
            write_all(bytes, size);
            return;
        }
        size_t n = size < BLOCK_BYTES ? size : BLOCK_BYTES;
        memcpy(next.data.get(), bytes, n);
        next.used = n;
        bytes += n;
        size -= n;
        std::lock_guard<std::mutex> held(lock);
        full.push_back(std::move(next));
        cond.notify_all();
    }
}

int libwebdb_file_writer::finish(const void *data, size_t size)
{
    if (fd < 0)
        return -1;
    stop_worker(false);
    write_all(static_cast<const unsigned char *>(data), size);
    int rc = ::close(fd);
    fd = -1;
    return failed_errno == 0 && rc == 0 ? 0 : -1;
}

void libwebdb_file_writer::discard()
{
    stop_worker(true);
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void libwebdb_file_writer::start_worker()
{
    {
        std::lock_guard<std::mutex> held(lock);
        closing = false;
        discarding = false;
    }
    try {
        worker = std::thread(&libwebdb_file_writer::worker_main, this);
    } catch (const std::system_error &) {
        inline_only = true;
    }
}

/* Ends the worker: after it wrote every queued block, or at once when
 * `discard` is set; the blocks are freed. */
void libwebdb_file_writer::stop_worker(bool discard)
{
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> held(lock);
        closing = true;
        discarding = discard;
        cond.notify_all();
    }
    worker.join();
    full.clear();
    spare.clear();
    blocks = 0;
}

libwebdb_file_writer::block libwebdb_file_writer::take_spare()
{
    std::unique_lock<std::mutex> held(lock);
    if (spare.empty() && blocks < MAX_BLOCKS) {
        block fresh;
        fresh.data.reset(new (std::nothrow) unsigned char[BLOCK_BYTES]);
        if (fresh.data)
            ++blocks;
        return fresh;
    }
    cond.wait(held, [this] { return !spare.empty(); });
    block reused = std::move(spare.back());
    spare.pop_back();
    reused.used = 0;
    return reused;
}

void libwebdb_file_writer::worker_main()
{
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        cond.wait(held, [this] { return discarding || closing || !full.empty(); });
        if (discarding || full.empty())
            return;
        block next = std::move(full.front());
        full.pop_front();
        held.unlock();
        write_all(next.data.get(), next.used);
        held.lock();
        spare.push_back(std::move(next));
        cond.notify_all();
    }
}
