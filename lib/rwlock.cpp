/*
 * rwlock_t: reader-writer lock with writer preference.
 *
 * DESIGN: one mutex guards four counts; readers wait on `read`, writers on
 * `write`. A reader waits while a writer holds the lock or waits for it,
 * so a queue of writers is never overtaken by newly arriving readers. A
 * writer releasing the lock hands it to one waiting writer before any
 * waiting reader; readers are let in together with a broadcast. The lock
 * counts holders and records no owners, so any thread may release a read
 * lock taken by another (the thread start and stop hand-shake relies on
 * that).
 *
 * The mutex is held only inside the operations, never across a return.
 * A thread cancelled while it waits runs rwl_readcleanup or
 * rwl_writecleanup, which withdraw it from the waiting counts and release
 * the mutex (re-acquired by the cancelled wait).
 */
#include "lib/rwlock.h"

#include <errno.h>

namespace {

/*
 * A writer stopped waiting without taking the lock (its wait failed or it
 * was cancelled). Readers that queued up behind it would otherwise sleep
 * until some later release; let them in if nobody else keeps them out.
 * REQUIRES: rwl->mutex held. Returns the broadcast's result or 0.
 */
int rwl_wake_readers_after_writer_left(rwlock_t *rwl) QZ_REQUIRES(rwl->mutex)
{
    if (!rwl->w_active && rwl->w_wait == 0 && rwl->r_wait > 0)
        return rwl->read.broadcast();
    return 0;
}

/* Wakes one waiting writer, or all of them while readers wait to upgrade.
 * REQUIRES: rwl->mutex held. */
int rwl_wake_writer(rwlock_t *rwl) QZ_REQUIRES(rwl->mutex)
{
    if (rwl->u_wait > 0)
        return rwl->write.broadcast();
    return rwl->write.signal();
}

}  // namespace

/* Cancellation cleanup of a waiting reader: withdraws it, unlocks. Runs
 * with rwl->mutex held (the cancelled wait took it again), which the
 * analysis cannot see through the handler's void argument. */
extern "C" QZ_NO_THREAD_SAFETY_ANALYSIS void rwl_readcleanup(void *arg)
{
    rwlock_t *rwl = static_cast<rwlock_t *>(arg);
    rwl->r_wait = rwl->r_wait - 1;
    rwl->mutex.unlock();
}

/* Cancellation cleanup of a waiting writer: withdraws it, unlocks. Runs
 * with rwl->mutex held, like rwl_readcleanup. */
extern "C" QZ_NO_THREAD_SAFETY_ANALYSIS void rwl_writecleanup(void *arg)
{
    rwlock_t *rwl = static_cast<rwlock_t *>(arg);
    rwl->w_wait = rwl->w_wait - 1;
    rwl_wake_readers_after_writer_left(rwl);
    rwl->mutex.unlock();
}

/* The lock is not shared yet: its counts are set without its mutex. */
QZ_NO_THREAD_SAFETY_ANALYSIS int rwl_init_internal(rwlock_t *rwl, const char *file, int line)
{
    (void)file;
    (void)line;
    rwl->r_active = 0;
    rwl->w_active = 0;
    rwl->r_wait = 0;
    rwl->w_wait = 0;
    rwl->u_wait = 0;
    int status = rwl->mutex.init();
    if (status != 0)
        return status;
    status = rwl->read.init();
    if (status != 0) {
        rwl->mutex.destroy();
        return status;
    }
    status = rwl->write.init();
    if (status != 0) {
        rwl->read.destroy();
        rwl->mutex.destroy();
        return status;
    }
    rwl->valid = RWLOCK_VALID;
    return 0;
}

int rwl_destroy(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = rwl->mutex.lock();
    if (status != 0)
        return status;
    if (rwl->r_active > 0 || rwl->w_active || rwl->r_wait || rwl->w_wait) {
        rwl->mutex.unlock();
        return EBUSY;
    }
    rwl->valid = 0;
    status = rwl->mutex.unlock();
    if (status != 0)
        return status;
    /* Tear down all three; report the first failure, if any. */
    int result = rwl->mutex.destroy();
    status = rwl->read.destroy();
    if (result == 0)
        result = status;
    status = rwl->write.destroy();
    if (result == 0)
        result = status;
    return result;
}

int rwl_readlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = rwl->mutex.lock();
    if (status != 0)
        return status;
    if (rwl->w_active || rwl->w_wait) {
        rwl->r_wait = rwl->r_wait + 1;
        pthread_cleanup_push(rwl_readcleanup, rwl);
        while (rwl->w_active || rwl->w_wait) {
            status = rwl->read.wait(rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->r_wait = rwl->r_wait - 1;
    }
    if (status != 0) {
        rwl->mutex.unlock();
        return status;
    }
    rwl->r_active = rwl->r_active + 1;
    rwl->mutex.unlock();
    return 0;
}

int rwl_readunlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = rwl->mutex.lock();
    if (status != 0)
        return status;
    rwl->r_active = rwl->r_active - 1;
    int wake = 0;
    if (rwl->r_active == 0 && rwl->w_wait > 0)
        wake = rwl_wake_writer(rwl);
    /* Nothing may touch *rwl after this unlock: the lock may be gone. */
    status = rwl->mutex.unlock();
    return status != 0 ? status : wake;
}

int rwl_writelock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = rwl->mutex.lock();
    if (status != 0)
        return status;
    if (rwl->w_active || rwl->r_active > 0 || rwl->u_wait) {
        rwl->w_wait = rwl->w_wait + 1;
        pthread_cleanup_push(rwl_writecleanup, rwl);
        while (rwl->w_active || rwl->r_active > 0 || rwl->u_wait > 0) {
            status = rwl->write.wait(rwl->mutex);
            if (status != 0)
                break;
        }
        pthread_cleanup_pop(0);
        rwl->w_wait = rwl->w_wait - 1;
    }
    if (status != 0) {
        rwl_wake_readers_after_writer_left(rwl);
        rwl->mutex.unlock();
        return status;
    }
    rwl->w_active = 1;
    rwl->mutex.unlock();
    return 0;
}

int rwl_writeunlock(rwlock_t *rwl)
{
    if (rwl->valid != RWLOCK_VALID)
        return EINVAL;
    int status = rwl->mutex.lock();
    if (status != 0)
        return status;
    rwl->w_active = 0;
    if (rwl->w_wait > 0)
        status = rwl_wake_writer(rwl);
    else if (rwl->r_wait > 0)
        status = rwl->read.broadcast();
    if (status != 0) {
        rwl->mutex.unlock();
        return status;
    }
    return rwl->mutex.unlock();
}
