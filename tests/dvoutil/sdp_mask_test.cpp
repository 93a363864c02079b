// SDP texts as they go into log lines: only the values of the secret lines go.

#include "foundation/sdp_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    // Names the row in a failure message, as the SDP texts are long and look alike.
    const char* what;
    std::string in;
    std::string out;
};

// Whatever the length of the value, three asterisks replace it, so the output does not tell how
// long the secret was; an empty value gets them too.
TEST(SdpMask, SecretLineValuesBecomeStars)
{
    // A CR belongs to the line ending just when an LF follows it directly; elsewhere it is part of
    // the value and goes with it. The name must start the line and be followed by its colon, so "x
    // a=ice-pwd:" and "a=ice-pwdx:" stay. The ice-ufrag line is not treated as secret.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"no secret line, CR LF", "v=0\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:Uf1\r\n",
         "v=0\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:Uf1\r\n"},
        {"no secret line, LF", "v=0\nc=IN IP4 10.0.0.1\n", "v=0\nc=IN IP4 10.0.0.1\n"},
        {"one password, CR LF", "v=0\r\na=ice-ufrag:Uf1\r\na=ice-pwd:Secret+Pwd/123\r\nm=video 9\r\n",
         "v=0\r\na=ice-ufrag:Uf1\r\na=ice-pwd:***\r\nm=video 9\r\n"},
        {"one password, LF", "a=ice-pwd:Secret+Pwd/123\nm=video 9\n", "a=ice-pwd:***\nm=video 9\n"},
        {"password and key, CR LF",
         "a=ice-pwd:p4ss\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n",
         "a=ice-pwd:***\r\na=crypto:***\r\n"},
        {"password and key, mixed endings", "a=crypto:1 AES_CM inline:KEY\na=ice-pwd:p4ss\r\nm=audio 9\n",
         "a=crypto:***\na=ice-pwd:***\r\nm=audio 9\n"},
        {"last line without ending", "m=audio 9\r\na=ice-pwd:tail", "m=audio 9\r\na=ice-pwd:***"},
        {"empty value", "a=ice-pwd:\r\n", "a=ice-pwd:***\r\n"},
        {"a CR inside the value goes with it", "a=ice-pwd:ab\rcd\n", "a=ice-pwd:***\n"},
        {"only at a line's start", "x a=ice-pwd:seen\r\na=ice-pwdx:seen\r\n", "x a=ice-pwd:seen\r\na=ice-pwdx:seen\r\n"},
        {"empty lines kept", "\r\n\na=ice-pwd:p\r\n\r\n", "\r\n\na=ice-pwd:***\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(torvel::MaskSdpSecrets(c.in), c.out) << c.what;
}

}  // namespace
