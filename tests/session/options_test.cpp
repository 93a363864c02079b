/*
 * Checks how SetOpt stores plain option values and which of them GetOpt shares. Tables hold typed
 * values, PointerTo turns each into the void* that SetOpt takes, and Snapshot renders the watched
 * fields as text through kFields. Comparing snapshots from before and after a call shows both the
 * intended change and that no other watched field moved. Table rows run on a new session each, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "completed_session.h"
#include "session/client_session.h"
#include "support/log_capture.h"

namespace {

using sessiontest::CompletedSession;
using testsupport::FreshLogCapture;

constexpr int kFailure = static_cast<int>(CM_ERROR_FAILURE);

// What a host passes through SetOpt's void*: nothing, a u32, a u8, a text or the reserve
// information record.
using Value = std::variant<std::monostate, uint32_t, uint8_t, std::string, CMmReserveInfo>;

void* PointerTo(Value& value)
{
    return std::visit(
        [](auto& v) -> void* {
            using T = std::decay_t<decltype(v)>;
            // A text is passed as its characters, not as the address of the std::string object,
            // while the numbers and the record are passed by address. The pointer refers into the
            // variant itself, so the variant must outlive the call that uses it.
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else if constexpr (std::is_same_v<T, std::string>)
                return v.data();
            else
                return &v;
        },
        value);
}

// The quotes keep a null pointer apart from real text: null renders as null, an empty text as two
// quotes.
std::string Text(const char* text)
{
    return text ? std::string("\"") + text + '"' : "null";
}

// Every field an option writes, rendered for comparison.
const std::map<std::string, std::function<std::string(const CompletedSession&)>> kFields = {
    {"m_dwSkipMcc", [](auto& s) { return std::to_string(s.m_dwSkipMcc); }},
    {"m_dwConnType", [](auto& s) { return std::to_string(s.m_dwConnType); }},
    {"m_dwOptMccHttp", [](auto& s) { return std::to_string(s.m_dwOptMccHttp); }},
    {"m_pszMcsIp", [](auto& s) { return Text(s.m_pszMcsIp); }},
    {"m_cOptHybrid", [](auto& s) { return std::to_string(s.m_cOptHybrid); }},
    {"m_dwOptValue15", [](auto& s) { return std::to_string(s.m_dwOptValue15); }},
    {"m_lpLocationID",
     [](auto& s) {
         // The location ID is raw bytes with a separate length, so both are rendered and the bytes
         // are never read as a terminated text. Unset gives null/0, an empty text gives ""/0, and
         // ID=a:RTT=30 gives the quoted text followed by /11.
         if (!s.m_lpLocationID) return std::string("null/") + std::to_string(s.m_dwLocationIDLen);
         return '"' + std::string(reinterpret_cast<const char*>(s.m_lpLocationID), s.m_dwLocationIDLen) +
                "\"/" + std::to_string(s.m_dwLocationIDLen);
     }},
    {"m_strSPALocationId", [](auto& s) { return Text(s.m_strSPALocationId.c_str()); }},
    {"m_strProxyGatewayAddr", [](auto& s) { return Text(s.m_strProxyGatewayAddr.c_str()); }},
    {"m_dwRequiredVer", [](auto& s) { return std::to_string(s.m_dwRequiredVer); }},
    {"m_dwClientVer", [](auto& s) { return std::to_string(s.m_dwClientVer); }},
    {"m_dwFeatures", [](auto& s) { return std::to_string(s.m_dwFeatures); }},
    {"m_reserveInfo",
     [](auto& s) {
         const CMmReserveInfo& r = s.m_reserveInfo;
         // Joins the four members with slashes, so the record (1, 1, "token", "second") reads
         // 1/1/token/second.
         return std::to_string(r.m_dwTokenTag) + "/" + std::to_string(r.m_dwSecondValue) + "/" +
                r.m_strFirstText + "/" + r.m_strSecondText;
     }},
    {"m_cOptRoomFlag", [](auto& s) { return std::to_string(s.m_cOptRoomFlag); }},
    {"m_strCertKey", [](auto& s) { return Text(s.m_strCertKey.c_str()); }},
    {"m_dwFeatureToggle", [](auto& s) { return std::to_string(s.m_dwFeatureToggle); }},
    {"m_dwOptEnableCRC", [](auto& s) { return std::to_string(s.m_dwOptEnableCRC); }},
};

// Watches only the fields named in kFields. A field that an option writes but that is not listed
// there could change without any test here noticing.
std::map<std::string, std::string> Snapshot(const CompletedSession& s)
{
    std::map<std::string, std::string> out;
    for (const auto& [name, read] : kFields) out[name] = read(s);
    return out;
}

// The field must be a key of kFields, because it is looked up with at(), which throws for an
// unknown name. The expected text must match the rendering there, quotes included. For a refused
// value it is what a new session already holds.
struct OptionCase {
    uint32_t id;
    Value value;
    int result;
    const char* field;
    std::string expected;
};

// One option on a new session: its result, the field it writes, and no other field moved.
TEST(SessionOptions, EachOptionIsStoredInItsField)
{
    // Option 5 accepts 0 to 3, and the refused rows show that a new session holds 3. Option 19
    // drops everything up to and including the first "//": "a//b//c" becomes "b//c", while
    // "gw/path:1" has no double slash and stays whole. Option 23 stores 0x1F0001 although 5 is
    // passed. Option 42 leaves the key text empty, since its flag is a decision and not a key.
    const OptionCase cases[] = {
        {3, uint32_t{1}, 0, "m_dwSkipMcc", "1"},
        {5, uint32_t{0}, 0, "m_dwConnType", "0"},
        {5, uint32_t{1}, 0, "m_dwConnType", "1"},
        {5, uint32_t{2}, 0, "m_dwConnType", "2"},
        {5, uint32_t{3}, 0, "m_dwConnType", "3"},
        {5, uint32_t{4}, kFailure, "m_dwConnType", "3"},
        {5, uint32_t{0xFFFFFFFF}, kFailure, "m_dwConnType", "3"},
        {10, uint32_t{1}, 0, "m_dwOptMccHttp", "1"},
        {11, std::string("10.1.2.3"), 0, "m_pszMcsIp", "\"10.1.2.3\""},
        {11, std::string(""), 0, "m_pszMcsIp", "\"\""},
        {11, std::monostate{}, 0, "m_pszMcsIp", "\"\""},
        {14, uint8_t{1}, 0, "m_cOptHybrid", "1"},
        {15, uint32_t{7}, 0, "m_dwOptValue15", "7"},
        {16, std::string("ID=a:RTT=30"), 0, "m_lpLocationID", "\"ID=a:RTT=30\"/11"},
        {16, std::string(""), 0, "m_lpLocationID", "\"\"/0"},
        {16, std::monostate{}, kFailure, "m_lpLocationID", "null/0"},
        {18, std::string("spa-7"), 0, "m_strSPALocationId", "\"spa-7\""},
        {19, std::string("https://gw.example:443"), 0, "m_strProxyGatewayAddr", "\"gw.example:443\""},
        {19, std::string("gw.example:443"), 0, "m_strProxyGatewayAddr", "\"gw.example:443\""},
        {19, std::string("a//b//c"), 0, "m_strProxyGatewayAddr", "\"b//c\""},
        {19, std::string("gw/path:1"), 0, "m_strProxyGatewayAddr", "\"gw/path:1\""},
        {19, std::string("//"), 0, "m_strProxyGatewayAddr", "\"\""},
        {22, uint32_t{0x3050000}, 0, "m_dwRequiredVer", std::to_string(0x3050000)},
        {23, uint32_t{5}, 0, "m_dwClientVer", std::to_string(0x1F0001)},
        {24, uint32_t{0x14}, 0, "m_dwFeatures", std::to_string(0x14)},
        {25, CMmReserveInfo(1, 1, "token", "second"), 0, "m_reserveInfo", "1/1/token/second"},
        {29, uint32_t{9}, 0, "m_dwOptValue15", "9"},
        {36, uint8_t{1}, 0, "m_cOptRoomFlag", "1"},
        {42, uint8_t{2}, 0, "m_strCertKey", "\"\""},
        {45, uint32_t{0x11000000}, 0, "m_dwFeatureToggle", std::to_string(0x11000000)},
        {48, uint32_t{0}, 0, "m_dwOptEnableCRC", "0"},
    };
    // Copied by value because PointerTo needs a variant it can hand out as non-const, and the
    // table is const.
    for (auto c : cases) {
        CompletedSession s(8, nullptr, nullptr);
        auto before = Snapshot(s);
        EXPECT_EQ(s.SetOpt(c.id, PointerTo(c.value)), c.result) << c.id;
        auto after = Snapshot(s);
        EXPECT_EQ(after.at(c.field), c.expected) << c.id;
        // The field that was meant to change is put back to its old text, so the comparison covers
        // exactly the others.
        after[c.field] = before[c.field];
        EXPECT_EQ(after, before) << "option " << c.id << " moved another field";
    }
}

TEST(SessionOptions, LaterValuesReplaceOrAddToEarlierOnes)
{
    CompletedSession s(8, nullptr, nullptr);
    uint32_t one = 1, two = 2, seven = 7, nine = 9;
    EXPECT_EQ(s.SetOpt(24, &one), 0);
    // The new bits are added to the stored ones: 1 | 2 gives 3.
    EXPECT_EQ(s.SetOpt(24, &two), 0);
    EXPECT_EQ(s.m_dwFeatures, 3u);  // bits are never cleared

    EXPECT_EQ(s.SetOpt(15, &seven), 0);
    // Options 15 and 29 write the same field, so the later call wins and 9 replaces 7.
    EXPECT_EQ(s.SetOpt(29, &nine), 0);
    EXPECT_EQ(s.m_dwOptValue15, 9u);

    // Each text replaces the copy before it.
    for (const char* text : {"first", "a longer second text", ""}) {
        // The texts go from 5 characters to 20 and then to none, so a copy that kept the old
        // buffer size or the old length would show up here.
        EXPECT_EQ(s.SetOpt(11, const_cast<char*>(text)), 0);
        EXPECT_STREQ(s.m_pszMcsIp, text);
        EXPECT_EQ(s.SetOpt(16, const_cast<char*>(text)), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(s.m_lpLocationID), s.m_dwLocationIDLen), text);
    }
    // A refused value keeps what was stored.
    uint32_t udp = 0, five = 5;
    EXPECT_EQ(s.SetOpt(5, &udp), 0);
    EXPECT_EQ(s.SetOpt(5, &five), kFailure);
    EXPECT_EQ(s.m_dwConnType, 0u);
    EXPECT_EQ(s.SetOpt(16, const_cast<char*>("ID=b:RTT=1")), 0);
    // Null is refused before the stored copy is given up, so the earlier text and its length
    // remain.
    EXPECT_EQ(s.SetOpt(16, nullptr), kFailure);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.m_lpLocationID), s.m_dwLocationIDLen), "ID=b:RTT=1");

    // Values are read without trusting their alignment.
    alignas(4) unsigned char raw[8] = {};
    const uint32_t toggles = 0x80000001;
    // The array is aligned to 4, so raw + 1 is certain to be misaligned for a uint32_t. memcpy
    // places the value there without a misaligned store.
    std::memcpy(raw + 1, &toggles, sizeof toggles);
    EXPECT_EQ(s.SetOpt(45, raw + 1), 0);
    EXPECT_EQ(s.m_dwFeatureToggle, toggles);
}

TEST(SessionOptions, EverySetOptIsLoggedAndSomeValuesToo)
{
    FreshLogCapture log;
    CompletedSession s(16, nullptr, nullptr);
    // Larger than 32 bits can hold (4294967295), so a shortened id in the log line would be
    // noticed.
    s.m_llConfId = 123456789012ull;
    uint32_t toggles = 0x01000000, crc = 0, any = 0;
    s.SetOpt(45, &toggles);
    s.SetOpt(48, &crc);
    // The value passed is 0, but the line checked below reports 2031617, which is 0x1F0001: the
    // option logs its own fixed version.
    s.SetOpt(23, &any);
    EXPECT_EQ(
        log.Count("CMmClientSession::SetOpt SessionType = 16, Conf id = 123456789012, Opt type = 45, this = ",
                  1),
        1u);
    EXPECT_EQ(log.Count("m_dwFeatureToggle = 16777216, this = ", 1), 1u);
    EXPECT_EQ(log.Count("CMmClientSession::SetOpt() m_dwOptEnableCRC = 0, this = ", 1), 1u);
    EXPECT_EQ(log.Count("Client VerInfo: 2031617, this = ", 1), 1u);
}

// Null values: the option keeps its field, the refusal is logged at level 3, and SetOpt
// still returns 0 (only option 16 fails). Nothing is dereferenced.
TEST(SessionOptions, NullValuesAreLoggedAndChangeNothing)
{
    struct NullCase {
        uint32_t id;
        const char* text;
        int result;
    };
    // Each text is the middle of the log line, between the SetOpt prefix and the session pointer.
    // Option 11 is absent because it accepts null and stores an empty text.
    const NullCase cases[] = {
        {3, "skip mcc flag, null", 0},
        {5, "connection type, null", 0},
        {10, "mcc http flag, null", 0},
        {14, "hybrid flag, null", 0},
        {15, "bo_sequ_id, null", 0},
        {16, "location id, null", kFailure},
        {18, "option spa_location_id value is NULL", 0},
        {19, "option proxy_ssl_gateway value is NULL", 0},
        {22, "Required VerInfo: Null", 0},
        {23, "Client VerInfo: Null", 0},
        {24, "FeatrueInfo: Null", 0},
        {25, "RevedInfo: Null", 0},
        {29, "bo_sequ_id, null", 0},
        {36, "harvelon flag, null", 0},
        {42, "certification flag, null", 0},
        {45, "feature toggle: null", 0},
        {48, "CMmClientSession::SetOpt() m_dwOptEnableCRC: lpValue = null", 0},
    };
    for (const auto& c : cases) {
        // A new capture for each row, so the count of 1 cannot include a line from an earlier
        // option.
        FreshLogCapture log;
        CompletedSession s(8, nullptr, nullptr);
        auto before = Snapshot(s);
        EXPECT_EQ(s.SetOpt(c.id, nullptr), c.result) << c.id;
        EXPECT_EQ(Snapshot(s), before) << c.id;
        EXPECT_EQ(log.Count(std::string("CMmClientSession::SetOpt ") + c.text + ", this = ", 3), 1u) << c.id;
        // The refusal must come from the option's own null check. Falling through to the unknown
        // id branch would also leave the fields unchanged, but it logs this text.
        EXPECT_EQ(log.Count("Unknow option type"), 0u) << c.id;
    }
}

TEST(SessionOptions, UnknownIdsAreRefused)
{
    uint32_t value = 1;
    // Id 6 is among them although GetOpt answers it: being readable does not make an option
    // settable.
    for (uint32_t id : {0u,  1u,  2u,  4u,  6u,  7u,  12u, 13u, 17u,  20u,        21u,
                        26u, 30u, 41u, 43u, 44u, 46u, 47u, 49u, 107u, 0xFFFFFFFFu}) {
        // Tried with a value and with null, since an unknown id is refused whatever is passed
        // along with it.
        for (void* passed : {static_cast<void*>(&value), static_cast<void*>(nullptr)}) {
            FreshLogCapture log;
            CompletedSession s(8, nullptr, nullptr);
            auto before = Snapshot(s);
            EXPECT_EQ(s.SetOpt(id, passed), kFailure) << id;
            EXPECT_EQ(Snapshot(s), before) << id;
            EXPECT_EQ(log.Count("CMmClientSession::SetOpt Unknow option type, this = ", 3), 1u) << id;
        }
    }
}

// GetOpt hands out pointers into the session for the ids it shares; the caller reads the
// current value through them.
TEST(SessionOptions, GetOptPointsIntoTheSession)
{
    CompletedSession s(8, nullptr, nullptr);
    uint32_t skip = 1, http = 1, sequence = 9, toggles = 0x20000000;
    uint8_t hybrid = 1;
    CMmReserveInfo reserve(2, 1, "token", "");
    s.SetOpt(3, &skip);
    s.SetOpt(10, &http);
    s.SetOpt(14, &hybrid);
    // Set through option 29 and read back below through 15, since both use one field.
    s.SetOpt(29, &sequence);
    s.SetOpt(25, &reserve);
    s.SetOpt(45, &toggles);

    struct Case {
        uint32_t id;
        const void* field;
    };
    const Case cases[] = {
        {3, &s.m_dwSkipMcc},     {10, &s.m_dwOptMccHttp}, {14, &s.m_cOptHybrid},
        {15, &s.m_dwOptValue15}, {25, &s.m_reserveInfo},  {45, &s.m_dwFeatureToggle},
    };
    // Comparing addresses proves that GetOpt shares the field itself rather than a copy, so the
    // pointer must not be used after the session is gone.
    for (const auto& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(s.GetOpt(c.id, &out), 0) << c.id;
        EXPECT_EQ(out, c.field) << c.id;
    }
    void* out = nullptr;
    s.GetOpt(3, &out);
    EXPECT_EQ(*static_cast<uint32_t*>(out), 1u);
    s.GetOpt(14, &out);
    // Option 14 is a single byte. Reading it as a uint32_t would take in the bytes next to it.
    EXPECT_EQ(*static_cast<uint8_t*>(out), 1u);
    s.GetOpt(15, &out);
    EXPECT_EQ(*static_cast<uint32_t*>(out), 9u);
    s.GetOpt(25, &out);
    EXPECT_EQ(*static_cast<CMmReserveInfo*>(out), reserve);
    s.GetOpt(45, &out);
    EXPECT_EQ(*static_cast<uint32_t*>(out), toggles);

    // Option 16: the raw bytes, not terminated; null until set.
    CompletedSession fresh(8, nullptr, nullptr);
    // Starts out non-null, so the null checked below must have been written by the call. The
    // result is 0 even though no ID is set, so callers have to check the pointer.
    out = &out;
    EXPECT_EQ(fresh.GetOpt(16, &out), 0);
    EXPECT_EQ(out, nullptr);
    fresh.SetOpt(16, const_cast<char*>("ID=x:RTT=2"));
    EXPECT_EQ(fresh.GetOpt(16, &out), 0);
    EXPECT_EQ(out, fresh.m_lpLocationID);
    // GetOpt gives no length, so it is taken from the session's own field.
    EXPECT_EQ(std::string(static_cast<char*>(out), fresh.m_dwLocationIDLen), "ID=x:RTT=2");
}

TEST(SessionOptions, GetOptRefusesWhatItDoesNotShare)
{
    FreshLogCapture log;
    CompletedSession s(8, nullptr, nullptr);
    // Drops whatever was logged while the session was built, so the empty log checked below speaks
    // for the GetOpt calls alone.
    log.Clear();
    // Several of these, such as 5, 11 and 24, can be set but not read. They fail without a log
    // line and leave the caller's pointer at the marker.
    for (uint32_t id : {0u, 4u, 5u, 11u, 18u, 19u, 22u, 23u, 24u, 29u, 36u, 48u, 99u}) {
        int marker = 0;
        void* out = &marker;
        EXPECT_EQ(s.GetOpt(id, &out), kFailure) << id;
        EXPECT_EQ(out, &marker) << id;
    }
    EXPECT_TRUE(log.Lines().empty());

    // Option 3 is readable, so the null output pointer is the only reason for this failure, and
    // unlike the ids above it is logged.
    EXPECT_EQ(s.GetOpt(3, nullptr), kFailure);
    EXPECT_EQ(log.Count("Failed: lpValue", 3), 1u);
}

}  // namespace
