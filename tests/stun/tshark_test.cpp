// Our encoded messages as Wireshark's STUN dissector reads them: written into a UDP pcap
// that tshark dissects (tshark must be installed; the test fails without it).

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stun/stun_codec.h"
#include "stun/stun_test_util.h"

using namespace stuntest;

namespace {

// Network byte order, high byte first: 3478 is 0x0D96 and becomes 0D 96.
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Shifts the bytes out one by one, so the file is little-endian whatever the byte order of the
// host.
void PutLe32(std::ofstream& out, uint32_t v)
{
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.write(b, 4);
}

// One IPv4/UDP datagram (raw-IP link type) from 10.0.0.1:50000 to 10.0.0.2:3478.
std::vector<uint8_t> UdpPacket(const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> ip = {0x45, 0};
    // The total length covers 20 bytes of IP header, 8 of UDP header and the payload. It has 16
    // bits, so the payload must not exceed 65,507 bytes.
    Put16(ip, static_cast<uint16_t>(20 + 8 + payload.size()));
    Put16(ip, 1);
    Put16(ip, 0);
    ip.push_back(64);
    ip.push_back(17);
    // Holds the place of the header checksum, which must count as zero while the sum below is
    // taken.
    Put16(ip, 0);
    for (uint8_t b : {10, 0, 0, 1, 10, 0, 0, 2}) ip.push_back(b);
    // The IPv4 header checksum: the ones' complement sum of the ten 16-bit words, with carries
    // folded back in, then inverted. For a 20-byte payload the words add up to 0x9945, and 66 BA
    // is stored.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    Put16(ip, 50000);
    Put16(ip, 3478);
    // The UDP length includes its own 8-byte header.
    Put16(ip, static_cast<uint16_t>(8 + payload.size()));
    Put16(ip, 0);  // no UDP checksum (allowed on IPv4)
    ip.insert(ip.end(), payload.begin(), payload.end());
    return ip;
}

void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& messages)
{
    std::ofstream out(path, std::ios::binary);
    // The pcap magic number. Written little-endian, it tells the reader the byte order of the
    // fields that follow.
    PutLe32(out, 0xa1b2c3d4);
    // Two 16-bit fields in one write: little-endian order puts 02 00, the major version, before 04
    // 00, the minor one.
    PutLe32(out, 0x00040002);  // version 2.4
    PutLe32(out, 0);
    PutLe32(out, 0);
    PutLe32(out, 65535);
    PutLe32(out, 101);  // LINKTYPE_RAW
    uint32_t second = 1;
    for (const auto& m : messages) {
        const auto packet = UdpPacket(m);
        // Each record gets its own second, so the timestamps rise in the order of the messages.
        PutLe32(out, second++);
        PutLe32(out, 0);
        // The captured length and then the original length; they are equal because no packet is
        // cut short.
        PutLe32(out, static_cast<uint32_t>(packet.size()));
        PutLe32(out, static_cast<uint32_t>(packet.size()));
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
    }
}

// Returns the standard output of a shell command. A failure adds a line with the raw status from
// pclose, in which exit code 1 reads as 256, so that a comparison with the expected text fails and
// shows why.
std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
    const int status = pclose(pipe);
    if (status != 0) output += "\n<exit status " + std::to_string(status) + ">";
    return output;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(Tshark, DissectsOurBindingRequestAndResponses)
{
    ASSERT_EQ(RunCommand("command -v tshark >/dev/null 2>&1 && echo yes"), "yes\n")
        << "tshark is not installed";
    const std::string key = "server-ice-password";

    tagStunMessage request = Cleared(STUN_MSG_BindRequestMsg);
    stunlib_createId(request.msgHdr.id, 0x0BADCAFE, 3);
    request.hasPriority = 1;
    request.priority = 603562;
    request.hasControlled = 1;
    request.controlled = 0x1A2B3C4D5E6F7081ull;
    ASSERT_TRUE(stunlib_addUserName(&request, "srvUfrag:cliUfrag", 3));
    ASSERT_TRUE(stunlib_addQimvoflow(&request, 2, 1001, 0x123456789ull, 3));
    request.useCandidate = 1;

    tagStunMessage response = Cleared(STUN_MSG_BindResponseMsg);
    // A response carries the 12-byte transaction id of its request, which is how the two are
    // paired.
    std::memcpy(response.msgHdr.id, request.msgHdr.id, 12);
    response.hasXorMappedAddress = 1;
    stunlib_setIP4Address(&response.xorMappedAddress, 0xC0000201, 3478);

    tagStunMessage response6 = Cleared(STUN_MSG_BindResponseMsg);
    stunlib_createId(response6.msgHdr.id, 0x01020304, 1);
    response6.hasXorMappedAddress = 1;
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    stunlib_setIP6Address(&response6.xorMappedAddress, v6, 40000);

    tagStunMessage error = Cleared(0x0111);
    std::memcpy(error.msgHdr.id, request.msgHdr.id, 12);
    // The code 401 is carried as class 4 and number 1, which is why two columns are checked for it
    // below.
    ASSERT_TRUE(stunlib_addError(&error, "Unauthorized", 401, 0x20));

    char path[] = "/tmp/torvel-stun-XXXXXX.pcap";
    // The 5 is the length of ".pcap", the suffix to keep behind the X characters. The call creates
    // the file and writes its name into path; the descriptor is not needed, since the file is
    // opened again by name.
    const int fd = mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    close(fd);
    WritePcap(path,
              {Encode(request, &key), Encode(response, &key), Encode(response6, &key), Encode(error, &key)});

    // The order of these options sets the column numbers used below: stun.type is 0, the CRC-32
    // status is 10, the attribute types are 11 and stun.value is 14.
    const std::string fields =
        "-e stun.type -e stun.att.username -e stun.att.priority -e stun.att.tie-breaker -e stun.att.ipv4 "
        "-e stun.att.ipv6 -e stun.att.port -e stun.att.error.class -e stun.att.error -e "
        "stun.att.error.reason "
        "-e stun.att.crc32.status -e stun.att.type -e _ws.malformed -e _ws.expert.severity -e stun.value";
    const std::string output =
        RunCommand("tshark -n -r " + std::string(path) +
                   " -o stun.udp.port:3478 -T fields -E separator='|' " + fields + " 2>/dev/null");
    // Removed before the checks, so that a failing test leaves no file behind. Setting KEEP_PCAP
    // in the environment keeps it for inspection.
    if (!getenv("KEEP_PCAP")) std::remove(path);
    const auto lines = Lines(output);
    ASSERT_EQ(lines.size(), 4u) << output;

    auto field = [&](size_t line, size_t column) {
        std::vector<std::string> cols;
        std::string col;
        std::istringstream in(lines[line]);
        while (std::getline(in, col, '|')) cols.push_back(col);
        // Splitting yields no last column when the line ends with a separator, so a missing column
        // reads as empty.
        return column < cols.size() ? cols[column] : std::string();
    };
    // Request: a binding request with our values and a good CRC-32; every attribute is
    // known but our own 0xC003, which Wireshark shows as an unknown one.
    EXPECT_EQ(field(0, 0), "0x0001");
    EXPECT_EQ(field(0, 1), "srvUfrag:cliUfrag");
    EXPECT_EQ(field(0, 2), "603562");
    EXPECT_EQ(field(0, 3), "1a2b3c4d5e6f7081");
    EXPECT_EQ(field(0, 10), "1");  // CRC-32 status: good
    // Several values in one column are joined by commas, in message order. 0xC003 is absent from
    // this list and is checked through its value bytes instead.
    EXPECT_EQ(field(0, 11), "0x0024,0x8029,0x0006,0x0025,0x0008,0x8028");
    EXPECT_EQ(field(0, 14),
              "0002000003e900000001234567890303");  // flow 2, user 1001, conference, transport 3 twice
    // Responses: the XOR-MAPPED-ADDRESS as we set it.
    EXPECT_EQ(field(1, 0), "0x0101");
    EXPECT_EQ(field(1, 4), "192.0.2.1");
    EXPECT_EQ(field(1, 6), "3478");
    EXPECT_EQ(field(1, 10), "1");
    EXPECT_EQ(field(2, 5), "2001:db8::42");
    EXPECT_EQ(field(2, 6), "40000");
    EXPECT_EQ(field(2, 10), "1");
    EXPECT_EQ(field(3, 0), "0x0111");
    EXPECT_EQ(field(3, 7), "4");
    EXPECT_EQ(field(3, 8), "1");
    EXPECT_EQ(field(3, 9), "Unauthorized");
    EXPECT_EQ(field(3, 10), "1");
    // Nothing malformed, no expert note above a warning (the unknown 0xC003 is one).
    const std::string kWarning = std::to_string(0x00600000);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(field(i, 12), "") << "malformed: " << lines[i];
        std::istringstream severities(field(i, 13));
        // An empty column gives no turn of the loop, so a message without expert notes passes.
        for (std::string s; std::getline(severities, s, ',');)
            EXPECT_LE(std::stol(s), std::stol(kWarning)) << lines[i];
    }
}
