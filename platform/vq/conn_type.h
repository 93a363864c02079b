#pragma once

// How the library reads the bits of a connection type.

#include <cstdint>

namespace vq {

enum class ConnKind : uint8_t { None, Udp, Tcp, Tls, TlsProxy };

constexpr uint32_t kConnUdp = 0x2;
constexpr uint32_t kConnTcp = 0x1;
constexpr uint32_t kConnTcpPort = 0x8000;
constexpr uint32_t kConnTls = 0x8;
constexpr uint32_t kConnTlsProxy = 0x4;
constexpr uint32_t kConnPreamble = 0x100;
constexpr uint32_t kConnFallback = 0x40000;
constexpr uint32_t kConnPackaged = 0x70000000;

// The kind the low bits choose; TLS wins over the others when several are set.
constexpr ConnKind KindOfType(uint32_t aType)
{
    if (aType & kConnTls) return ConnKind::Tls;
    if (aType & kConnTlsProxy) return ConnKind::TlsProxy;
    if (aType & kConnUdp) return ConnKind::Udp;
    if (aType & (kConnTcp | kConnTcpPort)) return ConnKind::Tcp;
    return ConnKind::None;
}

constexpr bool IsPackagedType(uint32_t aType) { return (aType & kConnPackaged) != 0; }

// What option 107 reports: the kind that connected in the same bits (0x8000 as 0x1),
// with the packaged bits kept.
constexpr uint32_t ReportedType(uint32_t aType)
{
    uint32_t kind = 0;
    switch (KindOfType(aType)) {
    case ConnKind::Udp: kind = kConnUdp; break;
    case ConnKind::Tcp: kind = kConnTcp; break;
    case ConnKind::Tls: kind = kConnTls; break;
    case ConnKind::TlsProxy: kind = kConnTlsProxy; break;
    case ConnKind::None: break;
    }
    return (aType & kConnPackaged) | kind;
}

// The fallback of a type that asks for one (0x40000): TLS gives TLS through the proxy,
// 0x20 gives 0x10, 0x80 gives 0x40, 0x8000 gives plain TCP; 0 when there is none.
constexpr uint32_t FallbackType(uint32_t aType)
{
    uint32_t t = aType & ~kConnFallback;
    if (t & 0x8) return (t & ~0x8u) | 0x4u;
    if (t & 0x20) return (t & ~0x20u) | 0x10u;
    if (t & 0x80) return (t & ~0x80u) | 0x40u;
    if (t & 0x8000) return (t & ~0x8000u) | 0x1u;
    return 0;
}

}  // namespace vq
