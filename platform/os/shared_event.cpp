/*
 * Builds an auto-reset event from two 32-bit words in mapped memory: the flag at index 0 and the
 * waiter count at index 1. Set and Wait meet only through these words and the futex call, so the
 * same code serves both kinds of mapping. Create must come first; on a closed event Set does
 * nothing and Wait returns false.
 */
#include "os/shared_event.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace dorn {

namespace {

std::atomic<bool> gAlwaysWake{false};

long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout)
{
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

SharedEvent::~SharedEvent()
{
    Close();
}

SharedObject::Status SharedEvent::Create(std::string_view name, const SharedObject::Policy& policy)
{
    Close();
    if (name.empty()) {
        void* view = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (view == MAP_FAILED) return SharedObject::Status::Failed;
        m_words = static_cast<uint32_t*>(view);
        m_private = true;
        return SharedObject::Status::Created;
    }
    // A fresh object is zero: not set, nobody waiting.
    SharedObject::Status status = m_object.Open(name, kObjectSize, true, {}, policy);
    if (m_object.IsOpen()) {
        m_words = static_cast<uint32_t*>(m_object.View());
        m_name = std::string(name);
    }
    return status;
}

void SharedEvent::Close()
{
    // Only the anonymous mapping is unmapped here; a named view belongs to m_object, which
    // releases it in its own Close.
    if (m_private && m_words) ::munmap(m_words, kObjectSize);
    m_private = false;
    m_words = nullptr;
    m_object.Close();
    m_name.clear();
}

void SharedEvent::Set()
{
    if (!m_words) return;
    Word().store(1, std::memory_order_seq_cst);
    // Pairs with the waiter's increment before its exchange: either the waiter sees the 1
    // or this load sees the waiter.
    if (WaiterCount().load(std::memory_order_seq_cst) == 0 && !gAlwaysWake.load(std::memory_order_relaxed))
        return;
    // The private futex variants match waiters within one process only, so a named event needs the
    // shared ones. Wait picks its operation by the same flag, and the two must agree.
    Futex(m_words, m_private ? FUTEX_WAKE_PRIVATE : FUTEX_WAKE, 1, nullptr);
}

void SharedEvent::AlwaysWake(bool always)
{
    gAlwaysWake.store(always);
}

uint32_t SharedEvent::Waiters() const
{
    return m_words ? WaiterCount().load(std::memory_order_acquire) : 0;
}

bool SharedEvent::Wait(uint32_t timeoutMillis)
{
    if (!m_words) return false;
    // An event already set is taken without touching the count or the kernel. The exchange lets
    // just one of several waiters get the 1.
    if (Word().exchange(0, std::memory_order_acq_rel) == 1) return true;
    if (timeoutMillis == 0) return false;
    using Steady = std::chrono::steady_clock;
    const bool forever = timeoutMillis == 0xFFFFFFFFu;
    // Fixed once, so early wake-ups do not lengthen the total wait.
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMillis);
    const int op = m_private ? FUTEX_WAIT_PRIVATE : FUTEX_WAIT;
    WaiterCount().fetch_add(1, std::memory_order_seq_cst);
    bool set = false;
    for (;;) {
        // Tried again after the increment: a Set that came just before it saw no waiters and
        // skipped the wake, but its 1 is found here.
        if (Word().exchange(0, std::memory_order_seq_cst) == 1) {
            set = true;
            break;
        }
        timespec rest{};
        if (!forever) {
            auto left = deadline - Steady::now();
            if (left <= Steady::duration::zero()) break;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // With 1500 ms left this gives tv_sec 1 and tv_nsec 500000000.
            rest.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            rest.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        // The kernel sleeps only while the word is still 0, so a Set after the exchange gives
        // EAGAIN instead of a lost wake. A timeout also loops, giving the flag one last look
        // before the deadline check ends the wait.
        if (Futex(m_words, op, 0, forever ? nullptr : &rest) != 0 && errno != EAGAIN &&
            errno != EINTR && errno != ETIMEDOUT)
            break;
    }
    WaiterCount().fetch_sub(1, std::memory_order_seq_cst);
    return set;
}

}  // namespace dorn
