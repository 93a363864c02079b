// The connect-request handler of a listening manager over any payload: the description it
// carries is read, checked and, when it passes, opened; nothing answers on the wire.
#include <cstdint>
#include <unistd.h>

#include <memory>
#include <string>

#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/ipc_manager.h>

#include "fuzz_input.h"

using fuzzsupport::Check;

namespace {

struct Listening {
    Listening()
    {
        dvoutil::Async::acquire();
        manager = std::make_shared<dvoutil::IpcManager>();
        listen();
    }
    void listen()
    {
        Check(manager->listen("fuzz-" + std::to_string(::getpid()) + "-listen", "1.0",
                              [](std::shared_ptr<dvoutil::IIpc>, dvoutil::IpcErrors) {}));
    }
    std::shared_ptr<dvoutil::IpcManager> manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Listening listening;
    auto& manager = listening.manager;
    dvoutil::IpcCommand request;
    request.commandId = dvoutil::IpcManager::kConnectRequest;
    request.payload.assign(reinterpret_cast<const char*>(data), size);
    const dvoutil::IpcCommand answer =
        dvoutil::IpcManager::onConnectRequest(manager, "1.0", [](std::shared_ptr<dvoutil::IIpc>, dvoutil::IpcErrors) {},
                                              request);
    Check(answer.commandId == 0 && answer.payload.empty() && answer.length == 0 && !answer.data);
    Check(manager->connectionsForTest() <= 1);
    if (auto async = dvoutil::Async::getInstance()) async->pumpFor(0);
    // An accepted channel goes again, so that no rings pile up between inputs.
    if (manager->connectionsForTest() != 0) {
        manager->close();
        listening.listen();
    }
    return 0;
}
