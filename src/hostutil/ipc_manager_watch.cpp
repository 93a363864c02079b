// The watch of the processes at the other ends of a manager's connections: one thread
// per manager waits on an epoll set of pidfds and a wake eventfd. The thread owns those
// descriptors; the main thread hands it adds and removes through mWatchChanges, so no
// descriptor is closed while a wait may still use it.
#include <signal.h>
#include <unistd.h>

#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/ipc_manager.h>

#include <cerrno>
#include <system_error>

#include "dvoutil/logger.h"
#include "dvoutil/to_string.h"
#include "hostutil/ipc.h"
#include "os/process_watch.h"

namespace dvoutil {

namespace {

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

const char* boolText(bool value) { return value ? "TRUE" : "FALSE"; }

// A pidfd of the channel's peer: a duplicate of the one the channel took when it checked
// the peer, else one opened now. -1 with errno when there is none.
int peerPidfd(const std::shared_ptr<IIpc>& channel, uint32_t pid)
{
    if (dorn::ProcessWatch::PidfdUnavailable()) {
        errno = ENOSYS;
        return -1;
    }
    if (auto* ipc = dynamic_cast<Ipc*>(channel.get())) {
        const int fd = ipc->duplicatePeerProcess();
        if (fd >= 0) return fd;
    }
    return dorn::ProcessWatch::OpenPidfd(pid);
}

}  // namespace

void IpcManager::addToWaitList(std::shared_ptr<IIpc> channel)
{
    if (!channel) return;
    const uint64_t pid = channel->getPeerInfo().processId;
    if (pid == 0) return;
    const uint32_t key = static_cast<uint32_t>(pid);
    int fd = peerPidfd(channel, key);
    if (fd < 0) {
        int error = errno;
        // Without pidfds the process is polled, as long as it is there now.
        if (error == ENOSYS) error = ::kill(static_cast<pid_t>(key), 0) == 0 || errno == EPERM ? 0 : errno;
        if (error != 0) {
            Async::dispatchMainThread([weak = weakSelf(), pid] {
                auto self = weak.lock();
                if (!self) return;
                logger().error(LogItem("IpcManager::addToWaitList"), LogItem(toString(pid), "processId"));
                self->onIpcDisconnected(static_cast<uint32_t>(pid));
            });
            logger().error(LogItem("IpcManager::addToWaitList failed"), LogItem(toString(pid), "processId"),
                           LogItem(toString(error), "error"));
            return;
        }
    }
    logger().info(LogItem("dvoutil::IpcManager::addToWaitList"), LogItem("start monitor: "),
                  LogItem(toString(pid), "processId"));
    {
        std::lock_guard lock(mWaitListMutex);
        mWaitList[key] = true;
        mWatchChanges.push_back({key, fd, true});
    }
    updateWaitThread();
}

void IpcManager::removeFromWaitList(std::shared_ptr<IIpc> channel)
{
    if (!channel) return;
    const uint64_t pid = channel->getPeerInfo().processId;
    if (pid == 0) return;
    const uint32_t key = static_cast<uint32_t>(pid);
    {
        std::lock_guard lock(mWaitListMutex);
        if (mWaitList.erase(key) != 0) mWatchChanges.push_back({key, -1, false});
    }
    updateWaitThread();
}

size_t IpcManager::waitListForTest()
{
    std::lock_guard lock(mWaitListMutex);
    return mWaitList.size();
}

void IpcManager::stopWaitThread()
{
    mQuitWaitThread.store(true);
    if (mWatch) mWatch->Wake();
    if (mWaitThread.joinable() && mWaitThread.get_id() != std::this_thread::get_id()) mWaitThread.join();
}

void IpcManager::updateWaitThread()
{
    size_t entries = 0;
    {
        std::lock_guard lock(mWaitListMutex);
        entries = mWaitList.size();
    }
    if (entries == 0) {
        stopWaitThread();
        mWatch.reset();
        std::lock_guard lock(mWaitListMutex);
        for (auto& change : mWatchChanges)
            if (change.pidfd >= 0) ::close(change.pidfd);
        mWatchChanges.clear();
        return;
    }
    if (mWaitThreadRunning.load() && mWatch) {
        mWatch->Wake();
        return;
    }
    // Not running (never started, stopped by close, or left after a failed wait): start
    // one, so that no process goes unwatched.
    if (mWaitThread.joinable()) mWaitThread.join();
    if (!mWatch) {
        auto watch = std::make_unique<dorn::ProcessWatch>();
        if (!watch->Open()) {
            logger().error(LogItem("IpcManager::updateWaitThread failed"), LogItem(toString(errno), "error"));
            return;
        }
        mWatch = std::move(watch);
    }
    mQuitWaitThread.store(false);
    mWaitThreadRunning.store(true);
    try {
        mWaitThread = std::thread(&IpcManager::wait4ApplicationQuit, this);
    } catch (const std::system_error& e) {
        mWaitThreadRunning.store(false);
        logger().error(LogItem("IpcManager::updateWaitThread failed"), LogItem(e.what(), "what"));
    }
}

void IpcManager::reportEnded(uint32_t processId)
{
    size_t waited = 0;
    {
        std::lock_guard lock(mWaitListMutex);
        auto it = mWaitList.find(processId);
        // A process taken off the list while the thread waited is not reported.
        if (it == mWaitList.end() || !it->second) return;
        it->second = false;
        waited = mWaitList.size() + 1;  // the processes and the wake descriptor
    }
    logger().warning(LogItem("IpcManager::waitProcessQuit"), LogItem(toString(processId), "processId"),
                     LogItem(toString(waited), "handleIndex"),
                     LogItem(boolText(mQuitWaitThread.load()), "(bool)mQuitWaitThread"));
    Async::dispatchMainThread([weak = weakSelf(), processId] {
        if (auto self = weak.lock()) self->onIpcDisconnected(processId);
    });
}

void IpcManager::wait4ApplicationQuit()
{
    while (!mQuitWaitThread.load()) {
        std::vector<uint32_t> failedAdds;
        {
            std::lock_guard lock(mWaitListMutex);
            for (auto& change : mWatchChanges) {
                if (!change.add) mWatch->Remove(change.processId);
                else if (!mWatch->Add(change.processId, change.pidfd)) failedAdds.push_back(change.processId);
            }
            mWatchChanges.clear();
        }
        // A process that cannot join the set cannot be watched: it counts as ended.
        for (uint32_t pid : failedAdds) reportEnded(pid);
        const dorn::ProcessWatch::Ready ready = mWatch->Wait();
        if (mQuitWaitThread.load()) break;
        if (ready.failed) {
            logger().error(LogItem("IpcManager::wait4ApplicationQuit failed"), LogItem(toString(errno), "error"));
            break;
        }
        for (uint32_t pid : ready.ended) reportEnded(pid);
    }
    logger().warning(LogItem("IpcManager::wait4ApplicationQuit, leave"),
                     LogItem(boolText(mQuitWaitThread.load()), "(bool)mQuitWaitThread"));
    mWaitThreadRunning.store(false);
}

}  // namespace dvoutil
