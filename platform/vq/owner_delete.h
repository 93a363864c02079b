#pragma once

// The last release of an object that belongs to a thread: it is deleted there, where its
// handlers run, and at once when released there (or when it never had, or no longer has,
// a running thread). A second call for the same object does nothing.

#include <atomic>

#include "dorn/asio.h"
#include "dorn/thread.h"

namespace vq {

template <class T>
void DeleteOnOwner(std::atomic<bool>& aLaunched, ACmThread* aOwner, T* aObject)
{
    if (aLaunched.exchange(true)) return;
    if (!aOwner || aOwner->IsCurrent() || aOwner->IsStopped()) {
        delete aObject;
        return;
    }
    boost::asio::post(aOwner->GetIoContext(), [aObject] { delete aObject; });
}

}  // namespace vq
