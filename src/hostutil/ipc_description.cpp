/*
 * Builds and reads the JSON text by which one process tells another how to reach a channel, and
 * decides whether the other side's text is acceptable. toDescription writes a channel's fields,
 * fromDescription turns received text into an IpcPeer without judging it, and
 * validatePeerInforamation then checks that peer and copies the agreed values into the channel's
 * IpcSelf. A parsed peer is therefore unverified until the validation has returned true. The ring
 * names claimed by channels of this process sit in one process-wide set behind a mutex, which the
 * validation consults. The remaining functions produce text for logs.
 */
#include "hostutil/ipc_description.h"

#include <json/json.h>

#include <torvel/dvoutil/system_util.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "os/shared_object.h"
#include "dvoutil/logger.h"
#include "dvoutil/string_util.h"
#include "dvoutil/to_string.h"

namespace dvoutil::ipc_detail {

namespace {

constexpr char kValidate[] = "Ipc::validatePeerInforamation";
constexpr char kFromDescription[] = "Ipc::fromDescription";
constexpr int32_t kTimeoutDuration = 30;

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

// The last component of the process path, or the whole path when it has no slash. The other side
// passes this name, with the process id, to PeerProcess::check.
std::string fileNameOfProcess()
{
    std::string path = StringUtil::unicodetoUtf8(SystemUtil::getProcessPath());
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A piece of "sizeOfStruct": blanks, an optional sign, digits up to the first other byte.
int64_t leadingNumber(const std::string& piece)
{
    size_t at = 0;
    while (at < piece.size() && (piece[at] == ' ' || (piece[at] >= '\t' && piece[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < piece.size() && (piece[at] == '+' || piece[at] == '-')) negative = piece[at++] == '-';
    int64_t value = 0;
    // The cap is applied after each digit, so a long run of digits stays at INT32_MAX and the
    // multiplication by ten cannot overflow the 64-bit value. "1042x" gives 1042, and a piece
    // without leading digits gives 0.
    for (; at < piece.size() && piece[at] >= '0' && piece[at] <= '9'; ++at)
        value = std::min<int64_t>(value * 10 + (piece[at] - '0'), INT32_MAX);
    return negative ? -value : value;
}

// Zero, negative and unreadable pieces are dropped, so the empty piece a trailing ";" may leave
// does no harm: "512;1042;" becomes {1042, 512}. The descending order matters to
// validatePeerInforamation, which takes the first size that fits.
std::vector<uint32_t> readSizes(const std::string& text)
{
    std::vector<uint32_t> sizes;
    for (const auto& piece : StringUtil::split(text, ";"))
        if (const int64_t value = leadingNumber(piece); value > 0) sizes.push_back(static_cast<uint32_t>(value));
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    return sizes;
}

std::string sizesText(const std::vector<uint32_t>& sizes)
{
    std::string out;
    for (uint32_t size : sizes) out += " " + toString(size);
    return out;
}

// Text that parses to an array, a number or another non-object is refused too, because the callers
// look members up by name, which needs an object.
bool parseObject(const std::string& text, Json::Value& root)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isObject();
}

struct ReaderRings {
    std::mutex mutex;
    std::set<std::string> names;
};

ReaderRings& readerRings()
{
    static ReaderRings rings;
    return rings;
}

// Writes ids, ring names and serials of this side; the encryption key is left out on purpose of
// the log line.
void logSelf(uint32_t level, const IpcSelf& self)
{
    logger().log(level, LogItem(kFromDescription), LogItem(toString(self.ipcId), "ipcId"),
                 LogItem(self.channelIdA, "mChannelIdA"), LogItem(self.channelIdB, "mChannelIdB"),
                 LogItem(toString(self.nextIncommingSerial), "mNextIncommingSerial"),
                 LogItem(toString(self.nextOutgoingSerial), "mNextOutgoingSerial"));
}

}  // namespace

const std::vector<uint32_t>& acceptedSizesOfStruct()
{
    static const std::vector<uint32_t> sizes{1042};
    return sizes;
}

uint32_t maximumFragmentsFor(uint32_t flag)
{
    // The order decides when both flags are set: SupportFragmental wins and the limit is 1024, not
    // 16384.
    if (flag & SupportFragmental) return 1024;
    if (flag & SupportLargePayload) return 16384;
    return 0;
}

// The result carries the encryption key in clear text, so a log line must go through
// descriptionForLog instead. An unset (zero) selectedSizeOfStruct is omitted, and the reader then
// falls back to 0.
std::string toDescription(const IpcSelf& self)
{
    std::string sizes;
    for (uint32_t size : acceptedSizesOfStruct()) sizes += StringUtil::format("%d;", static_cast<int>(size));
    Json::Value root(Json::objectValue);
    root["version"] = "1.0";
    root["sizeOfStruct"] = sizes;
    if (self.selectedSizeOfStruct != 0) root["selectedSizeOfStruct"] = static_cast<Json::Int>(self.selectedSizeOfStruct);
    root["flag"] = Json::UInt(self.flag);
    root["channelIdA"] = self.channelIdA;
    root["channelIdB"] = self.channelIdB;
    root["processPath"] = fileNameOfProcess();
    // The serial of our next outgoing package; the receiver stores it as its nextIncommingSerial,
    // so both ends start counting from the same number.
    root["sequence"] = Json::UInt(self.nextOutgoingSerial);
    root["maximumFragments"] = Json::UInt(self.maximumFragments);
    root["processId"] = static_cast<Json::Int>(SystemUtil::getCurrentProcessId());
    root["encryption"] = self.encryption;
    root["encryptionKey"] = self.encryptionKey;
    root["timestamp"] = Json::Int64(self.timestamp);
    root["timeoutDuration"] = kTimeoutDuration;
    root["apiVersion"] = self.apiVersion;
    root["ipcId"] = static_cast<Json::Int>(self.ipcId);
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer put everything on one line.
    writer["indentation"] = "";
    return Json::writeString(writer, root);
}

IpcPeer fromDescription(const std::string& text, const IpcSelf& self)
{
    IpcPeer peer;
    Json::Value root;
    if (!parseObject(text, root)) return peer;
    // A missing member takes the default given to get(), while a value that cannot be converted
    // throws, such as text or a negative number for "flag". Fields read before the throw keep
    // their values, so the order of these lines decides what a partly read peer contains.
    try {
        peer.info.processName = root.get("processPath", "").asString();
        peer.info.processId = root.get("processId", 0).asUInt64();
        peer.info.apiVersion = root.get("apiVersion", "").asString();
        peer.info.ipcId = root.get("ipcId", 0).asInt();
        peer.ipcVersion = root.get("version", "").asString();
        peer.flag = root.get("flag", 0).asUInt();
        peer.channelIdA = root.get("channelIdA", "").asString();
        peer.channelIdB = root.get("channelIdB", "").asString();
        peer.sequence = root.get("sequence", 0).asUInt();
        peer.encryption = root.get("encryption", "").asString();
        peer.encryptionKey = root.get("encryptionKey", "").asString();
        peer.timeoutDuration = root.get("timeoutDuration", 0).asInt();
        peer.selectedSizeOfStruct = static_cast<uint32_t>(root.get("selectedSizeOfStruct", 0).asInt());
        peer.timestamp = root.get("timestamp", 0).asUInt64();
        // Being read last, the size list stays untouched after a conversion error in any field
        // above; validatePeerInforamation refuses a peer whose list has no accepted size.
        peer.sizeOfStruct = readSizes(root.get("sizeOfStruct", "").asString());
    } catch (const Json::Exception&) {
        logSelf(LOG_ERROR, self);
        return peer;
    }
    logSelf(LOG_INFO, self);
    logger().info(LogItem(toString(self.flag), "(uint32_t)mFlag"), LogItem(peer.ipcVersion, "peer.ipcVersion"),
                  LogItem(peer.info.processName, "peer.info.processName"),
                  LogItem(toString(static_cast<unsigned long long>(peer.info.processId)), "peer.info.processId"),
                  LogItem(toString(peer.info.ipcId), "peer.info.ipcId"));
    return peer;
}

std::string descriptionForLog(const std::string& text)
{
    Json::Value root;
    // The raw text is not echoed, since a damaged description may still contain a readable key.
    if (!parseObject(text, root)) return "<" + toString(static_cast<unsigned long>(text.size())) + " bytes>";
    if (root.isMember("encryptionKey")) root["encryptionKey"] = "***";
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, root);
}

// False means the name was already claimed. The set keeps no owner or count, so a channel whose
// claim failed must not call releaseReaderRing: that would free the name under the channel that
// holds it.
bool claimReaderRing(const std::string& name)
{
    auto& rings = readerRings();
    std::lock_guard lock(rings.mutex);
    return rings.names.insert(name).second;
}

void releaseReaderRing(const std::string& name)
{
    auto& rings = readerRings();
    std::lock_guard lock(rings.mutex);
    rings.names.erase(name);
}

// The answer holds only while the lock is held; another thread may claim the name right after. The
// result of claimReaderRing is what settles ownership.
bool isReaderRingInUse(const std::string& name)
{
    auto& rings = readerRings();
    std::lock_guard lock(rings.mutex);
    return rings.names.count(name) != 0;
}

// All refusals come before the first write to self or process, which is how a false result leaves
// both unchanged. A new check belongs above the assignment of selectedSizeOfStruct.
bool validatePeerInforamation(IpcSelf& self, const IpcPeer& peer, bool hello, PeerProcess& process)
{
    const LogItem ipcId(toString(self.ipcId), "ipcId");
    const auto& accepted = acceptedSizesOfStruct();
    // The peer's sizes are in descending order, so the first match is the largest size both sides
    // know.
    const auto compatible = std::find_if(peer.sizeOfStruct.begin(), peer.sizeOfStruct.end(), [&](uint32_t size) {
        return std::find(accepted.begin(), accepted.end(), size) != accepted.end();
    });
    if (compatible == peer.sizeOfStruct.end()) {
        logger().error(LogItem(std::string(kValidate) + " failed to find a compatible struct"), ipcId,
                       LogItem(sizesText(peer.sizeOfStruct), "theirSizeOfStruct"), LogItem(sizesText(accepted), "mySizeOfStruct"));
        return false;
    }
    // The handle is kept in a local until every later check has passed; the caller's process
    // object is replaced only on success.
    PeerProcess checked;
    if (!PeerProcess::check(StringUtil::utf8toUnicode(peer.info.processName), static_cast<uint32_t>(peer.info.processId),
                            checked)) {
        logger().error(LogItem(std::string(kValidate) + " peer process does not exist"),
                       LogItem(peer.info.processName, "mPeer.info.processName"),
                       LogItem(toString(static_cast<unsigned long long>(peer.info.processId)), "mPeer.info.processId"));
        return false;
    }
    if (peer.channelIdA.empty() || peer.channelIdB.empty()) {
        logger().error(LogItem(std::string(kValidate) + " empty channel"), ipcId);
        return false;
    }
    // The ids name shared objects and events of this user: only plain names, and never a
    // ring that a channel here already reads.
    // "_evt_avl" is the longest part name a ring forms.
    const bool plainNames = dorn::SharedObject::ValidName(peer.channelIdA + "_evt_avl") &&
                            dorn::SharedObject::ValidName(peer.channelIdB + "_evt_avl");
    if (!plainNames) {
        logger().error(LogItem(std::string(kValidate) + " invalid channel"), ipcId);
        return false;
    }
    // The other end of the same channel may live in this process: only the ring this side
    // would read must be free.
    const std::string& readRing = (self.flag & Initiator) ? peer.channelIdA : peer.channelIdB;
    // In the hello case the registry is not asked, because the ring this open channel has claimed
    // itself would count as in use; equality of both names is required instead.
    if (hello ? (peer.channelIdA != self.channelIdA || peer.channelIdB != self.channelIdB)
              : isReaderRingInUse(readRing)) {
        logger().error(LogItem(std::string(kValidate) + " channel in use"), ipcId);
        return false;
    }
    if ((peer.flag & (Read | Write)) == 0) {
        logger().error(LogItem(std::string(kValidate) + " invalid flag"), ipcId);
        return false;
    }
    self.selectedSizeOfStruct = *compatible;
    logger().warning(LogItem(kValidate), ipcId, LogItem(toString(self.selectedSizeOfStruct), "mSelectedSizeOfStruct"));
    self.channelIdA = peer.channelIdA;
    self.channelIdB = peer.channelIdB;
    // The peer's sequence is its next outgoing serial, hence the first one to expect here.
    self.nextIncommingSerial = peer.sequence;
    // Directions are mirrored: a peer that writes needs a reader here, and the reverse. Bits are
    // only added, so a direction this side already had remains set.
    if (peer.flag & Write) self.flag |= Read;
    if (peer.flag & Read) self.flag |= Write;
    // Only these four abilities are taken from the peer; its role and other flags must not leak
    // into ours.
    self.flag |= peer.flag & (SupportFragmental | SupportLargePayload | EncryptWithPassword | EncryptWithProcessSID);
    // Computed after the flags are merged, since the peer may have added an ability:
    // SupportLargePayload here plus SupportFragmental there lowers the limit from 16384 to 1024.
    self.maximumFragments = maximumFragmentsFor(self.flag);
    self.encryption = peer.encryption;
    self.encryptionKey = peer.encryptionKey;
    process = std::move(checked);
    return true;
}

std::string peerFlagToString(uint32_t flags)
{
    // The position in the array is the bit number, so the order must follow the flag values. 0x5
    // has bits 0 and 2 set and gives "ipcPeerFlag:Initiator|Read|"; bits beyond the last name are
    // ignored.
    static constexpr const char* kNames[] = {"Initiator|",   "Peer|",
                                             "Read|",        "Write|",
                                             "CheckSerial|", "SupportFragmental|",
                                             "SupportLargePayload|", "IgnoreByebye|",
                                             "EncryptWithPassword|", "EncryptWithProcessSID|",
                                             "SayHello|"};
    std::string out = "ipcPeerFlag:";
    for (size_t bit = 0; bit < std::size(kNames); ++bit)
        if (flags & (1u << bit)) out += kNames[bit];
    return out;
}

}  // namespace dvoutil::ipc_detail
