/*
 * Sets libnice up as the other end of a STUN exchange. The fixture initialises an agent for each
 * test; a validation hands the agent Validate together with a Credentials object, and the agent
 * calls back for the password that belongs to the received username. Ipv4 builds the socket
 * addresses that libnice's ICE calls take.
 */
#pragma once

// The driver of libnice's STUN agent for round-trip tests: an agent for RFC 5389 short-term
// credentials with FINGERPRINT, and the credential lookup it calls while validating.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <string>

namespace nicedriver {

// The 0 ends the list. ICE-CONTROLLED can be left out because its type lies in the
// comprehension-optional range, which an agent may ignore.
inline const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME,
                                  STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                  STUN_ATTRIBUTE_PRIORITY,
                                  STUN_ATTRIBUTE_USE_CANDIDATE,
                                  STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                  STUN_ATTRIBUTE_ERROR_CODE,
                                  0};

struct Credentials {
    std::string username;
    std::string password;
};

// The password is handed out as a pointer into the Credentials object, so that object must stay
// alive and unchanged while libnice may use the key.
inline bool Validate(StunAgent*, StunMessage*, uint8_t* username, uint16_t usernameLen, uint8_t** password,
                     size_t* passwordLen, void* data)
{
    auto* c = static_cast<Credentials*>(data);
    if (std::string(reinterpret_cast<char*>(username), usernameLen) != c->username) return false;
    *password = reinterpret_cast<uint8_t*>(c->password.data());
    *passwordLen = c->password.size();
    return true;
}

class Libnice : public ::testing::Test {
protected:
    void SetUp() override
    {
        stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                        static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                         STUN_AGENT_USAGE_USE_FINGERPRINT));
    }
    StunValidationStatus Validated(const std::string& aBytes, Credentials& aCredentials,
                                   StunMessage& aMessage)
    {
        return stun_agent_validate(&agent, &aMessage, reinterpret_cast<const uint8_t*>(aBytes.data()),
                                   aBytes.size(), Validate, &aCredentials);
    }
    StunAgent agent;
};

inline sockaddr_storage Ipv4(uint32_t address, uint16_t port)
{
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(address);
    return s;
}

}  // namespace nicedriver
