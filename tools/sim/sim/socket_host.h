#pragma once

// The conference on loopback sockets: one address per role (MCC, MCC B, MCS, gateway),
// all on one port that the client's port 443 is mapped to. Each port takes TLS (first
// byte 0x16) and plain TCP; the certificates come from the simulator's own CA.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dorn/result.h"
#include "sim/certs.h"
#include "sim/engine.h"
#include "sim/roles.h"

namespace sim {

struct SocketHostOptions {
    Addresses addresses;
    uint16_t port = 0;  // 0: a free port, the same on every address
    std::map<Role, CertVariant> certificates;  // missing: valid
};

class SocketHost {
public:
    SocketHost(Conference& aConference, SocketHostOptions aOptions = {});
    ~SocketHost();
    SocketHost(const SocketHost&) = delete;
    SocketHost& operator=(const SocketHost&) = delete;

    // Binds every role and starts the host's thread; 0 or a failure result.
    CmResult Start();
    void Stop();
    uint16_t Port() const;
    const std::string& CaPem() const;
    bool WriteCaFile(const std::string& aPath) const;
    // The certificate later TLS connections to the role are shown.
    void SetCertificate(Role aRole, CertVariant aVariant);
    // A role that does not listen refuses connections.
    void SetListening(Role aRole, bool aListening);
    // Sends one PDU to every open MCS command connection.
    void Push(const std::string& aPdu, int64_t aDelayMs = 0);
    void DropCommandConnections();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
