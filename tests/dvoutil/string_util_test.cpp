/*
 * Tests the string helpers: formatting, comparing, checking, random texts, splitting, trimming,
 * case mapping and UTF conversion. Most cases are fixed pairs of input and result. The address
 * check and the two converters are also compared with an independent implementation, std::regex or
 * Python, on seeded random input, so a failure can be repeated. One test replaces the process-wide
 * random source to make random texts predictable, and a guard object removes it again.
 */
#include "dvoutil/string_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
// GCC 12 sees std::regex's own state copies as maybe uninitialised under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <cstring>
#include <set>

#include "support/log_capture.h"
#include "support/python_ref.h"
#include "dvoutil/random_bytes.h"

namespace dvoutil {
namespace {

using ::testing::ElementsAre;

TEST(StringUtilTest, FormatWholeTexts)
{
    EXPECT_EQ(StringUtil::format("%d-%s", 7, "x"), "7-x");
    // 1023 and 1024 lie on either side of a 1024-byte buffer once the terminating zero is counted;
    // the larger lengths show that the result is not cut off.
    for (size_t length : {0u, 1023u, 1024u, 5000u, 70000u}) {
        const std::string text(length, 'q');
        const std::string out = StringUtil::format("%s", text.c_str());
        EXPECT_EQ(out, text) << length;
        EXPECT_EQ(out.size(), length);
    }
    EXPECT_EQ(StringUtil::format("%s|%s", std::string(3000, 'a').c_str(), "end"), std::string(3000, 'a') + "|end");
    EXPECT_EQ(StringUtil::format(nullptr), "");
}

TEST(StringUtilTest, Comparisons)
{
    EXPECT_TRUE(StringUtil::equals("abc", "abc"));
    EXPECT_FALSE(StringUtil::equals("abc", "abC"));
    // The view holds 3 bytes with a zero in the middle, so the comparison must go by length and
    // not stop at the zero.
    EXPECT_FALSE(StringUtil::equals(std::string_view("a\0b", 3), "a"));
    EXPECT_TRUE(StringUtil::equalsIgnoreCase("HeLLo", "hello"));
    EXPECT_FALSE(StringUtil::equalsIgnoreCase("hello", "hell"));
    EXPECT_TRUE(StringUtil::containsIgnoreCase("Some TEXT", "text"));
    // An empty search text is found in "x", but not in an empty text.
    EXPECT_TRUE(StringUtil::containsIgnoreCase("x", ""));
    EXPECT_FALSE(StringUtil::containsIgnoreCase("", ""));
    EXPECT_TRUE(StringUtil::contains("abc", 'b'));
    EXPECT_FALSE(StringUtil::contains("abc", 'd'));

    // The bound is the last index compared, not a count: with 3, the indices 0 to 3 are checked.
    // "abcdX" and "abcdY" first differ at index 4 and pass, while "abcX" and "abcY" differ at
    // index 3 and fail.
    EXPECT_TRUE(StringUtil::equalsBounded("abcdX", "abcdY", 3));
    EXPECT_FALSE(StringUtil::equalsBounded("abcX", "abcY", 3));
    // The comparison ends at the terminating zero, so a bound beyond both texts does no harm.
    EXPECT_TRUE(StringUtil::equalsBounded("ab", "ab", 5));
    EXPECT_FALSE(StringUtil::equalsBounded("ab", "abc", 5));
    // Bounds of 0, 4097 and -1 are refused, even though the two texts are equal.
    for (int n : {0, 4097, -1}) EXPECT_FALSE(StringUtil::equalsBounded("a", "a", n)) << n;
    EXPECT_FALSE(StringUtil::equalsBounded(nullptr, "a", 1));
}

TEST(StringUtilTest, Tests)
{
    struct Case {
        const char* text;
        bool number;
    };
    // A lone minus sign counts as a number, and leading zeros are fine. A plus sign, or a minus
    // sign after the first character, is not accepted.
    for (const Case& c : {Case{"-", true}, Case{"", false}, Case{"-12", true}, Case{"1-2", false}, Case{"+1", false}, Case{"0042", true},
                          Case{"4a", false}})
        EXPECT_EQ(StringUtil::isNumber(c.text), c.number) << c.text;
    EXPECT_TRUE(StringUtil::isAlphaNumeric('z'));
    EXPECT_FALSE(StringUtil::isAlphaNumeric('_'));
}

// The address test against std::regex with the same expression, on short texts where
// the engine's recursion is harmless.
TEST(StringUtilTest, IsEmailAgreesWithTheExpression)
{
    const std::regex expression(
        "^[a-zA-Z0-9!#$%&'*+\\-/=?^_`{|}~]+(\\.[a-zA-Z0-9!#$%&'*+\\-/=?^_`{|}~]+)*@[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?"
        "(\\.[a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?)*\\.[a-zA-Z]{2,253}$");
    std::vector<std::string> texts = {"a@b.cd", "john.doe@example.com", "a..b@c.de", ".a@b.cd", "a@b", "a@-b.cd", "a@b-.cd", "a@b.c",
                                      "a@b.c1", "a@@b.cd", "a b@c.de", "x@" + std::string(63, 'l') + ".com",
                                      "x@" + std::string(64, 'l') + ".com", "a@b.cd.", "#!$%&'*+-/=?^_`{|}~@x-y.z.org", ""};
    std::mt19937 random(7);
    // Ten characters, among them '@', '.' and '-', so that short random texts often come close to
    // a valid address.
    const std::string alphabet = "ab.@-_1Z!";
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (size_t n = 1 + random() % 12; n > 0; --n) text += alphabet[random() % alphabet.size()];
        texts.push_back(text);
    }
    for (const auto& text : texts) EXPECT_EQ(StringUtil::isEmail(text), std::regex_match(text, expression)) << text;
    // Left out of the comparison above, since std::regex could run out of stack on a text this
    // long. The answer is false because nothing follows the '@'.
    EXPECT_FALSE(StringUtil::isEmail(std::string(1 << 20, 'a') + "@"));
}

TEST(StringUtilTest, RandomTexts)
{
    EXPECT_EQ(StringUtil::randomString(0), "");
    EXPECT_EQ(StringUtil::randomString(-3), "");
    // 36 characters: ten digits, a to j in lower case and K to Z in upper case.
    const std::string alphabet = "0123456789abcdefghijKLMNOPQRSTUVWXYZ";
    std::set<char> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string text = StringUtil::randomString(16);
        ASSERT_EQ(text.size(), 16u);
        for (char c : text) {
            EXPECT_NE(alphabet.find(c), std::string::npos) << c;
            seen.insert(c);
        }
    }
    // 50 texts of 16 give 800 characters, so missing even one of the 36 is very unlikely; the
    // limit of 30 leaves room for chance.
    EXPECT_GT(seen.size(), 30u);
    EXPECT_NE(StringUtil::randomString(32), StringUtil::randomString(32));

    // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which
    // carries the variant bits.
    const std::regex guid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string a = StringUtil::createGuidString(), b = StringUtil::createGuidString();
    EXPECT_TRUE(std::regex_match(a, guid)) << a;
    EXPECT_NE(a, b);
}

// Restores getrandom when a test that installed a source ends.
struct ScopedRandomSource {
    explicit ScopedRandomSource(detail::RandomSource source) { detail::setRandomSource(std::move(source)); }
    ~ScopedRandomSource() { detail::setRandomSource({}); }
};

TEST(StringUtilTest, RandomTextsFromInstalledSource)
{
    // The first draw is all 0xFF, above the last whole multiple of 36: drawn again.
    int draws = 0;
    // Declared after draws, which the lambda holds by reference, so the source is removed before
    // the counter goes out of scope.
    ScopedRandomSource source([&](void* out, size_t length) {
        std::memset(out, draws++ == 0 ? 0xFF : 0x00, length);
    });
    // 7 * 36 = 252, so a byte of 255 is rejected, as keeping it would favour the first characters
    // of the alphabet. Byte 0 then selects '0'. Two draws in total show that bytes are fetched in
    // blocks, not one per character.
    EXPECT_EQ(StringUtil::randomString(4), "0000");
    EXPECT_EQ(draws, 2);
    // Version and variant bits are forced over whatever the source gives.
    EXPECT_EQ(StringUtil::createGuidString(), "00000000-0000-4000-8000-000000000000");
}

TEST(StringUtilTest, EditingAndSplitting)
{
    EXPECT_EQ(StringUtil::removeChar("a-b-c", '-'), "abc");
    EXPECT_EQ(StringUtil::removeChar("", '-'), "");
    EXPECT_EQ(StringUtil::replaceAllIgnoreCase("Foo foo FOO", "foo", "bar"), "bar bar bar");
    // Text that was just inserted is not searched again, otherwise replacing "a" by "aa" would not
    // end.
    EXPECT_EQ(StringUtil::replaceAllIgnoreCase("aaa", "a", "aa"), "aaaaaa");
    // An empty search text matches nowhere, and the input comes back unchanged.
    EXPECT_EQ(StringUtil::replaceAllIgnoreCase("abc", "", ""), "abc");
    EXPECT_EQ(StringUtil::replaceAllIgnoreCase("abc", "", "x"), "abc");

    // Pieces are trimmed and empty ones are kept, also the one after a final comma. Each character
    // of the second argument is a separator by itself, and with no separators the whole text is
    // one trimmed piece.
    EXPECT_THAT(StringUtil::split("a, b,,c", ","), ElementsAre("a", "b", "", "c"));
    EXPECT_THAT(StringUtil::split(" a , b, ", ","), ElementsAre("a", "b", ""));
    EXPECT_THAT(StringUtil::split("a;b,c", ",;"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(StringUtil::split("  x ", ""), ElementsAre("x"));
    EXPECT_TRUE(StringUtil::split("", ",").empty());
    // Here the second argument is one separator as a whole, and empty pieces are dropped:
    // "a::b::::c" gives three pieces where split would keep a blank one.
    EXPECT_THAT(StringUtil::splitByString(" a , b, ", ","), ElementsAre("a", "b"));
    EXPECT_THAT(StringUtil::splitByString("a::b::::c", "::"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(StringUtil::splitByString("abc", ""), ElementsAre("abc"));
    EXPECT_TRUE(StringUtil::splitByString("", ",").empty());

    EXPECT_EQ(StringUtil::trimChar("   ", ' '), "");
    // Differs from trimChar when the text consists of nothing but the trimmed character: it is
    // then returned whole instead of empty.
    EXPECT_EQ(StringUtil::trimCharKeepBlank("   ", ' '), "   ");
    EXPECT_EQ(StringUtil::trimCharKeepBlank("", ' '), "");
    EXPECT_EQ(StringUtil::trimChar("xxaxx", 'x'), "a");
    EXPECT_EQ(StringUtil::trim("\t a b \n", " \t\n"), "a b");
    EXPECT_EQ(StringUtil::trim(" \t", " \t"), "");
}

TEST(StringUtilTest, CaseMapping)
{
    // Case mapping covers the ASCII letters; bytes and units above that range pass through, so
    // UTF-8 sequences are not damaged.
    EXPECT_EQ(StringUtil::toLower("AbC\xC4z"), "abc\xC4z");
    EXPECT_EQ(StringUtil::toUpper("AbC\xE4z"), "ABC\xE4Z");
    EXPECT_EQ(StringUtil::toLower(std::u16string(u"AZ\u00C4\u4E2Dq")), u"az\u00C4\u4E2Dq");
    EXPECT_EQ(StringUtil::toUpper(std::u16string(u"az\u00E4")), u"AZ\u00E4");
}

// Writes the low byte first, whatever the byte order of the machine, to match Python's utf-16-le:
// 0x4E2D becomes 2D 4E.
std::string Utf16Bytes(const std::u16string& text)
{
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

TEST(StringUtilTest, ConversionsOfEmptyTextsLogNothing)
{
    testsupport::ScopedCapture capture;
    EXPECT_EQ(StringUtil::unicodetoUtf8(std::u16string()), "");
    EXPECT_EQ(StringUtil::unicodetoUtf8(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(StringUtil::utf8toUnicode(std::string()), u"");
    EXPECT_EQ(StringUtil::utf8toUnicode(static_cast<const char*>(nullptr)), u"");
    EXPECT_TRUE(capture.texts().empty());
}

// UTF-8 to UTF-16 against Python's codec with errors="replace" (one U+FFFD per maximal
// ill-formed subpart), on valid, truncated, overlong, surrogate and random input.
TEST(StringUtilTest, Utf8ToUtf16MatchesPython)
{
    // The last but one text is written as two literals because a 'b' directly after \xB8 would be
    // read as another hex digit. A truncated sequence such as E4 B8 gives one U+FFFD, while C0 AF
    // gives two, as C0 cannot start a valid sequence.
    std::vector<std::string> inputs = {"plain", "\xC3\xA4\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3", "\xE4\xB8", "\xF0\x9F\x98", "\xC0\xAF",
                                       "\xE0\x80\xAF", "\xED\xA0\x80", "\xED\x9F\xBF", "\xF4\x90\x80\x80", "\xF5\x80", "\xFF\xFEx",
                                       "\x80\x80", "a\xE4\xB8" "b", "\xF0\x90\x80\xC3\xA4"};
    std::mt19937 random(99);
    for (int i = 0; i < 200; ++i) {
        std::string bytes;
        for (size_t n = random() % 24; n > 0; --n) {
            const uint32_t r = random();
            // About a third each of continuation bytes (0x80 to 0xBF), lead bytes (0xC0 to 0xFF)
            // and ASCII, so that broken sequences are frequent.
            bytes += static_cast<char>(r % 3 == 0 ? 0x80 + r % 0x40 : (r % 3 == 1 ? 0xC0 + r % 0x40 : r % 0x80));
        }
        inputs.push_back(bytes);
    }
    // The inputs go to Python in one batch, and the answers come back in the same order.
    const auto expected = testsupport::RunPythonReference(
        "for i in range(count):\n    wr(i, rd(i).decode('utf-8', 'replace').encode('utf-16-le', 'surrogatepass'))\n", inputs);
    // A short reply would make the loop below read past the end of expected.
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(Utf16Bytes(StringUtil::utf8toUnicode(inputs[i])), expected[i]) << testsupport::ToHexText(inputs[i]);
}

// UTF-16 to UTF-8: unpaired surrogates become U+FFFD, as Python's UTF-16 decoder with
// errors="replace" does.
TEST(StringUtilTest, Utf16ToUtf8MatchesPython)
{
    // In D800 D800 DC00 the first unit is unpaired and becomes U+FFFD, while the other two form a
    // valid pair. The last text checks that 0xFFFF and a zero unit pass through and that the zero
    // does not end the text.
    std::vector<std::u16string> texts = {u"plain", u"\u00E4\u4E2D", u"\U0001F600", {char16_t(0xD800)}, {char16_t(0xDC00)},
                                         {char16_t(0xD83D), u'x'}, {u'x', char16_t(0xDE00)}, {char16_t(0xDC00), char16_t(0xD800)},
                                         {char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}, {char16_t(0xFFFF), char16_t(0)}};
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i) {
        std::u16string text;
        for (size_t n = random() % 16; n > 0; --n) {
            const uint32_t r = random();
            // One value in four is forced into the surrogate range 0xD800 to 0xDFFF, which plain
            // random units would hit just once in 32.
            text += static_cast<char16_t>(r % 4 == 0 ? 0xD800 + r % 0x800 : r % 0x10000);
        }
        texts.push_back(text);
    }
    std::vector<std::string> inputs;
    for (auto& text : texts) inputs.push_back(Utf16Bytes(text));
    const auto expected =
        testsupport::RunPythonReference("for i in range(count):\n    wr(i, rd(i).decode('utf-16-le', 'replace').encode('utf-8'))\n", inputs);
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(StringUtil::unicodetoUtf8(texts[i]), expected[i]) << testsupport::ToHexText(inputs[i]);
}

}  // namespace
}  // namespace dvoutil
