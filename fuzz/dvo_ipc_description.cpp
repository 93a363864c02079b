// A channel description from the other process: the reader, the check that follows it
// and the redacted form the log shows, over any text.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "fuzz_input.h"
#include "hostutil/ipc_description.h"

using namespace dvoutil::ipc_detail;
using fuzzsupport::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const dvoutil::IpcPeer peer = fromDescription(text, IpcSelf{});
    Check(std::is_sorted(peer.sizeOfStruct.begin(), peer.sizeOfStruct.end(), std::greater<>()));
    Check(std::all_of(peer.sizeOfStruct.begin(), peer.sizeOfStruct.end(), [](uint32_t s) { return s > 0; }));

    const std::string shown = descriptionForLog(text);
    if (peer.encryptionKey.size() >= 8 && text.find(peer.encryptionKey) == text.rfind(peer.encryptionKey))
        Check(shown.find(peer.encryptionKey) == std::string::npos);

    IpcSelf self;
    const IpcSelf before = self;
    PeerProcess process;
    if (validatePeerInforamation(self, peer, false, process)) {
        Check(process.isOpen());
        Check((self.flag & (dvoutil::Read | dvoutil::Write)) != 0);
        Check(self.channelIdA.find('/') == std::string::npos && self.channelIdB.find('/') == std::string::npos);
        Check(self.selectedSizeOfStruct == 1042);
    } else {
        Check(!process.isOpen());
        Check(self.flag == before.flag && self.channelIdA == before.channelIdA && self.encryptionKey.empty());
    }

    // What this side writes from what it read reads back the same. Bytes that are not UTF-8
    // are the JSON library's to escape as it likes.
    auto ascii = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (!ascii(peer.channelIdA) || !ascii(peer.channelIdB) || !ascii(peer.encryptionKey)) return 0;
    self.channelIdA = peer.channelIdA;
    self.channelIdB = peer.channelIdB;
    self.flag = peer.flag;
    self.encryptionKey = peer.encryptionKey;
    self.nextOutgoingSerial = peer.sequence;
    const dvoutil::IpcPeer again = fromDescription(toDescription(self), IpcSelf{});
    Check(again.channelIdA == peer.channelIdA && again.channelIdB == peer.channelIdB && again.flag == peer.flag &&
          again.encryptionKey == peer.encryptionKey && again.sequence == peer.sequence);
    return 0;
}
