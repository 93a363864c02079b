#pragma once

// The client side of TLS: one context with the trust store, and the verification of the
// chain and the host name of every connection, decided after the handshake so that a
// failure can keep the peer's certificate for the host to decide on.

#include <memory>
#include <string>

#include "dorn/asio.h"
#include "dorn/result.h"
#include "vq/vq_export.h"

namespace vq {

// The context new connections use: the system trust store plus the CA file of the
// setting TORVEL_CA_FILE (or the one given to SetTlsCaFile).
VQ_API std::shared_ptr<boost::asio::ssl::context> ClientTlsContext();
// Replaces the extra CA file (empty: none) for connections made from now on.
VQ_API CmResult SetTlsCaFile(const std::string& aPath);

// The certificate result of an X509_V_ERR_* code (0 for X509_V_OK).
VQ_API CmResult MapVerifyError(long aX509Error);

// What one connection's verification found. The callback records the first error and
// lets the handshake finish; Decide then says whether the connection may stay.
struct VQ_API CTlsVerifyState {
    long firstError = 0;  // X509_V_OK
    int errorDepth = -1;
    std::string admitted;  // the fingerprint the host's decision let pass, if one did

    // Prepares the stream: SNI and the host (or IP) to match, and the callback.
    void Prepare(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& aStream, const std::string& aHost);
    // After the handshake: 0, or the certificate result; on a failure the peer's
    // certificate is kept in the store and aCertId names it. A certificate the host has
    // admitted for this host passes.
    CmResult Decide(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& aStream, const std::string& aHost,
                    uint32_t& aCertId);
    // After a passing Decide, before the stream leaves this state: a later handshake on
    // the connection (a renegotiation) passes what verifies, and the certificate the
    // host admitted for this connection; nothing else. The stream keeps no reference to
    // this state.
    void HoldDecision(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& aStream) const;
};

// Makes aBytes the first bytes the TLS engine of a fresh stream reads, before any from
// its socket (bytes that came with a proxy's answer). CM_ERROR_OUT_OF_MEMORY on failure.
VQ_API CmResult PrefillTlsInput(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& aStream,
                                const std::string& aBytes);

}  // namespace vq
