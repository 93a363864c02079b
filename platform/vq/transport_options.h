#pragma once

// The option numbers of transports and connectors, and the store of the options a
// transport keeps for its callers. The comment of each option names the type its
// value pointer points to; SetOption and GetOption of one option take the same type.

#include <cstdint>
#include <map>
#include <mutex>

#include "dorn/result.h"
#include "dorn/string.h"
#include "vq/vq_export.h"

class CCmInetAddr;

enum : uint32_t {
    CM_OPT_TRANSPORT_PEER_ADDR = 104,   // CCmInetAddr* (get): the peer; through a proxy the target
    CM_OPT_TRANSPORT_PEER_ADDR2 = 105,  // CCmInetAddr* (get): the same (the name the STUN code uses)
    CM_OPT_TRANSPORT_ALIVE = 106,       // uint32_t* (get): 1 while connected, 0 after
    CM_OPT_TRANSPORT_TRAN_TYPE = 107,   // uint32_t* (get): the connection type that connected
    CM_OPT_TRANSPORT_RCV_BUF_LEN = 109, // uint32_t*: SO_RCVBUF
    CM_OPT_TRANSPORT_SND_BUF_LEN = 110, // uint32_t*: SO_SNDBUF
    CM_OPT_TRANSPORT_TOS = 113,         // uint32_t*: IP type of service
    CM_OPT_TRANSPORT_132 = 132,         // uint32_t*: kept for its caller
    CM_OPT_TRANSPORT_CRC_ENABLE = 143,  // uint32_t*: CRC trailer on
    CM_OPT_TRANSPORT_CRC_KEY = 144,     // CCmString*: 24-byte key
    CM_OPT_TRANSPORT_CRC_IV = 145,      // CCmString*: 16-byte IV
    CM_OPT_CONNECTOR_PORT_FIRST = 161,  // uint32_t*: first local port to bind
    CM_OPT_CONNECTOR_PORT_LAST = 162,   // uint32_t*: last local port to bind
    CM_OPT_TRANSPORT_LABEL = 163,       // CCmString*: a media label for traces
};

namespace vq {

// Options of one transport. The CRC key and IV are kept and never traced.
class VQ_API CTransportOptions {
public:
    // aFd: the socket the socket options go to (-1: only stored).
    CmResult Set(uint32_t aCommand, void* aArg, int aFd, bool aIpv6);
    CmResult Get(uint32_t aCommand, void* aArg);
    // Get, and first what every transport answers from its connection: the peer (104,
    // 105), whether it is alive (106) and the connection type (107, as ReportedType).
    CmResult GetWithConnection(uint32_t aCommand, void* aArg, const CCmInetAddr& aPeer, bool aAlive, uint32_t aType);
    CCmString Label();

private:
    std::mutex m_mutex;
    std::map<uint32_t, uint32_t> m_values;
    CCmString m_strCrcKey;
    CCmString m_strCrcIv;
    CCmString m_strLabel;
};

}  // namespace vq
