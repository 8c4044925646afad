/*
 * Replaces the global operator new and delete of the test programs that
 * link this file, counting every allocation in g_allocations (see
 * alloc_counter.h).
 */
#include "tests/alloc_counter.h"

#include <stdlib.h>

#include <new>

std::atomic<long> g_allocations{0};

void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc(n ? n : 1);
}
void *operator new(size_t n)
{
    if (void *p = operator new(n, std::nothrow))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n)
{
    return operator new(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
    return operator new(n, std::nothrow);
}
/* The replaced operator new takes its memory from malloc(). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept
{
    free(p);
}
void operator delete(void *p, size_t) noexcept
{
    free(p);
}
void operator delete[](void *p) noexcept
{
    free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    free(p);
}
#pragma GCC diagnostic pop
