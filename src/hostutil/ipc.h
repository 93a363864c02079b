#pragma once

// The channel object behind dvoutil::IIpc: its rings, the writer thread, the receive path,
// the handshake, requests, responses, time-outs and closing.
//
// Sending: a sender writes its packages straight into the ring when nothing is queued and
// the ring has room; otherwise they are queued behind what waits and the writer thread moves
// them. Both happen under the ring's mutex and mOutgoingMutex, so the order of the packages
// is the order of sending.
//
// Locks: mMutex guards what senders, the listener and the main thread share (serials are
// the queue's, below); mOutgoingMutex guards the send queue and the next serial, so that a
// message's packages are numbered and queued in one hold. Neither is held while a handler,
// a callback or the log sink runs; the ring's own mutex may be held around mOutgoingMutex
// (the writer's fill callback), never the other way round.

#include <torvel/dvoutil/encryption_util.h>
#include <torvel/dvoutil/ipc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hostutil/ipc_description.h"
#include "hostutil/ipc_meta_package.h"
#include "hostutil/ipc_packages.h"
#include "hostutil/ipc_peer_process.h"
#include "hostutil/ipc_ring.h"

namespace dvoutil {

class Ipc : public IIpc {
public:
    // How long a closing channel lets its queued byebye drain into the ring.
    static constexpr int64_t kByebyeDrainMillis = 500;
    static constexpr int32_t kResponseTimeoutMillis = 30'000;
    static constexpr uint32_t kSendOnceRetryMillis = 10'000;

    static std::shared_ptr<IIpc> createInitiator(const std::string& apiVersion, const std::string& channelId,
                                                 uint32_t flags);
    static std::shared_ptr<IIpc> createPeer(const std::string& apiVersion, const std::string& channelId,
                                            uint32_t flags);
    static std::shared_ptr<IIpc> createFromDescription(const std::string& apiVersion, const std::string& description);

    static void setDefaultFlag(uint32_t flags);
    static void resetDefaultFlag();
    static void setGlobalIpc(std::shared_ptr<IIpc> ipc);

    static std::string generateEncryptionKey();

    Ipc(const std::string& apiVersion, const std::string& channelId, uint32_t flags);
    Ipc(const std::string& apiVersion, const std::string& description);
    ~Ipc() override;
    Ipc(const Ipc&) = delete;
    Ipc& operator=(const Ipc&) = delete;

    bool registerHandler(uint16_t commandId, Handler handler) override;
    bool unregisterHandler(uint16_t commandId) override;
    bool invoke(uint16_t commandId, const SharedBytes& bytes, ResponseCallback callback, uint32_t options) override;
    bool invoke(uint16_t commandId, const std::string& payload, ResponseCallback callback,
                uint32_t options) override;
    bool invoke(const IpcCommand& command, ResponseCallback callback, uint32_t options) override;
    bool open(StatusCallback callback) override;
    void close() override;
    bool isReady() override { return mReady.load(); }
    std::string toDescription() const override;
    IpcPeerInfo getPeerInfo() override;
    uint32_t getIpcId() override { return mIpcId; }

    // Drops the payload encryption objects; the next use makes them from the current
    // encryption name and key.
    void resetCrypto();
    bool validatePeerInforamation();
    // A duplicate of the pidfd kept on the checked peer (the peer watch owns it), or -1
    // when this channel has checked no peer.
    int duplicatePeerProcess() const;
    static IpcPeer fromDescription(const std::string& text);

    // Seen by the tests: the flags, the fragment limit and the serials as they stand now.
    uint32_t flag() const;
    uint32_t maximumFragments() const;
    uint32_t nextOutgoingSerialForTest() const;
    uint32_t nextIncommingSerialForTest() const;
    size_t pendingInvokesForTest() const;
    size_t responseTimersForTest() const;
    // Overrides the next invoke id (tests of wrapping).
    void setNextInvokeIdForTest(uint16_t id) { mNextInvokeId.store(id); }
    // Drives the receive path without rings (fuzzing): the channel made ready, a package
    // handed in as the listener would.
    void setReadyForTest() { updateStatus(IpcReady); }
    void receiveForTest(const IpcMetaPackage& package) { onPackage(package); }
    // The channel's creation time in whole seconds since 1970.
    int64_t timestamp() const { return mTimestamp; }
    // The age rule of a received timed command.
    bool isExpired(uint32_t timestamp) const;

private:
    struct Listener;

    uint16_t nextInvokeId();
    bool doInvoke(const IpcCommand& command, ResponseCallback callback, uint32_t options, uint16_t invokeId);
    bool doInvokeInternal(uint16_t commandId, const uint8_t* bytes, int32_t count, uint16_t flags, uint16_t invokeId,
                          uint32_t timestamp, bool responseRequired);
    void armResponseTimer(uint16_t commandId, uint16_t invokeId);
    void forgetInvoke(uint16_t invokeId);
    void doWrite();
    void onPackage(const IpcMetaPackage& package);

    SharedBytes encryptBytes(const SharedBytes& bytes);
    SharedBytes decryptBytes(const SharedBytes& bytes);
    std::shared_ptr<IEncryptionUtil> encryptor();
    std::shared_ptr<IDecryptionUtil> decryptor();
    template <class Made, class Factory>
    std::shared_ptr<Made> lazyCrypto(std::shared_ptr<Made>& slot, Factory factory);

    bool internalOpen();
    bool hello();
    bool onHello(const IpcCommand& command, uint32_t helloPackages);
    bool updateStatus(IpcErrors code);

    void onIpcCommand(IpcCommand command, uint16_t invokeId, uint32_t options, uint32_t timestamp,
                      uint32_t packages);
    void onRequest(const IpcCommand& command, uint16_t invokeId, uint32_t options);
    void onResponse(const IpcCommand& command, uint16_t invokeId);
    void onTimeout(uint16_t commandId, uint16_t invokeId);
    void onByebye();

    void byebye(IpcErrors reason);
    void doClose();
    void drainOutgoing();
    bool onOwnThread() const;
    std::shared_ptr<Ipc> self();
    std::weak_ptr<Ipc> weakSelf();
    ipc_detail::IpcSelf snapshot() const;

    StatusCallback mStatusCallback;
    const uint32_t mIpcId;
    ipc_detail::IpcSelf mSelf;  // flags, channel ids, key, serial base: guarded by mMutex
    std::atomic<bool> mReady{false};
    std::atomic<bool> mClosed{false};
    std::atomic<bool> mClosing{false};
    std::atomic<bool> mWasReady{false};
    std::map<uint16_t, Handler> mHandlers;
    std::map<uint16_t, ResponseCallback> mPendingInvokes;
    std::map<uint16_t, uint64_t> mResponseTimers;
    std::shared_ptr<IpcChannel> mReader;
    std::shared_ptr<IpcChannel> mWriter;
    std::unique_ptr<IpcChannel::listener> mListener;
    std::list<IpcMetaPackage> mOutgoing;
    mutable std::mutex mOutgoingMutex;
    std::condition_variable mWriterEvent;
    bool mWriterWake = false;  // under mOutgoingMutex: the condition of mWriterEvent
    bool mWriterBusy = false;  // under mOutgoingMutex: packages taken off the queue are not in the ring yet
    bool mHasWriterEvent = false;
    std::thread mWriterThread;
    std::shared_ptr<IEncryptionUtil> mEncryptor;
    std::shared_ptr<IDecryptionUtil> mDecryptor;
    uint32_t mNextOutgoingSerial = 0;  // under mOutgoingMutex
    std::atomic<uint16_t> mNextInvokeId{0};
    ipc_detail::IpcPackageReceiver mReceiver;  // the listener thread's, holds mFragments
    uint32_t mMessagePackages = 0;             // the listener thread's: packages of the message so far
    std::atomic<bool> mByebyeQueued{false};
    IpcPeer mPeer;
    ipc_detail::PeerProcess mPeerProcess;
    const int64_t mTimestamp;
    const bool mDumpIpc;
    mutable std::mutex mMutex;
    std::mutex mCloseMutex;  // serialises the teardown's joins
};

}  // namespace dvoutil
