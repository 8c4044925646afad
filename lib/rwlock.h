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
 */
#ifndef QZ_RWLOCK_H
#define QZ_RWLOCK_H

#include <pthread.h>

#define RWLOCK_VALID 0xfacade

typedef struct rwlock_tag {
    pthread_mutex_t mutex; /* guards every field below */
    pthread_cond_t read;   /* readers wait here */
    pthread_cond_t write;  /* writers wait here */
    volatile int valid;    /* RWLOCK_VALID while usable, 0 after destroy */
    volatile int r_active; /* read locks held */
    volatile int w_active; /* 1 while a writer holds the lock */
    volatile int r_wait;   /* readers waiting */
    volatile int w_wait;   /* writers waiting */
    volatile int u_wait;   /* readers waiting to become writers; stays 0 */
} rwlock_t;

#define RWL_INITIALIZER                                                        \
    {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER,                      \
     PTHREAD_COND_INITIALIZER, RWLOCK_VALID, 0, 0, 0, 0, 0}

int rwl_init_internal(rwlock_t *rwl, const char *file, int line);
#define rwl_init(x) rwl_init_internal((x), NULL, -1)
int rwl_destroy(rwlock_t *rwl);
int rwl_readlock(rwlock_t *rwl);
int rwl_readunlock(rwlock_t *rwl);
int rwl_writelock(rwlock_t *rwl);
int rwl_writeunlock(rwlock_t *rwl);

#endif
