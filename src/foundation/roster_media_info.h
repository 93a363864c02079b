#pragma once

#include <torvel/export.h>

#include <cstdint>
#include <list>
#include <string>

#include "dorn/reference_control.h"
#include "dorn/string.h"

// Carried as 32-bit values; the library gives no value a meaning of its own.
enum mediaType_e : uint32_t { MEDIA_TYPE_NONE = 0 };
enum mediaStatus_e : uint32_t { MEDIA_STATUS_NONE = 0 };

// One RTP header extension a roster member uses.
struct TORVEL_API RTPHeadExtend {
    CCmString m_strUri;
    uint16_t m_wId = 0;

    bool operator==(const RTPHeadExtend&) const = default;
};

// One simulcast stream of a payload. Held by value in lists: a copy is a new object with
// a count of its own.
class TORVEL_API CMediaPTSimulStream : public CCmReferenceControlMutilThread {
public:
    CMediaPTSimulStream() = default;
    CMediaPTSimulStream(uint8_t firstByte, uint8_t secondByte, uint32_t number, std::string firstText,
                        std::string secondText, std::string thirdText);
    CMediaPTSimulStream(const CMediaPTSimulStream&) = default;
    CMediaPTSimulStream& operator=(const CMediaPTSimulStream&) = default;
    ~CMediaPTSimulStream() override;

    uint8_t GetFirstByte() const { return m_byFirst; }
    void SetFirstByte(uint8_t value) { m_byFirst = value; }
    uint8_t GetSecondByte() const { return m_bySecond; }
    void SetSecondByte(uint8_t value) { m_bySecond = value; }
    uint32_t GetNumber() const { return m_dwNumber; }
    void SetNumber(uint32_t value) { m_dwNumber = value; }
    const std::string& GetFirstText() const { return m_strFirst; }
    void SetFirstText(std::string text) { m_strFirst = std::move(text); }
    const std::string& GetSecondText() const { return m_strSecond; }
    void SetSecondText(std::string text) { m_strSecond = std::move(text); }
    const std::string& GetThirdText() const { return m_strThird; }
    void SetThirdText(std::string text) { m_strThird = std::move(text); }

    // The six values; the counts are not part of a stream's value.
    bool SameValue(const CMediaPTSimulStream& other) const;

private:
    uint8_t m_byFirst = 0;
    uint8_t m_bySecond = 0;
    uint32_t m_dwNumber = 0;
    std::string m_strFirst;
    std::string m_strSecond;
    std::string m_strThird;
};

// One payload of a member's media, with its simulcast streams. Held by value in lists.
class TORVEL_API CMediaPayLoad : public CCmReferenceControlMutilThread {
public:
    CMediaPayLoad() = default;
    CMediaPayLoad(uint8_t payloadType, std::string name, std::list<CMediaPTSimulStream> streams = {});
    CMediaPayLoad(const CMediaPayLoad&) = default;
    CMediaPayLoad& operator=(const CMediaPayLoad&) = default;
    ~CMediaPayLoad() override;

    uint8_t GetPayloadType() const { return m_byPayloadType; }
    void SetPayloadType(uint8_t type) { m_byPayloadType = type; }
    const std::string& GetName() const { return m_strName; }
    void SetName(std::string name) { m_strName = std::move(name); }
    const std::list<CMediaPTSimulStream>& GetSimulStreams() const { return m_listStreams; }
    std::list<CMediaPTSimulStream>& GetSimulStreams() { return m_listStreams; }

    void AddSimulStream(const CMediaPTSimulStream& stream) { m_listStreams.push_back(stream); }
    // Removes the first stream with the same second byte, third text and second text.
    void RemoveSimulStream(const CMediaPTSimulStream& stream);
    void RemoveAllSimulStream() { m_listStreams.clear(); }

private:
    uint8_t m_byPayloadType = 0xFF;
    std::string m_strName;
    std::list<CMediaPTSimulStream> m_listStreams;
};

// The media a roster member offers. Shared by counted references between media records.
class TORVEL_API CRosterMediaInfo : public CCmReferenceControlMutilThread {
public:
    CRosterMediaInfo() = default;
    CRosterMediaInfo(uint32_t csi, mediaType_e type, mediaStatus_e status, std::string text, uint32_t number,
                     std::list<CMediaPayLoad> payloads);
    CRosterMediaInfo(const CRosterMediaInfo&) = default;
    CRosterMediaInfo& operator=(const CRosterMediaInfo&) = default;
    ~CRosterMediaInfo() override;

    uint32_t GetCSI() const { return m_dwCSI; }
    void SetCSI(uint32_t csi) { m_dwCSI = csi; }
    mediaType_e GetMediaType() const { return m_eMediaType; }
    void SetMediaType(mediaType_e type) { m_eMediaType = type; }
    mediaStatus_e GetMediaStatus() const { return m_eMediaStatus; }
    void SetMediaStatus(mediaStatus_e status) { m_eMediaStatus = status; }
    const std::string& GetText() const { return m_strText; }
    void SetText(std::string text) { m_strText = std::move(text); }
    uint32_t GetNumber() const { return m_dwNumber; }
    void SetNumber(uint32_t number) { m_dwNumber = number; }
    const std::list<CMediaPayLoad>& GetPayloads() const { return m_listPayloads; }
    std::list<CMediaPayLoad>& GetPayloads() { return m_listPayloads; }

    void AddPayload(const CMediaPayLoad& payload) { m_listPayloads.push_back(payload); }
    // Removes the first payload with the same payload type and name.
    void RemovePayload(const CMediaPayLoad& payload);
    void RemoveAllPayload() { m_listPayloads.clear(); }
    // Copies the payload of that name out; true when there is one.
    bool FindPayload(const std::string& name, CMediaPayLoad& payload) const;
    // In the first payload only: the first stream whose second text reads as `value`.
    int FindSimulStream(int value, CMediaPTSimulStream& stream) const;

private:
    uint32_t m_dwCSI = 0;
    mediaType_e m_eMediaType = MEDIA_TYPE_NONE;
    mediaStatus_e m_eMediaStatus = MEDIA_STATUS_NONE;
    std::string m_strText;
    uint32_t m_dwNumber = 0;
    std::list<CMediaPayLoad> m_listPayloads;
};
