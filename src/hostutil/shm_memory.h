#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "os/shared_object.h"

namespace shm {

// A named shared-memory mapping of this user (owner-only, see dorn::SharedObject).
class memory {
public:
    memory() = default;
    virtual ~memory() = default;
    memory(const memory&) = delete;
    memory& operator=(const memory&) = delete;

    // Maps an existing mapping of exactly `size` bytes; nullptr when there is none or it
    // is refused.
    void* open(const std::string& name, size_t size,
               const dorn::SharedObject::Policy& policy = dorn::SharedObject::Policy::ThisUser())
    {
        mStatus = mObject.Open(name, size, false, {}, policy);
        return mObject.View();
    }
    // Creates the mapping, zeroed, and runs `initialise` on it before anyone else can map
    // it; a mapping that another opener made meanwhile is used as it is.
    void* create(const std::string& name, size_t size, const std::function<void(void*)>& initialise = {},
                 const dorn::SharedObject::Policy& policy = dorn::SharedObject::Policy::ThisUser())
    {
        mStatus = mObject.Open(name, size, true, initialise, policy);
        return mObject.View();
    }
    void close() { mObject.Close(); }

    void* view() const { return mObject.View(); }
    size_t size() const { return mObject.Size(); }
    // What the last open or create found.
    dorn::SharedObject::Status status() const { return mStatus; }

private:
    dorn::SharedObject mObject;
    dorn::SharedObject::Status mStatus = dorn::SharedObject::Status::Missing;
};

template <class T>
class memory_t : public memory {
public:
    T* open(const std::string& name,
            const dorn::SharedObject::Policy& policy = dorn::SharedObject::Policy::ThisUser())
    {
        return static_cast<T*>(memory::open(name, sizeof(T), policy));
    }
    T* create(const std::string& name, const std::function<void(T&)>& initialise = {},
              const dorn::SharedObject::Policy& policy = dorn::SharedObject::Policy::ThisUser())
    {
        return static_cast<T*>(memory::create(name, sizeof(T), [&](void* view) {
            if (initialise) initialise(*static_cast<T*>(view));
        }, policy));
    }
    T* get() const { return static_cast<T*>(view()); }
};

}  // namespace shm
