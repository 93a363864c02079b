// The receiving half of a channel over any run of packages: the first bytes choose the
// channel's flags, readiness and limit, the rest are packages (headers from the input,
// hellos and Sensitive ones included), decrypted by a stand-in that fails on some input.
// With flag bit 0x8000 the packages go to a whole ready channel instead (no rings), which
// has invokes pending: requests, responses with and without a pending invoke, error
// replies and byebyes are decoded and handled on the dispatcher's thread.
#include <cstdint>
#include <cstring>

#include <torvel/dvoutil/async.h>

#include <memory>

#include "fuzz_input.h"
#include "hostutil/ipc.h"
#include "hostutil/ipc_description.h"
#include "hostutil/ipc_packages.h"

using namespace dvoutil::ipc_detail;
using dvoutil::IpcMetaPackage;
using fuzzsupport::Check;

namespace {

IpcMetaPackage nextPackage(fuzzsupport::Input& in, uint32_t expectedSerial, bool wideIds = false)
{
    IpcMetaPackage package{};
    const uint8_t shape = in.Next();
    package.sizeOfStruct = shape & 1 ? 1042 : uint16_t(in.Next() | in.Next() << 8);
    package.flags = in.Next();
    package.commandId = shape & 2 ? 0 : in.Next();
    if (wideIds && package.commandId == 0xFF) package.commandId = 0xFFFF;  // byebye
    package.invokeId = in.Next() & 3;
    package.serial = shape & 4 ? expectedSerial : in.Next();
    package.timestamp = shape & 8 ? 0xDEAD : 0;
    package.payloadLength = shape & 16 ? 1024 : uint16_t(in.Next() | (in.Next() & 7) << 8);
    const size_t fill = package.payloadLength < 1024 ? package.payloadLength : 1024;
    for (size_t i = 0; i < fill; ++i) package.payload[i] = in.Next();
    return package;
}

int readyChannel(fuzzsupport::Input& in, uint32_t flag, bool ready)
{
    static const bool dispatcher = dvoutil::Async::acquire();
    (void)dispatcher;
    auto async = dvoutil::Async::getInstance();
    // Not opened: nothing is written anywhere, what it sends stays queued.
    auto channel = std::make_shared<dvoutil::Ipc>("1.0", "fuzz", (flag & 0x7FFF) | dvoutil::Read | dvoutil::Write);
    if (ready) channel->setReadyForTest();
    int answered = 0;
    for (uint16_t id = 1; id <= 3; ++id) {
        channel->setNextInvokeIdForTest(id);
        channel->invoke(7, std::string("q"), [&answered](const dvoutil::IpcCommand&) { ++answered; }, 0);
    }
    channel->registerHandler(in.Next(), [](const dvoutil::IpcCommand& request) {
        dvoutil::IpcCommand response = request;
        response.commandId = request.payload.size() & 1 ? 0 : 5;
        return response;
    });
    while (in.size > 0) {
        channel->receiveForTest(nextPackage(in, channel->nextIncommingSerialForTest(), true));
        if (async) async->pumpFor(0);
    }
    if (async) async->pumpFor(0);
    // Each pending invoke is answered at most once.
    Check(answered <= 3 && channel->pendingInvokesForTest() + size_t(answered) <= 3);
    channel->close();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::Input in{data, size};
    IpcPackageReceiver receiver;
    receiver.flag = uint32_t(in.Next()) | uint32_t(in.Next()) << 8;
    receiver.ready = in.Next() & 1;
    const uint8_t limit = in.Next();
    receiver.maximumFragments = limit & 0x80 ? limit & 0x7F : maximumFragmentsFor(receiver.flag) ? 8 : 0;
    receiver.nextIncommingSerial = in.Next();
    receiver.decrypt = [](const dvoutil::SharedBytes& bytes) {
        if (bytes.length == 0 || bytes.data[0] == 0xEE) return dvoutil::SharedBytes{};
        return bytes;
    };
    receiver.isExpired = [](uint32_t timestamp) { return timestamp == 0xDEAD; };
    if (receiver.flag & 0x8000) return readyChannel(in, receiver.flag, receiver.ready);
    while (in.size > 0) {
        const IpcMetaPackage package = nextPackage(in, receiver.nextIncommingSerial);
        const bool valid = receiver.isValidPackage(package);
        const uint32_t serialBefore = receiver.nextIncommingSerial;
        const auto outcome = receiver.onPackage(package);
        if (!valid) Check(outcome.kind == IpcPackageReceiver::Outcome::Dropped && receiver.nextIncommingSerial == serialBefore);
        if (serialBefore != 0) Check(receiver.nextIncommingSerial != 0);
        Check(receiver.pendingFragments() <= receiver.maximumFragments);
        // A refused package leaves the message being collected as it was; an ended one is gone.
        if (outcome.kind != IpcPackageReceiver::Outcome::Waiting && outcome.kind != IpcPackageReceiver::Outcome::Dropped)
            Check(receiver.pendingFragments() == 0);
        if (outcome.kind == IpcPackageReceiver::Outcome::Command) {
            const size_t most = size_t(receiver.maximumFragments) * 1024;
            Check(outcome.command.payload.size() <= most && size_t(outcome.command.length) <= most);
            Check(outcome.command.length == 0 || outcome.command.data != nullptr);
        }
    }
    return 0;
}
