#pragma once

// What the client sends before its media flows, written for the data-side tests: the SDP
// offer with its ICE credentials and the CRC request with its key, both through the
// command side, so that the media side knows them as it does in a conference.

#include <string>
#include <vector>

#include "sim/data.h"
#include "sim/wire.h"

namespace simtest {

inline const std::string kClientUfrag = "cliufrag";
inline const std::string kClientPwd = "client-ice-password-0123";
inline const std::string kClientKey(24, 'K');
inline const std::string kClientIv(16, 'V');

inline std::string OfferPdu(uint16_t aSessionType, const std::string& aUfrag = kClientUfrag,
                            const std::string& aPwd = kClientPwd)
{
    std::string sdp =
        "v=0\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:" + aUfrag + "\r\na=ice-pwd:" + aPwd + "\r\n";
    return sim::Writer().U8(252).U16(aSessionType).Text(sdp).Take();
}

// 220 carries the IV first.
inline std::string CrcPdu(uint16_t aSessionType, const std::string& aKey = kClientKey,
                          const std::string& aIv = kClientIv)
{
    return sim::Writer().U8(220).U16(aSessionType).U32(1).U16(0).Text(aIv).Text(aKey).Take();
}

// A conference whose command side has seen the offer (and the CRC request when asked).
struct DataFixture {
    explicit DataFixture(bool aCrc = true, uint16_t aSessionType = 8)
    {
        command = conference.NewMcsEngine(conference.NewConnection());
        command->OnPdu(OfferPdu(aSessionType), 0);
        if (aCrc) command->OnPdu(CrcPdu(aSessionType), 0);
    }
    std::unique_ptr<sim::MediaConnection> Media(bool aUdp, uint32_t aAddress = 0x7F000001,
                                                uint16_t aPort = 40000)
    {
        return conference.data->NewMedia(conference.NewConnection(), aUdp, aAddress, aPort);
    }
    // Events of one kind, formatted without times.
    std::vector<std::string> Lines(const std::string& aKind)
    {
        std::vector<std::string> out;
        for (const sim::Event& e : conference.record.Events())
            if (e.kind == aKind) out.push_back(sim::FormatEvent(e, false));
        return out;
    }
    sim::Conference conference;
    std::unique_ptr<sim::McsCommandEngine> command;
};

inline std::string Joined(const std::vector<sim::Output>& aOut)
{
    std::string all;
    for (const sim::Output& o : aOut) all += o.bytes;
    return all;
}

// A stream unit with its 2-byte length.
inline std::string Framed(const std::string& aUnit)
{
    return sim::Writer().U16(aUnit.size()).Raw(aUnit).Take();
}

}  // namespace simtest
