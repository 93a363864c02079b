#pragma once

// The conference behind vq's scripted backend: session tests run on the manual clock
// with no socket. Every send of the client reaches an engine through the backend's sent
// hook; the answers are injected on the owner thread, after their delay on the dorn
// clock. The client's MCC requests use the real HTTP channel over the same backend.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dorn/result.h"
#include "sim/engine.h"
#include "sim/roles.h"

class ACmThread;
namespace vq {
class CCmScriptedBackend;
class CCmScriptedTransport;
}  // namespace vq

namespace sim {

class MemoryHost {
public:
    MemoryHost(Conference& aConference, vq::CCmScriptedBackend& aBackend, ACmThread* aOwner,
               Addresses aAddresses = {});
    ~MemoryHost();
    MemoryHost(const MemoryHost&) = delete;
    MemoryHost& operator=(const MemoryHost&) = delete;

    // The next connect to the role ends with aResult (refused, timed out, ...).
    void RefuseConnect(Role aRole, CmResult aResult, int64_t aDelayMs = 0);
    // The next TLS connect to the role fails with a certificate error; the PEM is kept in
    // vq's certificate store under the id the connector reports.
    void FailCertificate(Role aRole, CmResult aCertError, const std::string& aPem);
    // Sends one PDU to every open MCS command connection (on the owner thread).
    void Push(const std::string& aPdu, int64_t aDelayMs = 0);
    // Drops every MCS command connection as a lost network would.
    void DropCommandConnections(CmResult aReason);
    size_t Connections();

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};

}  // namespace sim
