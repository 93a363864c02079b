// The other process of the IPC tests. Commands, one per line on stdin, one reply line each:
//   open <ring> r|w        -> "ok created" | "ok opened" | "fail"
//   write <count> <first>  -> packages with serials first.. ; "ok <count>" | "fail <written>"
//   read <count> <millis>  -> "ok <n> <first> <last> <inorder>" (stops at a read that fails)
//   corrupt lock|index     -> holds both lock bytes / puts an index out of range; "ok" | "fail"
//   rawopen <object>       -> shm_open of that exact name; "ok" | "fail <errno>"
//   sweep                  -> "ok <objects unlinked>"
//   close                  -> "ok"
//   exit                   -> "ok", then the process ends
// Channel commands (the peer's own main thread runs the dispatcher between commands):
//   chan make initiator|peer <flags> <id>  -> "ok <ipcId>" | "fail"
//   chan make desc <description>          -> "ok <ipcId>" | "fail"
//   chan open                             -> "ok 1" | "ok 0"
//   chan describe                         -> "ok <description>"
//   chan handler <id> echo|silent|order   -> "ok 1" | "ok 0" (echo answers "re:" and the text
//                                            or the same bytes; silent answers nothing;
//                                            order answers nothing and checks "<n>" texts
//                                            arrive in rising order)
//   chan invoke <id> <count> <size> <options> -> "ok <queued>" (text payloads, each with a
//                                            response callback)
//   chan expect ready|responses|requests|status:<code> <n> <millis> -> "ok <n>" | "fail <n>"
//   chan order                            -> "ok <received> <inorder>"
//   chan close                            -> "ok"
//   abort                                 -> the process ends at once, nothing closed
// Manager commands (the entry points, one process-wide manager):
//   mgr init | mgr shutdown                -> "ok"
//   mgr listen <name> | mgr unlisten <name> -> "ok 1" | "ok 0"
//   mgr connect <name> <millis>            -> "ok <handle>" (0 on failure)
//   mgr join initiator|peer <id> <millis>  -> "ok <handle>"
//   mgr disconnect                         -> "ok 1" | "ok 0" (the last handle)
//   mgr expect status:<code> <n> <millis>  -> "ok <n>" | "fail <n>" (what the callbacks heard)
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

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/ipc_manager.h>

#include "hostutil/ipc.h"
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


// ---- the channel side ---------------------------------------------------------------------

struct ChannelState {
    std::shared_ptr<dvoutil::IIpc> channel;
    std::vector<uint32_t> statuses;
    uint32_t responses = 0;
    uint32_t requests = 0;
    uint32_t orderReceived = 0;
    bool inOrder = true;
    long lastOrder = -1;
};

ChannelState gChan;

void pumpOnce(int millis)
{
    if (auto async = dvoutil::Async::getInstance()) async->pumpFor(millis);
}

uint32_t countOf(const std::string& kind)
{
    if (kind == "ready") return gChan.channel && gChan.channel->isReady() ? 1 : 0;
    if (kind == "responses") return gChan.responses;
    if (kind == "requests") return gChan.requests;
    if (kind.rfind("status:", 0) == 0) {
        const uint32_t code = static_cast<uint32_t>(std::stoul(kind.substr(7)));
        uint32_t n = 0;
        for (uint32_t seen : gChan.statuses) n += seen == code;
        return n;
    }
    return 0;
}

std::string channelCommand(std::istringstream& in)
{
    std::string what;
    in >> what;
    if (what == "make") {
        std::string kind;
        in >> kind;
        if (kind == "desc") {
            std::string description;
            std::getline(in >> std::ws, description);
            gChan.channel = dvoutil::Ipc::createFromDescription("1.0", description);
        } else {
            uint32_t flags = 0;
            std::string id;
            in >> flags >> id;
            gChan.channel = kind == "initiator" ? dvoutil::Ipc::createInitiator("1.0", id, flags)
                                                : dvoutil::Ipc::createPeer("1.0", id, flags);
        }
        return gChan.channel ? "ok " + std::to_string(gChan.channel->getIpcId()) : "fail";
    }
    if (!gChan.channel) return "fail";
    auto& channel = gChan.channel;
    if (what == "open")
        return std::string("ok ") + (channel->open([](std::shared_ptr<dvoutil::IIpc>, dvoutil::IpcErrors code) {
            gChan.statuses.push_back(code);
        }) ? "1" : "0");
    if (what == "describe") return "ok " + channel->toDescription();
    if (what == "handler") {
        uint32_t id = 0;
        std::string kind;
        in >> id >> kind;
        dvoutil::IIpc::Handler handler;
        if (kind == "echo") {
            handler = [](const dvoutil::IpcCommand& request) {
                ++gChan.requests;
                dvoutil::IpcCommand response = request;
                response.commandId = 0;
                if (request.length == 0) response.payload = "re:" + request.payload;
                return response;
            };
        } else {
            const bool order = kind == "order";
            handler = [order](const dvoutil::IpcCommand& request) {
                ++gChan.requests;
                if (order) {
                    const long n = std::stol(request.payload);
                    if (n != gChan.lastOrder + 1) gChan.inOrder = false;
                    gChan.lastOrder = n;
                    ++gChan.orderReceived;
                }
                dvoutil::IpcCommand none;
                none.commandId = 5;
                return none;
            };
        }
        return std::string("ok ") + (channel->registerHandler(static_cast<uint16_t>(id), handler) ? "1" : "0");
    }
    if (what == "invoke") {
        uint32_t id = 0, count = 0, size = 0, options = 0;
        in >> id >> count >> size >> options;
        uint32_t queued = 0;
        for (uint32_t i = 0; i < count; ++i) {
            std::string text = std::to_string(i);
            text.resize(std::max<size_t>(text.size(), size), '.');
            queued += channel->invoke(static_cast<uint16_t>(id), text,
                                      [](const dvoutil::IpcCommand&) { ++gChan.responses; }, options);
        }
        return "ok " + std::to_string(queued);
    }
    if (what == "expect") {
        std::string kind;
        uint32_t n = 0, millis = 0;
        in >> kind >> n >> millis;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (countOf(kind) < n && std::chrono::steady_clock::now() < until) pumpOnce(2);
        const uint32_t got = countOf(kind);
        return (got >= n ? "ok " : "fail ") + std::to_string(got);
    }
    if (what == "order") return "ok " + std::to_string(gChan.orderReceived) + " " + (gChan.inOrder ? "1" : "0");
    if (what == "close") {
        channel->close();
        return "ok";
    }
    return "error";
}

// ---- the manager side ---------------------------------------------------------------------

std::vector<uint32_t> gMgrStatuses;
uint64_t gMgrHandle = 0;

dvoutil::IIpc::StatusCallback mgrStatus()
{
    return [](std::shared_ptr<dvoutil::IIpc>, dvoutil::IpcErrors code) { gMgrStatuses.push_back(code); };
}

uint32_t mgrCount(uint32_t code)
{
    uint32_t n = 0;
    for (uint32_t seen : gMgrStatuses) n += seen == code;
    return n;
}

std::string managerCommand(std::istringstream& in)
{
    std::string what;
    in >> what;
    if (what == "init") return dvoutil::ipcInitialize() ? "ok" : "fail";
    if (what == "shutdown") {
        dvoutil::ipcShutdown();
        return "ok";
    }
    if (what == "listen" || what == "unlisten") {
        std::string name;
        in >> name;
        const bool ok = dvoutil::ipcListen(name, "1.0", what == "listen" ? mgrStatus() : nullptr);
        return std::string("ok ") + (ok ? "1" : "0");
    }
    if (what == "connect") {
        std::string name;
        int32_t millis = 0;
        in >> name >> millis;
        gMgrHandle = dvoutil::ipcConnect(name, "1.0", mgrStatus(), millis);
        return "ok " + std::to_string(gMgrHandle);
    }
    if (what == "join") {
        std::string role, id;
        int32_t millis = 0;
        in >> role >> id >> millis;
        gMgrHandle = dvoutil::ipcConnect(id, "1.0", role == "initiator", mgrStatus(), millis);
        return "ok " + std::to_string(gMgrHandle);
    }
    if (what == "disconnect") return std::string("ok ") + (dvoutil::ipcDisconnect(gMgrHandle) ? "1" : "0");
    if (what == "expect") {
        std::string kind;
        uint32_t n = 0, millis = 0;
        in >> kind >> n >> millis;
        if (kind.rfind("status:", 0) != 0) return "error";
        const uint32_t code = static_cast<uint32_t>(std::stoul(kind.substr(7)));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
        while (mgrCount(code) < n && std::chrono::steady_clock::now() < until) pumpOnce(2);
        const uint32_t got = mgrCount(code);
        return (got >= n ? "ok " : "fail ") + std::to_string(got);
    }
    return "error";
}

// One line from stdin while the dispatcher runs; false at the end of input.
bool nextLine(std::string& line)
{
    static std::string buffer;
    for (;;) {
        const size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        pollfd fds[2] = {{0, POLLIN, 0}, {-1, POLLIN, 0}};
        if (auto async = dvoutil::Async::getInstance()) fds[1].fd = async->pollFd();
        ::poll(fds, 2, 50);
        if (fds[1].revents) dvoutil::Async::getInstance()->dispatchReady();
        if (fds[0].revents) {
            char chunk[4096];
            const ssize_t got = ::read(0, chunk, sizeof chunk);
            if (got <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(got));
        }
    }
}

}  // namespace

int main()
{
    dvoutil::Async::acquire();
    std::string line;
    while (nextLine(line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "open") reply(openRing(in));
        else if (command == "write") reply(writePackages(in));
        else if (command == "read") reply(readPackages(in));
        else if (command == "corrupt") reply(corrupt(in));
        else if (command == "rawopen") reply(rawOpen(in));
        else if (command == "chan") reply(channelCommand(in));
        else if (command == "mgr") reply(managerCommand(in));
        else if (command == "abort") ::_exit(9);
        else if (command == "sweep") reply("ok " + std::to_string(ipc_v0::sweepStaleObjects()));
        else if (command == "close") {
            gRing.reset();
            reply("ok");
        } else if (command == "exit") {
            gRing.reset();
            if (gChan.channel) gChan.channel->close();
            gChan.channel.reset();
            reply("ok");
            return 0;
        } else {
            reply("error");
        }
    }
    return 0;
}
