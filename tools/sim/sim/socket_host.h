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
    // The MCS's UDP ports on its address: type-16 data (the join answer's) and media (the
    // SDP answer's); 0: a free one each.
    uint16_t udpPort = 0;
    uint16_t mediaUdpPort = 0;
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
    uint16_t UdpPort() const;
    uint16_t MediaUdpPort() const;
    const std::string& CaPem() const;
    bool WriteCaFile(const std::string& aPath) const;
    // The certificate later TLS connections to the role are shown.
    void SetCertificate(Role aRole, CertVariant aVariant);
    // A role that does not listen refuses connections.
    void SetListening(Role aRole, bool aListening);
    // Sends one PDU to every open MCS command connection.
    void Push(const std::string& aPdu, int64_t aDelayMs = 0);
    void DropCommandConnections();
    // Sends one PDU to every bound type-16 data connection.
    void PushData(const std::string& aPdu, int64_t aDelayMs = 0);
    // Each open media connection sends a Binding request of the conference's own.
    void SendStunRequests();
    // Closes every data connection (streams end abruptly; UDP sources are no longer answered).
    void DropDataConnections();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
