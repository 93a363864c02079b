#pragma once

// The STUN message codec: plain, reentrant functions over one tagStunMessage. They
// report through their results and through short text lines (stun_diag.h); the
// optional debug stream receives the printed record and bytes.

#include <cstdint>
#include <cstdio>

#include "stun/stun_message.h"

// Encodes the record into buf (MESSAGE-INTEGRITY when key is given, even of length 0;
// FINGERPRINT when the type needs it). Writes msgHdr.length and integrity of the record.
// Returns the bytes written, header included, or 0.
uint32_t stunlib_encodeMessage(tagStunMessage* message, uint8_t* buf, uint32_t bufLen, const uint8_t* key,
                               uint32_t keyLen, FILE* stream);

// Decodes one message. unknowns (may be null) receives the unknown comprehension-required
// attribute types. True when the whole message was read.
bool stunlib_DecodeMessage(const uint8_t* buf, uint32_t bufLen, tagStunMessage* message,
                           tagStunUnknownList* unknowns, FILE* stream);

// True when the MESSAGE-INTEGRITY of the received bytes matches (RFC 5389 section 15.4).
bool stunlib_checkIntegrity(const uint8_t* buf, uint32_t bufLen, const tagStunMessage* message,
                            const uint8_t* key, uint32_t keyLen);

void stunlib_createId(uint8_t id[STUN_TRANSACTION_ID_SIZE], uint32_t value, uint8_t byte);

bool stunlib_addUserName(tagStunMessage* message, const char* userName, uint8_t padByte);
bool stunlib_addQimvoflow(tagStunMessage* message, uint16_t flowType, uint32_t userId, uint64_t confId,
                          uint8_t transportId);
bool stunlib_addNonce(tagStunMessage* message, const char* nonce, uint8_t padByte);
bool stunlib_addSoftware(tagStunMessage* message, const char* software, uint8_t padByte);
bool stunlib_addRealm(tagStunMessage* message, const char* realm, uint8_t padByte);
bool stunlib_addError(tagStunMessage* message, const char* reason, uint16_t errorCode, uint8_t padByte);
bool stunlib_addRequestedTransport(tagStunMessage* message, uint8_t protocol);
// family: AF_INET or AF_INET6 of the socket layer.
bool stunlib_addRequestedAddrFamily(tagStunMessage* message, int family);
bool stunlib_addChannelNumber(tagStunMessage* message, uint16_t channelNumber);

void stunlib_setIP4Address(tagStunAddress* address, uint32_t addr, uint16_t port);
void stunlib_setIP6Address(tagStunAddress* address, const uint8_t addr[16], uint16_t port);

bool stunlib_isRequest(const tagStunMessage* message);
bool stunlib_isSuccessResponse(const tagStunMessage* message);
bool stunlib_isErrorResponse(const tagStunMessage* message);
bool stunlib_isResponse(const tagStunMessage* message);
bool stunlib_isIndication(const tagStunMessage* message);
bool stunlib_isFingerprintRequired(const tagStunMessage* message);
