// The ticket readers over arbitrary input: conference and recording tickets, as raw records
// (Base64-encoded here, so that the record parser is reached) and as raw texts. A last mode
// writes a ticket from fuzzed body bytes and requires it to read back as written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dorn/time_value.h"
#include "foundation/base64_algorithm.h"
#include "security/conf_ticket_format.h"
#include "security/crypto.h"
#include "security/zov_ticket_format.h"

namespace {

constexpr const char* kSharedKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Aborts rather than asserts, so the checks still run when NDEBUG is defined.
void Check(bool condition)
{
    if (!condition) std::abort();
}

template <class Codec>
Codec& Keyed()
{
    // Built and keyed once per codec type, then kept for the whole process, so the inputs of a run
    // share one instance.
    static Codec* codec = [] {
        auto* c = new Codec;
        Check(c->Initialize("fuzz-config", kSharedKey) == 0);
        return c;
    }();
    return *codec;
}

// An encoder failure yields an empty string, which Read then hands to the codec like any other
// text.
std::string Encode(const uint8_t* data, size_t size)
{
    uint8_t* out = nullptr;
    uint32_t length = 0;
    if (CCmBase64Algorithm::Encode(data, static_cast<uint32_t>(size), out, length) != 0) return {};
    std::string text(reinterpret_cast<char*>(out), length);
    ICmCrypto::Free(out);
    return text;
}

template <class Codec, class Header, class Body>
void Read(const std::string& text)
{
    Header* header = nullptr;
    Body* body = nullptr;
    // A refusal is a valid outcome; only success carries promises, namely both objects and a
    // non-zero header length.
    if (Keyed<Codec>().Decrypt(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
                               header, body) == 0)
        Check(header != nullptr && body != nullptr && header->m_dwLength > 0);
}

void RoundTrip(const uint8_t* data, size_t size)
{
    if (size < 8) return;
    const uint8_t version = data[0] & 1 ? 2 : 1;
    std::vector<uint8_t> bytes(data + 8, data + size);
    // Two input bytes cut the body into password, URL and random parts. With 10 body bytes,
    // data[1] = 14 gives 14 % 11 = 3 and data[2] = 10 gives 3 + 10 % 8 = 5, so the parts are 3, 2
    // and 5 bytes long. The added 1 lets a cut land on the end, leaving the later parts empty.
    const size_t cut1 = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
    const size_t cut2 = cut1 + (bytes.size() - cut1 ? data[2] % (bytes.size() - cut1 + 1) : 0);
    CAuthTicketAttributes attrib;
    attrib.m_dwMeetingPassLen = static_cast<uint32_t>(cut1);
    // The attributes point into bytes, which must stay alive and unresized until the final
    // comparisons.
    attrib.m_pMeetingpassword = bytes.data();
    attrib.m_byMCCUrlLen = static_cast<uint8_t>(std::min<size_t>(cut2 - cut1, 255));
    attrib.m_dwMCCUrl = bytes.data() + cut1;
    attrib.m_dwRandomLen = static_cast<uint32_t>(bytes.size() - cut2);
    attrib.m_pRandomNum = bytes.data() + cut2;
    // When set, it fills only the top and lowest bytes: 1 and 2 give 0x01000002.
    attrib.m_dwValue6 = data[3] & 1 ? uint32_t{data[4]} << 24 | data[5] : 0;
    // At most 7 bytes, taken from the start of the body, so they can overlap the password.
    attrib.m_dwCallInLocationIDLen = static_cast<uint8_t>(std::min<size_t>(data[6] % 8, bytes.size()));
    attrib.m_pCallInLocationID = bytes.data();
    attrib.m_dwTimeStamp = static_cast<uint32_t>(CCmTimeValue::GetTimeOfDay().GetSec());
    attrib.m_dwLifeTime = 3600;
    const uint8_t iv[16] = {data[7]};
    uint8_t* ticket = nullptr;
    uint32_t length = 0;
    auto& codec = Keyed<CMediaConfTicketFormat>();
    // Inputs that Encrypt refuses are dropped; once it accepts, a failing Decrypt aborts.
    if (codec.Encrypt(version, 1, 2, &attrib, ticket, length, iv, 16) != 0) return;
    const std::string text(reinterpret_cast<char*>(ticket), length);
    CAuthTicketFormat* header = nullptr;
    CAuthTicketAttributes* body = nullptr;
    Check(codec.Decrypt(reinterpret_cast<const uint8_t*>(text.data()), length, header, body) == 0);
    // A zero length skips memcmp, which must not get null pointers, as an empty vector may supply.
    auto same = [](const uint8_t* a, const uint8_t* b, uint32_t n) { return n == 0 || std::memcmp(a, b, n) == 0; };
    Check(body->m_dwRandomLen == attrib.m_dwRandomLen && body->m_byMCCUrlLen == attrib.m_byMCCUrlLen);
    // Above 2047 bytes only the length of the random part is compared.
    if (attrib.m_dwRandomLen <= 2047) Check(same(body->m_pRandomNum, attrib.m_pRandomNum, attrib.m_dwRandomLen));
    if (version == 2) {
        Check(body->m_dwValue6 == attrib.m_dwValue6);
        Check(body->m_dwCallInLocationIDLen == attrib.m_dwCallInLocationIDLen);
        Check(same(body->m_pCallInLocationID, attrib.m_pCallInLocationID, attrib.m_dwCallInLocationIDLen));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    switch (data[0] % 4) {
    case 0:
        Read<CMediaConfTicketFormat, CAuthTicketFormat, CAuthTicketAttributes>(Encode(rest, restSize));
        break;
    case 1:
        Read<CZOVConfTicketFormat, CAuthZOVTicketFormat, CAuthZOVTicketAttributes>(Encode(rest, restSize));
        break;
    // The same text goes to both codecs, and GetVersion gets the bytes directly; its result is
    // ignored.
    case 2: {
        const std::string text(reinterpret_cast<const char*>(rest), restSize);
        Read<CMediaConfTicketFormat, CAuthTicketFormat, CAuthTicketAttributes>(text);
        Read<CZOVConfTicketFormat, CAuthZOVTicketFormat, CAuthZOVTicketAttributes>(text);
        uint8_t version = 0;
        CMediaConfTicketFormat::GetVersion(rest, static_cast<uint32_t>(restSize), version);
        break;
    }
    default:
        RoundTrip(rest, restSize);
    }
    return 0;
}
