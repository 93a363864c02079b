// The other process of the IPC tests. Commands, one per line on stdin, one reply line each:
//   open <ring> r|w        -> "ok created" | "ok opened" | "fail"
//   write <count> <first>  -> packages with serials first.. ; "ok <count>" | "fail <written>"
//   read <count> <millis>  -> "ok <n> <first> <last> <inorder>" (stops at a read that fails)
//   corrupt lock|index     -> holds both lock bytes / puts an index out of range; "ok" | "fail"
//   rawopen <object>       -> shm_open of that exact name; "ok" | "fail <errno>"
//   sweep                  -> "ok <objects unlinked>"
//   close                  -> "ok"
//   exit                   -> "ok", then the process ends
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "hostutil/ipc_ring.h"

namespace {

using Ring = dvoutil::IpcChannel;

std::shared_ptr<Ring> gRing;
std::string gName;

void reply(const std::string& line)
{
    std::cout << line << std::endl;
}

std::string openRing(std::istringstream& in)
{
    std::string mode;
    in >> gName >> mode;
    gRing.reset();
    gRing = mode == "r" ? Ring::openForRead(gName) : Ring::openForWrite(gName);
    if (!gRing) return "fail";
    return gRing->created() ? "ok created" : "ok opened";
}

std::string writePackages(std::istringstream& in)
{
    uint32_t count = 0, first = 0;
    in >> count >> first;
    if (!gRing) return "fail 0";
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t serial = first + i;
        bool ok = gRing->write([serial](dvoutil::IpcMetaPackage& slot) {
            slot.sizeOfStruct = dvoutil::IpcMetaPackage::kSize;
            slot.serial = serial;
            slot.payloadLength = 4;
            std::memcpy(slot.payload, &serial, 4);
            return true;
        }, false, 1000);
        if (!ok) return "fail " + std::to_string(i);
    }
    return "ok " + std::to_string(count);
}

std::string readPackages(std::istringstream& in)
{
    uint32_t count = 0, millis = 0;
    in >> count >> millis;
    if (!gRing) return "fail";
    uint32_t got = 0, firstSerial = 0, lastSerial = 0;
    bool inOrder = true;
    while (got < count) {
        bool ok = gRing->read([&](dvoutil::IpcMetaPackage& package) {
            uint32_t serial = package.serial;
            if (got == 0) firstSerial = serial;
            else if (serial != lastSerial + 1) inOrder = false;
            lastSerial = serial;
            ++got;
        }, millis);
        if (!ok) break;
    }
    return "ok " + std::to_string(got) + " " + std::to_string(firstSerial) + " " + std::to_string(lastSerial) +
           " " + (inOrder ? "1" : "0");
}

std::string corrupt(std::istringstream& in)
{
    std::string what;
    in >> what;
    static shm::memory_t<Ring::mempool> raw;
    Ring::mempool* pool = raw.get() ? raw.get() : raw.open(gName + "_shm");
    if (!pool) return "fail";
    if (what == "lock") {
        std::atomic_ref<uint8_t>(pool->freeLock).store(1);
        std::atomic_ref<uint8_t>(pool->filledLock).store(1);
    } else if (what == "index") {
        std::atomic_ref<int32_t>(pool->filledHead).store(1000);
        std::atomic_ref<int32_t>(pool->freeHead).store(-7);
    } else {
        return "fail";
    }
    return "ok";
}

std::string rawOpen(std::istringstream& in)
{
    std::string object;
    in >> object;
    int fd = ::shm_open(object.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return "fail " + std::to_string(errno);
    ::close(fd);
    return "ok";
}

}  // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "open") reply(openRing(in));
        else if (command == "write") reply(writePackages(in));
        else if (command == "read") reply(readPackages(in));
        else if (command == "corrupt") reply(corrupt(in));
        else if (command == "rawopen") reply(rawOpen(in));
        else if (command == "sweep") reply("ok " + std::to_string(ipc_v0::sweepStaleObjects()));
        else if (command == "close") {
            gRing.reset();
            reply("ok");
        } else if (command == "exit") {
            gRing.reset();
            reply("ok");
            return 0;
        } else {
            reply("error");
        }
    }
    return 0;
}
