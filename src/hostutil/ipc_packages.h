#pragma once

// How a channel cuts a message into packages and how it takes packages in: the rules a
// received package must pass, the collection of a message's packages and their joining.
// Kept apart from the channel object so that each rule can be driven with crafted packages.

#include <torvel/dvoutil/ipc_types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dvoutil/shared_bytes.h"
#include "hostutil/ipc_meta_package.h"

namespace dvoutil::ipc_detail {

// The serial to use from `next` (1 when it is 0); `next` moves on by one.
uint32_t takeSerial(uint32_t& next);

// The packages of one message, each made straight into where it goes (a queue entry or a
// ring slot): no bytes give one empty package, untimed; `flags` are the payload's, and
// Fragment or LastFragment and, with `responseRequired`, ResponseRequired are added.
class PackageCutter {
public:
    PackageCutter(uint16_t commandId, const uint8_t* bytes, int32_t count, uint16_t flags, uint16_t invokeId,
                  uint32_t timestamp, bool responseRequired);
    size_t size() const { return mPackages; }
    // Package `index` whole: its header, its piece and zeros after the piece.
    void fill(size_t index, uint32_t serial, IpcMetaPackage& out) const;

private:
    uint16_t mCommandId;
    const uint8_t* mBytes;
    size_t mTotal;
    uint16_t mFlags;
    uint16_t mInvokeId;
    uint32_t mTimestamp;
    size_t mPackages;
};

// Cuts `count` bytes into packages of at most 1024 bytes, numbered by `nextSerial`, and
// appends them to `out`. No bytes give one empty package, untimed. `flags` are the
// payload's (JsonPayload or BinaryPayload, Sensitive); Fragment or LastFragment and, with
// `responseRequired`, ResponseRequired are added here. More packages than a non-zero
// `maximumFragments` give false and append nothing: the other side would refuse them.
bool cutIntoPackages(uint16_t commandId, const uint8_t* bytes, int32_t count, uint16_t flags, uint16_t invokeId,
                     uint32_t timestamp, bool responseRequired, uint32_t maximumFragments,
                     const std::function<uint32_t()>& nextSerial, std::vector<IpcMetaPackage>& out);

// Whether a command dump shows the payload's size instead of the payload: the hello and
// anything else before the handshake is done, the connect request (it carries a
// description) and every encrypted payload may hold a secret.
bool dumpHidesPayload(uint16_t commandId, bool ready, bool sensitive);

// The diagnostic lines of a command and of a package (">>" received, "<<" sent). A package
// dump names its header only.
void dumpCommand(uint32_t ipcId, const IpcCommand& command, bool received, bool hidePayload);
void dumpPackage(uint32_t ipcId, const IpcMetaPackage& package, bool received, const std::string& note);

// The receiving half of a channel.
class IpcPackageReceiver {
public:
    struct Outcome {
        enum Kind {
            Waiting,   // the package was taken in; its message goes on
            Dropped,   // refused by the rules, or skipped after an overflow
            Expired,   // the message was too old; it is discarded
            Byebye,    // the stream is broken: the channel says byebye with IpcChannelError
            Command,   // a whole message: `command` goes to the command handling
        } kind = Waiting;
        IpcCommand command;
        uint16_t invokeId = 0;
        uint32_t options = 0;  // for the response: InvokeSensitive when it came Sensitive
        uint32_t timestamp = 0;
    };

    // The decryptor's byte operation; an empty result is a failure.
    using Decrypt = std::function<SharedBytes(const SharedBytes&)>;
    // The age rule: true when a message of this timestamp is too old.
    using IsExpired = std::function<bool(uint32_t timestamp)>;

    uint32_t flag = 0;
    bool ready = false;
    uint32_t nextIncommingSerial = 0;  // 0: no serial expected yet
    uint32_t maximumFragments = 0;
    Decrypt decrypt;
    IsExpired isExpired;

    // One package from the ring, through every step of receiving.
    Outcome onPackage(const IpcMetaPackage& package);

    bool isValidPackage(const IpcMetaPackage& package) const;
    Outcome onFragment(const IpcMetaPackage& package);
    // Joins the collected packages; empties them whatever happens. Nothing joins to
    // Byebye, never to an empty command handed on.
    Outcome assembleFragments();

    // Any thread may ask (the closing log line does, while the listener still runs).
    size_t pendingFragments() const { return mPending.load(std::memory_order_relaxed); }
    // Forgets the message being collected.
    void reset()
    {
        mFragments.clear();
        mPending.store(0, std::memory_order_relaxed);
        mSkipToLast = false;
    }

private:
    Outcome receive(const IpcMetaPackage& package);

    std::vector<IpcMetaPackage> mFragments;
    std::atomic<size_t> mPending{0};  // mFragments.size(), readable off the listener thread
    bool mSkipToLast = false;  // after an overflow: the rest of that message is dropped
};

}  // namespace dvoutil::ipc_detail
