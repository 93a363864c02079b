#pragma once

// Network results of the transport library: every 0x4606xxxx code it produces, with the
// situation that produces it. Callers compare against these names; the values are fixed.

#include "dorn/result.h"

// A socket call failed for a reason none of the codes below names (the errno is traced).
constexpr CmResult CM_ERROR_NETWORK_SOCKET_ERROR = 0x46064001;
// The peer refused the connection or could not be reached (ECONNREFUSED, unreachable).
constexpr CmResult CM_ERROR_NETWORK_CONNECT_ERROR = 0x46064002;
// A connect did not finish within its time-out (also the detection run's 15 s).
constexpr CmResult CM_ERROR_NETWORK_CONNECT_TIMEOUT = 0x46064003;
// The connection is not alive: option 106 of a closed transport, a keep-alive lost.
constexpr CmResult CM_ERROR_NETWORK_NOT_ALIVE = 0x46064004;
// Given by callers to Disconnect when they close on purpose before reconnecting; the
// library never reports it itself.
constexpr CmResult CM_ERROR_NETWORK_CLOSED_LOCALLY = 0x46064005;
// A host name did not resolve (no address of the family asked for).
constexpr CmResult CM_ERROR_NETWORK_DNS_FAILURE = 0x46064006;
// A connection through the HTTP CONNECT proxy (kind 0x4) without a proxy configured, or
// the proxy answered with a status other than 200, 401 and 407.
constexpr CmResult CM_ERROR_NETWORK_PROXY_UNAVAILABLE = 0x46064007;
// The peer closed the connection (end of stream, reset).
constexpr CmResult CM_ERROR_NETWORK_PEER_CLOSED = 0x46064008;
// A packaged frame announced a length above the 1 MiB limit: the stream is out of step.
constexpr CmResult CM_ERROR_NETWORK_PDU_ERROR = 0x46064009;
// SendData refused: the transport's buffer is full. OnSend follows once it takes data.
constexpr CmResult CM_ERROR_NETWORK_WOULD_BLOCK = 0x4606400A;
// SendData or an option on a transport that is not (or no longer) connected.
constexpr CmResult CM_ERROR_NETWORK_NOT_CONNECTED = 0x4606400B;
// The TLS handshake failed for a reason other than the peer's certificate.
constexpr CmResult CM_ERROR_NETWORK_TLS_HANDSHAKE = 0x4606400C;
// A detection run was started without any candidate connection.
constexpr CmResult CM_ERROR_NETWORK_NO_CANDIDATE = 0x4606400D;
// A connection type whose kind the library does not know, or a TCP kind to port 0.
constexpr CmResult CM_ERROR_NETWORK_BAD_TYPE = 0x4606400E;
// Given by callers to Disconnect for a transport replaced at reconnect.
constexpr CmResult CM_ERROR_NETWORK_TRANSPORT_REPLACED = 0x46064010;
// The SSL gateway closed the connection after the preamble, before any data came back.
constexpr CmResult CM_ERROR_NETWORK_GATEWAY_REJECTED = 0x46064011;
// The peer answered a packaged plain-TCP connection with a TLS record: the path needs TLS.
constexpr CmResult CM_ERROR_NETWORK_TLS_REQUIRED = 0x46064015;
// The HTTP CONNECT proxy asks for credentials (status 407) and none are configured.
constexpr CmResult CM_ERROR_NETWORK_PROXY_AUTH_REQUIRED = 0x46064017;
// The HTTP CONNECT proxy refused the configured credentials (407 or 401 after sending them).
constexpr CmResult CM_ERROR_NETWORK_PROXY_AUTH_FAILED = 0x46064018;
// No local port of the range set by options 161 and 162 could be bound.
constexpr CmResult CM_ERROR_NETWORK_NO_LOCAL_PORT = 0x46064019;
// An HTTP response whose head or body is over its limit (the body cap of option 132).
constexpr CmResult CM_ERROR_NETWORK_HTTP_TOO_LARGE = 0x4606401A;
// Bytes from an HTTP server that are not an HTTP/1.x response.
constexpr CmResult CM_ERROR_NETWORK_HTTP_BAD_RESPONSE = 0x4606401B;
// The TLS peer's stream ended without close_notify (a bare TCP close): what came may be
// cut short, so a body delimited by the close is not taken as complete.
constexpr CmResult CM_ERROR_NETWORK_TLS_TRUNCATED = 0x4606401C;
// A host name outside host-name syntax (blanks, CR, LF, control or delimiter bytes):
// refused before anything is sent for it.
constexpr CmResult CM_ERROR_NETWORK_BAD_HOST = 0x4606401D;

// Certificate results of a TLS connect (the codes the session tests for).
constexpr CmResult CM_ERROR_CERT_DATE_INVALID = 12037;     // expired or not yet valid
constexpr CmResult CM_ERROR_CERT_CN_INVALID = 12038;       // the host name does not match
constexpr CmResult CM_ERROR_CERT_INVALID_CA = 12045;       // no trusted issuer
constexpr CmResult CM_ERROR_CERT_REV_UNKNOWN = 12057;      // revocation could not be checked
constexpr CmResult CM_ERROR_CERT_INVALID = 12169;          // any other verification failure
constexpr CmResult CM_ERROR_CERT_REVOKED = 12170;

inline bool CmIsCertificateResult(CmResult aResult)
{
    return aResult == CM_ERROR_CERT_DATE_INVALID || aResult == CM_ERROR_CERT_CN_INVALID ||
           aResult == CM_ERROR_CERT_INVALID_CA || aResult == CM_ERROR_CERT_REV_UNKNOWN ||
           aResult == CM_ERROR_CERT_INVALID || aResult == CM_ERROR_CERT_REVOKED;
}
