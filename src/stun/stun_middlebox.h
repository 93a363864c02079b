#pragma once

// Middlebox-metadata attributes 0x0C02 to 0x0C05: a sequence of information elements
// (u8 type, u8 0, u16 length, value) inside the attribute value. The encoder places
// them around MESSAGE-INTEGRITY by message type; malformed content never fails a
// message, it is reported on standard output and skipped.

#include <cstdint>

#include "stun/stun_message.h"

// A flow word: three 3-bit fields in bits 15-13, 12-10 and 9-7.
uint16_t stunlib_packFlowWord(const uint8_t fields[3]);
void stunlib_unpackFlowWord(uint16_t word, uint8_t fields[3]);

// Writes MD-AGENT into buf when it fits in space; returns the bytes written (0 when it
// was left out).
uint32_t maliceEncodeAgent(const tagStunMessage* message, uint8_t* buf, uint32_t space);

// The middlebox attributes that go before MESSAGE-INTEGRITY (MD-AGENT and, by message
// type, one MD-RESP) and the one that goes after it. Each returns the bytes written;
// an attribute that does not fit is left out.
uint32_t maliceEncodeBeforeIntegrity(const tagStunMessage* message, uint8_t* buf, uint32_t space);
uint32_t maliceEncodeAfterIntegrity(const tagStunMessage* message, uint8_t* buf, uint32_t space);

// The MD-RESP direction that the encoder puts after MESSAGE-INTEGRITY for this message
// type (STUN_ATTR_MdRespUp or STUN_ATTR_MdRespDn), or 0 when none goes there.
uint16_t maliceRespAfterIntegrity(uint16_t messageType);

// Decode the value of MD-AGENT or of MD-RESP-UP/DN (attrType). value points at the
// attribute value, atrLen is its declared length and bufLen the message bytes left
// after the attribute head.
void maliceDecodeAgent(const uint8_t* value, uint32_t atrLen, uint32_t bufLen, tagStunMessage* message);
void maliceDecodeResp(uint16_t attrType, const uint8_t* value, uint32_t atrLen, uint32_t bufLen,
                      tagStunMessage* message);
