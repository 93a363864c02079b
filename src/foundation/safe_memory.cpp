/*
 * Fills and compares memory after checking pointers and sizes, and reports refused calls in one
 * common way. A failed check goes through raise, which calls the installed constraint handler and
 * hands back the error code. The default handler passes its message to safe_memory_log, which
 * filters by level and then writes to the hook or to standard error. Handler, level and hook are
 * process-wide atomics shared by all threads.
 */
#include "foundation/safe_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLimit = 0x7FFFFFFFFFFFFFFFull;
constexpr int kConstraintError = EINVAL;

std::atomic<safe_memory_constraint_handler> g_handler{&safe_memory_default_constraint_handler};
std::atomic<int> g_logLevel{1};
std::atomic<safe_memory_log_hook> g_logHook{nullptr};

// The result does not depend on the handler, so once the handler returns, callers can end with
// "return raise(...)".
int raise(const char* message)
{
    errno = kConstraintError;
    g_handler.load(std::memory_order_acquire)(message, nullptr, kConstraintError);
    return kConstraintError;
}

// The barrier tells the compiler that the filled memory is read afterwards, so the fill
// survives even when the buffer dies right after it (wiping a key, say).
void fill(void* s, int c, size_t n)
{
    std::memset(s, c, n);
    __asm__ __volatile__("" : : "r"(s) : "memory");
}

}  // namespace

int memset_s(void* s, size_t smax, int c, size_t n)
{
    if (!s) return raise("memset_s: s is null");
    if (smax > kLimit) return raise("memset_s: smax exceeds max");
    if (n > kLimit) {
        fill(s, c, smax);
        return raise("memset_s: n exceeds max");
    }
    if (n <= smax) {
        fill(s, c, n);
        return 0;
    }
    // A refused length still fills the whole buffer: with smax 8 and n 12, 8 bytes are set and the
    // call returns EINVAL.
    fill(s, c, smax);
    return raise("memset_s: n exceeds smax");
}

int memcmp_s(const void* s1, size_t s1max, const void* s2, size_t n, int32_t* diff)
{
    // Checked before the rest because the later refusals store -1 through diff.
    if (!diff) return raise("memcmp_s: diff is null");
    const char* refusal = nullptr;
    if (!s1)
        refusal = "memcmp_s: s1 is null";
    else if (!s2)
        refusal = "memcmp_s: s2 is null";
    else if (s1max == 0)
        refusal = "memcmp_s: s1max is 0";
    else if (s1max > kLimit)
        refusal = "memcmp_s: s1max exceeds max";
    else if (n == 0)
        refusal = "memcmp_s: n is 0";
    else if (n > s1max)
        refusal = "memcmp_s: n exceeds max";
    // A diff of -1 also means "s1 is smaller", so the return value has to be read first.
    if (refusal) {
        *diff = -1;
        return raise(refusal);
    }
    if (s1 == s2) {
        *diff = 0;
        return 0;
    }
    const int result = std::memcmp(s1, s2, n);
    *diff = result < 0 ? -1 : (result > 0 ? 1 : 0);
    return 0;
}

safe_memory_constraint_handler set_safe_memory_constraint_handler(safe_memory_constraint_handler handler)
{
    // Null is replaced here, which lets raise call the loaded pointer without a test.
    return g_handler.exchange(handler ? handler : &safe_memory_default_constraint_handler, std::memory_order_acq_rel);
}

void safe_memory_default_constraint_handler(const char* message, void*, int error)
{
    safe_memory_log(1, "DATA INCONSISTENCY/DATA CORRUPTION: (%u) %s\n", static_cast<unsigned>(error), message ? message : "");
}

int safe_memory_constraint(const char* message) { return raise(message); }

void safe_memory_log(int level, const char* format, ...)
{
    if (!format || level > g_logLevel.load(std::memory_order_acquire)) return;
    va_list args;
    va_start(args, format);
    // One load serves both the test and the call, so a hook swapped in between cannot turn the
    // pointer null.
    if (auto hook = g_logHook.load(std::memory_order_acquire)) {
        hook(format, args);
    } else {
        std::vfprintf(stderr, format, args);
        std::fflush(stderr);
    }
    va_end(args);
}

int safe_memory_set_log(int level, safe_memory_log_hook hook)
{
    g_logLevel.store(level, std::memory_order_release);
    g_logHook.store(hook, std::memory_order_release);
    return 0;
}
