#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dvoutil {

// One whole message of an inter-process channel. Command id 0 is a response (or the
// hello), 0xFFFF is byebye. A command carries either the text or the bytes: when `length`
// is not 0 the bytes go and the text does not.
struct IpcCommand {
    uint16_t commandId = 0;
    std::string payload;
    int32_t length = 0;
    std::shared_ptr<uint8_t[]> data;
};

// The bits of a channel's flags and of a description's "flag".
enum IpcPeerFlag : uint32_t {
    Initiator = 0x1,              // reads ring A, writes ring B
    Peer = 0x2,                   // reads ring B, writes ring A
    Read = 0x4,                   // a reader ring is opened and listened to
    Write = 0x8,                  // a writer ring and writer thread exist
    CheckSerial = 0x10,           // received packages must carry the expected serial
    SupportFragmental = 0x20,     // a received command may span up to 1024 packages
    SupportLargePayload = 0x40,   // without SupportFragmental: up to 16384 packages
    IgnoreByebye = 0x80,          // never send byebye
    EncryptWithPassword = 0x100,  // payloads encrypted with the channel password
    EncryptWithProcessSID = 0x200,  // payloads encrypted with the process user's key
    SayHello = 0x400,             // say hello at open; validate a received hello
    OpenExisting = 0x800,         // no effect: rings are opened or created
    SendOnce = 0x1000,            // bounded waits for a free slot; the writer ends when drained
};

// Status reports and failure results of a channel.
enum IpcErrors : uint32_t {
    IpcReady = 0,
    IpcEncryptionFailed = 0xFFF7,
    IpcOpenChannelFailed = 0xFFF8,
    IpcNotInitialized = 0xFFF9,
    IpcClosed = 0xFFFA,
    IpcCommandNotFound = 0xFFFB,
    IpcPeerSaidByebye = 0xFFFC,
    IpcResponseTimeout = 0xFFFE,
    IpcChannelError = 0xFFFF,
};

// Options of the invoke forms.
enum IpcInvokeOption : uint32_t {
    InvokeSensitive = 0x2,  // encrypt the payload, mark the packages Sensitive
    InvokeTimed = 0x4,      // stamp the packages with their age and arm the response timer
};

// The other side's process, as its description names it.
struct IpcPeerInfo {
    std::string apiVersion;
    std::string processName;  // the file name of its executable
    uint64_t processId = 0;
    int32_t ipcId = 0;
};

// What a description says about the side that wrote it.
struct IpcPeer {
    std::string ipcVersion;
    IpcPeerInfo info;
    std::vector<uint32_t> sizeOfStruct;  // largest first
    uint32_t selectedSizeOfStruct = 0;
    uint32_t flag = 0;
    std::string channelIdA;
    std::string channelIdB;
    std::string encryption;
    std::string encryptionKey;
    uint32_t sequence = 0;
    uint64_t timestamp = 0;
    int32_t timeoutDuration = 0;
};

}  // namespace dvoutil
