#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "dorn/dorn_export.h"
#include "os/shared_object.h"

namespace dorn {

// An auto-reset event that two processes share: a named shared object (same owner-only
// policy as SharedObject) holding an aligned futex word and a count of waiters. An empty
// name makes an unnamed event, private to this process.
//
// Set stores 1 and wakes one waiter; Wait takes the 1 back (exchange with 0), sleeping on
// the futex until then. A Set with nobody waiting skips the system call.
class DORN_API SharedEvent {
public:
    static constexpr size_t kObjectSize = 8;

    SharedEvent() = default;
    ~SharedEvent();
    SharedEvent(const SharedEvent&) = delete;
    SharedEvent& operator=(const SharedEvent&) = delete;

    // Closes what was held, then creates or opens the event.
    SharedObject::Status Create(std::string_view name,
                                const SharedObject::Policy& policy = SharedObject::Policy::ThisUser());
    void Close();
    bool IsOpen() const { return m_words != nullptr; }
    const std::string& Name() const { return m_name; }

    // Safe to call from any thread while the event is open.
    void Set();
    // True when the event was set within timeoutMillis (0xFFFFFFFF: no limit).
    bool Wait(uint32_t timeoutMillis);
    // Threads of any process sleeping in Wait right now (a waiter that died stays counted,
    // which costs only a wake call per Set).
    uint32_t Waiters() const;
    // Makes every Set call the kernel even with nobody waiting; only for measuring what
    // the skipped call saves.
    static void AlwaysWake(bool always);

private:
    std::atomic_ref<uint32_t> Word() const { return std::atomic_ref<uint32_t>(m_words[0]); }
    std::atomic_ref<uint32_t> WaiterCount() const { return std::atomic_ref<uint32_t>(m_words[1]); }

    SharedObject m_object;
    uint32_t* m_words = nullptr;
    bool m_private = false;
    std::string m_name;
};

}  // namespace dorn
