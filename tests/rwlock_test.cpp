// Tests of rwlock_t with real threads: writer preference, readers together,
// release by another thread, destroy, cancellation of waiters, and the
// start/stop hand-shake of a detached thread.
#include "lib/rwlock.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testutil.h"

using namespace std::chrono_literals;
using testutil::wait_until;

namespace {

struct Counts {
    int r_active, w_active, r_wait, w_wait;
};

// The lock's counts, read under its own mutex.
Counts counts(rwlock_t *l)
{
    l->mutex.lock();
    Counts c{l->r_active, l->w_active, l->r_wait, l->w_wait};
    l->mutex.unlock();
    return c;
}

// An order of events shared by the threads of one test.
class Events {
public:
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> g(m_);
        v_.push_back(e);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(m_);
        return v_;
    }

private:
    std::mutex m_;
    std::vector<std::string> v_;
};

TEST(RwlockTest, ReadersShareAndWriterWaitsForEveryReader)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    ASSERT_EQ(rwl_readlock(&l), 0);

    std::atomic<bool> second_in{false}, second_release{false}, writer_in{false};
    std::thread reader([&] {
        EXPECT_EQ(rwl_readlock(&l), 0);
        second_in = true;
        wait_until([&] { return second_release.load(); }, 10s);
        EXPECT_EQ(rwl_readunlock(&l), 0);
    });
    ASSERT_TRUE(wait_until([&] { return second_in.load(); }, 5s)) << "readers not let in together";
    EXPECT_EQ(counts(&l).r_active, 2);

    std::thread writer([&] {
        EXPECT_EQ(rwl_writelock(&l), 0);
        writer_in = true;
        EXPECT_EQ(rwl_writeunlock(&l), 0);
    });
    ASSERT_TRUE(wait_until([&] { return counts(&l).w_wait == 1; }, 5s));
    EXPECT_EQ(rwl_readunlock(&l), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(writer_in.load()) << "writer got in while a reader held the lock";

    second_release = true;
    EXPECT_TRUE(wait_until([&] { return writer_in.load(); }, 5s));
    reader.join();
    writer.join();
    EXPECT_EQ(rwl_destroy(&l), 0);
}

// Whether the first holder is a reader or a writer: a writer that waits
// keeps a later reader out and gets the lock before it.
TEST(RwlockTest, WaitingWriterGoesBeforeLaterReader)
{
    for (bool first_is_writer : {false, true}) {
        SCOPED_TRACE(first_is_writer ? "held for writing" : "held for reading");
        rwlock_t l;
        ASSERT_EQ(rwl_init(&l), 0);
        ASSERT_EQ(first_is_writer ? rwl_writelock(&l) : rwl_readlock(&l), 0);

        Events ev;
        std::thread writer([&] {
            EXPECT_EQ(rwl_writelock(&l), 0);
            ev.add("writer");
            EXPECT_EQ(rwl_writeunlock(&l), 0);
        });
        ASSERT_TRUE(wait_until([&] { return counts(&l).w_wait == 1; }, 5s));
        std::thread reader([&] {
            EXPECT_EQ(rwl_readlock(&l), 0);
            ev.add("reader");
            EXPECT_EQ(rwl_readunlock(&l), 0);
        });
        // The new reader waits even when only readers hold the lock.
        ASSERT_TRUE(wait_until([&] { return counts(&l).r_wait == 1; }, 5s));
        EXPECT_TRUE(ev.get().empty());

        EXPECT_EQ(first_is_writer ? rwl_writeunlock(&l) : rwl_readunlock(&l), 0);
        writer.join();
        reader.join();
        EXPECT_EQ(ev.get(), (std::vector<std::string>{"writer", "reader"}));
        EXPECT_EQ(rwl_destroy(&l), 0);
    }
}

TEST(RwlockTest, ReadLockReleasedByAnotherThreadLetsWriterIn)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    std::thread([&] { EXPECT_EQ(rwl_readlock(&l), 0); }).join();

    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        EXPECT_EQ(rwl_writelock(&l), 0);
        writer_in = true;
        EXPECT_EQ(rwl_writeunlock(&l), 0);
    });
    ASSERT_TRUE(wait_until([&] { return counts(&l).w_wait == 1; }, 5s));
    EXPECT_EQ(rwl_destroy(&l), EBUSY) << "destroyed while a writer waits";

    std::thread([&] { EXPECT_EQ(rwl_readunlock(&l), 0); }).join();
    EXPECT_TRUE(wait_until([&] { return writer_in.load(); }, 5s));
    writer.join();
    EXPECT_EQ(rwl_destroy(&l), 0);
}

TEST(RwlockTest, DestroyWhileHeldIsBusyAndLockKeepsWorking)
{
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "held for writing" : "held for reading");
        rwlock_t l;
        ASSERT_EQ(rwl_init(&l), 0);
        ASSERT_EQ(write ? rwl_writelock(&l) : rwl_readlock(&l), 0);
        EXPECT_EQ(rwl_destroy(&l), EBUSY);
        EXPECT_EQ(l.valid, RWLOCK_VALID);
        EXPECT_EQ(write ? rwl_writeunlock(&l) : rwl_readunlock(&l), 0);
        EXPECT_EQ(rwl_writelock(&l), 0);
        EXPECT_EQ(rwl_writeunlock(&l), 0);
        EXPECT_EQ(rwl_readlock(&l), 0);
        EXPECT_EQ(rwl_readunlock(&l), 0);
        EXPECT_EQ(rwl_destroy(&l), 0);
    }
}

TEST(RwlockTest, EveryOperationOnAnInvalidLockIsEinval)
{
    rwlock_t destroyed;
    ASSERT_EQ(rwl_init(&destroyed), 0);
    ASSERT_EQ(rwl_destroy(&destroyed), 0);
    rwlock_t never;
    memset(static_cast<void *>(&never), 0, sizeof never); /* all zero: not valid */

    for (rwlock_t *l : {&destroyed, &never}) {
        EXPECT_EQ(rwl_readlock(l), EINVAL);
        EXPECT_EQ(rwl_readunlock(l), EINVAL);
        EXPECT_EQ(rwl_writelock(l), EINVAL);
        EXPECT_EQ(rwl_writeunlock(l), EINVAL);
        EXPECT_EQ(rwl_destroy(l), EINVAL);
        EXPECT_EQ(l->r_active, 0);
        EXPECT_EQ(l->w_active, 0);
    }
}

TEST(RwlockTest, StaticInitializerNeedsNoInit)
{
    rwlock_t static_lock = RWL_INITIALIZER;
    EXPECT_EQ(rwl_readlock(&static_lock), 0);
    EXPECT_EQ(rwl_readlock(&static_lock), 0);
    EXPECT_EQ(counts(&static_lock).r_active, 2);
    EXPECT_EQ(rwl_readunlock(&static_lock), 0);
    EXPECT_EQ(rwl_readunlock(&static_lock), 0);
    EXPECT_EQ(rwl_writelock(&static_lock), 0);
    EXPECT_EQ(rwl_destroy(&static_lock), EBUSY);
    EXPECT_EQ(rwl_writeunlock(&static_lock), 0);
    EXPECT_EQ(rwl_destroy(&static_lock), 0);
    EXPECT_EQ(rwl_readlock(&static_lock), EINVAL);
}

void *lock_for_writing(void *arg)
{
    rwl_writelock(static_cast<rwlock_t *>(arg));
    return nullptr;
}

void *lock_for_reading(void *arg)
{
    rwl_readlock(static_cast<rwlock_t *>(arg));
    return nullptr;
}

// A writer cancelled while it waits withdraws, and readers queued behind it
// are let in; a cancelled reader withdraws too. Afterwards the counts are
// clean, so the lock can be destroyed.
TEST(RwlockTest, CancelledWaitersWithdraw)
{
    rwlock_t l;
    ASSERT_EQ(rwl_init(&l), 0);
    ASSERT_EQ(rwl_readlock(&l), 0);

    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, lock_for_writing, &l), 0);
    ASSERT_TRUE(wait_until([&] { return counts(&l).w_wait == 1; }, 5s));
    std::atomic<bool> reader_in{false};
    std::thread reader([&] {
        EXPECT_EQ(rwl_readlock(&l), 0);
        reader_in = true;
        EXPECT_EQ(rwl_readunlock(&l), 0);
    });
    ASSERT_TRUE(wait_until([&] { return counts(&l).r_wait == 1; }, 5s));

    ASSERT_EQ(pthread_cancel(writer), 0);
    void *res = nullptr;
    ASSERT_EQ(pthread_join(writer, &res), 0);
    EXPECT_EQ(res, PTHREAD_CANCELED);
    EXPECT_TRUE(wait_until([&] { return reader_in.load(); }, 5s))
        << "reader stuck behind a cancelled writer";
    reader.join();
    Counts c = counts(&l);
    EXPECT_EQ(c.w_wait, 0);
    EXPECT_EQ(c.r_active, 1);
    EXPECT_EQ(rwl_readunlock(&l), 0);

    ASSERT_EQ(rwl_writelock(&l), 0);
    pthread_t waiting_reader;
    ASSERT_EQ(pthread_create(&waiting_reader, nullptr, lock_for_reading, &l), 0);
    ASSERT_TRUE(wait_until([&] { return counts(&l).r_wait == 1; }, 5s));
    ASSERT_EQ(pthread_cancel(waiting_reader), 0);
    ASSERT_EQ(pthread_join(waiting_reader, &res), 0);
    EXPECT_EQ(res, PTHREAD_CANCELED);
    c = counts(&l);
    EXPECT_EQ(c.r_wait, 0);
    EXPECT_EQ(c.r_active, 0);
    EXPECT_EQ(rwl_writeunlock(&l), 0);
    EXPECT_EQ(rwl_destroy(&l), 0);
}

// The start and stop hand-shake of a background thread, as the daemon's
// modules run it: the starter goes on only once the thread holds its life
// lock, the stopper only once the thread has left its loop.
rwlock_t life_lock = RWL_INITIALIZER;
std::atomic<bool> bg_started{false}, bg_exit{false}, bg_left{false};

void *background(void *arg)
{
    rwl_readlock(&life_lock);
    std::this_thread::sleep_for(50ms);  // a slow start must still be waited for
    bg_started = true;
    rwl_readunlock(static_cast<rwlock_t *>(arg));

    wait_until([] { return bg_exit.load(); }, 20s);
    std::this_thread::sleep_for(50ms);  // a slow exit must still be waited for
    bg_left = true;
    rwl_readunlock(&life_lock);
    return nullptr;
}

TEST(RwlockTest, StartAndStopHandShakeOfDetachedThread)
{
    bg_started = bg_exit = bg_left = false;
    {
        rwlock_t start = RWL_INITIALIZER;
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED), 0);
        ASSERT_EQ(rwl_readlock(&start), 0);
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &attr, background, &start), 0);
        pthread_attr_destroy(&attr);
        ASSERT_EQ(rwl_writelock(&start), 0);
        EXPECT_TRUE(bg_started.load());
        EXPECT_EQ(counts(&life_lock).r_active, 1);
        EXPECT_EQ(rwl_writeunlock(&start), 0);
        EXPECT_EQ(rwl_destroy(&start), 0);
    }  // the start lock goes out of scope while the thread runs on

    bg_exit = true;
    ASSERT_EQ(rwl_writelock(&life_lock), 0);
    EXPECT_TRUE(bg_left.load());
    EXPECT_EQ(rwl_writeunlock(&life_lock), 0);
}

}  // namespace
