// The utility layer's counted start and stop, the IPC entry points, and the process-wide
// state both keep, in one unit so that their order of construction is fixed.
#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/ipc_manager.h>
#include <torvel/dvoutil/system_util.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "dvoutil/lifecycle.h"
#include "dvoutil/logger.h"
#include "dvoutil/to_string.h"
#include "hostutil/ipc_ring.h"

namespace dvoutil {

namespace {

// Process-wide state, built at load; none of it starts a thread or logs.
int32_t sInitCount = 0;
// The gate that ipcListen and ipcConnect check. It is kept apart from the count because
// ipcResetInitialized clears it without giving up a reference.
std::atomic<bool> sIpcInitialized{false};
int32_t sCountOfReference = 0;
// The managers outlive the other units' statics (the logger their close writes to): a
// manager still registered at exit is left to the process's end, never closed then.
struct Managers {
    // Keyed by the listening name with kListenSuffix added.
    std::map<std::string, std::shared_ptr<IIpcManager>> listeners;
    // Made by the first ipcConnect of either form and shared by all later ones until ipcShutdown.
    std::shared_ptr<IIpcManager> connector;
    std::shared_ptr<IIpcManager> override;
};
Managers& managers = *new Managers;
auto& sListeners = managers.listeners;
auto& sIpcManager = managers.connector;
auto& sIpcManagerOverride = managers.override;

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

const char* boolText(bool value) { return value ? "TRUE" : "FALSE"; }

LogItem countAddress()
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(&sCountOfReference));
    return LogItem(text);
}

const char* kListenSuffix = "-listen";

// Runs the callback on the caller's thread, before the refused call returns.
void refuse(const IIpc::StatusCallback& callback)
{
    if (callback) callback(nullptr, IpcNotInitialized);
}

}  // namespace

std::shared_ptr<IIpcManager> IpcManager::create()
{
    // Every caller gets the same override object, so it may be connector and listener at once, and
    // ipcShutdown then closes it once for each role.
    if (sIpcManagerOverride) return sIpcManagerOverride;
    return std::make_shared<IpcManager>();
}

void IpcManager::setOverride(std::shared_ptr<IIpcManager> manager)
{
    sIpcManagerOverride = std::move(manager);
    // Released managers close themselves when their last reference goes.
    if (!sIpcManagerOverride) sListeners.clear();
}

bool ipcInitialize()
{
    const bool before = sIpcInitialized.load();
    logger().info(LogItem("ipcInitialize"), countAddress(), LogItem(boolText(before), "sIpcInitialized"),
                  LogItem(toString(sCountOfReference), "sCountOfReference"));
    // Set on every call, not just the first, so that a call after ipcResetInitialized opens the
    // gate again even with the count above zero.
    sIpcInitialized.exchange(true);
    if (sCountOfReference < 0) {
        logger().error(LogItem("ipcInitialize, over-shutdown detected, application may crash"), countAddress(),
                       LogItem("TRUE", "sIpcInitialized"), LogItem(toString(sCountOfReference), "sCountOfReference"));
        sCountOfReference = 0;
    }
    // Only the step from 0 to 1 does this work. Two starts and two stops move the count 1, 2, 1,
    // 0, and the dispatcher is acquired once and released once.
    if (sCountOfReference == 0) {
        // Rings and events a crashed process left behind go before the first channel.
        ipc_v0::sweepStaleObjects();
        Async::acquire();
    }
    ++sCountOfReference;
    return true;
}

void ipcShutdown()
{
    if (sCountOfReference <= 0) {
        logger().error(LogItem("ipcShutdown over-shutdown"), countAddress(),
                       LogItem(toString(sCountOfReference), "sCountOfReference"));
        return;
    }
    logger().info(LogItem("ipcShutdown"), countAddress(), LogItem(toString(sCountOfReference), "sCountOfReference"));
    if (--sCountOfReference > 0) return;
    // The gate shuts before the managers close, so a listen or connect made during the teardown is
    // refused.
    sIpcInitialized.exchange(false);
    // Moved out first, so a callback that close may run finds no connector, and its ipcDisconnect
    // returns false.
    if (auto manager = std::move(sIpcManager)) manager->close();
    sIpcManager.reset();
    // The loop walks a local map, which calls back into ipcListen cannot change under it. A
    // moved-from map has unspecified content, hence the clear.
    auto listeners = std::move(sListeners);
    sListeners.clear();
    for (auto& [id, manager] : listeners) manager->close();
    // Drops these references while the dispatcher is still held, for managers whose destructors
    // run here.
    listeners.clear();
    SystemUtil::freeSecurityAttributes();
    Async::release();
}

// A callback starts listening on the name and an empty one stops it. Stopping a name nobody
// listens on succeeds. An empty name or version returns false without calling the callback.
bool ipcListen(const std::string& name, const std::string& apiVersion, IIpc::StatusCallback callback)
{
    if (!sIpcInitialized.load()) {
        logger().error(LogItem("ipcListen failed, ipcInitialize first"), LogItem(name, "listenOn"),
                       LogItem(apiVersion, "apiVersion"));
        refuse(callback);
        return false;
    }
    if (name.empty() || apiVersion.empty()) return false;
    const std::string id = name + kListenSuffix;
    logger().warning(LogItem("ipcListen"), LogItem(id, "listenOnWithNamespace"), LogItem(apiVersion, "apiVersion"),
                     LogItem(boolText(!callback), "stopListen"));
    auto it = sListeners.find(id);
    if (it == sListeners.end()) {
        if (!callback) return true;
        auto manager = IpcManager::create();
        // A rendezvous that did not open registers nothing and says so.
        if (!manager->listen(id, apiVersion, std::move(callback))) return false;
        sListeners.emplace(id, std::move(manager));
        return true;
    }
    // The first callback stays in force and the new one is dropped; true here means only that the
    // name is being listened on.
    if (callback) {
        logger().warning(LogItem("ipcListen failed, already listening"));
        return true;
    }
    // Taken out of the map before the close, so the name already counts as free while the manager
    // shuts down.
    auto manager = std::move(it->second);
    sListeners.erase(it);
    manager->close();
    return true;
}

IpcConnectionHandle ipcConnect(const std::string& name, const std::string& apiVersion, IIpc::StatusCallback callback,
                               int32_t timeoutMillis)
{
    if (!sIpcInitialized.load()) {
        logger().error(LogItem("ipcConnect failed, ipcInitialize first"), LogItem(name, "listenOn"),
                       LogItem(apiVersion, "apiVersion"));
        refuse(callback);
        return 0;
    }
    // Zero stands for no connection, and ipcDisconnect rejects it. The callback is not called in
    // this case.
    if (name.empty()) return 0;
    if (!sIpcManager) sIpcManager = IpcManager::create();
    // The suffix must be the one ipcListen adds: "foo" is reached as "foo-listen" on both sides.
    return sIpcManager->connect(name + kListenSuffix, apiVersion, std::move(callback), timeoutMillis);
}

IpcConnectionHandle ipcConnect(const std::string& channelId, const std::string& apiVersion, bool initiator,
                               IIpc::StatusCallback callback, int32_t timeoutMillis)
{
    if (!sIpcInitialized.load()) {
        logger().error(LogItem("ipcConnect failed, ipcInitialize first"), LogItem(channelId, "channel"),
                       LogItem(boolText(initiator), "initiator"), LogItem(apiVersion, "apiVersion"));
        refuse(callback);
        return 0;
    }
    // Shares the connector with the other overload, but the channel id is passed on as given,
    // without the suffix.
    if (!sIpcManager) sIpcManager = IpcManager::create();
    return sIpcManager->connectChannel(channelId, apiVersion, initiator, std::move(callback), timeoutMillis);
}

bool ipcDisconnect(IpcConnectionHandle handle)
{
    // Does not look at the gate, so open connections can still be ended after ipcResetInitialized.
    if (handle == 0 || !sIpcManager) return false;
    return sIpcManager->disconnect(handle);
}

bool ipcResetInitialized()
{
    // Returns the earlier state. Count and managers stay, so the matching ipcShutdown is still
    // needed to close them.
    return sIpcInitialized.exchange(false);
}

bool initialize()
{
    if (sInitCount <= 0) {
        sInitCount = 0;
        // This reference is separate from the one ipcInitialize takes, and uninitialize gives it
        // back itself.
        Async::acquire();
        ipcInitialize();
    }
    // Counted before the dispatcher is checked, so a start that returns false still needs its
    // uninitialize.
    ++sInitCount;
    // A dispatcher without its platform runs nothing: the layer is not usable.
    auto async = Async::getInstance();
    return async && async->initialize();
}

bool uninitialize()
{
    // An unmatched stop tears nothing down a second time.
    if (sInitCount <= 0) {
        logger().error(LogItem("dvoutil::uninitialize over-uninitialize"), LogItem(toString(sInitCount), "sInitCount"));
        return true;
    }
    if (--sInitCount > 0) return true;
    // Stops in the reverse order of the start: the layer's own dispatcher reference outlasts the
    // closing of the managers. If others called ipcInitialize too, this only lowers their shared
    // count and IPC stays up.
    ipcShutdown();
    Async::release();
    detail::setUninitialized(true);
    // The sink goes last because ipcShutdown still logs.
    LoggerUtil::setLogSink(nullptr);
    return true;
}

}  // namespace dvoutil
