/*
 * Keeps one transport's options under a mutex and passes the socket ones on to the kernel. Set
 * uses the option number to decide what type lies behind the untyped pointer: the text options go
 * to strings of their own, and the numeric ones reach the shared map only after any socket call
 * has succeeded. Get reads the same stores back. GetWithConnection answers what depends on the
 * connection from its own arguments and leaves the rest to Get.
 */
#include "vq/transport_options.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstring>

#include "dorn/trace.h"
#include "vq/conn_type.h"
#include "vq/inet_addr.h"

namespace vq {

namespace {

CmResult SetSocketInt(int aFd, int aLevel, int aName, uint32_t aValue)
{
    if (aFd < 0) return CM_OK;  // nothing to apply to (a closed transport): only kept
    int value = static_cast<int>(aValue);
    return ::setsockopt(aFd, aLevel, aName, &value, sizeof(value)) == 0 ? CM_OK : CM_ERROR_FAILURE;
}

}  // namespace

CmResult CTransportOptions::Set(uint32_t aCommand, void* aArg, int aFd, bool aIpv6)
{
    if (!aArg) return CM_ERROR_NULL_POINTER;
    CmResult rv = CM_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (aCommand) {
    case CM_OPT_TRANSPORT_RCV_BUF_LEN:
        rv = SetSocketInt(aFd, SOL_SOCKET, SO_RCVBUF, *static_cast<uint32_t*>(aArg));
        break;
    case CM_OPT_TRANSPORT_SND_BUF_LEN:
        rv = SetSocketInt(aFd, SOL_SOCKET, SO_SNDBUF, *static_cast<uint32_t*>(aArg));
        break;
    case CM_OPT_TRANSPORT_TOS:
        // An IPv6 socket carries this byte as its traffic class, which is set at a different
        // protocol level from the IPv4 type of service.
        rv = aIpv6 ? SetSocketInt(aFd, IPPROTO_IPV6, IPV6_TCLASS, *static_cast<uint32_t*>(aArg))
                   : SetSocketInt(aFd, IPPROTO_IP, IP_TOS, *static_cast<uint32_t*>(aArg));
        break;
    case CM_OPT_TRANSPORT_132:
    case CM_OPT_TRANSPORT_CRC_ENABLE:
        break;
    case CM_OPT_TRANSPORT_CRC_KEY:
        m_strCrcKey = *static_cast<CCmString*>(aArg);
        // Returns here because the store after the switch would read the string object as a
        // uint32_t.
        return CM_OK;
    case CM_OPT_TRANSPORT_CRC_IV:
        m_strCrcIv = *static_cast<CCmString*>(aArg);
        return CM_OK;
    case CM_OPT_TRANSPORT_LABEL:
        m_strLabel = *static_cast<CCmString*>(aArg);
        return CM_OK;
    default:
        DORN_WARNING_TRACE("CTransportOptions::Set, unknown option " << aCommand);
        return CM_ERROR_INVALID_ARG;
    }
    // A value the socket refused leaves the earlier one in place. What is kept is the caller's
    // number, not the kernel's: after 65536 for a buffer Get gives 65536, although Linux doubles
    // it internally.
    if (rv == CM_OK) m_values[aCommand] = *static_cast<uint32_t*>(aArg);
    return rv;
}

CmResult CTransportOptions::Get(uint32_t aCommand, void* aArg)
{
    if (!aArg) return CM_ERROR_NULL_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (aCommand) {
    case CM_OPT_TRANSPORT_CRC_KEY:
        *static_cast<CCmString*>(aArg) = m_strCrcKey;
        return CM_OK;
    case CM_OPT_TRANSPORT_CRC_IV:
        *static_cast<CCmString*>(aArg) = m_strCrcIv;
        return CM_OK;
    case CM_OPT_TRANSPORT_LABEL:
        *static_cast<CCmString*>(aArg) = m_strLabel;
        return CM_OK;
    default:
        break;
    }
    auto it = m_values.find(aCommand);
    if (it == m_values.end()) return CM_ERROR_NOT_FOUND;
    *static_cast<uint32_t*>(aArg) = it->second;
    return CM_OK;
}

CmResult CTransportOptions::GetWithConnection(uint32_t aCommand, void* aArg, const CCmInetAddr& aPeer, bool aAlive,
                                              uint32_t aType)
{
    if (!aArg) return CM_ERROR_NULL_POINTER;
    switch (aCommand) {
    case CM_OPT_TRANSPORT_PEER_ADDR:
    case CM_OPT_TRANSPORT_PEER_ADDR2:
        *static_cast<CCmInetAddr*>(aArg) = aPeer;
        return CM_OK;
    case CM_OPT_TRANSPORT_ALIVE:
        *static_cast<uint32_t*>(aArg) = aAlive ? 1 : 0;
        return CM_OK;
    case CM_OPT_TRANSPORT_TRAN_TYPE:
        *static_cast<uint32_t*>(aArg) = ReportedType(aType);
        return CM_OK;
    default:
        // Called without the mutex held, since Get locks it and a std::mutex cannot be locked
        // twice by one thread.
        return Get(aCommand, aArg);
    }
}

CCmString CTransportOptions::Label()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strLabel;
}

}  // namespace vq
