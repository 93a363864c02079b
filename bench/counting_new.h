#pragma once

// Counting replacements of the global allocation functions, and a counter of the heap
// allocations made per benchmark iteration ("allocs/op"). The replacements are
// definitions: include this header from the one source file of a benchmark program.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace counting_new {

inline std::atomic<uint64_t> g_allocations{0};

}  // namespace counting_new

// GCC takes the free() of a pointer from operator new for a mismatch even though both
// are ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    counting_new::g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    counting_new::g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace counting_new {

// Sets "allocs/op" of the benchmark when it goes out of scope.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& state) : m_state(state), m_start(g_allocations.load()) {}
    ~AllocationCounter()
    {
        m_state.counters["allocs/op"] =
            benchmark::Counter(double(g_allocations.load() - m_start), benchmark::Counter::kAvgIterations);
    }
    uint64_t Count() const { return g_allocations.load() - m_start; }

private:
    benchmark::State& m_state;
    uint64_t m_start;
};

}  // namespace counting_new
