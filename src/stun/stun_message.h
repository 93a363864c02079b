#pragma once

// The decoded STUN message: one flat record with inline storage for every attribute,
// so that a message is built and parsed without allocation. Every optional attribute
// is a presence flag (1 when present) followed by its value; the record is cleared to
// zero before use.

#include <cstddef>
#include <cstdint>

constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr uint32_t STUN_FINGERPRINT_XOR = 0x5354554E;
constexpr size_t STUN_HEADER_SIZE = 20;
constexpr size_t STUN_TRANSACTION_ID_SIZE = 12;
constexpr size_t STUN_INTEGRITY_HASH_SIZE = 20;
constexpr size_t STUN_MAX_STRING = 1000;      // storage of a text attribute
constexpr size_t STUN_MAX_KEPT_STRING = 256;  // what setters and the decoder keep
constexpr size_t STUN_MAX_ERR_REASON = 256;
constexpr size_t STUN_MAX_UNKNOWN_ATTRIBUTES = 8;
constexpr size_t STUN_MAX_PEER_ADDR = 10;

// Address families of tagStunAddress (the STUN wire values).
constexpr uint8_t STUN_ADDR_FAMILY_IPV4 = 1;
constexpr uint8_t STUN_ADDR_FAMILY_IPV6 = 2;

// Message types and classes (RFC 5389 section 6, RFC 5766, RFC 6062).
constexpr uint16_t STUN_MSG_CLASS_MASK = 0x0110;
constexpr uint16_t STUN_MSG_CLASS_REQUEST = 0x0000;
constexpr uint16_t STUN_MSG_CLASS_INDICATION = 0x0010;
constexpr uint16_t STUN_MSG_CLASS_SUCCESS = 0x0100;
constexpr uint16_t STUN_MSG_CLASS_ERROR = 0x0110;
constexpr uint16_t STUN_MSG_BindRequestMsg = 0x0001;
constexpr uint16_t STUN_MSG_BindIndicationMsg = 0x0011;
constexpr uint16_t STUN_MSG_BindResponseMsg = 0x0101;
constexpr uint16_t STUN_MSG_SendIndicationMsg = 0x0016;
constexpr uint16_t STUN_MSG_DataIndicationMsg = 0x0017;
constexpr uint16_t STUN_MSG_ConnectRequestMsg = 0x000A;
constexpr uint16_t STUN_MSG_ConnectResponseMsg = 0x010A;

// Attribute types.
constexpr uint16_t STUN_ATTR_MappedAddress = 0x0001;
constexpr uint16_t STUN_ATTR_Username = 0x0006;
constexpr uint16_t STUN_ATTR_MessageIntegrity = 0x0008;
constexpr uint16_t STUN_ATTR_ErrorCode = 0x0009;
constexpr uint16_t STUN_ATTR_UnknownAttribute = 0x000A;
constexpr uint16_t STUN_ATTR_ChannelNumber = 0x000C;
constexpr uint16_t STUN_ATTR_Lifetime = 0x000D;
constexpr uint16_t STUN_ATTR_XorPeerAddress = 0x0012;
constexpr uint16_t STUN_ATTR_Data = 0x0013;
constexpr uint16_t STUN_ATTR_Realm = 0x0014;
constexpr uint16_t STUN_ATTR_Nonce = 0x0015;
constexpr uint16_t STUN_ATTR_XorRelayAddress = 0x0016;
constexpr uint16_t STUN_ATTR_RequestedAddrFamily = 0x0017;
constexpr uint16_t STUN_ATTR_EvenPort = 0x0018;
constexpr uint16_t STUN_ATTR_RequestedTransport = 0x0019;
constexpr uint16_t STUN_ATTR_DontFragment = 0x001A;
constexpr uint16_t STUN_ATTR_XorMappedAddress = 0x0020;
constexpr uint16_t STUN_ATTR_ReservationToken = 0x0022;
constexpr uint16_t STUN_ATTR_Priority = 0x0024;
constexpr uint16_t STUN_ATTR_UseCandidate = 0x0025;
constexpr uint16_t STUN_ATTR_MdAgent = 0x0C02;
constexpr uint16_t STUN_ATTR_MdRespUp = 0x0C03;
constexpr uint16_t STUN_ATTR_MdRespDn = 0x0C04;
constexpr uint16_t STUN_ATTR_MdU16 = 0x0C05;
constexpr uint16_t STUN_ATTR_Software = 0x8022;
constexpr uint16_t STUN_ATTR_AlternateServer = 0x8023;
constexpr uint16_t STUN_ATTR_FingerPrint = 0x8028;
constexpr uint16_t STUN_ATTR_ICEControlled = 0x8029;
constexpr uint16_t STUN_ATTR_ICEControlling = 0x802A;
constexpr uint16_t STUN_ATTR_Qimvoflow = 0xC003;

struct tagStunMsgHdr {
    uint16_t type;
    uint16_t length;
    uint8_t id[STUN_TRANSACTION_ID_SIZE];
    uint32_t cookie;
};

struct tagStunAddress {
    uint8_t family;    // 1 IPv4, 2 IPv6
    uint16_t port;     // host order
    uint32_t ipv4;     // host order: the first octet of the dotted form is the top byte
    uint8_t ipv6[16];  // network order
};

struct tagStunString {
    char text[STUN_MAX_STRING];  // not terminated
    uint8_t padByte;
    uint16_t length;
};

struct tagStunError {
    uint16_t reserved;
    uint8_t errorClass;
    uint8_t number;
    char reason[STUN_MAX_ERR_REASON];  // not terminated
    uint8_t padByte;
    uint16_t reasonLength;
};

struct tagStunUnknownList {
    uint16_t types[STUN_MAX_UNKNOWN_ATTRIBUTES];
    uint16_t count;
};

struct tagStunDataRef {
    uint32_t dataLen;
    uint32_t offset;       // position of the value from the start of the message
    const uint8_t* pData;  // not owned
};

struct tagStunIntegrity {
    uint16_t offset;  // position of the attribute's first byte, header included
    uint8_t hash[STUN_INTEGRITY_HASH_SIZE];
};

struct tagStunQimvoflow {
    uint16_t flowType;
    uint32_t userId;
    uint64_t confId;
    uint8_t transportId;
};

struct tagStunRequestedAddrFamily {
    uint8_t family;  // 1 IPv4, 2 IPv6
    uint8_t rffu[3];
};

struct tagStunChannelNumber {
    uint16_t channelNumber;
    uint16_t rffu;
};

struct tagStunRequestedTransport {
    uint8_t protocol;
    uint8_t rffu[3];
};

struct tagStunEvenPort {
    uint8_t evenPort;
    uint8_t pad[3];
};

// One half of a middlebox flow record: three 3-bit fields and two numbers. The system
// only carries them.
struct tagStunFlowHalf {
    uint8_t fields[3];
    uint32_t values[2];
};

struct tagStunFlowData {
    tagStunFlowHalf first;
    tagStunFlowHalf second;
};

struct tagStunMdAgent {
    uint8_t hasFlowdataReq;
    tagStunFlowData flowdataReq;
};

struct tagStunMdResp {
    uint8_t hasFlowdataResp;
    tagStunFlowHalf flowdataResp;
};

struct tagStunMessage {
    tagStunMsgHdr msgHdr;

    uint8_t hasMappedAddress;
    tagStunAddress mappedAddress;

    uint8_t hasUsername;
    tagStunString username;

    uint8_t hasQimvoflow;
    tagStunQimvoflow qimvoflow;

    uint8_t hasIntegrity;
    tagStunIntegrity integrity;

    uint8_t hasErrorCode;
    tagStunError error;

    uint8_t hasUnknownAttributes;
    tagStunUnknownList unknownAttribute;

    uint8_t hasXorMappedAddress;
    tagStunAddress xorMappedAddress;

    uint8_t hasSoftware;
    tagStunString softwareName;

    uint8_t hasLifetime;
    uint32_t lifetime;

    uint8_t hasAlternateServer;
    tagStunAddress alternateServer;

    uint32_t xorPeerAddressCount;
    tagStunAddress xorPeerAddress[STUN_MAX_PEER_ADDR];

    uint8_t hasData;
    tagStunDataRef data;

    uint8_t hasNonce;
    tagStunString nonce;

    uint8_t hasRealm;
    tagStunString realm;

    uint8_t hasXorRelayAddress;
    tagStunAddress xorRelayAddress;

    uint8_t hasRequestedAddrFamily;
    tagStunRequestedAddrFamily requestedAddressFamily;

    uint8_t hasChannelNumber;
    tagStunChannelNumber channelNumber;

    uint8_t hasPriority;
    uint32_t priority;

    uint8_t hasControlling;
    uint64_t controlling;

    uint8_t hasControlled;
    uint64_t controlled;

    uint8_t hasRequestedTransport;
    tagStunRequestedTransport requestedTransport;

    uint8_t hasEvenPort;
    tagStunEvenPort evenPort;

    uint8_t hasReservationToken;
    uint64_t reservationToken;

    uint8_t useCandidate;
    uint8_t Dontfragment;

    // Middlebox metadata.
    uint8_t mdPresent;

    uint8_t hasMdAgent;
    tagStunMdAgent mdAgent;

    uint8_t hasMdRespUp;
    tagStunMdResp mdRespUp;

    uint8_t hasMdRespDn;
    tagStunMdResp mdRespDn;

    uint8_t hasMdU16;
    uint16_t mdU16;
};
