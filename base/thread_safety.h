/*
 * Mutexes the compiler can check: clang's thread-safety annotations and
 * thin wrappers over the standard mutexes that carry them (libstdc++'s own
 * types carry none). Header only; includes nothing but the standard
 * library and <pthread.h>, so that lib/, libwebdb/ and qzup2d/ may all
 * include it.
 *
 * A member or global guarded by a mutex is declared QZ_GUARDED_BY(that
 * mutex); a function that expects the caller to hold it is declared
 * QZ_REQUIRES(it); the order between two mutexes is declared on the inner
 * one with QZ_ACQUIRED_AFTER(outer) (or on the outer with
 * QZ_ACQUIRED_BEFORE). The daemon's whole lock order is written once, in
 * doc/locking.md.
 *
 * With clang and -Wthread-safety the annotations are checked at compile
 * time (the CMake option QZ_THREAD_SAFETY=ON turns that on; with
 * QZ_WERROR=ON, as tools/test.sh builds it, a finding is an error);
 * with other compilers they expand to nothing.
 *
 * Which wrapper: qz_mutex / qz_shared_mutex with the scoped qz_lock,
 * qz_write_lock and qz_read_lock; qz_condition for a condition variable
 * that lives in an object; qz_pthread_cond for a global one (never
 * destroyed) or one that needs a clock of its own; qz_pthread_mutex only
 * where a pthread mutex is required.
 */
#ifndef BASE_THREAD_SAFETY_H
#define BASE_THREAD_SAFETY_H

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZ_THREAD_ANNOTATION(x)
#endif

#define QZ_CAPABILITY(x) QZ_THREAD_ANNOTATION(capability(x))
#define QZ_SCOPED_CAPABILITY QZ_THREAD_ANNOTATION(scoped_lockable)
#define QZ_GUARDED_BY(x) QZ_THREAD_ANNOTATION(guarded_by(x))
#define QZ_PT_GUARDED_BY(x) QZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define QZ_ACQUIRED_BEFORE(...) QZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QZ_ACQUIRED_AFTER(...) QZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QZ_REQUIRES(...) QZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QZ_REQUIRES_SHARED(...) QZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QZ_ACQUIRE(...) QZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QZ_ACQUIRE_SHARED(...) QZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QZ_RELEASE(...) QZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QZ_RELEASE_SHARED(...) QZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QZ_RELEASE_GENERIC(...) QZ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QZ_TRY_ACQUIRE(...) QZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QZ_TRY_ACQUIRE_SHARED(...) QZ_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define QZ_EXCLUDES(...) QZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QZ_ASSERT_CAPABILITY(x) QZ_THREAD_ANNOTATION(assert_capability(x))
#define QZ_RETURN_CAPABILITY(x) QZ_THREAD_ANNOTATION(lock_returned(x))
#define QZ_NO_THREAD_SAFETY_ANALYSIS QZ_THREAD_ANNOTATION(no_thread_safety_analysis)

/* std::mutex with annotations. Not recursive. */
class QZ_CAPABILITY("mutex") qz_mutex {
public:
    qz_mutex() = default;
    qz_mutex(const qz_mutex &) = delete;
    qz_mutex &operator=(const qz_mutex &) = delete;

    void lock() QZ_ACQUIRE() { m_.lock(); }
    void unlock() QZ_RELEASE() { m_.unlock(); }
    bool try_lock() QZ_TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    friend class qz_condition;
    friend class qz_pthread_cond;
    std::mutex m_;
};

/* std::shared_mutex with annotations: one writer or many readers. */
class QZ_CAPABILITY("shared mutex") qz_shared_mutex {
public:
    qz_shared_mutex() = default;
    qz_shared_mutex(const qz_shared_mutex &) = delete;
    qz_shared_mutex &operator=(const qz_shared_mutex &) = delete;

    void lock() QZ_ACQUIRE() { m_.lock(); }
    void unlock() QZ_RELEASE() { m_.unlock(); }
    void lock_shared() QZ_ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() QZ_RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

/* Holds a qz_mutex (or a qz_shared_mutex exclusively) from construction
 * to destruction, or between unlock() and lock() when released early. */
template <typename Mutex>
class QZ_SCOPED_CAPABILITY qz_scoped_lock {
public:
    explicit qz_scoped_lock(Mutex &m) QZ_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~qz_scoped_lock() QZ_RELEASE()
    {
        if (held_)
            m_.unlock();
    }
    qz_scoped_lock(const qz_scoped_lock &) = delete;
    qz_scoped_lock &operator=(const qz_scoped_lock &) = delete;

    void unlock() QZ_RELEASE()
    {
        m_.unlock();
        held_ = false;
    }
    void lock() QZ_ACQUIRE()
    {
        m_.lock();
        held_ = true;
    }

private:
    Mutex &m_;
    bool held_ = true;
};

using qz_lock = qz_scoped_lock<qz_mutex>;
using qz_write_lock = qz_scoped_lock<qz_shared_mutex>;

/* Holds a qz_shared_mutex shared from construction to destruction. */
class QZ_SCOPED_CAPABILITY qz_read_lock {
public:
    explicit qz_read_lock(qz_shared_mutex &m) QZ_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~qz_read_lock() QZ_RELEASE() { m_.unlock_shared(); }
    qz_read_lock(const qz_read_lock &) = delete;
    qz_read_lock &operator=(const qz_read_lock &) = delete;

private:
    qz_shared_mutex &m_;
};

/* std::condition_variable for a qz_mutex. Every wait requires the mutex
 * held, releases it while blocked and holds it again on return; spurious
 * wake-ups happen, so callers wait in a loop on their condition. */
class qz_condition {
public:
    qz_condition() = default;
    qz_condition(const qz_condition &) = delete;
    qz_condition &operator=(const qz_condition &) = delete;

    void notify_one() noexcept { c_.notify_one(); }
    void notify_all() noexcept { c_.notify_all(); }

    void wait(qz_mutex &m) QZ_REQUIRES(m)
    {
        std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
        c_.wait(held);
        held.release();
    }
    /* False when the deadline passed (the mutex is held again either way). */
    template <typename Clock, typename Duration>
    bool wait_until(qz_mutex &m, const std::chrono::time_point<Clock, Duration> &deadline)
        QZ_REQUIRES(m)
    {
        std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
        const bool woken = c_.wait_until(held, deadline) == std::cv_status::no_timeout;
        held.release();
        return woken;
    }
    template <typename Rep, typename Period>
    bool wait_for(qz_mutex &m, const std::chrono::duration<Rep, Period> &timeout) QZ_REQUIRES(m)
    {
        return wait_until(m, std::chrono::steady_clock::now() + timeout);
    }

private:
    std::condition_variable c_;
};

/*
 * A pthread mutex with annotations, for the few locks that must stay
 * pthread ones (rwlock_t's mutex, whose waits are cancellation points with
 * cleanup handlers). Statically initialised (PTHREAD_MUTEX_INITIALIZER)
 * and never destroyed by itself; init() and destroy() are
 * pthread_mutex_init() and pthread_mutex_destroy() for owners that manage
 * its life. lock() returns 0 when it took the mutex, else the error
 * number (the mutex is then not held), as pthread_mutex_lock() does.
 */
class QZ_CAPABILITY("mutex") qz_pthread_mutex {
public:
    constexpr qz_pthread_mutex() = default;
    qz_pthread_mutex(const qz_pthread_mutex &) = delete;
    qz_pthread_mutex &operator=(const qz_pthread_mutex &) = delete;

    int init() { return pthread_mutex_init(&m_, nullptr); }
    int destroy() { return pthread_mutex_destroy(&m_); }
    int lock() QZ_TRY_ACQUIRE(0) { return pthread_mutex_lock(&m_); }
    int unlock() QZ_RELEASE() { return pthread_mutex_unlock(&m_); }

private:
    friend class qz_pthread_cond;
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

/*
 * A pthread condition variable waited on with a qz_mutex or a
 * qz_pthread_mutex held. Statically initialised (PTHREAD_COND_INITIALIZER)
 * and never destroyed by itself, so a global one stays valid while
 * detached threads still wait on it at exit (std::condition_variable's
 * destructor would wait for them). Every wait releases the mutex while
 * blocked and holds it again on return; spurious wake-ups happen, so
 * callers wait in a loop on their condition. The results are those of the
 * pthread calls: 0, ETIMEDOUT for a deadline that passed, or an error.
 */
class qz_pthread_cond {
public:
    constexpr qz_pthread_cond() = default;
    qz_pthread_cond(const qz_pthread_cond &) = delete;
    qz_pthread_cond &operator=(const qz_pthread_cond &) = delete;

    int init() { return pthread_cond_init(&c_, nullptr); }
    int destroy() { return pthread_cond_destroy(&c_); }
    int signal() { return pthread_cond_signal(&c_); }
    int broadcast() { return pthread_cond_broadcast(&c_); }

    int wait(qz_mutex &m) QZ_REQUIRES(m) { return pthread_cond_wait(&c_, m.m_.native_handle()); }
    int wait(qz_pthread_mutex &m) QZ_REQUIRES(m) { return pthread_cond_wait(&c_, &m.m_); }
    /* Waits until `deadline` (absolute) on `clock` (CLOCK_MONOTONIC or
     * CLOCK_REALTIME). */
    int wait_until(qz_mutex &m, clockid_t clock, const struct timespec &deadline) QZ_REQUIRES(m)
    {
        return pthread_cond_clockwait(&c_, m.m_.native_handle(), clock, &deadline);
    }

private:
    pthread_cond_t c_ = PTHREAD_COND_INITIALIZER;
};

#endif
