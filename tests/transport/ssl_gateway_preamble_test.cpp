/*
 * Compares the bytes BuildSslGatewayPreamble writes with literal text, and checks which input it
 * refuses. One test joins a fixed head to the lines each table row expects. The other puts control
 * bytes into the values that come from outside and expects an error that names the field. Both
 * prefill the output with a marker, so a success has to replace it and a refusal has to leave it
 * alone.
 */
#include "transport/ssl_gateway_preamble.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using _NEWCS_::BuildSslGatewayPreamble;
using _NEWCS_::SslGatewayPreambleInput;

// Common start of every expected text. The comparison is byte for byte, so the line break between
// "GET /" and "HTTP/1.1" is part of what is checked.
constexpr const char* kHead =
    "GET /\r\nHTTP/1.1\r\nExpires: Mon, 18 May 1974 00:00:00 GMT\r\nPragma: no-cache\r\n"
    "Accept: application/qimvo-ssl-gateway, */*\r\n";

// One row of input and the text it must give. Since kHead is put in front by the loop, expected
// starts at the redirection address line and runs to the blank line that ends the preamble.
struct PreambleCase {
    const char* name;
    uint32_t serverType;
    bool dataTransport;
    uint32_t mediaType;
    uint32_t dmz;
    const char* location;
    std::string expected;  // after the fixed head
};

TEST(SslGatewayPreamble, ByteExactTexts)
{
    // Server type 1 puts "X-" before the address, location and option names, while the DMZ address
    // line is spelled the same for both types. The media line needs a data transport and server
    // type 1: media 1 and 3 give "QMV-MediaType: 1", 2 and 4 give 2, and 5 gives no line.
    const std::vector<PreambleCase> cases = {
        {"server type 0, no location", 0, false, 0, 0, "",
         "QMV-Redirection-Address: tcp://mcs.example:443\r\nQMV-Redirection-Option: 1\r\n\r\n"},
        {"server type 0, location", 0, false, 0, 0, "LOC7",
         "QMV-Redirection-Address: tcp://mcs.example:443\r\nQMV-Location-ID: LOC7\r\n"
         "QMV-Redirection-Option: 1\r\n\r\n"},
        {"server type 1, location", 1, false, 0, 0, "LOC7",
         "X-QMV-Redirection-Address: tcp://mcs.example:443\r\nX-QMV-Location-ID: LOC7\r\n"
         "X-QMV-Redirection-Option: 1\r\n\r\n"},
        {"server type 1, command transport has no media line", 1, false, 1, 0, "",
         "X-QMV-Redirection-Address: tcp://mcs.example:443\r\nX-QMV-Redirection-Option: 1\r\n\r\n"},
        {"DMZ, server type 0", 0, false, 0, 1, "",
         "X-Qmv-Redirection-Enc-Addr: ENC+addr/==\r\nQMV-Redirection-Option: 1\r\n\r\n"},
        {"DMZ, server type 1, location", 1, false, 0, 1, "L",
         "X-Qmv-Redirection-Enc-Addr: ENC+addr/==\r\nX-QMV-Location-ID: L\r\nX-QMV-Redirection-Option: "
         "1\r\n\r\n"},
        {"data, server type 1, media 1", 1, true, 1, 0, "",
         "X-QMV-Redirection-Address: tcp://mcs.example:443\r\nX-QMV-Redirection-Option: 1\r\n"
         "QMV-MediaType: 1\r\n\r\n"},
        {"data, server type 1, media 3", 1, true, 3, 0, "",
         "X-QMV-Redirection-Address: tcp://mcs.example:443\r\nX-QMV-Redirection-Option: 1\r\n"
         "QMV-MediaType: 1\r\n\r\n"},
        {"data, server type 1, media 2, DMZ", 1, true, 2, 1, "",
         "X-Qmv-Redirection-Enc-Addr: ENC+addr/==\r\nX-QMV-Redirection-Option: 1\r\nQMV-MediaType: "
         "2\r\n\r\n"},
        {"data, server type 1, media 4", 1, true, 4, 0, "",
         "X-QMV-Redirection-Address: tcp://mcs.example:443\r\nX-QMV-Redirection-Option: 1\r\n"
         "QMV-MediaType: 2\r\n\r\n"},
        {"data, server type 1, media 5", 1, true, 5, 0, "",
         "X-QMV-Redirection-Address: tcp://mcs.example:443\r\nX-QMV-Redirection-Option: 1\r\n\r\n"},
        {"data, server type 0, media 1", 0, true, 1, 0, "",
         "QMV-Redirection-Address: tcp://mcs.example:443\r\nQMV-Redirection-Option: 1\r\n\r\n"},
    };
    for (const PreambleCase& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayParam param{"mcs.example:443", c.location, 1};
        // The order differs from PreambleCase: here the media type comes before the data flag. The
        // encrypted address is passed in every row, so rows with dmz 0 also prove that it stays
        // out of the text.
        SslGatewayPreambleInput in{c.serverType, c.mediaType, c.dataTransport, c.dmz, "ENC+addr/==", &param};
        CCmString out = "untouched";
        // A failure here ends the whole test, so later rows do not run; the trace tells which row
        // it was.
        ASSERT_EQ(BuildSslGatewayPreamble(in, out), CM_OK);
        EXPECT_EQ(out, kHead + c.expected);
    }
}

// A value that would end a header line early is refused; the refusal names the field,
// and a value the preamble does not carry is not looked at.
TEST(SslGatewayPreamble, ControlBytesInOutsideValuesAreRefused)
{
    struct Case {
        const char* name;
        GatewayParam param;
        uint32_t dmz;
        std::string encAddr;
        CmResult expected;
        std::string_view field;
    };
    // With dmz 1 the encrypted address is carried and the gateway address ignored, and with dmz 0
    // the reverse, which is what the two "not read" rows rely on. The NUL row passes the length 3
    // explicitly, because a string built from the bare literal would stop after "L" and hold no
    // NUL.
    const std::vector<Case> cases = {
        {"CR LF in the gateway address",
         {"mcs:443\r\nX-Evil: 1", "", 0},
         0,
         "",
         CM_ERROR_FAILURE,
         "gateway address"},
        {"LF in the location id", {"mcs:443", "L\nX: y", 0}, 0, "", CM_ERROR_FAILURE, "location id"},
        {"NUL in the location id",
         {"mcs:443", std::string("L\0x", 3), 0},
         0,
         "",
         CM_ERROR_FAILURE,
         "location id"},
        {"DEL in the encrypted address",
         {"mcs:443", "", 0},
         1,
         "enc\x7F",
         CM_ERROR_FAILURE,
         "encrypted redirection address"},
        {"tab in the encrypted address",
         {"mcs:443", "", 0},
         1,
         "a\tb",
         CM_ERROR_FAILURE,
         "encrypted redirection address"},
        {"unused encrypted address is not read", {"mcs:443", "", 0}, 0, "x\r\n", CM_OK, ""},
        {"unused gateway address is not read", {"mcs\r\n", "", 0}, 1, "enc", CM_OK, ""},
        {"bytes above 0x7F pass", {"m\xC3\xA9s:443", "\xFF", 0}, 0, "", CM_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SslGatewayPreambleInput in{1, 0, false, c.dmz, c.encAddr, &c.param};
        CCmString out = "untouched";
        std::string_view field;
        EXPECT_EQ(BuildSslGatewayPreamble(in, out, &field), c.expected);
        EXPECT_EQ(field, c.field);
        if (c.expected != CM_OK) {
            // A refusal must not leave a half-built preamble behind, so the marker has to survive.
            EXPECT_EQ(out, "untouched");
        }
    }
    // A default-built input must give the null pointer error. This call also omits the field
    // argument, which shows that callers may do without it.
    SslGatewayPreambleInput none;
    CCmString out;
    EXPECT_EQ(BuildSslGatewayPreamble(none, out), CM_ERROR_NULL_POINTER);
}

}  // namespace
