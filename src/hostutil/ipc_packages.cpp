/*
 * Turns messages into fixed-size packages for sending and turns received packages back into
 * commands. Outgoing bytes pass through PackageCutter, which computes the package count once and
 * then fills each package independently by index. Incoming packages enter at onPackage, are
 * validated and counted against the expected serial, then collected until the last one triggers
 * joining and, where needed, decryption. The collected fragments, the skip state and the expected
 * serial persist between calls, so packages must be handed in one at a time, in sending order.
 */
#include "hostutil/ipc_packages.h"

#include <cstring>
#include <iterator>
#include <new>

#include "dvoutil/logger.h"
#include "dvoutil/to_string.h"

namespace dvoutil {

std::string metaCommandFlagToString(uint16_t flags)
{
    // A name's index is its bit number, so the order must follow IpcMetaCommandFlag: 0x6 gives
    // "ipcMetaCommandFlag:LastFragment|JsonPayload|".
    static constexpr const char* kNames[] = {"Fragment|",         "LastFragment|", "JsonPayload|", "BinaryPayload|",
                                             "ResponseRequired|", "Request|",      "Response|",    "Sensitive|"};
    std::string out = "ipcMetaCommandFlag:";
    for (size_t bit = 0; bit < std::size(kNames); ++bit)
        if (flags & (1u << bit)) out += kNames[bit];
    return out;
}

}  // namespace dvoutil

namespace dvoutil::ipc_detail {

namespace {

constexpr uint32_t kSize = IpcMetaPackage::kSize;
constexpr uint32_t kPiece = IpcMetaPackage::kMaxPayload;

// Takes the channel's option word, not a package's flags.
bool encrypted(uint32_t flag) { return (flag & (EncryptWithPassword | EncryptWithProcessSID)) != 0; }

const LoggerUtil& logger() { return LoggerUtil::getLogger("DVOUtility"); }

constexpr uint16_t kConnectRequest = 1000;

}  // namespace

bool dumpHidesPayload(uint16_t commandId, bool ready, bool sensitive)
{
    return sensitive || commandId == kConnectRequest || (commandId == 0 && !ready);
}

void dumpCommand(uint32_t ipcId, const IpcCommand& command, bool received, bool hidePayload)
{
    // Text commands leave `length` at 0, so their size comes from the string. Binary ones have an
    // empty string and therefore show only their size, even when nothing is hidden.
    const size_t size = command.length != 0 ? static_cast<size_t>(command.length) : command.payload.size();
    const std::string shown = hidePayload || command.payload.empty() ? toString(static_cast<unsigned long>(size))
                                                                     : command.payload;
    logger().info(LogItem(toString(ipcId), "ipcId"), LogItem(received ? ">>" : "<<"),
                  LogItem(toString(unsigned(command.commandId)), "command.commandId"), LogItem(shown));
}

void dumpPackage(uint32_t ipcId, const IpcMetaPackage& package, bool received, const std::string& note)
{
    const char* direction = received ? ">>" : "<<";
    logger().info(LogItem(toString(ipcId), "ipcId"), LogItem(direction),
                  LogItem(toString(unsigned(package.commandId)), "pack.commandId"),
                  LogItem(metaCommandFlagToString(package.flags)), LogItem(toString(unsigned(package.payloadLength))),
                  LogItem(toString(unsigned(package.serial)), "pack.serial"));
    logger().info(LogItem(toString(ipcId), "ipcId"), LogItem(direction),
                  LogItem(toString(unsigned(package.commandId)), "pack.commandId"),
                  LogItem(toString(unsigned(package.invokeId)), "pack.invokeId"), LogItem(note));
}

// 0 is never handed out because the receiver reads it as "none expected": after 0xFFFFFFFF `next`
// wraps to 0, and the following call yields 1.
uint32_t takeSerial(uint32_t& next)
{
    const uint32_t taken = next == 0 ? 1 : next;
    next = taken + 1;
    return taken;
}

// The bytes are borrowed and must outlive the cutter. A negative count is treated like 0. The
// package count rounds up: 1024 bytes give (1024 + 1023) / 1024 = 1 package, 1025 bytes give 2.
PackageCutter::PackageCutter(uint16_t commandId, const uint8_t* bytes, int32_t count, uint16_t flags,
                             uint16_t invokeId, uint32_t timestamp, bool responseRequired)
    : mCommandId(commandId),
      mBytes(bytes),
      mTotal(count > 0 ? static_cast<size_t>(count) : 0),
      mFlags(static_cast<uint16_t>(flags | (responseRequired ? ResponseRequired : 0))),
      mInvokeId(invokeId),
      mTimestamp(count > 0 ? timestamp : 0),
      mPackages(count > 0 ? (mTotal + kPiece - 1) / kPiece : 1)
{
}

void PackageCutter::fill(size_t index, uint32_t serial, IpcMetaPackage& out) const
{
    const size_t offset = index * kPiece;
    // For 1025 bytes, index 0 is a full Fragment and index 1 starts at 1024 and carries the single
    // remaining byte. `index` must stay below size(), or the subtraction for the last piece would
    // wrap.
    const bool last = offset + kPiece >= mTotal;
    const size_t piece = mTotal == 0 ? 0 : last ? mTotal - offset : kPiece;
    out.sizeOfStruct = kSize;
    out.flags = static_cast<uint16_t>(mFlags | (last ? LastFragment : Fragment));
    out.commandId = mCommandId;
    out.invokeId = mInvokeId;
    out.serial = serial;
    out.timestamp = mTimestamp;
    out.payloadLength = static_cast<uint16_t>(piece);
    if (piece != 0) std::memcpy(out.payload, mBytes + offset, piece);
    // `out` may be a reused slot, so clearing the tail keeps its earlier contents from travelling
    // along.
    std::memset(out.payload + piece, 0, kPiece - piece);
}

bool cutIntoPackages(uint16_t commandId, const uint8_t* bytes, int32_t count, uint16_t flags, uint16_t invokeId,
                     uint32_t timestamp, bool responseRequired, uint32_t maximumFragments,
                     const std::function<uint32_t()>& nextSerial, std::vector<IpcMetaPackage>& out)
{
    const PackageCutter cutter(commandId, bytes, count, flags, invokeId, timestamp, responseRequired);
    // Checked before any serial is drawn, so a refused message leaves no gap in the numbering the
    // receiver checks.
    if (count > 0 && maximumFragments != 0 && cutter.size() > maximumFragments) return false;
    out.reserve(out.size() + cutter.size());
    for (size_t i = 0; i < cutter.size(); ++i) cutter.fill(i, nextSerial(), out.emplace_back());
    return true;
}

bool IpcPackageReceiver::isValidPackage(const IpcMetaPackage& package) const
{
    const uint16_t flags = package.flags;
    if (package.sizeOfStruct != kSize || package.payloadLength > kPiece) return false;
    if (!(flag & Read)) return false;
    // Only the last package of a message may be partly filled, as PackageCutter produces them.
    if ((flags & Fragment) && !(flags & LastFragment) && package.payloadLength != kPiece) return false;
    if ((flag & CheckSerial) && nextIncommingSerial != 0 && package.serial != nextIncommingSerial) return false;
    if (encrypted(flag) && !(flags & Sensitive)) return false;
    if (!ready && package.commandId != 0) return false;
    return true;
}

IpcPackageReceiver::Outcome IpcPackageReceiver::onPackage(const IpcMetaPackage& package)
{
    Outcome outcome = receive(package);
    // Published once per package, after all changes to the vector. Relaxed order suffices because
    // the count guards no other data.
    mPending.store(mFragments.size(), std::memory_order_relaxed);
    return outcome;
}

IpcPackageReceiver::Outcome IpcPackageReceiver::receive(const IpcMetaPackage& package)
{
    Outcome outcome;
    if (!isValidPackage(package)) {
        outcome.kind = Outcome::Dropped;
        return outcome;
    }
    // Every accepted package uses up its serial, whatever becomes of its message.
    if ((flag & CheckSerial) && nextIncommingSerial != 0) {
        // Serials go on with 1 after 0xFFFFFFFF; 0 would mean none expected.
        if (++nextIncommingSerial == 0) nextIncommingSerial = 1;
    }
    // Skipped packages have already passed validation and used their serials. The last one ends
    // the skipping but is itself dropped, so the next message starts afresh.
    if (mSkipToLast) {
        mSkipToLast = !(package.flags & LastFragment);
        outcome.kind = Outcome::Dropped;
        return outcome;
    }
    // With neither bit set the package belongs nowhere in a message. Skipping starts only if a
    // message was under way; otherwise it would swallow the next one.
    if (!(package.flags & (Fragment | LastFragment))) {
        // The message being collected is broken too: none of it may join a later one.
        mSkipToLast = !mFragments.empty();
        mFragments.clear();
        outcome.kind = Outcome::Byebye;
        return outcome;
    }
    return onFragment(package);
}

IpcPackageReceiver::Outcome IpcPackageReceiver::onFragment(const IpcMetaPackage& package)
{
    Outcome outcome;
    const size_t n = mFragments.size();
    const bool last = (package.flags & LastFragment) != 0;
    // A non-last package that would fill the final place is refused at once, since another must
    // follow: with a limit of 4 and 3 held, a fourth passes only as the last. A limit of 0 admits
    // nothing here, while cutIntoPackages takes it as no limit.
    if (n >= maximumFragments || (n + 1 == maximumFragments && !last)) {
        mFragments.clear();
        mSkipToLast = !last;
        outcome.kind = Outcome::Byebye;
        return outcome;
    }
    mFragments.push_back(package);
    if (!last) return outcome;
    // Age is judged once, on the last package's timestamp, before any joining or decryption is
    // spent on the message.
    if (isExpired && isExpired(package.timestamp)) {
        mFragments.clear();
        outcome.kind = Outcome::Expired;
        return outcome;
    }
    const uint16_t invokeId = package.invokeId;
    const uint32_t timestamp = package.timestamp;
    const uint32_t options = (package.flags & Sensitive) ? uint32_t(InvokeSensitive) : 0u;
    // This replaces the whole outcome, so the response fields are set afterwards; they are filled
    // in even when joining fails.
    outcome = assembleFragments();
    outcome.invokeId = invokeId;
    outcome.timestamp = timestamp;
    outcome.options = options;
    return outcome;
}

IpcPackageReceiver::Outcome IpcPackageReceiver::assembleFragments()
{
    Outcome outcome;
    // Failure is the default: every early return below reports Byebye unless it has set Command
    // first.
    outcome.kind = Outcome::Byebye;
    if (mFragments.empty()) return outcome;
    // Emptied whatever happens; the vector keeps its room for the next message.
    struct Emptied {
        std::vector<IpcMetaPackage>& fragments;
        ~Emptied() { fragments.clear(); }
    } emptied{mFragments};
    // Points into mFragments and stays valid until the guard empties it on return.
    const IpcMetaPackage& first = mFragments.front();
    size_t sum = 0;
    for (const auto& package : mFragments) {
        if (package.commandId != first.commandId || package.invokeId != first.invokeId) return outcome;
        sum += package.payloadLength;
    }
    outcome.command.commandId = first.commandId;
    // An empty message succeeds with its id alone. It must leave before the decrypt step, where an
    // empty result counts as failure.
    if (sum == 0) {
        outcome.kind = Outcome::Command;
        return outcome;
    }
    const bool sealed = (first.flags & Sensitive) || encrypted(flag);
    // Plain text is appended straight to the string, without the intermediate buffer. Explicit
    // lengths keep embedded zero bytes.
    if (!sealed && (first.flags & JsonPayload)) {
        std::string& text = outcome.command.payload;
        text.reserve(sum);
        for (const auto& package : mFragments)
            text.append(reinterpret_cast<const char*>(package.payload), package.payloadLength);
        outcome.kind = Outcome::Command;
        return outcome;
    }
    SharedBytes joined;
    // A failed allocation ends as Byebye instead of an exception.
    joined.data.reset(new (std::nothrow) uint8_t[sum]);
    if (!joined.data) return outcome;
    joined.length = static_cast<uint32_t>(sum);
    size_t at = 0;
    for (const auto& package : mFragments) {
        std::memcpy(joined.data.get() + at, package.payload, package.payloadLength);
        at += package.payloadLength;
    }
    if (sealed) {
        // Decryption runs once over the joined bytes, not per package. Without a decryptor the
        // result is empty and the message fails.
        joined = decrypt ? decrypt(joined) : SharedBytes{};
        if (joined.length == 0 || !joined.data) return outcome;
    }
    if (first.flags & JsonPayload) {
        outcome.command.payload.assign(reinterpret_cast<const char*>(joined.data.get()), joined.length);
    } else {
        // The command takes over the buffer without a copy.
        outcome.command.length = static_cast<int32_t>(joined.length);
        outcome.command.data = std::move(joined.data);
    }
    outcome.kind = Outcome::Command;
    return outcome;
}

}  // namespace dvoutil::ipc_detail
