/*
 * Runs a command channel between two processes over a pair of rings, one per direction. An invoke
 * is encrypted if needed, cut into numbered packages and put into the ring by the sender, or
 * queued for the writer thread when the ring is full. The listener thread joins incoming packages
 * to commands, and requests and responses are then handled on the main thread. Two-way channels
 * exchange descriptions in a hello first, and accept other commands only once ready. mMutex guards
 * peer data, handlers and pending calls, mOutgoingMutex the queue and serials. Closing tries a
 * byebye before it stops the threads.
 */
#include "hostutil/ipc.h"

#include <json/json.h>

#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/static_feature_toggles.h>
#include <torvel/dvoutil/system_util.h>

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "dorn/time_value.h"
#include "dvoutil/logger.h"
#include "dvoutil/string_util.h"
#include "dvoutil/to_string.h"
#include "hostutil/ipc_random.h"

namespace dvoutil {

namespace {

using ipc_detail::IpcPackageReceiver;
using Outcome = IpcPackageReceiver::Outcome;

// Taken by the channel itself, as is command id 0, which carries the hello before the channel is
// ready and responses afterwards; invoke refuses both from callers.
constexpr uint16_t kByebye = 0xFFFF;
constexpr uint16_t kConnectRequest = 1000;
// Both the fallback and the upper limit for a peer's own time-out in isExpired.
constexpr int32_t kDefaultTimeoutSeconds = 30;

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

LogItem idItem(uint32_t ipcId) { return LogItem(toString(ipcId), "ipcId"); }

// Either flag makes all payloads of the channel sensitive, whatever the single call asks for.
bool encrypted(uint32_t flag) { return (flag & (EncryptWithPassword | EncryptWithProcessSID)) != 0; }

int64_t nowSeconds() { return CCmTimeValue::GetTimeOfDay().GetSec(); }

// The channel whose listener or writer thread this is, so that the teardown never joins
// the thread it runs on.
thread_local const void* tChannelThread = nullptr;

// Process-wide settings that the create functions read under the mutex. Flags with all bits set
// mean that no default is set.
struct Defaults {
    std::mutex mutex;
    uint32_t flags = 0xFFFFFFFFu;
    std::shared_ptr<IIpc> override;
};

Defaults& defaults()
{
    static Defaults state;
    return state;
}

std::atomic<uint32_t>& ipcIdCounter()
{
    static std::atomic<uint32_t> counter{0};
    return counter;
}

// Empty text gives null data and length 0, which encryptBytes refuses; doInvoke therefore sends
// empty payloads before it gets to encryption.
SharedBytes bytesOf(const std::string& text)
{
    SharedBytes out;
    if (text.empty()) return out;
    out.data.reset(new uint8_t[text.size()]);
    std::memcpy(out.data.get(), text.data(), text.size());
    out.length = static_cast<uint32_t>(text.size());
    return out;
}

std::string commandNotFoundPayload()
{
    Json::Value root(Json::objectValue);
    root["error"] = static_cast<Json::UInt>(IpcCommandNotFound);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, root);
}

}  // namespace

// --- creation ---------------------------------------------------------------------------

// A channel made from an id in one role: flags naming the other role are refused before
// the default flags replace them.
static std::shared_ptr<IIpc> createInRole(const std::string& apiVersion, const std::string& channelId, uint32_t flags,
                                          uint32_t role, uint32_t otherRole)
{
    // Checked against the caller's flags: createInitiator with the Peer flag set returns null,
    // even when an override or default flags are in place.
    if (flags & otherRole) return nullptr;
    uint32_t used = flags;
    {
        std::lock_guard lock(defaults().mutex);
        if (defaults().override) return defaults().override;
        // Default flags replace the caller's instead of adding to them; the role is added
        // afterwards and so survives.
        if (defaults().flags != 0xFFFFFFFFu) used = defaults().flags;
    }
    return std::make_shared<Ipc>(apiVersion, channelId, used | role);
}

std::shared_ptr<IIpc> Ipc::createInitiator(const std::string& apiVersion, const std::string& channelId, uint32_t flags)
{
    return createInRole(apiVersion, channelId, flags, Initiator, Peer);
}

std::shared_ptr<IIpc> Ipc::createPeer(const std::string& apiVersion, const std::string& channelId, uint32_t flags)
{
    return createInRole(apiVersion, channelId, flags, Peer, Initiator);
}

std::shared_ptr<IIpc> Ipc::createFromDescription(const std::string& apiVersion, const std::string& description)
{
    {
        // Only the override applies here: the default flags are not used, as this channel starts
        // with flags 0 and takes its settings from the description when it is opened.
        std::lock_guard lock(defaults().mutex);
        if (defaults().override) return defaults().override;
    }
    return std::make_shared<Ipc>(apiVersion, description);
}

void Ipc::setDefaultFlag(uint32_t flags)
{
    std::lock_guard lock(defaults().mutex);
    defaults().flags = flags;
}

void Ipc::resetDefaultFlag() { setDefaultFlag(0xFFFFFFFFu); }

void Ipc::setGlobalIpc(std::shared_ptr<IIpc> ipc)
{
    // Declared before the lock, so that the replaced channel, whose destructor may close it, goes
    // after the unlock.
    std::shared_ptr<IIpc> old;
    std::lock_guard lock(defaults().mutex);
    old = std::exchange(defaults().override, std::move(ipc));
}

std::string Ipc::generateEncryptionKey() { return ipc_detail::generateEncryptionKey(); }

Ipc::Ipc(const std::string& apiVersion, const std::string& channelId, uint32_t flags)
    : mIpcId(ipcIdCounter().fetch_add(1) + 1),
      mTimestamp(nowSeconds()),
      mDumpIpc(StaticFeatureToggles::isEnabled("dumpIpc", false))
{
    mSelf.ipcId = mIpcId;
    mSelf.flag = flags;
    mSelf.selectedSizeOfStruct = IpcMetaPackage::kSize;
    mSelf.encryption = "aes256";
    mSelf.encryptionKey = generateEncryptionKey();
    mSelf.timestamp = mTimestamp;
    mSelf.apiVersion = apiVersion;
    // Serials and invoke ids start at drawn numbers, not at 1; the peer learns the first serial
    // from the description.
    mNextOutgoingSerial = ipc_detail::drawFirstNumber();
    mNextInvokeId.store(static_cast<uint16_t>(ipc_detail::drawFirstNumber()));
    mSelf.maximumFragments = ipc_detail::maximumFragmentsFor(flags);
    // For the id "x" the rings are "x-a" and "x-b". Without an id both names stay empty until
    // validatePeerInforamation replaces mSelf, and internalOpen refuses empty names.
    if (!channelId.empty()) {
        mSelf.channelIdA = channelId + "-a";
        mSelf.channelIdB = channelId + "-b";
    }
    mReceiver.decrypt = [this](const SharedBytes& bytes) { return decryptBytes(bytes); };
    mReceiver.isExpired = [this](uint32_t stamp) { return isExpired(stamp); };
    logger().info(LogItem("Ipc::Ipc"), LogItem(toString(flags), "(uint32_t)mFlag"), idItem(mIpcId),
                  LogItem(toString(unsigned(mNextInvokeId.load())), "mNextInvokeId"));
}

// Starts without ring names or role flags, which sends open down its last branch: check the
// description, open the rings, say hello.
Ipc::Ipc(const std::string& apiVersion, const std::string& description) : Ipc(apiVersion, std::string(), 0)
{
    IpcPeer peer = fromDescription(description);
    std::lock_guard lock(mMutex);
    mPeer = std::move(peer);
}

Ipc::~Ipc()
{
    // A channel dropped while open is closed here, so that no joinable thread is destroyed.
    close();
    logger().info(LogItem("Ipc::~Ipc"), idItem(mIpcId), LogItem(toString(unsigned(mNextInvokeId.load())), "mNextInvokeId"));
}

std::shared_ptr<Ipc> Ipc::self()
{
    // Null while the object is being destroyed: tasks posted from the destructor then hold an
    // empty weak pointer and do nothing.
    return std::static_pointer_cast<Ipc>(weak_from_this().lock());
}

std::weak_ptr<Ipc> Ipc::weakSelf() { return self(); }

// Takes the two locks one after the other, never nested. A next serial of 0 is given out as 1, as
// onHello does on its side, so that both ends agree on the first number.
ipc_detail::IpcSelf Ipc::snapshot() const
{
    ipc_detail::IpcSelf out;
    {
        std::lock_guard lock(mMutex);
        out = mSelf;
    }
    std::lock_guard lock(mOutgoingMutex);
    out.nextOutgoingSerial = mNextOutgoingSerial == 0 ? 1 : mNextOutgoingSerial;
    return out;
}

// --- description --------------------------------------------------------------------------

std::string Ipc::toDescription() const { return ipc_detail::toDescription(snapshot()); }

IpcPeer Ipc::fromDescription(const std::string& text) { return ipc_detail::fromDescription(text, ipc_detail::IpcSelf{}); }

IpcPeerInfo Ipc::getPeerInfo()
{
    std::lock_guard lock(mMutex);
    return mPeer.info;
}

uint32_t Ipc::flag() const
{
    std::lock_guard lock(mMutex);
    return mSelf.flag;
}

uint32_t Ipc::maximumFragments() const
{
    std::lock_guard lock(mMutex);
    return mSelf.maximumFragments;
}

uint32_t Ipc::nextOutgoingSerialForTest() const
{
    std::lock_guard lock(mOutgoingMutex);
    return mNextOutgoingSerial;
}

uint32_t Ipc::nextIncommingSerialForTest() const { return mReceiver.nextIncommingSerial; }

size_t Ipc::pendingInvokesForTest() const
{
    std::lock_guard lock(mMutex);
    return mPendingInvokes.size();
}

size_t Ipc::responseTimersForTest() const
{
    std::lock_guard lock(mMutex);
    return mResponseTimers.size();
}

// Works on copies and stores them only if the check passes, so a refused peer leaves mSelf and
// mPeerProcess unchanged. The hello argument is false for a channel made from a description, which
// has no ring names yet.
bool Ipc::validatePeerInforamation()
{
    ipc_detail::IpcSelf taken;
    IpcPeer peer;
    {
        std::lock_guard lock(mMutex);
        taken = mSelf;
        peer = mPeer;
    }
    const bool hello = !taken.channelIdA.empty();
    ipc_detail::PeerProcess process;
    if (!ipc_detail::validatePeerInforamation(taken, peer, hello, process)) return false;
    {
        std::lock_guard lock(mMutex);
        mSelf = taken;
        mPeerProcess = std::move(process);
    }
    // Flags and key may have changed with mSelf, so the next use has to make new crypto objects.
    // Called after the unlock, as it takes mMutex itself.
    resetCrypto();
    return true;
}

int Ipc::duplicatePeerProcess() const
{
    std::lock_guard lock(mMutex);
    return mPeerProcess.duplicate();
}

void Ipc::resetCrypto()
{
    std::shared_ptr<IEncryptionUtil> encryptorGone;
    std::shared_ptr<IDecryptionUtil> decryptorGone;
    std::lock_guard lock(mMutex);
    encryptorGone = std::move(mEncryptor);
    decryptorGone = std::move(mDecryptor);
}

// --- payload encryption ---------------------------------------------------------------------

// Made on first use outside the lock (a factory may log); the first one made is kept.
template <class Made, class Factory>
std::shared_ptr<Made> Ipc::lazyCrypto(std::shared_ptr<Made>& slot, Factory factory)
{
    std::string name;
    std::string key;
    {
        std::lock_guard lock(mMutex);
        if (slot) return slot;
        name = mSelf.encryption;
        // An empty key makes EncryptionUtil fall back to the process user's SID, so both ends get
        // the same key when they run as the same user.
        key = (mSelf.flag & EncryptWithProcessSID) ? std::string() : mSelf.encryptionKey;
    }
    auto made = factory(name, key);
    std::lock_guard lock(mMutex);
    // Two threads may both get here; the second one's object is dropped and both use the first.
    if (!slot) slot = std::move(made);
    return slot;
}

std::shared_ptr<IEncryptionUtil> Ipc::encryptor()
{
    return lazyCrypto(mEncryptor, [](const std::string& name, const std::string& key) {
        return EncryptionUtil::createEncryptor(name, key);
    });
}

std::shared_ptr<IDecryptionUtil> Ipc::decryptor()
{
    return lazyCrypto(mDecryptor, [](const std::string& name, const std::string& key) {
        return EncryptionUtil::createDecryptor(name, key);
    });
}

SharedBytes Ipc::encryptBytes(const SharedBytes& bytes)
{
    auto made = encryptor();
    if (!made || !bytes.data) return {};
    return made->encrypt(bytes.data.get(), static_cast<int>(bytes.length));
}

SharedBytes Ipc::decryptBytes(const SharedBytes& bytes)
{
    auto made = decryptor();
    if (!made || !bytes.data) return {};
    return made->dencrypt(bytes.data.get(), static_cast<int>(bytes.length));
}

// --- sending --------------------------------------------------------------------------------

uint16_t Ipc::nextInvokeId()
{
    // An id still waiting for its response is skipped: a reused id would take the old
    // callback's answer.
    uint16_t id = 1;
    // Id 0 is skipped, since neither doInvoke nor onResponse takes it for a response: after 65535
    // the counter holds 0 and the next call returns 1. The number of tries is bounded, so that a
    // table full of waiting ids cannot loop forever.
    for (int tries = 0; tries < 0x10000; ++tries) {
        uint16_t current = mNextInvokeId.load();
        do {
            id = current == 0 ? 1 : current;
        } while (!mNextInvokeId.compare_exchange_weak(current, static_cast<uint16_t>(id + 1)));
        std::lock_guard lock(mMutex);
        if (mPendingInvokes.count(id) == 0) break;
    }
    return id;
}

void Ipc::forgetInvoke(uint16_t invokeId)
{
    // Keeps the callback alive past the unlock, so that its captures are destroyed without mMutex
    // held.
    ResponseCallback gone;
    std::lock_guard lock(mMutex);
    if (auto found = mPendingInvokes.find(invokeId); found != mPendingInvokes.end()) {
        gone = std::move(found->second);
        mPendingInvokes.erase(found);
    }
}

// Sends requests, responses, the hello and the byebye. True means that the packages are in the
// ring or the queue, not that the other side has them. The callback is stored before sending,
// since the answer may arrive before this call returns; the failure paths below take it out again.
bool Ipc::doInvoke(const IpcCommand& command, ResponseCallback callback, uint32_t options, uint16_t invokeId)
{
    uint32_t flag = 0;
    std::shared_ptr<IpcChannel> reader;
    {
        std::lock_guard lock(mMutex);
        flag = mSelf.flag;
        if (callback) reader = mReader;
    }
    // Tests mClosed and not mClosing: the byebye is sent while the channel is already closing.
    if (!(flag & Write) || mClosed.load()) return false;
    const bool sensitive = (options & InvokeSensitive) || encrypted(flag);
    if (mDumpIpc)
        ipc_detail::dumpCommand(mIpcId, command, false,
                                ipc_detail::dumpHidesPayload(command.commandId, mReady.load(), sensitive));
    const bool responseRequired = static_cast<bool>(callback);
    bool stored = false;
    if (callback) {
        if (invokeId == 0 || !(flag & Read)) return false;
        if (command.commandId != 0) {
            std::lock_guard lock(mMutex);
            stored = mPendingInvokes.emplace(invokeId, std::move(callback)).second;
        }
    }
    const uint16_t textFlags = JsonPayload | (sensitive ? Sensitive : 0);
    const uint16_t byteFlags = BinaryPayload | (sensitive ? Sensitive : 0);
    const bool timed = (options & InvokeTimed) != 0;
    // Seconds since this channel was made, not clock time: created at 1000 and sent at 1012 gives
    // 12. The receiver adds the creation time it knows from the description.
    const uint32_t stamp = timed ? static_cast<uint32_t>(nowSeconds() - mTimestamp) : 0;

    bool queued = false;
    auto failEncryption = [&] {
        if (stored) forgetInvoke(invokeId);
        updateStatus(IpcEncryptionFailed);
        return false;
    };
    if (command.length == 0) {
        if (command.payload.empty()) {
            // Nothing to encrypt here, and stamp 0 means that the command does not expire on the
            // way.
            queued = doInvokeInternal(command.commandId, nullptr, 0, textFlags, invokeId, 0, responseRequired);
        } else if (sensitive) {
            const SharedBytes sealed = encryptBytes(bytesOf(command.payload));
            if (sealed.length == 0 || !sealed.data) return failEncryption();
            queued = doInvokeInternal(command.commandId, sealed.data.get(), static_cast<int32_t>(sealed.length),
                                      textFlags, invokeId, stamp, responseRequired);
        } else {
            queued = doInvokeInternal(command.commandId, reinterpret_cast<const uint8_t*>(command.payload.data()),
                                      static_cast<int32_t>(command.payload.size()), textFlags, invokeId, stamp,
                                      responseRequired);
        }
    } else {
        // A byte count above INT32_MAX has become negative in invoke's cast and is refused here.
        if (command.length < 0 || !command.data) {
            queued = false;
        } else if (sensitive) {
            const SharedBytes sealed = encryptBytes({static_cast<uint32_t>(command.length), command.data});
            if (sealed.length == 0 || !sealed.data) return failEncryption();
            queued = doInvokeInternal(command.commandId, sealed.data.get(), static_cast<int32_t>(sealed.length),
                                      byteFlags, invokeId, stamp, responseRequired);
        } else {
            queued = doInvokeInternal(command.commandId, command.data.get(), command.length, byteFlags, invokeId,
                                      stamp, responseRequired);
        }
    }
    if (!queued) {
        if (stored) forgetInvoke(invokeId);
        return false;
    }
    // The answer will come into the ring this channel reads: its listener gets ready for it
    // while the other side works.
    if (stored && reader) reader->expectSoon();
    // Armed whenever the caller asked for a time-out, also when the stamp is 0 (the
    // channel's first second) or there is nothing to stamp.
    if (timed && command.commandId != 0) armResponseTimer(command.commandId, invokeId);
    return true;
}

// Cuts one payload into packages and puts them into the ring at once as far as it has room; the
// rest goes to the queue for the writer thread. With 5 packages and 2 free slots, 2 are written
// here, queuedFrom becomes 2 and 3 are queued.
bool Ipc::doInvokeInternal(uint16_t commandId, const uint8_t* bytes, int32_t count, uint16_t flags, uint16_t invokeId,
                           uint32_t timestamp, bool responseRequired)
{
    if (count > IpcMetaPackage::kMaxPayload)
        logger().info(LogItem("dvoutil::Ipc::doInvokeInternal"), idItem(mIpcId),
                      LogItem(toString(getPeerInfo().ipcId), "mPeer.info.ipcId"),
                      LogItem(toString(unsigned(commandId)), "commandId"), LogItem(toString(count), "payloadLength"),
                      LogItem(toString(unsigned(IpcMetaPackage::kMaxPayload)), "PAYLOAD_SIZE"));
    const ipc_detail::PackageCutter cutter(commandId, bytes, count, flags, invokeId, timestamp, responseRequired);
    const size_t total = cutter.size();
    uint32_t maximum = 0;
    std::shared_ptr<IpcChannel> direct;
    {
        std::lock_guard lock(mMutex);
        maximum = mSelf.maximumFragments;
        // A send-once channel's writer thread ends with its first drained queue; what comes
        // later stays queued, so a sender never writes past it.
        if (!(mSelf.flag & SendOnce)) direct = mWriter;
    }
    // Checked before a serial is taken, so a refused message leaves no gap. A maximum of 0 sets no
    // limit; with 4, a message of 5 packages is refused.
    if (count > 0 && maximum != 0 && total > maximum) return false;
    size_t done = 0;
    size_t queuedFrom = total;
    std::vector<IpcMetaPackage> shown;  // copies for the dump lines only
    // Under mOutgoingMutex (the serials are numbered there): package `done`, made in place.
    auto make = [&](IpcMetaPackage& into) {
        // Serials are taken at the moment a package is placed, in the ring or the queue, which
        // keeps number order and sending order the same.
        cutter.fill(done, ipc_detail::takeSerial(mNextOutgoingSerial), into);
        if (mDumpIpc) shown.push_back(into);
    };
    // Under mOutgoingMutex: queues what has not gone into the ring.
    auto queueRest = [&] {
        queuedFrom = done;
        for (; done < total; ++done) make(mOutgoing.emplace_back());
        if (queuedFrom < total && mHasWriterEvent) mWriterWake = true;
    };
    bool handled = false;
    if (direct) {
        // Lock order: the ring first, then mOutgoingMutex, as in doWrite. Taking the ring while
        // holding mOutgoingMutex could deadlock.
        handled = direct->writeBatch([&](auto& fillOne) {
            std::lock_guard lock(mOutgoingMutex);
            // Behind queued packages a sender queues too, or it would overtake them.
            if (mOutgoing.empty() && mHasWriterEvent)
                while (done < total && fillOne(make)) ++done;
            // In the same hold, so that no other sender's package gets between the written part
            // and the queued part.
            queueRest();
        });
    }
    if (!handled) {
        // Reached for a send-once channel, before the writer is open, or when the ring could not
        // be used.
        std::lock_guard lock(mOutgoingMutex);
        queueRest();
    }
    // All: a closing thread may wait on the same event for the queue to drain.
    if (queuedFrom < total) mWriterEvent.notify_all();
    for (const auto& package : shown) ipc_detail::dumpPackage(mIpcId, package, false, "");
    return true;
}

// Calls onTimeout if the invoke is still pending after kResponseTimeoutMillis.
void Ipc::armResponseTimer(uint16_t commandId, uint16_t invokeId)
{
    std::weak_ptr<Ipc> weak = weakSelf();
    // The timer's own id, known only once setOneTimeTimer has returned. The callback compares it,
    // so that it does not remove the entry of a later invoke with the same id.
    auto fired = std::make_shared<uint64_t>(0);
    const uint64_t timerId = Async::setOneTimeTimer(kResponseTimeoutMillis, [weak, commandId, invokeId, fired] {
        auto channel = weak.lock();
        if (!channel) return;
        bool pending = false;
        {
            std::lock_guard lock(channel->mMutex);
            pending = channel->mPendingInvokes.count(invokeId) != 0;
            // A timer nobody waits for anymore takes its own entry away.
            if (auto found = channel->mResponseTimers.find(invokeId);
                found != channel->mResponseTimers.end() && found->second == *fired && !pending)
                channel->mResponseTimers.erase(found);
        }
        if (pending) channel->onTimeout(commandId, invokeId);
    });
    if (timerId == 0) return;
    *fired = timerId;
    std::lock_guard lock(mMutex);
    mResponseTimers.emplace(invokeId, timerId);
}

// Empties the queue into the ring until the channel closes, the ring fails or, for a send-once
// channel, the queue has been drained once. mOutgoingMutex is released around writeBatch, which
// takes the ring first and the mutex inside.
void Ipc::doWrite()
{
    tChannelThread = this;
    const std::string threadName = "ipc_" + toString(static_cast<int32_t>(mIpcId)) + ".writer";
    SystemUtil::setCurrentThreadName(threadName);
    logger().info(LogItem("dvoutil::Ipc::doWrite"), idItem(mIpcId), LogItem(threadName, "threadName"));
    std::shared_ptr<IpcChannel> writer;
    uint32_t flag = 0;
    {
        std::lock_guard lock(mMutex);
        writer = mWriter;
        flag = mSelf.flag;
    }
    const bool sendOnce = (flag & SendOnce) != 0;
    bool hadWork = false;
    // After a close, a normal channel gets one more batch out and then stops, whatever is left; a
    // send-once channel stops at once.
    bool sawClosed = false;
    bool more = false;
    // Moves as many queued packages as the ring has free slots, in one hold of the ring.
    auto moveQueued = [this, &more](auto& fillOne) {
        std::lock_guard lock(mOutgoingMutex);
        auto copyFront = [this](IpcMetaPackage& slot) {
            // Copies the package as raw bytes into the slot; it leaves the queue only when fillOne
            // has taken it.
            std::memcpy(static_cast<void*>(&slot), static_cast<const void*>(&mOutgoing.front()), sizeof slot);
        };
        while (!mOutgoing.empty() && fillOne(copyFront)) mOutgoing.pop_front();
        more = !mOutgoing.empty();
    };
    for (;;) {
        std::unique_lock lock(mOutgoingMutex);
        if (!mOutgoing.empty()) {
            hadWork = true;
            if (sawClosed) break;
            if (mClosed.load()) {
                sawClosed = true;
                if (sendOnce) break;
            }
            IpcMetaPackage first;
            if (mDumpIpc) std::memcpy(static_cast<void*>(&first), static_cast<const void*>(&mOutgoing.front()), sizeof first);
            // Set while packages may be off the queue but still on their way into the ring;
            // drainOutgoing waits for it to clear.
            mWriterBusy = true;
            lock.unlock();
            if (mDumpIpc) ipc_detail::dumpPackage(mIpcId, first, false, "begin-send");
            more = false;
            const bool usable = writer && writer->writeBatch(moveQueued);
            if (mDumpIpc) ipc_detail::dumpPackage(mIpcId, first, false, "end-send");
            lock.lock();
            mWriterBusy = false;
            lock.unlock();
            // Also for a closing thread that waits for the queue to reach the ring.
            mWriterEvent.notify_all();
            if (!usable) break;
            // A full ring: wait until the reader frees a slot (close sets the event too).
            if (more) writer->waitForRoom(sendOnce ? kSendOnceRetryMillis : IpcChannel::kInfinite);
            continue;
        }
        // The queue is empty here: leave on close, or after the first work of a send-once channel.
        if (mClosed.load() || (sendOnce && hadWork)) break;
        // The condition is tested under the lock, so a package queued or a close made just before
        // the wait is not missed.
        mWriterEvent.wait(lock, [this] { return mWriterWake || !mOutgoing.empty() || mClosed.load(); });
        mWriterWake = false;
    }
    {
        std::lock_guard lock(mOutgoingMutex);
        mWriterBusy = false;
    }
    mWriterEvent.notify_all();
    logger().info(LogItem("Write thread is ended"), idItem(mIpcId));
}

// --- receiving ------------------------------------------------------------------------------

void Ipc::onPackage(const IpcMetaPackage& package)
{
    if (mDumpIpc) ipc_detail::dumpPackage(mIpcId, package, true, "");
    uint32_t flag = 0;
    {
        std::lock_guard lock(mMutex);
        flag = mSelf.flag;
        // The receiver gets the current settings with each package, because the handshake can
        // change them while the listener runs.
        mReceiver.flag = flag;
        mReceiver.maximumFragments = mSelf.maximumFragments;
    }
    mReceiver.ready = mReady.load();
    if (!mReceiver.isValidPackage(package)) {
        logger().error(LogItem("Ipc::onPackage invalid"), idItem(mIpcId),
                       LogItem(toString(mReceiver.ready), "mReady"),
                       LogItem(toString(unsigned(package.commandId)), "metaPackage.commandId"),
                       LogItem(toString(unsigned(package.invokeId)), "metaPackage.invokeId"),
                       LogItem(toString(unsigned(package.payloadLength)), "metaPackage.payloadLength"));
        return;
    }
    // Counts the valid packages of the message being put together. The count of a hello tells
    // onHello how many serials it used up.
    ++mMessagePackages;
    Outcome outcome = mReceiver.onPackage(package);
    switch (outcome.kind) {
    case Outcome::Waiting:
        return;
    case Outcome::Dropped:
        mMessagePackages = 0;
        return;
    case Outcome::Expired:
        mMessagePackages = 0;
        logger().error(LogItem("Ipc::onFragment, timeout"), idItem(mIpcId),
                       LogItem(toString(unsigned(package.commandId)), "metaPackage.commandId"),
                       LogItem(toString(unsigned(package.invokeId)), "metaPackage.invokeId"));
        return;
    case Outcome::Byebye:
        mMessagePackages = 0;
        if (!(flag & Write)) {
            // A channel that cannot answer (the rendezvous) drops the broken message and
            // stays ready for the next sender.
            logger().error(LogItem("Ipc::onPackage, message dropped"), idItem(mIpcId),
                           LogItem(toString(unsigned(package.commandId)), "metaPackage.commandId"));
            return;
        }
        byebye(IpcChannelError);
        return;
    case Outcome::Command: {
        const uint32_t packages = mMessagePackages;
        mMessagePackages = 0;
        onIpcCommand(std::move(outcome.command), outcome.invokeId, outcome.options, outcome.timestamp, packages);
        return;
    }
    }
}

// The limit is the peer's own if it lies in 1 to 30 seconds, else 30. With a peer created at 1000,
// stamp 12 and limit 30, a command is still fresh at 1042 (age 30) and expired at 1043. Stamp 0
// marks an untimed command, which does not expire.
bool Ipc::isExpired(uint32_t timestamp) const
{
    if (timestamp == 0) return false;
    int64_t limit = 0;
    int64_t peerTimestamp = 0;
    {
        std::lock_guard lock(mMutex);
        limit = mPeer.timeoutDuration;
        peerTimestamp = static_cast<int64_t>(mPeer.timestamp);
    }
    if (limit <= 0 || limit > kDefaultTimeoutSeconds) limit = kDefaultTimeoutSeconds;
    // Signed: a clock set back gives a negative age, which counts as fresh.
    int64_t age = nowSeconds() - peerTimestamp - static_cast<int64_t>(timestamp);
    if (age < 0) age = 0;
    return age > limit;
}

// --- opening and the handshake -------------------------------------------------------------

bool Ipc::open(StatusCallback callback)
{
    uint32_t flag = 0;
    std::string channelIdA;
    {
        std::lock_guard lock(mMutex);
        // An open, closing or closed channel is left as it is, and the new callback is not stored;
        // a closed one cannot be opened again.
        if (mWriter || mReader || mClosed.load() || mClosing.load()) return true;
        flag = mSelf.flag;
        channelIdA = mSelf.channelIdA;
        mStatusCallback = std::move(callback);
    }
    logger().info(LogItem("Ipc::open"), idItem(mIpcId), LogItem(channelIdA, "mChannelIdA"),
                  LogItem(toString(flag), "(uint32_t)mFlag"));
    // A channel made from an id opens its rings and waits for the other side's hello, unless
    // SayHello makes it speak first.
    if (flag & (Initiator | Peer)) {
        const bool result = internalOpen();
        bool writes = false;
        {
            std::lock_guard lock(mMutex);
            writes = mWriter != nullptr;
        }
        if ((flag & SayHello) && writes) hello();
        return result;
    }
    // The description has to be checked first: it supplies the ring names that internalOpen needs.
    if (!validatePeerInforamation()) return false;
    // Set before internalOpen starts the listener, which reads it on its own thread.
    mReceiver.nextIncommingSerial = snapshot().nextIncommingSerial;
    const bool result = internalOpen();
    bool writes = false;
    {
        std::lock_guard lock(mMutex);
        writes = mWriter != nullptr;
    }
    if (result && writes) hello();
    return result;
}

bool Ipc::internalOpen()
{
    const ipc_detail::IpcSelf now = snapshot();
    if (now.channelIdA.empty() || now.channelIdB.empty()) return false;
    {
        std::lock_guard lock(mMutex);
        if (mWriter || mReader) return true;
    }
    const bool initiator = (now.flag & Initiator) != 0;
    // The two roles cross over: the initiator reads "-a" and writes "-b", the peer reads "-b" and
    // writes "-a".
    const std::string& readName = initiator ? now.channelIdA : now.channelIdB;
    const std::string& writeName = initiator ? now.channelIdB : now.channelIdA;
    std::shared_ptr<IpcChannel> reader;
    std::shared_ptr<IpcChannel> writer;
    if (now.flag & Read) {
        const bool claimed = ipc_detail::claimReaderRing(readName);
        if (claimed) reader = IpcChannel::openForRead(readName);
        if (!reader) {
            // Given back only if this call claimed it; otherwise the claim belongs to another
            // reader.
            if (claimed) ipc_detail::releaseReaderRing(readName);
            updateStatus(IpcOpenChannelFailed);
            logger().error(LogItem("Ipc::internalOpen,open reader failed"), idItem(mIpcId));
            return false;
        }
        reader->setOwnerId(mIpcId);
        std::lock_guard lock(mMutex);
        mReader = reader;
    }
    if (now.flag & Write) {
        writer = IpcChannel::openForWrite(writeName);
        if (!writer) {
            updateStatus(IpcOpenChannelFailed);
            logger().error(LogItem("Ipc::internalOpen,open writer failed"), idItem(mIpcId));
            // An opened reader stays in mReader; doClose closes it and gives back its claim.
            return false;
        }
        writer->setOwnerId(mIpcId);
        {
            std::lock_guard lock(mMutex);
            mWriter = writer;
        }
        {
            std::lock_guard lock(mOutgoingMutex);
            // From here on senders may write to the ring themselves and wake the writer thread.
            mHasWriterEvent = true;
        }
        mWriterThread = std::thread([this] { doWrite(); });
    }
    if (!reader && !writer) return false;
    // With one direction there is no answer to a hello to wait for, so the channel is ready at
    // once.
    if (!reader || !writer) updateStatus(IpcReady);
    if (!reader) return true;
    std::weak_ptr<Ipc> weak = weakSelf();
    mListener = std::make_unique<IpcChannel::listener>();
    // A weak pointer, so that the listener does not keep the channel alive. The locked one may
    // become the last owner, in which case the destructor runs on this very thread; the mark below
    // lets the teardown notice.
    mListener->start(reader, [weak](IpcMetaPackage& package) {
        auto channel = weak.lock();
        if (!channel) return;
        tChannelThread = channel.get();
        channel->onPackage(package);
    });
    return true;
}

bool Ipc::hello()
{
    // Holds the next serial as it is now. The receiver counts on from it, so the hello must be the
    // next message sent.
    const std::string description = toDescription();
    IpcPeer peer;
    {
        std::lock_guard lock(mMutex);
        peer = mPeer;
    }
    logger().info(LogItem("Ipc::hello"), idItem(mIpcId), LogItem(peer.channelIdA, "mPeer.channelIdA"),
                  LogItem(peer.channelIdB, "mPeer.channelIdB"), LogItem(peer.ipcVersion),
                  LogItem(ipc_detail::peerFlagToString(peer.flag)));
    logger().info(LogItem("Ipc::hello"), idItem(mIpcId), LogItem(peer.encryption),
                  LogItem(toString(peer.selectedSizeOfStruct)), LogItem(toString(peer.sequence)));
    IpcCommand command;
    command.payload = description;
    const bool queued = doInvoke(command, {}, InvokeSensitive, nextInvokeId());
    // Ready only once the hello is queued: an invoke made in the ready callback must go
    // after it, or the other side would refuse it. A hello that could not go (its
    // encryption failed, reported already) makes nothing ready.
    if (queued && peer.info.processId != 0) updateStatus(IpcReady);
    return true;
}

bool Ipc::onHello(const IpcCommand& command, uint32_t helloPackages)
{
    logger().info(LogItem("Ipc::onHello"), idItem(mIpcId));
    IpcPeer peer = fromDescription(command.payload);
    {
        std::lock_guard lock(mMutex);
        // Stored before the check, since validatePeerInforamation reads mPeer.
        mPeer = peer;
    }
    // Every hello is checked: its process, and that it names this channel's rings.
    const bool valid = validatePeerInforamation();
    logger().info(LogItem("Ipc::onHello"), idItem(mIpcId), LogItem(peer.channelIdA, "mPeer.channelIdA"),
                  LogItem(peer.channelIdB, "mPeer.channelIdB"), LogItem(peer.ipcVersion),
                  LogItem(ipc_detail::peerFlagToString(peer.flag)));
    logger().info(LogItem("Ipc::onHello"), idItem(mIpcId),
                  LogItem(toString(static_cast<unsigned long long>(peer.info.processId)), "mPeer.info.processId"),
                  LogItem(peer.encryption), LogItem(toString(peer.selectedSizeOfStruct)), LogItem(toString(peer.sequence)));
    // The channel stays not ready and will take another hello.
    if (!valid) return true;
    // The hello's own packages took the first serials the description announced.
    uint32_t expected = peer.sequence;
    // An announced serial of 7 and a hello of 2 packages make 9 the next one expected; takeSerial
    // keeps the wrap-around the same as on the sending side.
    for (uint32_t i = 0; i < helloPackages; ++i) ipc_detail::takeSerial(expected);
    mReceiver.nextIncommingSerial = expected == 0 ? 1 : expected;
    uint32_t selected = 0;
    {
        std::lock_guard lock(mMutex);
        selected = mSelf.selectedSizeOfStruct;
    }
    // Both sides have to use the same package size; if not, the channel does not become ready.
    if (peer.selectedSizeOfStruct == selected) updateStatus(IpcReady);
    return true;
}

// Changes mReady and reports the change. Ready counts only from not ready, a normal end only from
// ready, so repeats are dropped: a byebye received and then a close report once. The two failure
// codes are reported each time, as they can occur before the channel was ready.
bool Ipc::updateStatus(IpcErrors code)
{
    // A hello still being taken in while the channel closes must not make it ready again.
    if (code == IpcReady && (mClosing.load() || mClosed.load())) return true;
    if (code != IpcEncryptionFailed && code != IpcOpenChannelFailed) {
        bool expected = code != IpcReady ? true : false;
        if (!mReady.compare_exchange_strong(expected, code == IpcReady)) return true;
    } else {
        mReady.store(false);
    }
    if (code == IpcReady) mWasReady.store(true);
    logger().info(LogItem("Ipc::updateStatus"), idItem(mIpcId), LogItem(toString(mReady.load()), "mReady"),
                  LogItem(toString(static_cast<int32_t>(code)), "(int)reason"));
    std::weak_ptr<Ipc> weak = weakSelf();
    Async::runOnMainThread([weak, code] {
        auto channel = weak.lock();
        if (!channel) return;
        StatusCallback callback;
        {
            std::lock_guard lock(channel->mMutex);
            // Read when the task runs: once doClose has taken the callback away, a status still
            // waiting is logged and not delivered.
            callback = channel->mStatusCallback;
        }
        if (!callback) {
            logger().info(LogItem("Ipc::updateStatus, mStatusCallback = nullptr, cannot update status."));
            return;
        }
        callback(channel, code);
    });
    return true;
}

// --- commands -------------------------------------------------------------------------------

bool Ipc::registerHandler(uint16_t commandId, Handler handler)
{
    if (mClosed.load()) return false;
    {
        std::lock_guard lock(mMutex);
        // The first registration stays; replacing a handler needs unregisterHandler first. An
        // empty handler is accepted and makes onRequest swallow the command without a reply.
        if (mHandlers.count(commandId) == 0) {
            mHandlers.emplace(commandId, std::move(handler));
            return true;
        }
    }
    logger().error(LogItem("Ipc::registerHandler failed, already registered"), idItem(mIpcId),
                   LogItem(toString(unsigned(commandId))));
    return false;
}

bool Ipc::unregisterHandler(uint16_t commandId)
{
    Handler gone;
    std::lock_guard lock(mMutex);
    auto found = mHandlers.find(commandId);
    if (found == mHandlers.end()) return false;
    gone = std::move(found->second);
    mHandlers.erase(found);
    return true;
}

bool Ipc::invoke(uint16_t commandId, const SharedBytes& bytes, ResponseCallback callback, uint32_t options)
{
    IpcCommand command;
    command.commandId = commandId;
    command.length = static_cast<int32_t>(bytes.length);
    command.data = bytes.data;
    return invoke(command, std::move(callback), options);
}

bool Ipc::invoke(uint16_t commandId, const std::string& payload, ResponseCallback callback, uint32_t options)
{
    IpcCommand command;
    command.commandId = commandId;
    command.payload = payload;
    return invoke(command, std::move(callback), options);
}

bool Ipc::invoke(const IpcCommand& command, ResponseCallback callback, uint32_t options)
{
    // mClosing keeps new calls out while the channel says goodbye; the byebye itself goes through
    // doInvoke and so past this test.
    if (command.commandId == 0 || command.commandId == kByebye || mClosed.load() || mClosing.load()) return false;
    return doInvoke(command, std::move(callback), options, nextInvokeId());
}

void Ipc::onIpcCommand(IpcCommand command, uint16_t invokeId, uint32_t options, uint32_t timestamp,
                       uint32_t packages)
{
    // Command id 0 depends on the state: a hello before the channel is ready, a response
    // afterwards. Other commands that arrive too early are logged and dropped.
    if (!mReady.load()) {
        if (command.commandId == 0) {
            onHello(command, packages);
        } else {
            logger().error(LogItem("Ipc::onIpcCommand ipc not ready"), idItem(mIpcId),
                           LogItem(toString(unsigned(command.commandId)), "ipcCommand.commandId"));
        }
        return;
    }
    if (command.commandId == kByebye) {
        onByebye();
        return;
    }
    if (mDumpIpc) {
        ipc_detail::dumpCommand(mIpcId, command, true,
                                ipc_detail::dumpHidesPayload(command.commandId, true, (options & InvokeSensitive) != 0));
    } else if (command.commandId == kConnectRequest) {
        logger().info(LogItem("dvoutil::Ipc::onIpcCommand"), idItem(mIpcId),
                      LogItem(toString(getPeerInfo().ipcId), "mPeer.info.ipcId"),
                      LogItem(toString(unsigned(invokeId)), "invokeId"));
    }
    std::weak_ptr<Ipc> weak = weakSelf();
    // Handlers and response callbacks run on the main thread; hello and byebye were dealt with on
    // the listener thread. The weak pointer lets a channel go while commands are waiting.
    Async::dispatchMainThread([weak, command = std::move(command), invokeId, options, timestamp] {
        auto channel = weak.lock();
        if (!channel) return;
        if (command.commandId == 0) {
            channel->onResponse(command, invokeId);
            return;
        }
        auto expiredLine = [&](const char* text) {
            logger().error(LogItem(text), idItem(channel->mIpcId),
                           LogItem(toString(unsigned(command.commandId)), "ipcCommand.commandId"),
                           LogItem(toString(unsigned(invokeId)), "invokeId"));
        };
        // Checked a second time, as the command may have waited for the main thread. After the
        // handler has run, lateness is only logged.
        if (channel->isExpired(timestamp)) {
            expiredLine("Ipc::onIpcCommand, main-thread timeout");
            return;
        }
        channel->onRequest(command, invokeId, options);
        if (channel->isExpired(timestamp)) expiredLine("Ipc::onIpcCommand, timeout after handled");
    });
}

void Ipc::onRequest(const IpcCommand& command, uint16_t invokeId, uint32_t options)
{
    // Copied out, so that the handler runs without mMutex and may register, unregister or invoke
    // on this channel.
    Handler handler;
    bool found = false;
    {
        std::lock_guard lock(mMutex);
        if (auto at = mHandlers.find(command.commandId); at != mHandlers.end()) {
            found = true;
            handler = at->second;
        }
    }
    if (found) {
        if (!handler) return;
        IpcCommand result = handler(command);
        // A reply has command id 0; a handler that returns another id sends none.
        if (result.commandId != 0) return;
        // The request's invoke id finds the caller's callback, and its options make the answer to
        // a sensitive request sensitive too.
        doInvoke(result, {}, options, invokeId);
        return;
    }
    IpcCommand reply;
    reply.payload = commandNotFoundPayload();
    doInvoke(reply, {}, options, invokeId);
    logger().info(LogItem("dvoutil::Ipc::onRequest"), idItem(mIpcId),
                  LogItem(toString(static_cast<uint32_t>(IpcCommandNotFound))),
                  LogItem(toString(unsigned(invokeId)), "invokeId"),
                  LogItem(toString(unsigned(command.commandId)), "ipcCommand.commandId"));
}

void Ipc::onResponse(const IpcCommand& command, uint16_t invokeId)
{
    if (command.commandId != 0 || invokeId == 0) return;
    ResponseCallback callback;
    uint64_t timerId = 0;
    {
        std::lock_guard lock(mMutex);
        if (auto timer = mResponseTimers.find(invokeId); timer != mResponseTimers.end()) {
            timerId = timer->second;
            mResponseTimers.erase(timer);
        }
        auto pending = mPendingInvokes.find(invokeId);
        if (pending != mPendingInvokes.end()) {
            // Whoever takes the entry out under the lock runs the callback, so a response and a
            // time-out for one invoke cannot both call it.
            callback = std::move(pending->second);
            mPendingInvokes.erase(pending);
        }
    }
    // The answered request's timer goes too, so that it cannot meet a reused id.
    if (timerId != 0) Async::killTimer(timerId);
    if (callback) callback(command);
}

void Ipc::onTimeout(uint16_t commandId, uint16_t invokeId)
{
    const IpcPeerInfo peer = getPeerInfo();
    std::string channelIdA;
    {
        std::lock_guard lock(mMutex);
        channelIdA = mSelf.channelIdA;
    }
    logger().error(LogItem("Ipc::onTimeout "), idItem(mIpcId), LogItem(channelIdA, "mChannelIdA"),
                   LogItem(toString(unsigned(commandId)), "commandId"), LogItem(toString(unsigned(invokeId)), "invokeId"));
    logger().error(LogItem("Ipc::onTimeout "), idItem(mIpcId),
                   LogItem(toString(static_cast<unsigned long long>(peer.processId)), "mPeer.info.processId"),
                   LogItem(peer.processName, "mPeer.info.processName"));
    ResponseCallback callback;
    {
        std::lock_guard lock(mMutex);
        mResponseTimers.erase(invokeId);
        auto pending = mPendingInvokes.find(invokeId);
        if (pending != mPendingInvokes.end()) {
            callback = std::move(pending->second);
            mPendingInvokes.erase(pending);
        }
    }
    if (callback) {
        IpcCommand timeout;
        // Tells the callback that no answer came; a real answer has command id 0.
        timeout.commandId = IpcResponseTimeout;
        callback(timeout);
    }
}

void Ipc::onByebye()
{
    logger().info(LogItem("dvoutil::Ipc::onByebye"), idItem(mIpcId));
    // Only the status changes; rings and threads stay until close is called.
    updateStatus(IpcPeerSaidByebye);
}

// --- closing --------------------------------------------------------------------------------

void Ipc::close()
{
    bool expected = false;
    // Lets one caller through; later and parallel calls return at once, perhaps before the close
    // is done.
    if (mClosed.load() || !mClosing.compare_exchange_strong(expected, true)) return;
    logger().info(LogItem("dvoutil::Ipc::close"), idItem(mIpcId), LogItem(toString(mReady.load()), "mReady"));
    // Before doClose, which sets mClosed, after which doInvoke refuses to send.
    byebye(IpcClosed);
    doClose();
}

void Ipc::byebye(IpcErrors reason)
{
    logger().info(LogItem("dvoutil::Ipc::byebye"), idItem(mIpcId),
                  LogItem(toString(static_cast<int32_t>(reason)), "(int)reason"));
    bool send = false;
    {
        std::lock_guard lock(mMutex);
        send = mWriter && !(mSelf.flag & IgnoreByebye);
    }
    if (send && mReady.load()) {
        IpcCommand command;
        command.commandId = kByebye;
        if (doInvoke(command, {}, 0, nextInvokeId())) mByebyeQueued.store(true);
    }
    // Comes last, because it clears mReady, which the sending above depends on.
    updateStatus(reason);
}

bool Ipc::onOwnThread() const { return tChannelThread == this; }

void Ipc::drainOutgoing()
{
    // A queued byebye gets a bounded time to reach the ring; a dead peer's full ring costs
    // this bound, never a hang.
    std::unique_lock lock(mOutgoingMutex);
    // Without a writer thread nobody drains, and a channel thread must not wait here for itself.
    if (!mWriterThread.joinable() || onOwnThread()) return;
    // Drained once nothing is queued and nothing taken off the queue is still on its way into
    // the ring: only then has the byebye reached the other side.
    mWriterEvent.wait_for(lock, std::chrono::milliseconds(kByebyeDrainMillis),
                          [this] { return mOutgoing.empty() && !mWriterBusy; });
}

void Ipc::doClose()
{
    // The steps depend on their order: byebye drained, writer woken, listener stopped, ring
    // closed, writer joined, and then the queue and callbacks emptied. The reader ring goes last.
    std::lock_guard closeLock(mCloseMutex);
    if (mClosed.load()) return;
    logger().info(LogItem("dvoutil::Ipc::doClose"), idItem(mIpcId), LogItem(toString(mReady.load()), "mReady"),
                  LogItem(toString(static_cast<unsigned long>(mReceiver.pendingFragments())), "mFragments.size()"));
    const bool wasReady = mReady.exchange(false);
    if (mByebyeQueued.load()) drainOutgoing();
    {
        std::lock_guard lock(mOutgoingMutex);
        // Set under mOutgoingMutex, so the writer cannot test its condition and then miss this
        // wake-up.
        mClosed.store(true);
        mWriterWake = true;
    }
    mWriterEvent.notify_all();
    // The listener goes first, so that nothing is received into what is emptied below.
    std::shared_ptr<IpcChannel> reader;
    std::shared_ptr<IpcChannel> writer;
    {
        std::lock_guard lock(mMutex);
        reader = mReader;
        writer = mWriter;
    }
    if (mListener) mListener->stop();
    // Closing the ring ends a write that waits for a slot; the ring object itself stays
    // until the writer thread has been joined.
    if (writer) writer->close();
    if (mWriterThread.joinable()) {
        // A thread cannot join itself, so the writer thread is let go if the close runs on it.
        if (mWriterThread.get_id() == std::this_thread::get_id())
            mWriterThread.detach();
        else
            mWriterThread.join();
    }
    {
        std::lock_guard lock(mMutex);
        mWriter.reset();
    }
    writer.reset();
    {
        std::lock_guard lock(mOutgoingMutex);
        mOutgoing.clear();
        mHasWriterEvent = false;
    }
    // Swapped out under mMutex and used after the unlock: timers and destructors of callbacks may
    // come back into this channel.
    std::map<uint16_t, uint64_t> timers;
    StatusCallback callback;
    std::map<uint16_t, Handler> handlers;
    std::map<uint16_t, ResponseCallback> pending;
    {
        std::lock_guard lock(mMutex);
        timers.swap(mResponseTimers);
        callback = std::move(mStatusCallback);
        mStatusCallback = nullptr;
        handlers.swap(mHandlers);
        pending.swap(mPendingInvokes);
    }
    for (const auto& [invokeId, timerId] : timers) Async::killTimer(timerId);
    if (callback) {
        logger().info(LogItem("Ipc::doClose, set mStatusCallback to nullptr"));
        // Never ready: the caller hears of the failure here, on the closing thread.
        auto channel = self();
        // The byebye has usually cleared mReady by now, so mWasReady tells a channel that once
        // worked. In the destructor self is null and nobody is called.
        if (!wasReady && !mWasReady.load() && channel) callback(channel, IpcChannelError);
    }
    callback = nullptr;
    handlers.clear();
    pending.clear();
    // On the listener thread the receiver may still be at work further up the call stack, so it is
    // left alone.
    if (!onOwnThread()) mReceiver.reset();
    resetCrypto();
    if (reader) {
        reader->close();
        ipc_detail::releaseReaderRing(reader->name());
        std::lock_guard lock(mMutex);
        mReader.reset();
    }
    logger().info(LogItem("dvoutil::Ipc::doClose"), idItem(mIpcId), LogItem(toString(mReady.load()), "mReady"));
}

}  // namespace dvoutil
