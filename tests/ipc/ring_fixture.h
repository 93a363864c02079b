#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostutil/ipc_ring.h"

namespace ipctest {

using Ring = dvoutil::IpcChannel;
using Pool = Ring::mempool;

// Ring names carry this process's pid, so suites running at once never share a ring.
inline std::string FreshRingName(const char* stem)
{
    static std::atomic<int> next{0};
    return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// Pumps until the condition holds or the watchdog runs out.
inline bool WaitUntil(const std::function<bool()>& condition, int watchdogMillis = 20000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(watchdogMillis);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// This user's shared objects whose names start with the ring's name.
inline std::vector<std::string> ObjectsOf(const std::string& ring)
{
    std::vector<std::string> found;
    std::string prefix = dorn::SharedObject::FullName(ring + "_").substr(1);
    if (DIR* dir = ::opendir("/dev/shm")) {
        while (dirent* entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(entry->d_name);
        ::closedir(dir);
    }
    return found;
}

inline bool PutSerial(dvoutil::IpcMetaPackage& slot, uint32_t serial)
{
    slot.sizeOfStruct = dvoutil::IpcMetaPackage::kSize;
    slot.serial = serial;
    slot.payloadLength = 4;
    std::memcpy(slot.payload, &serial, 4);
    return true;
}

inline bool WriteSerial(Ring& ring, uint32_t serial, bool overwrite = false)
{
    return ring.tryWrite([serial](dvoutil::IpcMetaPackage& slot) { return PutSerial(slot, serial); }, overwrite);
}

// The serial of the next package, or -1 when none came within the time.
inline int64_t ReadSerial(Ring& ring, uint32_t timeoutMillis = 0)
{
    int64_t serial = -1;
    ring.read([&](dvoutil::IpcMetaPackage& package) { serial = package.serial; }, timeoutMillis);
    return serial;
}

inline std::atomic_ref<int32_t> Word(int32_t& value) { return std::atomic_ref<int32_t>(value); }

// A fresh ring with a writer, a reader and the raw mapping (the peer's view of it).
class RingPairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        name = FreshRingName("ring");
        writer = Ring::openForWrite(name);
        reader = Ring::openForRead(name);
        ASSERT_TRUE(writer && reader);
        pool = raw.open(name + "_shm");
        ASSERT_NE(pool, nullptr);
    }

    std::string name;
    std::shared_ptr<Ring> writer;
    std::shared_ptr<Ring> reader;
    shm::memory_t<Pool> raw;
    Pool* pool = nullptr;
};

}  // namespace ipctest
