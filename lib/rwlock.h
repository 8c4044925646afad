/*
 * rwlock_t: a reader-writer lock built from one mutex and two condition
 * variables, with writer preference.
 *
 * The lock counts holders but does not own them: a read lock taken by one
 * thread may be released by another. Background threads use that for
 * their start and stop hand-shake:
 *   start: the starter read-locks a local start lock, creates the thread
 *          with it as argument, then write-locks and unlocks it; the new
 *          thread first read-locks its module's life lock, then read-
 *          unlocks the start lock, which lets the starter go on.
 *   stop:  the stopper sets the module's exit flag, wakes the thread,
 *          then write-locks and unlocks the life lock, which is granted
 *          once the thread has read-unlocked it on its way out.
 *
 * Every operation returns 0 or an error number: EINVAL for a lock that is
 * not valid (never initialised, or destroyed), EBUSY from rwl_destroy()
 * while the lock is held or waited for, or the error of the underlying
 * pthread call. Any thread may call any operation. The lock is not
 * recursive in either direction.
 *
 * Locking: `mutex` is a leaf, held only inside the operations. The lock
 * itself is not a capability of the thread-safety analysis: it has no
 * owner (the hand-shakes release it on another thread), which the
 * analysis cannot express. Where the life locks stand in the daemon's
 * lock order: doc/locking.md.
 */
#ifndef QZ_RWLOCK_H
#define QZ_RWLOCK_H

#include <pthread.h>

#include "base/thread_safety.h"

#define RWLOCK_VALID 0xfacade

typedef struct rwlock_tag {
    qz_pthread_mutex mutex; /* guards the counts below; a leaf lock */
    qz_pthread_cond read;   /* readers wait here */
    qz_pthread_cond write;  /* writers wait here */
    volatile int valid;     /* RWLOCK_VALID while usable, 0 after destroy;
                               read unlocked on entry to every operation,
                               written only by init and destroy */
    volatile int r_active QZ_GUARDED_BY(mutex); /* read locks held */
    volatile int w_active QZ_GUARDED_BY(mutex); /* 1 while a writer holds the lock */
    volatile int r_wait QZ_GUARDED_BY(mutex);   /* readers waiting */
    volatile int w_wait QZ_GUARDED_BY(mutex);   /* writers waiting */
    volatile int u_wait QZ_GUARDED_BY(mutex);   /* readers waiting to become writers; stays 0 */
} rwlock_t;

/* The mutex and the condition variables start statically initialised. */
#define RWL_INITIALIZER {{}, {}, {}, RWLOCK_VALID, 0, 0, 0, 0, 0}

/*
 * Initialises *rwl: counts 0, mutex and both condition variables with
 * default attributes, then marks it valid. `file` and `line` are accepted
 * and not used. Returns 0, or the pthread error (nothing left initialised).
 * Must not be used on a lock that is in use.
 */
int rwl_init_internal(rwlock_t *rwl, const char *file, int line);
#define rwl_init(x) rwl_init_internal((x), NULL, -1)
/*
 * Tears the lock down. 0 done (every later operation gives EINVAL);
 * EBUSY while it is held or waited for (the lock stays valid, unchanged);
 * EINVAL if not valid; else the first error of the pthread calls.
 */
int rwl_destroy(rwlock_t *rwl);
/*
 * Takes a read lock, waiting while a writer holds the lock or waits for
 * it. 0 taken; EINVAL not valid; else the pthread error (not taken).
 */
int rwl_readlock(rwlock_t *rwl);
/*
 * Releases one read lock, whoever took it (no owner or count check), and
 * lets a waiting writer in when the last one goes. 0, EINVAL, or the
 * pthread error. Does not touch *rwl after releasing its mutex, so a
 * waiting writer may destroy the lock as soon as it gets it.
 */
int rwl_readunlock(rwlock_t *rwl);
/*
 * Takes the write lock, waiting while any reader or writer holds it.
 * 0 taken; EINVAL not valid; else the pthread error (not taken).
 */
int rwl_writelock(rwlock_t *rwl);
/*
 * Releases the write lock: a waiting writer goes first, else all waiting
 * readers are let in. 0, EINVAL, or the pthread error.
 */
int rwl_writeunlock(rwlock_t *rwl);

/*
 * Cancellation cleanup handlers of the waits in rwl_readlock() and
 * rwl_writelock() (internal): withdraw the cancelled waiter from r_wait or
 * w_wait and unlock the mutex. `arg` is the lock.
 */
extern "C" void rwl_readcleanup(void *arg);
extern "C" void rwl_writecleanup(void *arg);

#endif
