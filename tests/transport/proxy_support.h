#pragma once

// What the proxy tests share: a manager that records what a data-transport proxy
// passes up (and can act as the session inside each report), and the bytes of a bind
// request and of its answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data_transport_support.h"
#include "sim/data.h"
#include "sim/wire.h"
#include "transport/data_transport_proxy.h"
#include "transport/multiple_data_transport.h"

namespace transporttest {

using _NEWCS_::CMmMultipleDataTransport;

struct UpCall {
    std::string op;
    uint32_t value = 0;
    const void* proxy = nullptr;
    const CMmDataTransport* dataTp = nullptr;
    uint32_t isCmd = 0;
};

class ProxyManager : public DataManager {
public:
    std::vector<UpCall> up;
    // Runs after each call is recorded, as the session would react inside it.
    std::function<void(const UpCall&)> onUp;
    CMmCommandTransport* cmdTpt = nullptr;

    std::vector<std::string> UpOps() const
    {
        std::vector<std::string> ops;
        for (const auto& c : up) ops.push_back(c.op);
        return ops;
    }
    size_t CountUp(const std::string& aOp) const
    {
        size_t n = 0;
        for (const auto& c : up) n += c.op == aOp;
        return n;
    }

    void OnConnect(CmResult r, uint32_t isCmd, CMmSessionTransport* t, uint32_t) override
    {
        Up({"OnConnect", r, t, nullptr, isCmd});
    }
    void OnDisconnect(CmResult r, uint32_t isCmd, CMmSessionTransport* t, uint32_t) override
    {
        Up({"OnDisconnect", r, t, nullptr, isCmd});
    }
    void OnMCSBindDataChannel(CCmMessageBlock*, CMmDataTransportProxy* p, CMmDataTransport* d) override
    {
        Up({"OnMCSBindDataChannel", 0, Face(p), d});
    }
    void OnMcsBindRespNew(CCmMessageBlock*, CMmDataTransportProxy* p, CMmDataTransport* d) override
    {
        Up({"OnMcsBindRespNew", 0, Face(p), d});
    }
    void OnMcsStunBindRespNew(CmResult r, CMmDataTransportProxy* p, CMmDataTransport* d) override
    {
        Up({"OnMcsStunBindRespNew", r, Face(p), d});
    }
    void OnStunBindReconnect(CMmDataTransportProxy* p) override { Up({"OnStunBindReconnect", 0, Face(p)}); }
    void OnMcsUplinkNetFeedBack(const UpLinkNetFeedBackInfo&, CMmDataTransportProxy* p) override
    {
        Up({"OnMcsUplinkNetFeedBack", 0, Face(p)});
    }
    void OnMcsDownLinkStatus(uint32_t a, uint32_t b, uint32_t c, CMmDataTransportProxy* p) override
    {
        Up({"OnMcsDownLinkStatus", a * 100 + b * 10 + c, Face(p)});
    }
    CMmCommandTransport* find_corresponding_cmd_tpt(CMmDataTransportProxy* p) override
    {
        Up({"find_corresponding_cmd_tpt", 0, Face(p)});
        return cmdTpt;
    }

    // The proxy as the session-transport face the connect and loss reports carry.
    static const void* Face(CMmDataTransportProxy* p) { return static_cast<CMmSessionTransport*>(p); }

private:
    void Up(UpCall aCall)
    {
        up.push_back(aCall);
        if (onUp) onUp(up.back());
    }
};

// The session's bind request as the proxy keeps it (type 21 with user, session and
// conference).
inline std::string BindPdu()
{
    return sim::Writer().U8(21).U32(0x40500002).U32(0x20500007).U32(1234).Take();
}

inline sim::BindRequest BindOf()
{
    sim::BindRequest r;
    r.type = 21;
    r.user = 0x40500002;
    r.session = 0x20500007;
    r.conference = "1234";
    return r;
}

// A bind answer (type byte first): 22, or 215 with its flag word and key record.
inline std::string BindAnswer(uint32_t aResult, bool aNewForm = false, uint32_t aFlags = 0,
                              const std::string& aKey = {}, const std::string& aIv = {})
{
    return sim::EncodeBindAnswer(BindOf(), aResult, aNewForm, aFlags, aKey, aIv);
}

inline std::string MediaPacket(size_t aLength, char aFill)
{
    std::string p(aLength, aFill);
    p[0] = char(0x80);
    p[1] = char(0x60);
    return p;
}

}  // namespace transporttest
