/*
 * Sets up channels between processes and keeps them until they fail, time out or are closed. A
 * connecting side opens a channel on a fresh id and sends its description over a second,
 * short-lived channel to a known rendezvous id; the listening side builds its end from that
 * description. Two sides that already share an id can skip the rendezvous with connectChannel.
 * Open connections live in mConnections, and status reports either complete an entry through
 * onIpcConnected or drop it through removeConnection. Callbacks hold the manager weakly, so it
 * must be owned by a shared_ptr for them to have any effect.
 */
#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/ipc_manager.h>
#include <torvel/dvoutil/system_util.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "dvoutil/logger.h"
#include "dvoutil/random_bytes.h"
#include "dvoutil/to_string.h"
#include "hostutil/ipc.h"
#include "os/process_watch.h"

namespace dvoutil {

namespace {

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

// The handle is the channel's address used as a number: it owns nothing and is only compared, in
// disconnect. A null channel gives 0, the value that connect and connectChannel return for
// failure.
IpcConnectionHandle handleOf(const std::shared_ptr<IIpc>& channel)
{
    return static_cast<IpcConnectionHandle>(reinterpret_cast<uintptr_t>(channel.get()));
}

uint64_t peerOf(const std::shared_ptr<IIpc>& channel) { return channel ? channel->getPeerInfo().processId : 0; }

}  // namespace

IpcManager::IpcManager()
{
    SystemUtil::createSecurityAttributes();
}

IpcManager::~IpcManager()
{
    // Weak pointers to the manager have expired by now, so status reports caused by this close
    // return before they reach the user's callback.
    close();
    // The watch thread is joined: what it owned is ours to close now.
    mWatch.reset();
    // Changes still queued own their pidfds; a negative value means there is none to close. The
    // call is written ::close because the member close() would hide the system function.
    std::lock_guard lock(mWaitListMutex);
    for (auto& change : mWatchChanges)
        if (change.pidfd >= 0) ::close(change.pidfd);
    mWatchChanges.clear();
    mWaitList.clear();
}

// The base class supplies the weak pointer, so it has to be locked for the cast. The result is
// empty when no shared_ptr owns the manager.
std::weak_ptr<IpcManager> IpcManager::weakSelf()
{
    return std::static_pointer_cast<IpcManager>(weak_from_this().lock());
}

std::string IpcManager::generateChannelId()
{
    // Random words, not a clock-seeded generator: two connects within one clock tick
    // must not meet on the same rings.
    uint32_t words[3] = {};
    try {
        detail::fillRandom(words, sizeof words);
    } catch (const std::exception&) {
        logger().error(LogItem("IpcManager::generateChannelId failed, no random source"));
        return {};
    }
    // Four groups of eight hex digits and three dashes take 35 characters, well within the buffer.
    // Process id 4660 makes the id begin with "00001234-".
    char text[64];
    std::snprintf(text, sizeof text, "%08x-%08x-%08x-%08x", SystemUtil::getCurrentProcessId(), words[2], words[1],
                  words[0]);
    return text;
}

bool IpcManager::listen(const std::string& channelId, const std::string& apiVersion, StatusCallback callback)
{
    if (channelId.empty() || !callback) return false;
    // While a rendezvous channel exists, the call returns true and leaves it as it is; the new id
    // and callback are not taken up.
    if (mListenChannel) {
        logger().info(LogItem("IpcManager::listen failed, busy"));
        return true;
    }
    logger().info(LogItem("IpcManager::listen"), LogItem(channelId, "listenOn"));
    mListenChannel = Ipc::createInitiator(apiVersion, channelId, kListenFlags);
    if (!mListenChannel) return false;
    // The handler is registered before open, so that a request arriving at once finds it.
    mListenChannel->registerHandler(
        kConnectRequest, [weak = weakSelf(), apiVersion, callback](const IpcCommand& request) {
            return onConnectRequest(weak, apiVersion, callback, request);
        });
    const bool opened = mListenChannel->open({});
    if (!opened) {
        // Dropping the failed channel lets a later listen try again instead of finding it busy.
        mListenChannel->close();
        mListenChannel.reset();
    }
    return opened;
}

// Answers with an empty command whatever happens. The connecting side sends its request without a
// response callback and learns the outcome from the status of its own channel or from its
// time-out.
IpcCommand IpcManager::onConnectRequest(const std::weak_ptr<IpcManager>& weak, const std::string& apiVersion,
                                        const StatusCallback& callback, const IpcCommand& request)
{
    auto manager = weak.lock();
    if (!manager) return {};
    auto channel = Ipc::createFromDescription(apiVersion, request.payload);
    if (!channel) return {};
    // The user's callback runs on the thread that reports the status, while the change to
    // mConnections is handed to the main thread. The manager is looked up again there, as it may
    // be gone by then.
    auto status = [weak, callback](std::shared_ptr<IIpc> ipc, IpcErrors code) {
        if (weak.expired()) return;
        if (callback) callback(ipc, code);
        Async::runOnMainThread([weak, ipc, code] {
            auto self = weak.lock();
            if (!self) return;
            if (code == IpcReady) self->onIpcConnected(ipc);
            else self->removeConnection(ipc);
        });
    };
    if (channel->open(status)) {
        manager->mConnections.push_back(std::make_shared<IpcItem>(IpcItem{channel, nullptr}));
    } else {
        channel->close();
    }
    return {};
}

IIpcManager::StatusCallback IpcManager::connectingStatus(StatusCallback callback)
{
    // The locked pointer keeps the manager alive during the user's callback. The callback comes
    // first, so on a failure the user sees the channel before removeConnection closes it. It is
    // not tested for being empty because both callers refuse an empty one.
    return [weak = weakSelf(), callback = std::move(callback)](std::shared_ptr<IIpc> channel, IpcErrors code) {
        auto self = weak.lock();
        if (!self) return;
        callback(channel, code);
        if (code == IpcReady) self->onIpcConnected(channel);
        else self->removeConnection(channel);
    };
}

void IpcManager::armTimeout(const std::shared_ptr<IIpc>& channel, int32_t timeoutMillis)
{
    // Zero means no time limit; the callers have already refused negative values.
    if (timeoutMillis < 1) return;
    // The timer must not keep a channel alive that was removed in the meantime.
    std::weak_ptr<IIpc> weakChannel = channel;
    Async::dispatchMainThread([weak = weakSelf(), weakChannel, timeoutMillis] {
        Async::setOneTimeTimer(timeoutMillis, [weak, weakChannel, timeoutMillis] {
            auto self = weak.lock();
            auto channel = weakChannel.lock();
            if (!self || !channel || channel->isReady()) return;
            logger().warning(LogItem("IpcManager::connect failed,"), LogItem(toString(timeoutMillis), "timeout"));
            self->removeConnection(channel);
        });
    });
}

IpcConnectionHandle IpcManager::connect(const std::string& rendezvousId, const std::string& apiVersion,
                                        StatusCallback callback, int32_t timeoutMillis)
{
    if (rendezvousId.empty() || !callback || timeoutMillis < 0) return 0;
    const std::string id = generateChannelId();
    if (id.empty()) return 0;
    auto channel = Ipc::createInitiator(apiVersion, id, kConnectFlags);
    if (!channel) return 0;
    // This end is opened before its description goes out, so it is in place when the listener acts
    // on the request.
    if (!channel->open(connectingStatus(std::move(callback)))) {
        channel->close();
        return 0;
    }
    // A failed initiateChannel has added nothing to mConnections, so closing the channel is all
    // the cleanup needed.
    if (!initiateChannel(channel, rendezvousId)) {
        logger().error(LogItem("IpcManager::connect initiateChannel failed."));
        channel->close();
        return 0;
    }
    armTimeout(channel, timeoutMillis);
    return handleOf(channel);
}

bool IpcManager::initiateChannel(std::shared_ptr<IIpc> channel, const std::string& rendezvousId)
{
    if (!channel || rendezvousId.empty()) return false;
    const std::string description = channel->toDescription();
    // Takes the peer role on the rendezvous id, opposite to the initiator that listen creates
    // there.
    auto request = Ipc::createPeer("1.0", rendezvousId, kRequestFlags);
    if (!request) return false;
    if (!request->open({})) {
        request->close();
        return false;
    }
    IpcCommand command;
    command.commandId = kConnectRequest;
    command.payload = description;
    if (!request->invoke(command, {}, 0)) {
        request->close();
        return false;
    }
    // The entry keeps the request channel alive after this function returns; it is closed once the
    // real channel is ready or the connection is removed.
    mConnections.push_back(std::make_shared<IpcItem>(IpcItem{std::move(channel), std::move(request)}));
    return true;
}

// Both processes name the same id, so one must pass initiator as true and the other as false. No
// request channel is involved, and the entry's second pointer stays null.
IpcConnectionHandle IpcManager::connectChannel(const std::string& channelId, const std::string& apiVersion,
                                               bool initiator, StatusCallback callback, int32_t timeoutMillis)
{
    if (channelId.empty() || !callback || timeoutMillis < 0) return 0;
    auto channel = initiator ? Ipc::createInitiator(apiVersion, channelId, kKnownIdFlags)
                             : Ipc::createPeer(apiVersion, channelId, kKnownIdFlags);
    if (!channel) return 0;
    if (!channel->open(connectingStatus(std::move(callback)))) {
        channel->close();
        return 0;
    }
    mConnections.push_back(std::make_shared<IpcItem>(IpcItem{channel, nullptr}));
    armTimeout(channel, timeoutMillis);
    return handleOf(channel);
}

void IpcManager::onIpcConnected(std::shared_ptr<IIpc> channel)
{
    if (!channel) return;
    for (auto& item : mConnections) {
        if (item->ipc != channel) continue;
        // Moving the pointer out empties the entry, so a later removal does not close the request
        // channel again.
        if (auto request = std::move(item->listenerIpc)) request->close();
        break;
    }
    addToWaitList(channel);
}

// The channel is taken by value because disconnect passes a pointer stored in the very entry that
// is erased here.
void IpcManager::removeConnection(std::shared_ptr<IIpc> channel)
{
    if (!channel) return;
    auto it = std::find_if(mConnections.begin(), mConnections.end(),
                           [&](const std::shared_ptr<IpcItem>& item) { return item->ipc == channel; });
    if (it == mConnections.end()) return;
    // The entry is held locally and erased before anything is closed, so a nested call for the
    // same channel finds nothing and returns.
    std::shared_ptr<IpcItem> item = *it;
    mConnections.erase(it);
    if (item->ipc) item->ipc->close();
    if (item->listenerIpc) item->listenerIpc->close();
    const uint64_t pid = peerOf(channel);
    // The wait list entry stays while another connection has the same process id. With two
    // channels to process 4660, removing the first returns here and removing the second reaches
    // removeFromWaitList.
    for (auto& other : mConnections)
        if (other->ipc && peerOf(other->ipc) == pid) return;
    removeFromWaitList(channel);
}

void IpcManager::onIpcDisconnected(uint32_t processId)
{
    const LogItem line("IpcManager::onIpcDisconnected, process terminated");
    const LogItem pid(toString(processId), "processId");
    logger().warning(line, pid);
    // Matches are gathered first, since removeConnection erases from the container this loop
    // walks.
    std::vector<std::shared_ptr<IIpc>> noted;
    for (auto& item : mConnections) {
        if (item->ipc && peerOf(item->ipc) == processId) {
            logger().warning(line, pid);
            noted.push_back(item->ipc);
        }
    }
    for (auto& channel : noted) removeConnection(channel);
}

bool IpcManager::disconnect(IpcConnectionHandle handle)
{
    if (handle == 0) return false;
    for (auto& item : mConnections) {
        if (handleOf(item->ipc) != handle) continue;
        removeConnection(item->ipc);
        // Returning at once is required: the removal has invalidated the loop's position.
        return true;
    }
    return false;
}

void IpcManager::close()
{
    logger().info(LogItem("IpcManager::close"), LogItem(toString(mConnections.size()), "mConnections.size()"));
    // The process watch stops before the channels go, so teardown does not compete with its
    // notices.
    stopWaitThread();
    if (auto rendezvous = std::move(mListenChannel)) rendezvous->close();
    // The list is emptied before the channels close, so a removeConnection triggered by closing
    // finds no entry and does not disturb the loop below.
    auto items = std::move(mConnections);
    mConnections.clear();
    for (auto& item : items) {
        if (item->ipc) item->ipc->close();
        if (item->listenerIpc) item->listenerIpc->close();
    }
}

}  // namespace dvoutil
