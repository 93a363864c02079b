#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <list>
#include <string>

#include "dorn/message_block.h"
#include "dorn/result.h"
#include "dorn/string.h"
#include "foundation/roster_media_info.h"

// The media a roster member offers as the roster PDU carries it: a counted reference to
// the shared media info and the RTP header extensions.
//
// Wire form: CSI u32, media type u32, media status u32, text, number u32, payload count
// u16 and the payloads (type u8, name, stream count u16 and the streams: u8, u8, u32 and
// three texts), extension count u16 and the extensions (id u16, URI).
class TORVEL_API CMmRosterMedia {
public:
    CMmRosterMedia();
    CMmRosterMedia(uint32_t csi, mediaType_e type, mediaStatus_e status, std::string text, uint32_t number,
                   const std::list<CMediaPayLoad>& payloads);
    // A copy gets an info object of its own.
    CMmRosterMedia(const CMmRosterMedia& other);
    CMmRosterMedia& operator=(const CMmRosterMedia& other);
    virtual ~CMmRosterMedia();

    // A deep copy built field by field.
    void Clone(const CMmRosterMedia& other);

    CRosterMediaInfo* GetRosterMedia() const { return m_pRosterMedia; }
    const std::list<RTPHeadExtend>& GetRtpHeadExtList() const { return m_listRtpHeadExt; }

    // Creates a default info when there is none.
    void UpdateMediaCSI(uint32_t csi);
    void UpdateMediaStatus(mediaStatus_e status);
    // Shares the given info (it gains a reference; the old one is released).
    void UpdateRosterMedia(CRosterMediaInfo* info);
    void UpdateRtpHeadExtList(const std::list<RTPHeadExtend>& list) { m_listRtpHeadExt = list; }
    void AddRtpHeadExt(const CCmString& uri, uint16_t id) { m_listRtpHeadExt.push_back(RTPHeadExtend{uri, id}); }
    uint32_t GetRtpHeadListLength() const;

    // Appends copies of every payload's streams to `list`; 0 (and a failed-check line)
    // without info.
    int GetSimulStreamList(std::list<CMediaPTSimulStream>& list) const;

    // CM_ERROR_FAILURE without info, for a list too long for its u16 count, or when a
    // field cannot be written.
    CmResult Encode(CCmMessageBlock& block) const;
    // Replaces the info and the extension list with what is read. Counts are checked
    // against the bytes left before anything is built; the first field that fails ends
    // the decode with CM_ERROR_FAILURE, keeping what was read before it.
    CmResult Decode(CCmMessageBlock& block);
    // The encoded length; 0 (and a failed-check line) without info.
    uint32_t GetLength() const;

protected:
    static uint16_t GetPayloadSize(const std::list<CMediaPayLoad>& list) { return static_cast<uint16_t>(list.size()); }
    static uint16_t GetPTSimulStreamSize(const std::list<CMediaPTSimulStream>& list)
    {
        return static_cast<uint16_t>(list.size());
    }

private:
    void ReplaceInfo(CRosterMediaInfo* info);

    std::list<RTPHeadExtend> m_listRtpHeadExt;
    CRosterMediaInfo* m_pRosterMedia = nullptr;
};
