#pragma once

// One scripted exchange run by the client's library against either host: an MCC request
// over TLS, then a command connection through the gateway with a join and a channel join.

#include <functional>
#include <string>

#include "foundation/pdu/join_requests.h"
#include "foundation/pdu/session_requests.h"
#include "sim_support.h"

namespace simtest {

inline std::string ClientJoin(uint32_t aManagerSequence)
{
    CMmCommPduStdJoinSessRequest join(0, 4, 1, "TICKET", 6, nullptr, 0, aManagerSequence);
    CCmMessageBlock block(join.GetBlockSize());
    join.Encode(block);
    return block.FlattenChained();
}

inline std::string ClientChannelJoin()
{
    CCmMessageBlock block(21);
    CMmChannelJoinPDURequest(CMmSID(0x20500007u), CMmSID(0x30500001u), CMmSID(0x40500002u)).Encode(block);
    return block.FlattenChained();
}

inline std::string GatewayPreamble(const std::string& aTarget)
{
    return "GET /\r\nHTTP/1.1\r\nExpires: Mon, 18 May 1974 00:00:00 GMT\r\nPragma: no-cache\r\n"
           "Accept: application/qimvo-ssl-gateway, */*\r\nQMV-Redirection-Address: tcp://" +
           aTarget + "\r\nQMV-Location-ID: loc1\r\nQMV-Redirection-Option: 1\r\n\r\n";
}

// aWait(done) pumps the client until done holds; false when its watchdog ran out.
inline bool RunExchange(const std::function<bool(const std::function<bool()>&)>& aWait)
{
    MccClient mcc;
    if (mcc.Open("https://127.0.0.2/qmvns.smi?ticket=TK&mcsip=", 443) != CM_OK) return false;
    if (!aWait([&] { return mcc.receives == 1 || (mcc.connects == 1 && mcc.connectResult != CM_OK); })) return false;
    if (mcc.status != 200) return false;
    mcc.Close();

    CommandClient command;
    if (command.Connect(0x74040108, "127.0.0.5", 443, GatewayPreamble("127.0.0.4:443")) != CM_OK) return false;
    if (!aWait([&] { return command.connects == 1; }) || command.connectResult != CM_OK) return false;
    command.Send(ClientJoin(0x77));
    if (!aWait([&] { return command.received.size() == 1; })) return false;
    command.Send(ClientChannelJoin());
    if (!aWait([&] { return command.received.size() == 2; })) return false;
    command.Close();
    return true;
}

}  // namespace simtest
