// A media session's negotiation on the command transport: the host's SDP offer with the
// client's CRC key, the server's CRC answer, and what the SDP answer gives the data
// transports (ICE credentials, TCP port, media address).

#include <string>
#include <string_view>

#include "dorn/result.h"
#include "foundation/pdu/session_requests.h"
#include "foundation/sdp_mask.h"
#include "security/crypto_service.h"
#include "session/client_session.h"
#include "transport/command_transport.h"
#include "transport/crc_module.h"
#include "transport/data_transport_proxy.h"

namespace _NEWCS_ {

namespace {

// The candidate is of another transport than the one asked for.
constexpr CmResult kOtherTransport = 0x46000001;
constexpr uint32_t kCandidateDigits = 8;
// The port is read from field 5, counted from 0, so six fields are the least that can be used.
constexpr size_t kCandidateMinFields = 6;
constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

int CMmClientSession::SendSDPOffer(const char* sdp)
{
    static constexpr const char* kMethod = "CMmClientSession::SendSDPOffer";
    // The offer goes even when the CRC request cannot.
    (void)NegotiateCRCInfo();
    if (!sdp) {
        TV_CHECK_FAILED(kMethod, "pszSDPOffer");
        return static_cast<int>(CM_ERROR_NULL_POINTER);
    }
    // The offer carries the host's ICE password: the log gets it masked.
    TV_LOG_THIS(1, kMethod, "strSDP=" << torvel::MaskSdpSecrets(sdp));
    TV_LOG_THIS(1, kMethod, "m_pCmdTransport=" << torvel::ThisText(m_pCmdTransport));
    if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        return static_cast<int>(CM_ERROR_NULL_POINTER);
    }
    CMmPduSessionMediaNegotiateRqst pdu(CCmString(sdp), m_cSessionType);
    CCmMessageBlock block(pdu.GetLength());
    const CmResult res = pdu.Encode(block);
    if (res != CM_OK) {
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(cmResult)");
        return static_cast<int>(res);
    }
    return static_cast<int>(m_pCmdTransport->Send(block));
}

// Sends the client's key and IV; the server's half arrives through OnMCSDataCRCAnswer. A result of
// 0 is also returned when CRC is switched off and nothing was sent.
int CMmClientSession::NegotiateCRCInfo()
{
    static constexpr const char* kMethod = "CMmClientSession::NegotiateCRCInfo";
    if (m_dwOptEnableCRC == 0) {
        TV_LOG_THIS(1, kMethod, "CMmClientSession::NegotiateCRCInfo(), ignored due to data CRC disabled");
        return 0;
    }
    // Runs ahead of the transport check, so the client's key exists and the server's old half is
    // wiped even when the request cannot be sent.
    InitDataCRCKey();
    if (!m_pCmdTransport) {
        TV_CHECK_FAILED(kMethod, "m_pCmdTransport");
        return static_cast<int>(CM_ERROR_NULL_POINTER);
    }
    CMmPduSessionDataCRCNegotiateRqst pdu(1, m_cSessionType, m_dataCRC_IVEn, m_dataCRC_Key);
    CCmMessageBlock block(pdu.GetLength());
    const CmResult res = pdu.Encode(block);
    if (res != CM_OK) {
        TV_CHECK_FAILED(kMethod, "CM_SUCCEEDED(cmResult)");
        return static_cast<int>(res);
    }
    return static_cast<int>(m_pCmdTransport->Send(block));
}

void CMmClientSession::InitDataCRCKey()
{
    // Wiped before clear(), which resets the length but need not overwrite the key bytes in
    // memory.
    CleanseText(m_dataCRC_keyDe);
    CleanseText(m_dataCRC_IVDe);
    m_dataCRC_keyDe.clear();
    m_dataCRC_IVDe.clear();
    // Made once; later offers send the same key until the server switches CRC off.
    if (m_dataCRC_IVEn.empty()) CMmCrcModule::GenerateNewKey(m_dataCRC_Key, m_dataCRC_IVEn);
    UpdateDataTransportCRCInfo();
}

void CMmClientSession::OnMCSDataCRCAnswer(uint32_t enable, const CCmString& key, const CCmString& iv)
{
    TV_LOG_THIS(1, "CMmClientSession::OnMCSDataCRCAnswer", "enableCRC=" << enable);
    if (enable) {
        // These two complete the set of four that UpdateDataTransportCRCInfo requires.
        m_dataCRC_keyDe = key;
        m_dataCRC_IVDe = iv;
        UpdateDataTransportCRCInfo();
        return;
    }
    // The data transports keep the keys they already have.
    for (CCmString* secret : {&m_dataCRC_Key, &m_dataCRC_IVEn, &m_dataCRC_keyDe, &m_dataCRC_IVDe}) {
        // The client's own half goes too. The empty IV is what makes InitDataCRCKey generate a new
        // key at the next offer.
        CleanseText(*secret);
        secret->clear();
    }
}

void CMmClientSession::UpdateDataTransportCRCInfo()
{
    // A transport gets all four values or none, so it is never left with keys for one direction
    // only.
    if (m_dataCRC_Key.empty() || m_dataCRC_IVEn.empty() || m_dataCRC_keyDe.empty() || m_dataCRC_IVDe.empty()) return;
    auto give = [this](uint32_t appDataType) {
        // A data type without a proxy is passed over, and the others still get their keys.
        if (CMmDataTransportProxy* proxy = GetDataTptByAppDataType(appDataType))
            proxy->SetDataCRCInfo(m_dataCRC_Key, m_dataCRC_IVEn, m_dataCRC_keyDe, m_dataCRC_IVDe);
    };
    // Session types 32 and 64 each serve two data types, so both of their transports get the same
    // keys. Other sessions use the single type in m_app_data_type.
    if (m_cSessionType == 32) {
        give(16);
        give(8);
    } else if (m_cSessionType == 64) {
        give(32);
        give(64);
    } else {
        give(m_app_data_type);
    }
}

void CMmClientSession::OnMCSSDPAnswer(const char* answer)
{
    static constexpr const char* kMethod = "CMmClientSession::OnMCSSDPAnswer";
    if (!answer) {
        TV_CHECK_FAILED(kMethod, "pszSDPAnswer");
        return;
    }
    // The host receives the answer before it is examined, so it also sees one that fails below.
    if (m_pSink) m_pSink->OnSDPAnswer(answer);

    std::vector<CCmString> candidates;
    PickCandidateInfo(answer, candidates);
    // Each usable TCP candidate overwrites the port, so the last one wins. Without any,
    // m_wSdpTcpPort keeps its earlier value.
    for (const CCmString& candidate : candidates) {
        uint32_t port = 0;
        if (PickPortInfo(candidate, "TCP", port) != 0) continue;
        // A port that does not fit 16 bits would wrap: the candidate is skipped.
        if (port > 0xFFFF) {
            TV_LOG_THIS(3, kMethod, "port = " << port);
            continue;
        }
        m_wSdpTcpPort = static_cast<uint16_t>(port);
    }

    int res = 0;
    // Types 32 and 64 need separate credentials for audio and video, each looked up from its own
    // media line. Other types take the first ones in the whole answer.
    if (m_cSessionType != 32 && m_cSessionType != 64) {
        res = PickICEKey(answer, AudioIceSet());
    } else {
        const char* label = m_cSessionType == 32 ? "SVS" : "AS";
        res = PickICEKey(answer, AudioIceSet(), "m=audio");
        if (res != 0) {
            TV_LOG_THIS(3, kMethod, "can't get " << label << " audio ice-uflag/ice-pwd");
        } else {
            TV_LOG_THIS(1, kMethod, "get " << label << " audio ice-uflag/ice-pwd");
            // The result replaces the audio one, so missing video credentials end the session just
            // as missing audio ones do.
            res = PickICEKey(answer, VideoIceSet(), "m=video");
            if (res == 0) TV_LOG_THIS(1, kMethod, "get " << label << " video ice-uflag/ice-pwd");
        }
    }
    if (res != 0) {
        TV_LOG_THIS(3, kMethod, "can't get ice-uflag/ice-pwd");
        SilentLeave(0);
        return;
    }
    CCmString address;
    // A missing media address does not stop the join; it is stored as empty.
    if (PickMcsIPAddr(answer, address) != CM_OK) address.clear();
    m_strMcsMediaAddr = address;
    // Comes last, when the port, the credentials and the address are already in their members. In
    // any other status the values are stored but no transport is built.
    if (m_dwSessionStatus == STATUS_JOIN_SENT) BuildDataTpt();
}

namespace {

// The value behind `key` in `text` up to the next CR LF; false (with the failed check
// logged) when the key or the line end is missing or the value is empty.
bool ValueOf(std::string_view text, std::string_view key, const char* emptyCheck, const char* method,
             CCmString& out)
{
    // In "x\r\na=ice-pwd:abc\r\n" the key is found at 3 and the line ends at 16. That leaves 13
    // characters, 10 for the key and 3 for the value.
    const size_t at = text.find(key);
    const size_t end = at == std::string_view::npos ? at : text.find(kLineEnd, at);
    if (end == std::string_view::npos) {
        TV_CHECK_FAILED(method, "found != string::npos");
        return false;
    }
    // The line end is searched from the key on, so an empty value shows as a distance equal to the
    // key's length.
    if (end - at <= key.size()) {
        TV_CHECK_FAILED(method, emptyCheck);
        return false;
    }
    out = CCmString(text.substr(at + key.size(), end - at - key.size()));
    return true;
}

}  // namespace

int CMmClientSession::PickICEKey(const char* answer, const IceSet& set, const char* section)
{
    static constexpr const char* kMethod = "CMmClientSession::PickICEKey";
    if (!answer) {
        TV_CHECK_FAILED(kMethod, "pSDPAnswer");
        return static_cast<int>(CM_ERROR_NULL_POINTER);
    }
    std::string_view text(answer);
    if (section) {
        const size_t at = text.find(section);
        if (at == std::string_view::npos) {
            TV_CHECK_FAILED(kMethod, "found != string::npos");
            return static_cast<int>(CM_ERROR_NOT_FOUND);
        }
        // Only the part before the label is cut, so the first credentials behind the label are the
        // ones taken.
        text.remove_prefix(at);
    }
    // Slot 3 takes the ufrag and slot 2 the password. Slots 1 and 0 get their copies only after
    // both were found, so a missing password leaves those two as they were, while slot 3 already
    // holds the new ufrag.
    if (!ValueOf(text, "a=ice-ufrag:", "found > strICEFlagKey.length()", kMethod, *set[3]))
        return static_cast<int>(CM_ERROR_NOT_FOUND);
    TV_LOG_THIS(1, kMethod, "m_strPeer_IceUfrag=[" << m_strPeer_IceUfrag << "]");
    if (!ValueOf(text, "a=ice-pwd:", "found > strICEPwdKey.length()", kMethod, *set[2]))
        return static_cast<int>(CM_ERROR_NOT_FOUND);
    *set[0] = *set[2];
    *set[1] = *set[3];
    TV_LOG_THIS(1, kMethod, "ice-ufrag: " << *set[1] << ", sess_status: " << m_dwSessionStatus.load());
    return 0;
}

void CMmClientSession::PickCandidateInfo(const char* answer, std::vector<CCmString>& candidates)
{
    static constexpr const char* kMethod = "CMmClientSession::PickCandidateInfo";
    if (!answer) {
        TV_CHECK_FAILED(kMethod, "pSDPAnswer");
        return;
    }
    const std::string_view text(answer);
    // Candidates are collected in the order of their digits, not in that of the answer, and at
    // most one per digit. A digit that does not occur is skipped, but a broken line ends the
    // search and keeps those already found.
    for (uint32_t digit = 0; digit < kCandidateDigits; ++digit) {
        const std::string key = "a=candidate:" + std::to_string(digit);
        const size_t at = text.find(key);
        if (at == std::string_view::npos) continue;
        const size_t end = text.find(kLineEnd, at);
        if (end == std::string_view::npos) {
            TV_CHECK_FAILED(kMethod, "found != string::npos");
            return;
        }
        if (end - at <= key.size()) {
            TV_CHECK_FAILED(kMethod, "found > strCandidateKey[j].length()");
            return;
        }
        // The text is kept from "a=candidate:" on, so the key and its number form field 0 when
        // PickPortInfo splits it.
        candidates.emplace_back(text.substr(at, end - at));
        TV_LOG_THIS(1, kMethod, "strCandidate[" << digit << "] = " << candidates.back());
    }
}

// For "a=candidate:1 1 TCP 5 x 9000" field 2 is the transport and field 5 the port, so asking for
// "TCP" gives 9000. The port is written only on success.
int CMmClientSession::PickPortInfo(const CCmString& candidate, const char* transport, uint32_t& port)
{
    static constexpr const char* kMethod = "CMmClientSession::PickPortInfo";
    std::vector<CCmString> fields;
    StringSplit(candidate, fields, ' ', false);
    if (fields.size() < kCandidateMinFields) {
        TV_CHECK_FAILED(kMethod, "fields_v.size() >= minFieldSize");
        return static_cast<int>(CM_ERROR_NOT_FOUND);
    }
    // The comparison is case-sensitive. Another transport is an ordinary outcome, so it gets a
    // code of its own and no failed check is logged.
    if (fields[2] != transport) return static_cast<int>(kOtherTransport);
    // The leading digits; a value past 32 bits keeps growing in 64 and is refused by the caller.
    uint64_t value = 0;
    // Reading stops at the first character that is not a digit, so "9000x" gives 9000 and a field
    // without leading digits gives 0.
    for (char c : fields[5]) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Capped after each digit, so the next multiplication by ten stays far inside 64 bits
        // however long the field is. The cap is above 0xFFFF, so the caller still refuses it.
        if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
    }
    port = static_cast<uint32_t>(value);
    TV_LOG_THIS(1, kMethod, "port = " << port);
    return 0;
}

// Repeated separators produce no empty fields: "a  b " split at blanks gives "a" and "b". With
// append set, the returned count includes the fields that were there before.
uint32_t CMmClientSession::StringSplit(const CCmString& text, std::vector<CCmString>& fields, uint8_t separator,
                                       bool append)
{
    if (!append) fields.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(static_cast<char>(separator), start);
        if (end == CCmString::npos) end = text.size();
        if (end > start) fields.push_back(text.substr(start, end - start));
        // After the last field end equals the text's size, so start passes it and the loop ends.
        // An empty text runs the loop once and adds nothing.
        start = end + 1;
    }
    return static_cast<uint32_t>(fields.size());
}

}  // namespace _NEWCS_
