#pragma once

// The codes that sessions report through IMmClientSessionSink.

#include <cstdint>

// OnSessionStatus(sessionId, code).
constexpr uint32_t MM_SESSION_STATUS_MCC_REQUESTED = 54000;          // the MCC request has been issued
constexpr uint32_t MM_SESSION_STATUS_MCC_CONNECTED = 55000;          // MCC channel connected, wake-up sent
constexpr uint32_t MM_SESSION_STATUS_MCS_KNOWN = 55001;              // MCC answer accepted, MCS address known
constexpr uint32_t MM_SESSION_STATUS_MCS_ALREADY_CONNECTED = 55002;  // ... and the command transport was up
constexpr uint32_t MM_SESSION_STATUS_JOIN_SENT = 55003;              // join request sent
constexpr uint32_t MM_SESSION_STATUS_BIND_SENT = 55004;   // bind requests sent on the data transports
constexpr uint32_t MM_SESSION_STATUS_DATA_BOUND = 55005;  // all data transports bound
// Another 101 service-engine data PDUs of a type-4 session failed to decode.
constexpr uint32_t MM_SESSION_STATUS_SVC_DATA_UNDECODABLE = 66001;

// The result of OnSessionJoin and OnSessionLeave. A failed OnSessionJoin carries 0 as its
// session id and user id.
constexpr uint32_t MM_SESSION_RESULT_OK = 0;
// Join: not set up (a transport failed or was lost, or the join was rejected, before data
// transports existed). Leave: an established session was lost or left silently.
constexpr uint32_t MM_SESSION_RESULT_FAILED = 65002;
// The session gives up: reconnects exhausted, fifth rejected join, view-only MCC list
// tried five times over, or a certificate decision cancelled. Also a reason.
constexpr uint32_t MM_SESSION_RESULT_GIVE_UP = 65006;
// The MCC reports capacity full (its statuses 625 to 628); the reason is the same code.
constexpr uint32_t MM_SESSION_RESULT_CAPACITY_FULL_625 = 65024;
constexpr uint32_t MM_SESSION_RESULT_CAPACITY_FULL_626 = 65025;
constexpr uint32_t MM_SESSION_RESULT_CAPACITY_FULL_627 = 65026;
constexpr uint32_t MM_SESSION_RESULT_CAPACITY_FULL_628 = 65027;
// A server certificate was refused; the reason is the transport's result.
constexpr uint32_t MM_SESSION_RESULT_CERT_REFUSED = 65028;

// Reasons of the sessions' own (the other reasons are transport results and the codes of
// a rejected join response).
constexpr uint32_t MM_SESSION_REASON_SERVER_LEAVE = 3;  // the server ended it with leave code 3
constexpr uint32_t MM_SESSION_REASON_MCC_ANSWER_UNUSABLE = 65007;
constexpr uint32_t MM_SESSION_REASON_USER_REJECTED = 65013;
constexpr uint32_t MM_SESSION_REASON_JOIN_REJECTED = 65018;  // the next MCC request omits the location
constexpr uint32_t MM_SESSION_REASON_RESPONSE_TIMEOUT = 65100;
constexpr uint32_t MM_SESSION_REASON_UDP_KEEPALIVE_FAILED = 65101;
constexpr uint32_t MM_SESSION_REASON_DATA_LOST_FORCE_TCP = 65102;  // the next data connection is TCP
