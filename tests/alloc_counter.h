/*
 * Allocation counter of the test programs that link tests/alloc_counter.cpp
 * (it replaces the global operator new): every allocation adds one, so a
 * test can show that a path makes none.
 */
#ifndef QZ_TESTS_ALLOC_COUNTER_H
#define QZ_TESTS_ALLOC_COUNTER_H

#include <atomic>

extern std::atomic<long> g_allocations;

#endif
