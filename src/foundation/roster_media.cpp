/*
 * Encodes, decodes, copies and measures a member's media: one reference-counted info object plus a
 * list of RTP header extensions. ReplaceInfo is the path by which the info pointer changes, and it
 * keeps the reference count in step. Encode and Decode check or create the info and then hand over
 * to the helpers in the unnamed namespace, which walk payloads, their streams and the extensions
 * in wire order. The copy operations give the target a separate info, whereas UpdateRosterMedia
 * shares one, so later setters are seen by its other holders.
 */
#include "foundation/roster_media.h"

#include <new>

#include "foundation/record_codec.h"
#include "foundation/session_log.h"

using torvel::record::CountFits;
using torvel::record::ReadText;
using torvel::record::Stream;
using torvel::record::WriteCount;

namespace {

// The fewest bytes each element can take on the wire: a payload (type, empty name,
// stream count), a stream (two bytes, number, three empty texts), an extension (id,
// empty URI).
constexpr uint32_t kMinPayload = 1 + 2 + 2;
// The sum is 12. GetLength uses the same fixed sizes, so a change to the wire form has to be made
// in both places.
constexpr uint32_t kMinStream = 1 + 1 + 4 + 2 + 2 + 2;
constexpr uint32_t kMinExtension = 2 + 2;

CRosterMediaInfo* CopyInfo(const CRosterMediaInfo& source)
{
    return new (std::nothrow) CRosterMediaInfo(source);
}

// Writes as it goes: when a list is longer than 65535 entries or the stream fails, the bytes
// written before that point stay in the block.
bool EncodeInfo(Stream& stream, const CRosterMediaInfo& info, const std::list<RTPHeadExtend>& extensions)
{
    stream << info.GetCSI() << static_cast<uint32_t>(info.GetMediaType()) << static_cast<uint32_t>(info.GetMediaStatus());
    stream.WriteString(info.GetText().data(), info.GetText().size());
    stream << info.GetNumber();
    if (!WriteCount(stream, info.GetPayloads().size())) return false;
    for (const auto& payload : info.GetPayloads()) {
        stream << payload.GetPayloadType();
        stream.WriteString(payload.GetName().data(), payload.GetName().size());
        if (!WriteCount(stream, payload.GetSimulStreams().size())) return false;
        for (const auto& s : payload.GetSimulStreams()) {
            stream << s.GetFirstByte() << s.GetSecondByte() << s.GetNumber();
            stream.WriteString(s.GetFirstText().data(), s.GetFirstText().size());
            stream.WriteString(s.GetSecondText().data(), s.GetSecondText().size());
            stream.WriteString(s.GetThirdText().data(), s.GetThirdText().size());
        }
    }
    if (!WriteCount(stream, extensions.size())) return false;
    for (const auto& ext : extensions) {
        stream << ext.m_wId;
        stream << ext.m_strUri;
    }
    return stream.IsGood();
}

bool DecodeStream(Stream& stream, CMediaPTSimulStream& s)
{
    uint8_t first = 0, second = 0;
    uint32_t number = 0;
    std::string a, b, c;
    stream >> first >> second >> number;
    // The three texts are read in wire order, and the target is assigned only once they have all
    // arrived.
    if (!ReadText(stream, a) || !ReadText(stream, b) || !ReadText(stream, c)) return false;
    s = CMediaPTSimulStream(first, second, number, std::move(a), std::move(b), std::move(c));
    return true;
}

bool DecodePayload(Stream& stream, CCmMessageBlock& block, CMediaPayLoad& payload)
{
    uint8_t type = 0;
    std::string name;
    uint16_t count = 0;
    stream >> type;
    if (!ReadText(stream, name)) return false;
    stream >> count;
    // Rejects an impossible count before the loop builds anything. A count of 100 needs at least
    // 100 * 12 = 1200 bytes, so it fails with 1199 left. This is only a lower bound: longer texts
    // can still run out of data, which the reads inside the loop detect.
    if (!stream.IsGood() || !CountFits(block, count, kMinStream)) return false;
    payload.SetPayloadType(type);
    payload.SetName(std::move(name));
    for (uint16_t i = 0; i < count; ++i) {
        CMediaPTSimulStream s;
        if (!DecodeStream(stream, s)) return false;
        payload.AddSimulStream(s);
    }
    return true;
}

bool DecodeInfo(Stream& stream, CCmMessageBlock& block, CRosterMediaInfo& info, std::list<RTPHeadExtend>& extensions)
{
    uint32_t csi = 0, type = 0, status = 0, number = 0;
    std::string text;
    stream >> csi >> type >> status;
    if (!ReadText(stream, text)) return false;
    stream >> number;
    // The leading fields are held in locals until they have all been read, so the info gets the
    // whole group or keeps its defaults.
    if (!stream.IsGood()) return false;
    info.SetCSI(csi);
    info.SetMediaType(static_cast<mediaType_e>(type));
    info.SetMediaStatus(static_cast<mediaStatus_e>(status));
    info.SetText(std::move(text));
    info.SetNumber(number);

    uint16_t payloads = 0;
    stream >> payloads;
    if (!stream.IsGood() || !CountFits(block, payloads, kMinPayload)) return false;
    for (uint16_t i = 0; i < payloads; ++i) {
        CMediaPayLoad payload;
        // A payload joins the info only when it is complete. One that breaks off is dropped, while
        // those before it stay.
        if (!DecodePayload(stream, block, payload)) return false;
        info.AddPayload(payload);
    }

    uint16_t count = 0;
    stream >> count;
    // The extensions get their own check because the payloads have used up part of the block since
    // the first one.
    if (!stream.IsGood() || !CountFits(block, count, kMinExtension)) return false;
    for (uint16_t i = 0; i < count; ++i) {
        RTPHeadExtend ext;
        stream >> ext.m_wId;
        if (!ReadText(stream, ext.m_strUri)) return false;
        extensions.push_back(std::move(ext));
    }
    return true;
}

}  // namespace

CMmRosterMedia::CMmRosterMedia() = default;

CMmRosterMedia::CMmRosterMedia(uint32_t csi, mediaType_e type, mediaStatus_e status, std::string text, uint32_t number,
                               const std::list<CMediaPayLoad>& payloads)
{
    ReplaceInfo(new (std::nothrow) CRosterMediaInfo(csi, type, status, std::move(text), number, payloads));
}

CMmRosterMedia::CMmRosterMedia(const CMmRosterMedia& other) : m_listRtpHeadExt(other.m_listRtpHeadExt)
{
    if (other.m_pRosterMedia) ReplaceInfo(CopyInfo(*other.m_pRosterMedia));
}

CMmRosterMedia& CMmRosterMedia::operator=(const CMmRosterMedia& other)
{
    if (this == &other) return *this;
    // The copy is finished before ReplaceInfo releases the old info, so this also works when both
    // records share one info, and it ends that sharing.
    ReplaceInfo(other.m_pRosterMedia ? CopyInfo(*other.m_pRosterMedia) : nullptr);
    m_listRtpHeadExt = other.m_listRtpHeadExt;
    return *this;
}

CMmRosterMedia::~CMmRosterMedia()
{
    ReplaceInfo(nullptr);
}

// Takes one reference on the new info and gives back the one held on the old. Null just releases.
void CMmRosterMedia::ReplaceInfo(CRosterMediaInfo* info)
{
    // Setting the same info again must not change the count, as this record already holds its
    // reference.
    if (info == m_pRosterMedia) return;
    if (info) info->AddReference();
    CRosterMediaInfo* old = m_pRosterMedia;
    // The member is switched before the release, so it never points at an info that the release
    // may have destroyed.
    m_pRosterMedia = info;
    if (old) old->ReleaseReference();
}

void CMmRosterMedia::Clone(const CMmRosterMedia& other)
{
    if (this == &other) return;
    CRosterMediaInfo* source = other.m_pRosterMedia;
    // This extra reference keeps the source info alive until the copying is done, and the release
    // at the end pairs with it. The return for a missing source comes before that release because
    // no reference was taken.
    if (source) source->AddReference();
    ReplaceInfo(nullptr);
    if (!source) {
        TV_CHECK_FAILED("CMmRosterMedia::Clone", "pRosterMedia.Get()");
        return;
    }
    auto* info = new (std::nothrow) CRosterMediaInfo();
    if (!info) {
        TV_CHECK_FAILED("CMmRosterMedia::Clone", "m_pRosterMedia.Get()");
    } else {
        // Attached before it is filled, so the reference is held while the setters run.
        ReplaceInfo(info);
        info->SetCSI(source->GetCSI());
        info->SetMediaType(source->GetMediaType());
        info->SetMediaStatus(source->GetMediaStatus());
        info->SetText(source->GetText());
        info->SetNumber(source->GetNumber());
        for (const auto& p : source->GetPayloads()) {
            CMediaPayLoad payload(p.GetPayloadType(), p.GetName());
            for (const auto& s : p.GetSimulStreams())
                payload.AddSimulStream(CMediaPTSimulStream(s.GetFirstByte(), s.GetSecondByte(), s.GetNumber(),
                                                           s.GetFirstText(), s.GetSecondText(), s.GetThirdText()));
            info->AddPayload(payload);
        }
        m_listRtpHeadExt = other.m_listRtpHeadExt;
    }
    source->ReleaseReference();
}

void CMmRosterMedia::UpdateMediaCSI(uint32_t csi)
{
    // After a failed allocation there is still no info, hence the second test before the CSI is
    // set.
    if (!m_pRosterMedia) ReplaceInfo(new (std::nothrow) CRosterMediaInfo());
    if (m_pRosterMedia) m_pRosterMedia->SetCSI(csi);
}

void CMmRosterMedia::UpdateMediaStatus(mediaStatus_e status)
{
    if (m_pRosterMedia) m_pRosterMedia->SetMediaStatus(status);
}

void CMmRosterMedia::UpdateRosterMedia(CRosterMediaInfo* info)
{
    ReplaceInfo(info);
}

uint32_t CMmRosterMedia::GetRtpHeadListLength() const
{
    // Two bytes for the list count, then four per extension for its id and URI length. An empty
    // list therefore still takes 2.
    uint32_t length = 2;
    for (const auto& ext : m_listRtpHeadExt) length += 4 + static_cast<uint32_t>(ext.m_strUri.size());
    return length;
}

int CMmRosterMedia::GetSimulStreamList(std::list<CMediaPTSimulStream>& list) const
{
    if (!m_pRosterMedia) {
        TV_CHECK_FAILED("CMmRosterMedia::GetSimulStreamList", "m_pRosterMedia");
        return 0;
    }
    for (const auto& payload : m_pRosterMedia->GetPayloads())
        for (const auto& s : payload.GetSimulStreams()) list.push_back(s);
    // An info without streams also gives 1: the result tells whether there was an info, not
    // whether anything was appended.
    return 1;
}

CmResult CMmRosterMedia::Encode(CCmMessageBlock& block) const
{
    // Fails before a byte is written, unlike a failure inside EncodeInfo.
    if (!m_pRosterMedia) {
        TV_CHECK_FAILED("CMmRosterMedia::Encode", "m_pRosterMedia.Get()");
        return CM_ERROR_FAILURE;
    }
    Stream stream(block);
    if (!EncodeInfo(stream, *m_pRosterMedia, m_listRtpHeadExt)) {
        TV_LOG(3, "CMmRosterMedia::Encode", "failed!");
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

CmResult CMmRosterMedia::Decode(CCmMessageBlock& block)
{
    auto* info = new (std::nothrow) CRosterMediaInfo();
    if (!info) {
        TV_CHECK_FAILED("CMmRosterMedia::Decode", "m_pRosterMedia.Get()");
        return CM_ERROR_FAILURE;
    }
    // A new info is filled instead of the current one, so other holders of a shared info don't see
    // their data change.
    ReplaceInfo(info);
    // DecodeInfo appends to this list, so old entries would otherwise remain in front of the new
    // ones.
    m_listRtpHeadExt.clear();
    Stream stream(block);
    if (!DecodeInfo(stream, block, *info, m_listRtpHeadExt)) {
        TV_LOG(3, "CMmRosterMedia::Decode", "failed!");
        return CM_ERROR_FAILURE;
    }
    return CM_OK;
}

uint32_t CMmRosterMedia::GetLength() const
{
    if (!m_pRosterMedia) {
        TV_CHECK_FAILED("CMmRosterMedia::GetLength", "m_pRosterMedia.Get()");
        return 0;
    }
    // The 20 covers CSI, type, status and number at 4 bytes each, the text length and the payload
    // count at 2 each. With an empty text, one payload with a four-character name and no streams,
    // and no extensions, the total is 20 + 4 + 5 + 2 = 31.
    uint32_t length = static_cast<uint32_t>(m_pRosterMedia->GetText().size()) + 20;
    for (const auto& payload : m_pRosterMedia->GetPayloads()) {
        length += static_cast<uint32_t>(payload.GetName().size()) + 5;
        for (const auto& s : payload.GetSimulStreams())
            length += 12 + static_cast<uint32_t>(s.GetFirstText().size() + s.GetSecondText().size() +
                                                 s.GetThirdText().size());
    }
    return length + GetRtpHeadListLength();
}
