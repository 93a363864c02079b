#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "dorn/dorn_export.h"

namespace dorn {

// A named POSIX shared-memory object of this user, mapped read-write.
//
// Names live behind the policy's prefix ("u<euid>.") so that another user can neither take a name
// first nor be handed ours; every object is created 0600 and refused unless it belongs to
// the effective uid, has no group or other bit and is either new (size 0) or exactly the
// expected size. A new object is sized and initialised under an exclusive flock, so a
// second creator never initialises a live object; the user then keeps a shared flock for
// as long as it maps the object. The closer that can upgrade to an exclusive lock is the
// last user and unlinks the name.
class DORN_API SharedObject {
public:
    // Who may reach the objects: the mode they are made with (and the only permission bits
    // they may carry), their owner, and the prefix of their names.
    struct Policy {
        uint32_t mode = 0600;
        uint32_t ownerUid = 0;
        std::string prefix;
        // 0600, the effective uid, "u<euid>.".
        static Policy ThisUser();
    };

    enum class Status {
        Opened,    // an existing object, used as it is
        Created,   // a new object, sized and initialised by this call
        Missing,   // no such object (open without create)
        BadName,   // outside [A-Za-z0-9._-] or too long
        Refused,   // foreign owner, group/other bits, wrong size, not a regular object
        Failed,    // a system call failed
    };

    SharedObject() = default;
    ~SharedObject();
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    // Opens "/u<euid>.<name>" of `size` bytes; with `create`, makes it when absent and
    // calls `initialise` on the fresh (zeroed) view while others are still locked out.
    Status Open(std::string_view name, size_t size, bool create,
                const std::function<void(void*)>& initialise = {}, const Policy& policy = Policy::ThisUser());
    // Unmaps and closes; the last user unlinks the name.
    void Close();

    bool IsOpen() const { return m_view != nullptr; }
    void* View() const { return m_view; }
    size_t Size() const { return m_size; }

    // Names a ring part may have: non-empty, bytes in [A-Za-z0-9._-], and short enough
    // that the prefixed object name fits NAME_MAX.
    static bool ValidName(std::string_view name, const Policy& policy = Policy::ThisUser());
    // The object name handed to shm_open: "/" + prefix + name.
    static std::string FullName(std::string_view name, const Policy& policy = Policy::ThisUser());
    // Unlinks this user's objects whose names end in one of the suffixes and that nobody
    // holds any more (left by a process that died). Returns how many went.
    static size_t SweepStale(std::initializer_list<std::string_view> suffixes,
                             const Policy& policy = Policy::ThisUser());

private:
    Status Attempt(const std::string& full, size_t size, bool create,
                   const std::function<void(void*)>& initialise, const Policy& policy, bool& retry);

    int m_fd = -1;
    void* m_view = nullptr;
    size_t m_size = 0;
    std::string m_full;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

}  // namespace dorn
