#pragma once

// Names and meanings of what a session reports to its host, for the timeline: status
// codes, join and leave results, the sessions' own reasons, and the common result codes.

#include <cstdint>
#include <string>

namespace demo {

// "55003 join request sent"; an unknown code is printed as a number.
std::string StatusText(uint32_t code);
// The result of OnSessionJoin: "0 joined", "65024 capacity full (625)".
std::string JoinResultText(uint32_t result);
// The result of OnSessionLeave: 65002 is a loss; any other is the server's leave code.
std::string LeaveResultText(uint32_t result);
// A reason: the sessions' own, a result code of the library or the transports (hex), or a
// plain number (a rejection code of the server).
std::string ReasonText(uint32_t reason);
// The kind of a data transport as OnNotifyDataTransptType reports it.
std::string TransportTypeText(uint8_t type);

}  // namespace demo
