#pragma once

// The description a channel hands to the other process, its reader, and the check of
// what the other side said before a channel takes it over.

#include <torvel/dvoutil/ipc_types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostutil/ipc_peer_process.h"

namespace dvoutil::ipc_detail {

// The fields of a channel that its description carries, that the log lines name it by and
// that the peer validation takes over.
struct IpcSelf {
    uint32_t ipcId = 0;
    uint32_t flag = 0;
    std::string channelIdA;
    std::string channelIdB;
    uint32_t nextOutgoingSerial = 0;
    uint32_t nextIncommingSerial = 0;
    uint32_t maximumFragments = 0;
    uint32_t selectedSizeOfStruct = 1042;
    std::string encryption = "aes256";
    std::string encryptionKey;
    int64_t timestamp = 0;
    std::string apiVersion;
};

// The package sizes this process offers and accepts: 1042 alone.
const std::vector<uint32_t>& acceptedSizesOfStruct();

// 1024 with SupportFragmental, else 16384 with SupportLargePayload, else 0.
uint32_t maximumFragmentsFor(uint32_t flag);

// One line of JSON: this side's description.
std::string toDescription(const IpcSelf& self);

// Never fails: text that is not a JSON object gives a default peer, a value of the wrong
// type stops the reading there (logged) and leaves the later fields at their defaults.
IpcPeer fromDescription(const std::string& text, const IpcSelf& self);

// The description as a log line may show it: "encryptionKey" written "***"; text that
// does not read as a JSON object is shown by its length alone.
std::string descriptionForLog(const std::string& text);

// Checks `peer` and, when it passes, takes its rings, first serial, direction, the
// abilities it shares and its encryption over into `self`, and hands back a handle on
// the peer's process; the caller then drops its payload encryption objects. A false
// result changes nothing.
//
// `hello` is set for a hello received by a channel that already names its rings: the
// peer must name the same ones. Otherwise the ring this side would read may not be one a
// live channel of this process already reads.
bool validatePeerInforamation(IpcSelf& self, const IpcPeer& peer, bool hello, PeerProcess& process);

// Rings that live channels of this process read. A channel claims its reader ring while
// it is open, so that a description naming it is refused.
bool claimReaderRing(const std::string& name);
void releaseReaderRing(const std::string& name);
bool isReaderRingInUse(const std::string& name);

// "ipcPeerFlag:" and "Initiator|", "Peer|", ... for each set bit from 0x1 to 0x400.
std::string peerFlagToString(uint32_t flags);

}  // namespace dvoutil::ipc_detail
