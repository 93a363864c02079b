/*
 * Declares the abstract channel that IpcManager listens and connects with: requests go out through
 * invoke, incoming ones go by command id to a registered Handler whose returned IpcCommand is the
 * answer, and the callback given to open receives the channel with an IpcErrors value.
 */
#pragma once

// One two-way request and response channel to another process over two shared-memory
// rings. Channels are always owned by a std::shared_ptr.

#include <torvel/dvoutil/ipc_types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dvoutil/shared_bytes.h"

namespace dvoutil {

// The shared base lets an implementation hand StatusCallback an owning pointer to itself.
// IpcConnectionHandle is this object's address, so a handle identifies the channel only while the
// object lives.
class IIpc : public std::enable_shared_from_this<IIpc> {
public:
    using Handler = std::function<IpcCommand(const IpcCommand&)>;
    using ResponseCallback = std::function<void(const IpcCommand&)>;
    using StatusCallback = std::function<void(std::shared_ptr<IIpc>, IpcErrors)>;

    virtual bool registerHandler(uint16_t commandId, Handler handler) = 0;
    virtual bool unregisterHandler(uint16_t commandId) = 0;
    virtual bool invoke(uint16_t commandId, const SharedBytes& bytes, ResponseCallback callback, uint32_t options) = 0;
    virtual bool invoke(uint16_t commandId, const std::string& payload, ResponseCallback callback,
                        uint32_t options) = 0;
    virtual bool invoke(const IpcCommand& command, ResponseCallback callback, uint32_t options) = 0;
    virtual bool open(StatusCallback callback) = 0;
    virtual void close() = 0;
    virtual bool isReady() = 0;
    virtual std::string toDescription() const = 0;
    virtual IpcPeerInfo getPeerInfo() = 0;
    virtual uint32_t getIpcId() = 0;
    virtual ~IIpc() = default;
};

}  // namespace dvoutil
