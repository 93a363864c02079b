#pragma once

// Stand-alone operations of the STUN codec: TURN indications and channel headers, bare
// binding writers, fingerprint helpers, the long-term credential key and an address
// ordering.

#include <sys/socket.h>

#include <cstdint>

#include "stun/stun_message.h"

// A Send (0x0016) or Data (0x0017) indication with one XOR-PEER-ADDRESS (AF_INET or
// AF_INET6 socket address) and DATA; the encoded length, or 0.
uint32_t stunlib_encodeIndication(uint16_t msgType, uint8_t* buf, const uint8_t* data, uint32_t bufLen,
                                  uint32_t dataLen, const struct sockaddr* peer);

// A bare 20-byte header: binding request (0x0001) or indication (0x0011).
uint32_t stunlib_encodeBindRequest(bool indication, const uint8_t id[STUN_TRANSACTION_ID_SIZE], uint8_t* buf,
                                   uint32_t bufLen);

// A binding success response with one XOR-MAPPED-ADDRESS: 32 (IPv4) or 44 (IPv6), or 0.
uint32_t stunlib_encodeBindResponse(const uint8_t id[STUN_TRANSACTION_ID_SIZE], const tagStunAddress* address,
                                    uint8_t* buf, uint32_t bufLen);

// 0x4000 to 0x7FFF (RFC 5766 section 11).
uint16_t stunlib_randomChannelNumber();

// The 4-byte TURN ChannelData header; both return 4 (0 for a null argument).
uint32_t stunlib_encodeChannelHeader(uint16_t channel, uint16_t length, uint8_t* buf);
uint32_t stunlib_decodeChannelHeader(uint16_t* channel, uint16_t* length, const uint8_t* buf);

uint32_t stunlib_calculateFingerprint(const uint8_t* buf, uint32_t count);
// fingerprintOffset: position of the FINGERPRINT value in msg.
bool stunlib_checkFingerprint(const uint8_t* msg, uint32_t fingerprintOffset);

// MD5 of "user:realm:password" (RFC 5389 section 15.4, long-term credentials). A null
// text counts as empty. False when the digest could not be made.
bool stunlib_createMD5Key(uint8_t key[16], const char* userName, const char* realm, const char* password);

// Negative, 0 or positive: null first, then family, port and address.
int stunlib_compareAddress(const tagStunAddress* a, const tagStunAddress* b);
