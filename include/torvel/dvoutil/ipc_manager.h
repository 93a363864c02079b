#pragma once

// Named connections between processes: one side listens on a rendezvous channel, the other
// connects on a fresh channel id and sends its description there; both then watch the
// process at the other end. Managers are always owned by a std::shared_ptr and are used
// on the dispatcher's main thread.

#include <torvel/dvoutil/ipc.h>
#include <torvel/export.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorn {
class ProcessWatch;
}

namespace dvoutil {

// Names one connection: the address of its channel object; 0 is none.
using IpcConnectionHandle = uint64_t;

class IIpcManager : public std::enable_shared_from_this<IIpcManager> {
public:
    using StatusCallback = IIpc::StatusCallback;

    virtual bool listen(const std::string& channelId, const std::string& apiVersion, StatusCallback callback) = 0;
    virtual void close() = 0;
    virtual IpcConnectionHandle connectChannel(const std::string& channelId, const std::string& apiVersion,
                                               bool initiator, StatusCallback callback, int32_t timeoutMillis) = 0;
    virtual IpcConnectionHandle connect(const std::string& rendezvousId, const std::string& apiVersion,
                                        StatusCallback callback, int32_t timeoutMillis) = 0;
    virtual bool disconnect(IpcConnectionHandle handle) = 0;
    virtual ~IIpcManager() = default;
};

class TORVEL_API IpcManager : public IIpcManager {
public:
    static constexpr uint16_t kConnectRequest = 1000;
    static constexpr uint32_t kListenFlags = 0x2A4;
    static constexpr uint32_t kConnectFlags = 0x2C;
    static constexpr uint32_t kRequestFlags = 0x12A8;
    static constexpr uint32_t kKnownIdFlags = 0x62C;

    struct IpcItem {
        std::shared_ptr<IIpc> ipc;
        std::shared_ptr<IIpc> listenerIpc;
    };

    static std::shared_ptr<IIpcManager> create();
    // Set or clear the manager that create hands out instead of a new one.
    static void setOverride(std::shared_ptr<IIpcManager> manager);

    IpcManager();
    ~IpcManager() override;
    IpcManager(const IpcManager&) = delete;
    IpcManager& operator=(const IpcManager&) = delete;

    bool listen(const std::string& channelId, const std::string& apiVersion, StatusCallback callback) override;
    void close() override;
    IpcConnectionHandle connectChannel(const std::string& channelId, const std::string& apiVersion, bool initiator,
                                       StatusCallback callback, int32_t timeoutMillis) override;
    IpcConnectionHandle connect(const std::string& rendezvousId, const std::string& apiVersion,
                                StatusCallback callback, int32_t timeoutMillis) override;
    bool disconnect(IpcConnectionHandle handle) override;

    // Four groups of at least eight hex digits: this process's id, then three random words.
    static std::string generateChannelId();
    bool initiateChannel(std::shared_ptr<IIpc> channel, const std::string& rendezvousId);
    void onIpcConnected(std::shared_ptr<IIpc> channel);
    void removeConnection(std::shared_ptr<IIpc> channel);
    void onIpcDisconnected(uint32_t processId);

    // The watch of the processes at the other ends.
    void addToWaitList(std::shared_ptr<IIpc> channel);
    void removeFromWaitList(std::shared_ptr<IIpc> channel);
    void updateWaitThread();

    // What the rendezvous does with one connect request (the command-1000 handler).
    static IpcCommand onConnectRequest(const std::weak_ptr<IpcManager>& manager, const std::string& apiVersion,
                                       const StatusCallback& callback, const IpcCommand& request);

    // Seen by the tests.
    size_t connectionsForTest() const { return mConnections.size(); }
    size_t waitListForTest();
    bool waitThreadRunningForTest() const { return mWaitThreadRunning.load(); }
    bool listeningForTest() const { return mListenChannel != nullptr; }

private:
    struct WatchChange {
        uint32_t processId = 0;
        int pidfd = -1;  // owned; -1 with add: polled
        bool add = false;
    };

    std::weak_ptr<IpcManager> weakSelf();
    StatusCallback connectingStatus(StatusCallback callback);
    void armTimeout(const std::shared_ptr<IIpc>& channel, int32_t timeoutMillis);
    void stopWaitThread();
    void wait4ApplicationQuit();
    void reportEnded(uint32_t processId);

    std::shared_ptr<IIpc> mListenChannel;
    std::vector<std::shared_ptr<IpcItem>> mConnections;
    std::atomic<bool> mQuitWaitThread{false};
    std::recursive_mutex mWaitListMutex;
    std::map<uint32_t, bool> mWaitList;      // process id -> still watched (false once ended)
    std::deque<WatchChange> mWatchChanges;   // under mWaitListMutex: for the watch thread
    std::unique_ptr<dorn::ProcessWatch> mWatch;  // the watch thread's while it runs
    std::atomic<bool> mWaitThreadRunning{false};
    std::thread mWaitThread;
};

// The process-wide entry points (main thread).
TORVEL_API bool ipcInitialize();
TORVEL_API void ipcShutdown();
TORVEL_API bool ipcListen(const std::string& name, const std::string& apiVersion, IIpc::StatusCallback callback);
TORVEL_API IpcConnectionHandle ipcConnect(const std::string& name, const std::string& apiVersion,
                                          IIpc::StatusCallback callback, int32_t timeoutMillis);
TORVEL_API IpcConnectionHandle ipcConnect(const std::string& channelId, const std::string& apiVersion,
                                          bool initiator, IIpc::StatusCallback callback, int32_t timeoutMillis);
TORVEL_API bool ipcDisconnect(IpcConnectionHandle handle);
// Clears the initialised flag alone; returns its previous value.
TORVEL_API bool ipcResetInitialized();

// The utility layer's counted start and stop. initialize is false when the dispatcher
// could not get its platform (the count rises all the same, so uninitialize still pairs).
TORVEL_API bool initialize();
TORVEL_API bool uninitialize();

}  // namespace dvoutil
