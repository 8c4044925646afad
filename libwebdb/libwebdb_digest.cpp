/*
 * libwebdb_digest (see libwebdb_digest.h).
 */
#include "libwebdb/libwebdb_digest.h"

#include <string.h>

#include <new>
#include <system_error>

libwebdb_digest::libwebdb_digest()
{
    MD5_Init(&ctx);
}

libwebdb_digest::~libwebdb_digest()
{
    stop_worker(true);
}

void libwebdb_digest::reset()
{
    stop_worker(true);
    MD5_Init(&ctx);
    inline_bytes = 0;
    inline_only = false;
}

void libwebdb_digest::update(const void *data, size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (!worker.joinable()) {
        if (inline_only || inline_bytes + size <= INLINE_BYTES) {
            MD5_Update(&ctx, bytes, size);
            inline_bytes += size;
            return;
        }
        start_worker();
        if (!worker.joinable()) {
            MD5_Update(&ctx, bytes, size);
            return;
        }
    }
    while (size > 0) {
        if (!filling.data) {
            filling = take_spare();
            if (!filling.data) {
                /* No memory for a block: hash here, after what waits. */
                stop_worker(false);
                inline_only = true;
                MD5_Update(&ctx, bytes, size);
                return;
            }
        }
        size_t n = BLOCK_BYTES - filling.used;
        if (n > size)
            n = size;
        memcpy(filling.data.get() + filling.used, bytes, n);
        filling.used += n;
        bytes += n;
        size -= n;
        if (filling.used == BLOCK_BYTES) {
            std::lock_guard<std::mutex> held(lock);
            full.push_back(std::move(filling));
            filling = block();
            cond.notify_all();
        }
    }
}

void libwebdb_digest::finish(unsigned char out[MD5_DIGEST_LENGTH])
{
    stop_worker(false);
    MD5_Final(out, &ctx);
}

void libwebdb_digest::start_worker()
{
    {
        std::lock_guard<std::mutex> held(lock);
        closing = false;
        discarding = false;
    }
    try {
        worker = std::thread(&libwebdb_digest::worker_main, this);
    } catch (const std::system_error &) {
        inline_only = true;
    }
}

/* Ends the worker: after it hashed every filled block (and the partial
 * one), or at once when `discard` is set; the blocks are freed. */
void libwebdb_digest::stop_worker(bool discard)
{
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> held(lock);
        if (!discard && filling.data && filling.used > 0)
            full.push_back(std::move(filling));
        closing = true;
        discarding = discard;
        cond.notify_all();
    }
    worker.join();
    filling = block();
    full.clear();
    spare.clear();
    blocks = 0;
}

libwebdb_digest::block libwebdb_digest::take_spare()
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

void libwebdb_digest::worker_main()
{
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        cond.wait(held, [this] { return discarding || closing || !full.empty(); });
        if (discarding || full.empty())
            return;
        block next = std::move(full.front());
        full.pop_front();
        held.unlock();
        MD5_Update(&ctx, next.data.get(), next.used);
        held.lock();
        spare.push_back(std::move(next));
        cond.notify_all();
    }
}
