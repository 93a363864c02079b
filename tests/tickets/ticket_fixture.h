#pragma once

// Shared helpers of the ticket tests: a body with its byte strings, written both into our
// records and into requests for the Python reference, and a codec keyed on a manual clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dorn/clock.h"
#include "reference.h"
#include "security/ticket_attributes.h"

namespace tickets_test {

// bytes 00..1f, URL-safe Base64 with its padding.
inline constexpr const char* kSharedKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kConfigCode = "conference-config";
// The manual clock's wall time, in seconds.
inline constexpr uint32_t kNow = 1'700'000'000;

struct Body {
    uint32_t value1 = 11, value2 = 22, value3 = 33, value4 = 44, value5 = 55, value6 = 0;
    uint32_t confId = 2000, siteId = 100, userId = 3, recordId = 77;
    uint32_t timeStamp = kNow - 10, lifeTime = 3600;
    uint8_t byValue1 = 1, byValue2 = 2, byValue3 = 3;
    std::string password = "pw", url = "https://mcc.example/x", random = "random", callIn;

    CAuthTicketAttributes Conference();
    CAuthZOVTicketAttributes Recording();
    // The body's key=value fields for the reference.
    std::string Request() const;
};

// What the reference read, compared with a body our reader returned.
void ExpectSameBody(const Answer& answer, const CAuthTicketAttributes& read);
void ExpectSameBody(const Answer& answer, const CAuthZOVTicketAttributes& read);

std::string DefaultIvHex();
std::string Text(const uint8_t* data, uint32_t length);

// Base64 text <-> record bytes (standard alphabet).
std::vector<uint8_t> DecodeText(const std::string& text);
std::string EncodeText(const std::vector<uint8_t>& bytes);

class TicketTest : public ::testing::Test {
protected:
    dorn::ScopedManualClock m_clock;
    const std::string m_iv = "000102030405060708090a0b0c0d0e0f";
    std::string ReadRequest(const char* kind, const std::string& ticket) const;
    std::string KeyRequest() const;
};

}  // namespace tickets_test
