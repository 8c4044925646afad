/*
 * libwebdb_block_worker (libwebdb_block_worker.h).
 */
#include "libwebdb/libwebdb_block_worker.h"

#include <string.h>

#include <new>
#include <system_error>

#include "libwebdb/libwebdb_common.h"

// Moves blocks round a loop between two threads: add() fills one and queues it, main() consumes it
// and puts it among the spares, and take_spare() gives it back to add(). Both sides sleep on the
// same condition, so each queue change wakes them to test their own state again. add() needs a
// running worker, since without one nothing returns blocks and the producer would wait forever
// once all are full.
bool libwebdb_block_worker::start()
{
    if (running())
        return true;
    /* Queues that can hold every block, so that queueing never allocates. */
    std::vector<block> full, spare;
    if (!alloc_ok([&] {
            full.reserve(MAX_BLOCKS);
            spare.reserve(MAX_BLOCKS);
        }))
        return false;
    {
        qz_lock held(lock_);
        full_ = std::move(full);
        spare_ = std::move(spare);
        // A previous stop() leaves these flags set; a restarted worker would end early.
        closing_ = false;
        discarding_ = false;
    }
    try {
        thread_ = std::thread(&libwebdb_block_worker::main, this);
    } catch (const std::system_error &) {
        return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

size_t libwebdb_block_worker::add(const void *data, size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    size_t taken = 0;
    while (taken < size) {
        if (!filling_.data) {
            filling_ = take_spare();
            if (!filling_.data) {
                stop(false);
                return taken;
            }
        }
        // With 1048000 bytes used, adding 1000 copies 576, queues the block, then puts 424 in the
        // next.
        size_t n = BLOCK_BYTES - filling_.used;
        if (n > size - taken)
            n = size - taken;
        memcpy(filling_.data.get() + filling_.used, bytes + taken, n);
        filling_.used += n;
        taken += n;
        if (filling_.used == BLOCK_BYTES) {
            qz_lock held(lock_);
            full_.push_back(std::move(filling_));
            filling_ = block();
            cond_.notify_all();
        }
    }
    return taken;
}

void libwebdb_block_worker::stop(bool discard)
{
    if (!running())
        return;
    {
        qz_lock held(lock_);
        if (!discard && filling_.data && filling_.used > 0)
            full_.push_back(std::move(filling_));
        closing_ = true;
        discarding_ = discard;
        cond_.notify_all();
    }
    // Joined without the lock, which the worker must retake after consuming before it can see the
    // flags.
    thread_.join();
    filling_ = block();
    qz_lock held(lock_);
    full_.clear();
    spare_.clear();
    blocks_ = 0;
}

libwebdb_block_worker::block libwebdb_block_worker::take_spare()
{
    qz_lock held(lock_);
    if (spare_.empty() && blocks_ < MAX_BLOCKS) {
        block fresh;
        fresh.data.reset(new (std::nothrow) unsigned char[BLOCK_BYTES]);
        if (fresh.data)
            ++blocks_;
        return fresh;
    }
    while (spare_.empty())
        cond_.wait(lock_);
    block reused = std::move(spare_.back());
    spare_.pop_back();
    reused.used = 0;
    return reused;
}

void libwebdb_block_worker::main()
{
    qz_lock held(lock_);
    for (;;) {
        while (!discarding_ && !closing_ && full_.empty())
            cond_.wait(lock_);
        // When closing, queued blocks are still consumed first, as only an empty queue ends the
        // loop.
        if (discarding_ || full_.empty())
            return;
        block next = std::move(full_.front());
        full_.erase(full_.begin());
        held.unlock();
        consume_(next.data.get(), next.used);
        held.lock();
        spare_.push_back(std::move(next));
        cond_.notify_all();
    }
}
