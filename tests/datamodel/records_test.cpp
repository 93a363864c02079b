/*
 * Checks the wire form and the copying rules of channel, roster and media records against bytes
 * written by hand as hex. Records are built in memory to match those strings, so an encoder is
 * compared with bytes it did not produce itself. Encoding goes into a block of exactly the
 * reported length, and the golden bytes are then decoded and encoded again. Later tests take the
 * edges one at a time: decoding over old contents, counts larger than the data, missing media,
 * reference counts and lookups. Several count captured log lines, so the calls made before such a
 * count matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "foundation/channel_info.h"
#include "foundation/roster_info.h"
#include "foundation/roster_media.h"
#include "support/block_util.h"
#include "support/log_capture.h"

namespace {

using testsupport::BlockOfHex;
using testsupport::HexOf;
using testsupport::Readable;

// Written from the field tables, field by field.
constexpr const char* kChannelDefault = "00000000 00000000 00000000 | 0000 | 05";
// A text is a big-endian u16 length followed by its bytes, with no terminator: 0002 6162 is "ab".
// The record is therefore 12 + 4 + 1 = 17 bytes long.
constexpr const char* kChannelFull = "20500007 30500001 40500002 | 0002 6162 | 01";
// The user id is fourth on the wire, between the three leading integers and the name, though
// RosterAb sets it after construction.
constexpr const char* kRosterA = "00000001 00000002 00000003 | 20500007 | 0002 6162 | 00000004";
// With no text, payloads or extensions, the lengths and counts are still written: 12 + 2 + 4 + 2 +
// 2 = 22 bytes.
constexpr const char* kMediaEmpty = "00000000 00000000 00000000 | 0000 | 00000000 | 0000 | 0000";
// After 19 leading bytes come the payload count, the payload's type and name, its stream count,
// the stream, the extension count and the extension: 19 + 2 + 7 + 2 + 15 + 2 + 9 = 56 bytes. An
// extension has its id before its text, the reverse of the arguments of AddRtpHeadExt.
constexpr const char* kMediaFull =
    "02000301 00000001 00000002 | 0001 76 | 00000007 |"
    " 0001 | 64 0004 48323634 | 0001 | 01 02 0000001e 0001 61 0001 62 0001 63 |"
    " 0001 | 0003 0005 75726e3a78";
// Streams follow directly behind their own payload. Their first bytes run from 01 to 04 across
// both payloads, so a wrong order or nesting shows in the hex.
constexpr const char* kMediaTwoPayloads =
    "00000009 00000000 00000000 | 0000 | 00000000 |"
    " 0002 | 60 0000 0002 | 01 00 00000000 0000 0000 0000 | 02 00 00000000 0000 0000 0000"
    "      | 61 0000 0002 | 03 00 00000000 0000 0000 0000 | 04 00 00000000 0000 0000 0000 |"
    " 0000";

// The six stream fields all differ, so two swapped fields would change the encoded bytes.
CMediaPayLoad H264()
{
    CMediaPayLoad payload(0x64, "H264");
    payload.AddSimulStream(CMediaPTSimulStream(1, 2, 30, "a", "b", "c"));
    return payload;
}

// Must stay in step with kMediaFull, where the same values appear as wire bytes, for example 30 as
// 0000001e. A change on one side alone breaks the golden test.
CMmRosterMedia FullMedia()
{
    CMmRosterMedia media(0x02000301, mediaType_e(1), mediaStatus_e(2), "v", 7, {H264()});
    media.AddRtpHeadExt("urn:x", 3);
    return media;
}

// In-memory counterpart of kRosterA. The constructor used here takes no user id, so it is set
// separately.
CMmRosterInfo RosterAb()
{
    CMmRosterInfo roster(1, 2, 3, "ab", 4);
    roster.SetUserId(CMmSID(0x20500007u));
    return roster;
}

// The block has room for exactly length bytes: an encoder that writes more fails, and one that
// writes less yields a shorter string. The check is an EXPECT because a gtest ASSERT needs a
// function that returns void.
std::string EncodeExact(const std::function<CmResult(CCmMessageBlock&)>& encode, uint32_t length)
{
    CCmMessageBlock block(length);
    EXPECT_EQ(encode(block), CM_OK);
    return Readable(block);
}

// Each row is encoded, encoded into too little room, decoded, encoded again from the decoded
// object, and finally decoded from every shorter prefix. A new record form needs only a row in the
// table.
TEST(Records, GoldenEncodings)
{
    const CMmChannelInfo channelDefault;
    const CMmChannelInfo channelFull(CMmSID(0x20500007u), CMmSID(0x30500001u), CMmSID(0x40500002u), "ab", 1);
    const CMmRosterInfo rosterAb = RosterAb();
    CMmRosterInfo rosterWithMedia = RosterAb();
    CMmRosterMedia full = FullMedia();
    rosterWithMedia.UpdateRoserMedia(full);
    const CMmRosterMedia mediaEmpty(0, mediaType_e(0), mediaStatus_e(0), "", 0, {});
    // The streams must be added before mediaTwo is built, because its braced list copies the two
    // payloads as they are at that moment.
    CMediaPayLoad p60(0x60, ""), p61(0x61, "");
    p60.AddSimulStream(CMediaPTSimulStream(1, 0, 0, "", "", ""));
    p60.AddSimulStream(CMediaPTSimulStream(2, 0, 0, "", "", ""));
    p61.AddSimulStream(CMediaPTSimulStream(3, 0, 0, "", "", ""));
    p61.AddSimulStream(CMediaPTSimulStream(4, 0, 0, "", "", ""));
    const CMmRosterMedia mediaTwo(9, mediaType_e(0), mediaStatus_e(0), "", 0, {p60, p61});

    struct Case {
        const char* name;
        std::function<CmResult(CCmMessageBlock&)> encode;
        // The second argument receives a function that encodes the object just decoded. This hides
        // the record's type, so one loop can serve all three classes.
        std::function<CmResult(CCmMessageBlock&, std::function<CmResult(CCmMessageBlock&)>&)> decodeAndReencode;
        uint32_t length;
        std::string hex;
    };
    // One form of one record: its encoder, decoder and length, and its golden bytes.
    auto form = []<class R>(const char* name, const R& record, CmResult (R::*encode)(CCmMessageBlock&) const,
                            CmResult (R::*decode)(CCmMessageBlock&), uint32_t (R::*length)() const, std::string hex) {
        // The record is captured by reference and must outlive the table, which is why the records
        // are named locals declared ahead of it.
        return Case{name, [&record, encode](CCmMessageBlock& b) { return (record.*encode)(b); },
                    [encode, decode](CCmMessageBlock& in, std::function<CmResult(CCmMessageBlock&)>& again) {
                        // Shared ownership keeps the decoded record alive for the function stored
                        // in again, which runs after this lambda has returned.
                        auto decoded = std::make_shared<R>();
                        CmResult rv = ((*decoded).*decode)(in);
                        again = [decoded, encode](CCmMessageBlock& b) { return ((*decoded).*encode)(b); };
                        return rv;
                    },
                    (record.*length)(), hex};
    };
    using Ch = CMmChannelInfo;
    using Ro = CMmRosterInfo;
    using Me = CMmRosterMedia;
    // Form B is form A plus a flag byte, with a whole media record behind a flag of 1. That gives
    // 24 + 1 = 25 bytes without media and 24 + 1 + 56 = 81 with kMediaFull.
    const Case cases[] = {
        form("channel default", channelDefault, &Ch::Encode, &Ch::Decode, &Ch::GetLength, kChannelDefault),
        form("channel", channelFull, &Ch::Encode, &Ch::Decode, &Ch::GetLength, kChannelFull),
        form("roster form A", rosterAb, &Ro::Encode, &Ro::Decode, &Ro::GetLength, kRosterA),
        form("roster form B, no media", rosterAb, &Ro::Encode2, &Ro::Decode2, &Ro::GetLength2,
             std::string(kRosterA) + "| 00"),
        form("roster form B, media", rosterWithMedia, &Ro::Encode2, &Ro::Decode2, &Ro::GetLength2,
             std::string(kRosterA) + "| 01 |" + kMediaFull),
        form("media empty", mediaEmpty, &Me::Encode, &Me::Decode, &Me::GetLength, kMediaEmpty),
        form("media full", full, &Me::Encode, &Me::Decode, &Me::GetLength, kMediaFull),
        form("media two payloads", mediaTwo, &Me::Encode, &Me::Decode, &Me::GetLength, kMediaTwoPayloads),
    };
    // Lengths added up from field sizes, independent of the strings: three u32, an empty text and
    // one byte make 3 * 4 + 2 + 1 = 15.
    EXPECT_EQ(channelDefault.GetLength(), 15u);
    EXPECT_EQ(rosterAb.GetLength(), 24u);
    EXPECT_EQ(rosterAb.GetLength2(), 25u);
    EXPECT_EQ(mediaEmpty.GetLength(), 22u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string golden = HexOf(c.hex);
        // The golden string has two hex digits for each byte, hence the factor 2.
        EXPECT_EQ(c.length * 2, golden.size());
        EXPECT_EQ(EncodeExact(c.encode, c.length), golden);
        // One byte less of room fails.
        CCmMessageBlock tooSmall(c.length - 1);
        EXPECT_EQ(c.encode(tooSmall), CM_ERROR_FAILURE);

        auto in = BlockOfHex(c.hex);
        std::function<CmResult(CCmMessageBlock&)> again;
        ASSERT_EQ(c.decodeAndReencode(*in, again), CM_OK);
        // The decoder must consume the whole record; bytes left over would be taken for the start
        // of whatever follows in a larger message.
        EXPECT_EQ(in->GetChainedLength(), 0u);
        EXPECT_EQ(EncodeExact(again, c.length), golden);

        // Every truncation fails, and never reads past the bytes that are there.
        const auto bytes = testsupport::Hex(c.hex);
        // The longest prefix still lacks the last byte. For form B without media, the cut at 24
        // leaves a complete form A, and that must fail too.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            auto partial = testsupport::BlockOf(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
            std::function<CmResult(CCmMessageBlock&)> unused;
            EXPECT_EQ(c.decodeAndReencode(*partial, unused), CM_ERROR_FAILURE) << "cut at " << cut;
        }
    }
}

// Ties each wire position to its getter. Neighbouring numbers in the input differ, so a getter
// that returns the wrong field is noticed.
TEST(Records, DecodedFieldsAreRead)
{
    auto in = BlockOfHex(std::string(kRosterA) + "| 01 |" + kMediaFull);
    CMmRosterInfo roster;
    ASSERT_EQ(roster.Decode2(*in), CM_OK);
    EXPECT_EQ(roster.GetNodeId(), 1u);
    EXPECT_EQ(roster.GetTicketUserId(), 2u);
    EXPECT_EQ(roster.GetTicketSiteId(), 3u);
    EXPECT_EQ(roster.GetUserId().GetBuffer(), 0x20500007u);
    EXPECT_EQ(roster.GetUserNameA(), "ab");
    EXPECT_EQ(roster.GetRole(), 4u);
    // Read through the roster, but the value comes from the first field of the nested media
    // record.
    EXPECT_EQ(roster.GetMediaCSI(), 0x02000301u);
    // Media is two levels deep: the roster holds a CMmRosterMedia, which in turn holds a
    // CRosterMediaInfo. Both pointers can be null, so each is asserted before it is followed.
    ASSERT_NE(roster.GetRosterMedia(), nullptr);
    const CRosterMediaInfo* info = roster.GetRosterMedia()->GetRosterMedia();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetMediaType(), 1u);
    EXPECT_EQ(info->GetMediaStatus(), 2u);
    EXPECT_EQ(info->GetText(), "v");
    EXPECT_EQ(info->GetNumber(), 7u);
    ASSERT_EQ(info->GetPayloads().size(), 1u);
    const CMediaPayLoad& payload = info->GetPayloads().front();
    EXPECT_EQ(payload.GetPayloadType(), 0x64);
    EXPECT_EQ(payload.GetName(), "H264");
    ASSERT_EQ(payload.GetSimulStreams().size(), 1u);
    EXPECT_TRUE(payload.GetSimulStreams().front().SameValue(CMediaPTSimulStream(1, 2, 30, "a", "b", "c")));
    ASSERT_EQ(roster.GetRosterMedia()->GetRtpHeadExtList().size(), 1u);
    EXPECT_EQ(roster.GetRosterMedia()->GetRtpHeadExtList().front(), (RTPHeadExtend{"urn:x", 3}));

    auto channelIn = BlockOfHex(kChannelFull);
    CMmChannelInfo channel;
    ASSERT_EQ(channel.Decode(*channelIn), CM_OK);
    EXPECT_EQ(channel.GetSessionId().GetBuffer(), 0x20500007u);
    EXPECT_EQ(channel.GetChannalId().GetBuffer(), 0x30500001u);
    EXPECT_EQ(channel.GetUserOwnerId().GetBuffer(), 0x40500002u);
    EXPECT_EQ(channel.GetDescription(), "ab");
    EXPECT_EQ(channel.GetTrafficType(), 1);
}

// The flag byte is mandatory in form B, even when no media follows.
TEST(Records, FormBNeedsItsMediaFlag)
{
    // These 24 bytes are a valid form A, but Decode2 finds no 25th byte for the flag.
    auto noFlag = BlockOfHex(kRosterA);
    CMmRosterInfo roster;
    EXPECT_EQ(roster.Decode2(*noFlag), CM_ERROR_FAILURE);

    // A flag of 0 leaves no media, also in a record that had some.
    CMmRosterInfo withMedia(0x1234, mediaType_e(0), mediaStatus_e(0), "", 0, {});
    // Confirms that there is media to lose; otherwise the null check after decoding would prove
    // nothing.
    ASSERT_NE(withMedia.GetRosterMedia(), nullptr);
    auto zero = BlockOfHex(std::string(kRosterA) + "00");
    ASSERT_EQ(withMedia.Decode2(*zero), CM_OK);
    EXPECT_EQ(withMedia.GetRosterMedia(), nullptr);
    // Without media the CSI reads as 0, so callers cannot tell a missing record from one whose CSI
    // is 0 by this getter alone.
    EXPECT_EQ(withMedia.GetMediaCSI(), 0u);
}

// Counts from the wire are checked against what is left before any element is built.
TEST(Records, DecodeRefusesCountsBeyondTheData)
{
    testsupport::LogCapture log;
    // Each row breaks one count or length and leaves only a few bytes behind it. FFFF payloads
    // would need at least 65535 * 5 bytes, since an empty payload takes 1 + 2 + 2, but only 5
    // remain.
    const struct {
        const char* name;
        const char* hex;
    } cases[] = {
        {"payload count", "00000000 00000000 00000000 0000 00000000 | FFFF | 60 0000 0000"},
        {"stream count", "00000000 00000000 00000000 0000 00000000 | 0001 | 60 0000 FFFF | 01 00 00000000 0000 0000 0000"},
        {"extension count", "00000000 00000000 00000000 0000 00000000 | 0000 | FFFF | 0001 0000"},
        {"text length", "00000000 00000000 00000000 | FFFE 41 | 00000000 0000 0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing for each row makes the expected count of 1 below belong to this row alone.
        log.Clear();
        auto in = BlockOfHex(c.hex);
        CMmRosterMedia media;
        EXPECT_EQ(media.Decode(*in), CM_ERROR_FAILURE);
        ASSERT_NE(media.GetRosterMedia(), nullptr);  // the new info stays attached
        // In the stream count row a payload has already been started when the bad count is met; it
        // must not appear in the list half read.
        EXPECT_TRUE(media.GetRosterMedia()->GetPayloads().empty());
        EXPECT_TRUE(media.GetRtpHeadExtList().empty());
        EXPECT_EQ(log.Count("[QAL-SESSION]CMmRosterMedia::Decode failed!", 3), 1u);
    }
}

// The second decode replaces what the first one read, extensions included.
TEST(Records, DecodeReplacesWhatItHeld)
{
    CMmRosterMedia media;
    auto first = BlockOfHex(kMediaFull);
    auto second = BlockOfHex(kMediaFull);
    ASSERT_EQ(media.Decode(*first), CM_OK);
    CRosterMediaInfo* firstInfo = media.GetRosterMedia();
    // The extra reference keeps the first info alive through the second decode. Without it the
    // pointer would dangle, and a new info could even get the same address and defeat the
    // inequality check.
    firstInfo->AddReference();
    ASSERT_EQ(media.Decode(*second), CM_OK);
    EXPECT_NE(media.GetRosterMedia(), firstInfo);
    EXPECT_EQ(firstInfo->ReleaseReference(), 0u);  // the first info was released
    // Both inputs carry the same extension, so appending instead of replacing would give 2 here.
    EXPECT_EQ(media.GetRtpHeadExtList().size(), 1u);
    EXPECT_EQ(media.GetRosterMedia()->GetPayloads().size(), 1u);

    // An empty text on the wire empties the field.
    CMmChannelInfo channel(CMmSID(1u), CMmSID(2u), CMmSID(3u), "old", 1);
    auto empty = BlockOfHex(kChannelDefault);
    ASSERT_EQ(channel.Decode(*empty), CM_OK);
    EXPECT_EQ(channel.GetDescription(), "");
    CMmRosterInfo roster(1, 2, 3, "old", 4);
    auto noName = BlockOfHex("00000001 00000002 00000003 00000000 0000 00000004");
    ASSERT_EQ(roster.Decode(*noName), CM_OK);
    EXPECT_EQ(roster.GetUserNameA(), "");
}

// Covers two reasons why Encode refuses a record: there is no info to write, or a list has more
// entries than its count field can express.
TEST(Records, EncodeWithoutInfoOrWithOverlongLists)
{
    testsupport::LogCapture log;
    CMmRosterMedia none;
    CCmMessageBlock block(64);
    EXPECT_EQ(none.Encode(block), CM_ERROR_FAILURE);
    // The refusal comes before anything is written, so the caller's block is still empty.
    EXPECT_EQ(block.GetChainedLength(), 0u);
    EXPECT_EQ(none.GetLength(), 0u);
    EXPECT_EQ(log.Count("[QAL-SESSION]CMmRosterMedia::Encode CMmRosterMedia::Encode:", 3), 1u);
    // Encode and GetLength have each been called once on the record without info, and together
    // they leave two of these messages. Another call to either ahead of this check would change
    // the number.
    EXPECT_EQ(log.Count("Failed: m_pRosterMedia.Get()", 3), 2u);

    // A list longer than its u16 count cannot be put on the wire.
    CMmRosterMedia many(1, mediaType_e(0), mediaStatus_e(0), "", 0, {});
    // 0x10000 is one more than a u16 can hold. Cut to 16 bits the count would become 0, and a
    // reader would see an empty list followed by stray bytes.
    for (int i = 0; i < 0x10000; ++i) many.AddRtpHeadExt("", 1);
    // Sized by GetLength so that lack of room is not the reason for the failure; an extension with
    // an empty text takes 4 bytes.
    CCmMessageBlock big(many.GetLength());
    EXPECT_EQ(many.Encode(big), CM_ERROR_FAILURE);
    // The log has not been cleared, so this count spans both Encode calls.
    EXPECT_EQ(log.Count("[QAL-SESSION]CMmRosterMedia::Encode failed!", 3), 1u);
}

// A reference count describes the holders of one object and must not travel with its value. A
// copied count would claim holders that the copy does not have.
TEST(Records, CountedRecordsCopyWithCountsOfTheirOwn)
{
    CMediaPayLoad payload = H264();
    payload.AddReference();
    payload.AddReference();
    CMediaPayLoad copy(payload);
    EXPECT_EQ(copy.GetReference(), 0u);
    std::list<CMediaPayLoad> list{payload};
    EXPECT_EQ(list.front().GetReference(), 0u);
    CMediaPayLoad assigned;
    // Assignment brings over the values but leaves the target's own count alone, here 0 and not
    // the source's 2.
    assigned = payload;
    EXPECT_EQ(assigned.GetReference(), 0u);
    EXPECT_EQ(assigned.GetName(), "H264");
    EXPECT_EQ(payload.GetReference(), 2u);

    // A media info held by two records is released by each.
    auto* info = new CRosterMediaInfo(5, mediaType_e(0), mediaStatus_e(0), "", 0, {});
    CMmRosterMedia a, b;
    a.UpdateRosterMedia(info);
    b.UpdateRosterMedia(info);
    EXPECT_EQ(info->GetReference(), 2u);
    CMmRosterMedia c(a);  // a copy owns a new info
    EXPECT_NE(c.GetRosterMedia(), info);
    EXPECT_EQ(c.GetRosterMedia()->GetReference(), 1u);
    EXPECT_EQ(c.GetRosterMedia()->GetCSI(), 5u);
    // Copying a record takes no reference to the source's info, so the count stays at the two
    // records that share it.
    EXPECT_EQ(info->GetReference(), 2u);
    // Passing null gives up this record's reference. The other record still holds one, which keeps
    // the pointer valid for the next check.
    a.UpdateRosterMedia(nullptr);
    EXPECT_EQ(info->GetReference(), 1u);
}

// Covers Clone, copy construction and assignment: the target gets media objects of its own, so a
// change on one side does not reach the other.
TEST(Records, MediaCopiesAreDeep)
{
    testsupport::LogCapture log;
    CMmRosterMedia source = FullMedia();
    CMmRosterMedia cloned;
    // An extension that the source does not have. The encodings compared below can only match if
    // Clone drops it.
    cloned.AddRtpHeadExt("urn:old", 9);
    cloned.Clone(source);
    ASSERT_NE(cloned.GetRosterMedia(), nullptr);
    EXPECT_NE(cloned.GetRosterMedia(), source.GetRosterMedia());
    EXPECT_EQ(source.GetRosterMedia()->GetReference(), 1u);  // Clone's own reference is gone
    CCmMessageBlock a(source.GetLength()), b(cloned.GetLength());
    ASSERT_EQ(source.Encode(a), CM_OK);
    ASSERT_EQ(cloned.Encode(b), CM_OK);
    // Comparing wire forms covers all encoded fields at once, without a check per getter.
    EXPECT_EQ(Readable(a), Readable(b));
    cloned.GetRosterMedia()->GetPayloads().front().SetName("VP8");
    EXPECT_EQ(source.GetRosterMedia()->GetPayloads().front().GetName(), "H264");

    // Cloning a record without info leaves none and keeps the extensions.
    CMmRosterMedia empty, target = FullMedia();
    target.Clone(empty);
    EXPECT_EQ(target.GetRosterMedia(), nullptr);
    // The source has no extensions, so a Clone that copied them here would leave 0 instead of 1.
    EXPECT_EQ(target.GetRtpHeadExtList().size(), 1u);
    EXPECT_EQ(log.Count("Failed: pRosterMedia.Get()", 3), 1u);

    // Assignment: into a record without media, over one with media, and to none.
    CMmRosterInfo withMedia = RosterAb();
    CMmRosterMedia full = FullMedia();
    withMedia.UpdateRoserMedia(full);
    CMmRosterInfo plain = RosterAb();
    plain = withMedia;
    ASSERT_NE(plain.GetRosterMedia(), nullptr);
    EXPECT_NE(plain.GetRosterMedia(), withMedia.GetRosterMedia());
    EXPECT_EQ(plain.GetMediaCSI(), 0x02000301u);
    CMmRosterInfo other(0x77, mediaType_e(0), mediaStatus_e(0), "", 0, {});
    // Remembers the address to show that assignment fills the existing media object. Pointers
    // obtained from GetRosterMedia earlier stay valid in this case.
    CMmRosterMedia* kept = other.GetRosterMedia();
    other = withMedia;
    EXPECT_EQ(other.GetRosterMedia(), kept);  // assigned into its own media
    EXPECT_EQ(other.GetMediaCSI(), 0x02000301u);
    // The source has no media, so the target must drop its own rather than keep stale data.
    other = RosterAb();
    EXPECT_EQ(other.GetRosterMedia(), nullptr);
    CMmRosterInfo copied(withMedia);
    EXPECT_EQ(copied.GetLength2(), withMedia.GetLength2());

    CMmRosterInfo updated = RosterAb();
    // Update takes over the name and the role only as far as checked here; the node id stays 1
    // although the argument has 9.
    CMmRosterInfo named(9, 9, 9, "new", 7);
    updated.Update(named);
    EXPECT_EQ(updated.GetUserNameA(), "new");
    EXPECT_EQ(updated.GetRole(), 7u);
    EXPECT_EQ(updated.GetNodeId(), 1u);
    updated.UpdateMediaStatus(mediaStatus_e(3));  // no media: nothing happens
    // The status was 2 from FullMedia. The change passes through the roster and its media record
    // down to the info.
    withMedia.UpdateMediaStatus(mediaStatus_e(3));
    EXPECT_EQ(withMedia.GetRosterMedia()->GetRosterMedia()->GetMediaStatus(), 3u);
}

// Follows the path from the media record to its payloads and streams, first for lookups and then
// for removals. The later checks depend on what the earlier removals left.
TEST(Records, SimulStreamLookups)
{
    testsupport::LogCapture log;
    // The fifth stream argument is a number kept as text, while FindSimulStream takes an int. The
    // first bytes 1 to 4 show which stream was found and in what order.
    CMediaPayLoad p1(0x60, "a"), p2(0x61, "b");
    p1.AddSimulStream(CMediaPTSimulStream(1, 1, 0, "", "60", "x"));
    p1.AddSimulStream(CMediaPTSimulStream(2, 2, 0, "", "240", "y"));
    p2.AddSimulStream(CMediaPTSimulStream(3, 3, 0, "", "920", "z"));
    p2.AddSimulStream(CMediaPTSimulStream(4, 4, 0, "", "921", "w"));
    CMmRosterMedia media(1, mediaType_e(0), mediaStatus_e(0), "", 0, {p1, p2});

    std::list<CMediaPTSimulStream> streams{CMediaPTSimulStream(9, 9, 9, "", "", "")};
    EXPECT_EQ(media.GetSimulStreamList(streams), 1);
    ASSERT_EQ(streams.size(), 5u);  // appended, not replaced
    // The expected bytes run 9, 1, 2, 3, 4: the entry already in the list first, then both
    // payloads' streams in order.
    uint8_t expected = 9;
    for (const auto& s : streams) {
        EXPECT_EQ(s.GetFirstByte(), expected);
        expected = expected == 9 ? 1 : expected + 1;
    }
    CMmRosterMedia none;
    EXPECT_EQ(none.GetSimulStreamList(streams), 0);
    EXPECT_EQ(log.Count("Failed: m_pRosterMedia", 3), 1u);

    // Points at the info owned by media, so the removals below change that record directly.
    CRosterMediaInfo* info = media.GetRosterMedia();
    CMediaPTSimulStream found;
    EXPECT_EQ(info->FindSimulStream(240, found), 1);
    EXPECT_EQ(found.GetFirstByte(), 2);
    EXPECT_EQ(info->FindSimulStream(920, found), 0);  // the first payload only
    CMediaPayLoad payload;
    EXPECT_TRUE(info->FindPayload("b", payload));
    EXPECT_EQ(payload.GetPayloadType(), 0x61);
    EXPECT_FALSE(info->FindPayload("c", payload));

    // The argument differs from the stored stream in its first, third and fourth values, yet that
    // stream is removed. Those three values play no part in the match.
    info->GetPayloads().front().RemoveSimulStream(CMediaPTSimulStream(7, 1, 7, "q", "60", "x"));
    EXPECT_EQ(info->GetPayloads().front().GetSimulStreams().size(), 1u);
    info->RemovePayload(CMediaPayLoad(0x61, "a"));  // type and name must both match
    EXPECT_EQ(info->GetPayloads().size(), 2u);
    info->RemovePayload(CMediaPayLoad(0x60, "a"));
    ASSERT_EQ(info->GetPayloads().size(), 1u);
    EXPECT_EQ(info->GetPayloads().front().GetName(), "b");
    info->RemoveAllPayload();
    // No payload is left, so the lookup must cope with an empty list instead of reading a first
    // element.
    EXPECT_EQ(info->FindSimulStream(60, found), 0);

    CMmRosterMedia fresh;
    // Setting the CSI on a record without info creates one rather than being ignored.
    fresh.UpdateMediaCSI(0x42);
    ASSERT_NE(fresh.GetRosterMedia(), nullptr);
    EXPECT_EQ(fresh.GetRosterMedia()->GetCSI(), 0x42u);
    EXPECT_EQ(fresh.GetRtpHeadListLength(), 2u);
    fresh.UpdateRtpHeadExtList({{"abc", 1}, {"", 2}});
    // The count takes 2 bytes, and each extension takes 2 for its id, 2 for the text length and
    // then the text: 2 + (4 + 3) + (4 + 0) = 13.
    EXPECT_EQ(fresh.GetRtpHeadListLength(), 2u + 7 + 4);
}

}  // namespace
