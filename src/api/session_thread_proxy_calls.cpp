// The host's IMmClientSession calls on a split session: most become an event that runs
// the session's operation on the session thread, the posted sends go to the send thread,
// and a few are answered on the host's thread.

#include <cstring>
#include <string>
#include <utility>

#include "api/proxy_events.h"
#include "api/session_thread_proxy.h"
#include "dorn/message_block.h"
#include "dorn/trace.h"
#include "foundation/pdu/pdu_records.h"
#include "foundation/sdp_mask.h"
#include "session/client_session.h"
#include "foundation/session_log.h"
#include "security/conf_ticket_format.h"
#include "security/new_mult_media_encrypt.h"

namespace _NEWCS_ {

namespace {

// Joins by adjacent-literal concatenation, so `name` has to be a string literal, not a pointer
// variable.
#define PROXY_METHOD(name) "_NEWCS_::CMmSessionThreadProxy::" name
// What the event of a call is called and numbered; utility: a missing session is
// reported through the utility library's assertion instead of the session log.
#define CALL_EVENT(Class, Type, Utility)                                        \
    [[maybe_unused]] static constexpr uint32_t kType = Type;                                     \
    [[maybe_unused]] static constexpr bool kUtilityAssert = Utility;                             \
    [[maybe_unused]] static constexpr const char* kMethod = "_NEWCS_::" #Class "::OnEventFire";

// A null pointer becomes an empty string, because building std::string from null is undefined. The
// session therefore sees "" where the host passed null.
std::string Copy(const char* text)
{
    return text ? std::string(text) : std::string();
}

// Counts bytes instead of looking for a terminator, so zero bytes inside tickets and payloads
// survive. Null data or a zero length both give an empty string, which later reaches the session
// as a length of 0.
std::string Copy(const void* data, uint32_t length)
{
    return data && length ? std::string(static_cast<const char*>(data), length) : std::string();
}

// The session's operations take writable pointers, hence the non-const string. The pointer is good
// only while that string lives unchanged, which holds during Run because the event owns it.
uint8_t* Bytes(std::string& bytes)
{
    return reinterpret_cast<uint8_t*>(bytes.data());
}

// A call carried to the session thread: Args owns the copies and knows the call.
template <class Args>
class CallEvent final : public ProxyEvent {
public:
    // The arguments are moved in, so the bytes copied from the host's buffers on its own thread
    // are not copied a second time here.
    CallEvent(CMmSessionThreadProxy* proxy, Args args) : ProxyEvent(Args::kType, proxy), m_args(std::move(args)) {}

    // Looks up the session when the event fires, not when it was posted. A session that has gone
    // while the event waited in the queue ends in CM_ERROR_NULL_POINTER, and the arguments are
    // dropped without a call.
    CmResult OnEventFire() override
    {
        IMmClientSession* session = m_pProxy->m_pSess.load(std::memory_order_acquire);
        if (!session) {
            // Decided at compile time from the Args type, so each event contains just one of the
            // two reports.
            if constexpr (Args::kUtilityAssert)
                dorn::AssertionTrace("MmSessionThreadProxy", __LINE__, "_p");
            else
                TV_CHECK_FAILED(Args::kMethod, "_p");
            return CM_ERROR_NULL_POINTER;
        }
        // Whatever Run returns becomes the event's result, so the session's own error code passes
        // through unless a Run chooses otherwise, as SendDataArgs and SetServerTypeArgs do.
        return m_args.Run(*m_pProxy, *session);
    }

private:
    Args m_args;
};

// Serves both joins, with `breakout` choosing the session operation. It is filled by position from
// brace lists in JoinSession and JoinBoSession, so moving or adding a field means changing both
// lists in step.
struct JoinSessArgs {
    CALL_EVENT(JoinSessEvent, 10003, false)
    std::string addr;
    uint16_t port;
    uint8_t encryptType;
    std::string ticket, reserved, random;
    uint32_t confParamA, confParamB;
    uint64_t confId;
    uint32_t breakout;
    // Meaningful only when breakout is nonzero; a plain join fills this and boSequence with 0.
    uint32_t boHost;
    uint16_t boSequence;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s)
    {
        // The two operations order their parameters differently: the breakout form takes boHost
        // and boSequence between the reserved bytes and the random bytes. Each length is taken
        // from the owned copy, so it cannot disagree with the bytes passed.
        if (breakout)
            return s.JoinBoSession(addr.data(), port, encryptType, Bytes(ticket), uint32_t(ticket.size()),
                                   Bytes(reserved), uint32_t(reserved.size()), boHost, boSequence, Bytes(random),
                                   uint32_t(random.size()), confParamA, confParamB, confId);
        return s.JoinSession(addr.data(), port, encryptType, Bytes(ticket), uint32_t(ticket.size()), Bytes(reserved),
                             uint32_t(reserved.size()), Bytes(random), uint32_t(random.size()), confParamA,
                             confParamB, confId);
    }
};
using JoinSessEvent = CallEvent<JoinSessArgs>;

struct SendJoinRequestArgs {
    CALL_EVENT(SendJoinRequestEvent, 10017, true)
    int Run(CMmSessionThreadProxy&, IMmClientSession& s) { return s.SendJoinRequestToMcs(); }
};
using SendJoinRequestEvent = CallEvent<SendJoinRequestArgs>;

struct LeaveSessArgs {
    CALL_EVENT(LeaveSessEvent, 10004, false)
    uint32_t unused, reason;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s) { return s.LeaveSession(unused, reason); }
};
using LeaveSessEvent = CallEvent<LeaveSessArgs>;

// Spells out its constants instead of using CALL_EVENT, since that macro stringizes one fixed
// class name and this template needs a different name for each value of Join.
template <uint32_t Type, bool Join>
struct ChannelArgs {
    static constexpr uint32_t kType = Type;
    static constexpr bool kUtilityAssert = false;
    static constexpr const char* kMethod =
        Join ? "_NEWCS_::JoinChannEvent::OnEventFire" : "_NEWCS_::LeaveChannEvent::OnEventFire";
    uint32_t userId, channelId, value;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s)
    {
        return Join ? s.JoinChannel(userId, channelId, value) : s.LeaveChannel(userId, channelId, value);
    }
};
using JoinChannEvent = CallEvent<ChannelArgs<10005, true>>;
using LeaveChannEvent = CallEvent<ChannelArgs<10006, false>>;

// Carries both posted send forms. This is the one argument set here that travels through DoSend;
// the other events go through DoTask.
struct SendDataArgs {
    CALL_EVENT(SendDataEvent, 10007, false)
    CMmSID sid;
    uint8_t tag, flowType, kind;
    uint16_t sequence;
    std::string payload;
    uint16_t flags, extra;
    uint32_t form;  // 1: SendData, 0: SendDataNew
    // Reaches the session only when form is 0; SendData posts it as 0 and it is then ignored.
    uint32_t ext;
    int Run(CMmSessionThreadProxy& proxy, IMmClientSession& s)
    {
        // Stop sets the flag and then waits for this thread: no send reaches a closed session.
        if (proxy.m_bStopped.load(std::memory_order_acquire)) {
            // PostSend has already tested the same flag, but a leave can arrive while the event is
            // queued, so it is tested again here. This exit leaves m_dwLastSendResult as the
            // previous send set it.
            torvel::SessionLogThis(3, kMethod, "Stopped", &proxy);
            return CM_ERROR_FAILURE;
        }
        // Measured from the copy, not from the host's argument. A post with length 200 and null
        // data arrives here as length 0, so the session is never told to read bytes that do not
        // exist.
        const uint32_t length = uint32_t(payload.size());
        int result = form ? s.SendData(sid, tag, flowType, kind, sequence, length, Bytes(payload), flags, extra)
                          : s.SendDataNew(sid, tag, flowType, kind, sequence, length, Bytes(payload), flags, extra,
                                          ext);
        // The host's call has not waited for this result, so it is parked here for the next
        // PostSend to return. Relaxed order is enough because the number stands alone and
        // announces no other data.
        proxy.m_dwLastSendResult.store(uint32_t(result), std::memory_order_relaxed);
        // Zero even when the session refused the send: the event did its work, and the refusal is
        // reported through the stored result.
        return 0;
    }
};
using SendDataEvent = CallEvent<SendDataArgs>;

struct SendCommandArgs {
    CALL_EVENT(SendCommandEvent, 10008, false)
    uint32_t target;
    uint8_t kind;
    std::string bytes;
    uint16_t value;
    // Chooses the operation: 1 for SendPlayCommand, 0 for SendCommand. Both take the same
    // arguments in the same order.
    uint32_t play;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s)
    {
        const uint32_t length = uint32_t(bytes.size());
        return play ? s.SendPlayCommand(target, kind, length, Bytes(bytes), value)
                    : s.SendCommand(target, kind, length, Bytes(bytes), value);
    }
};
using SendCommandEvent = CallEvent<SendCommandArgs>;

struct SetQosParamArgs {
    // Four events share the number 0: this one, ClearQosParaEvent, SetQosOptionEvent and
    // SetRevedInfoOpt. The number alone cannot tell them apart.
    CALL_EVENT(SetQosParamEvent, 0, false)
    MmQosControlPara para;
    CMmSID sid;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s) { return s.SetQosParam(para, sid); }
};
using SetQosParamEvent = CallEvent<SetQosParamArgs>;

struct ClearQosParaArgs {
    CALL_EVENT(ClearQosParaEvent, 0, false)
    uint32_t kind;
    CMmSID sid;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s) { return s.ClearQosParam(kind, sid); }
};
using ClearQosParaEvent = CallEvent<ClearQosParaArgs>;

struct SetQosOptionArgs {
    CALL_EVENT(SetQosOptionEvent, 0, false)
    uint32_t option, kind;
    std::string m_opt_content;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s)
    {
        // SetQosOption on the proxy does not check its value, and Copy turns null or a zero length
        // into an empty string. Such a call is therefore refused here, before the session sees it.
        if (m_opt_content.empty()) {
            TV_CHECK_FAILED(kMethod, "!(m_opt_content.empty())");
            return CM_ERROR_FAILURE;
        }
        return s.SetQosOption(option, kind, m_opt_content.data(), uint32_t(m_opt_content.size()));
    }
};
using SetQosOptionEvent = CallEvent<SetQosOptionArgs>;

struct ChangeRoleArgs {
    CALL_EVENT(ChangeRoleEvent, 10009, false)
    uint32_t userId, role;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s) { return s.ChangeRole(userId, role); }
};
using ChangeRoleEvent = CallEvent<ChangeRoleArgs>;

struct SetOptArgs {
    CALL_EVENT(SetOptEvent, 10010, false)
    uint32_t option;
    // The session receives only a pointer, with no length, so the number of bytes held here must
    // match what it reads for that option. GetOptValLen is what settles that number.
    std::string m_pData;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s)
    {
        // Sizes from GetOptValLen for a non-null value are at least 1, because a string option
        // counts its terminator. An empty host string thus arrives as one zero byte and passes
        // this test.
        if (m_pData.empty()) {
            TV_CHECK_FAILED(kMethod, "!(m_pData.empty())");
            return CM_ERROR_FAILURE;
        }
        return s.SetOpt(option, m_pData.data());
    }
};
using SetOptEvent = CallEvent<SetOptArgs>;

// Carries option 25, whose value is a record and not a run of bytes. Copying it as a typed object
// uses the record's own copy constructor, which a byte copy through SetOptArgs would bypass.
struct SetRevedInfoArgs {
    CALL_EVENT(SetRevedInfoOpt, 0, false)
    uint32_t option;
    CMmReserveInfo info;
    // Hands over the address of the event's copy, so the pointer does not depend on the host's
    // record still being there.
    int Run(CMmSessionThreadProxy&, IMmClientSession& s) { return s.SetOpt(option, &info); }
};
using SetRevedInfoOpt = CallEvent<SetRevedInfoArgs>;

struct RebuildArgs {
    CALL_EVENT(RebuildEvent, 10011, false)
    MmRebuildRequest request;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s) { return s.RebuildDataTpt(request); }
};
using RebuildEvent = CallEvent<RebuildArgs>;

struct SetServerTypeArgs {
    CALL_EVENT(SetServerTypeEvent, 10118, false)
    int32_t type;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s)
    {
        // The session's operation returns nothing, so the event reports 0 once the call has been
        // made.
        s.SetServerType(type);
        return 0;
    }
};
using SetServerTypeEvent = CallEvent<SetServerTypeArgs>;

// Same pattern as ChannelArgs: the flag picks both the operation and the name used in an
// assertion. The text is passed as a C string, without a length.
template <uint32_t Type, bool Offer>
struct TextArgs {
    static constexpr uint32_t kType = Type;
    static constexpr bool kUtilityAssert = false;
    static constexpr const char* kMethod =
        Offer ? "_NEWCS_::SendSDPOfferEvent::OnEventFire" : "_NEWCS_::SendClientInfoEvent::OnEventFire";
    std::string text;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s)
    {
        return Offer ? s.SendSDPOffer(text.c_str()) : s.SendClientInfo(text.c_str());
    }
};
using SendSDPOfferEvent = CallEvent<TextArgs<10013, true>>;
using SendClientInfoEvent = CallEvent<TextArgs<10016, false>>;

struct SetLocationQALPoolArgs {
    CALL_EVENT(SetLocationQALPoolEvent, 10020, true)
    std::string text;
    // The two paths read the text differently: the library's session gets it up to the first zero
    // byte, while any other session gets the full byte count. The host need not terminate its
    // text, since std::string adds the terminator that c_str relies on.
    int Run(CMmSessionThreadProxy&, IMmClientSession& s)
    {
        // The library's own session takes the pool text by its own operation; the interface's
        // form is a default that does nothing.
        if (auto* session = dynamic_cast<_NEWCS_::CMmClientSession*>(&s)) {
            session->SetLocationQALPool(CCmString(text.c_str()));
            return 0;
        }
        return s.SetLocationQALPool(text.data(), uint32_t(text.size()));
    }
};
using SetLocationQALPoolEvent = CallEvent<SetLocationQALPoolArgs>;

struct SetUserLevelArgs {
    CALL_EVENT(SetUserLevelEvent, 10019, true)
    bool viewonly;
    int Run(CMmSessionThreadProxy&, IMmClientSession& s) { return s.SetViewonly(viewonly); }
};
using SetUserLevelEvent = CallEvent<SetUserLevelArgs>;

// Callers name the argument struct explicitly because a bare brace list cannot be deduced for a
// template parameter. That temporary is then forwarded as an rvalue, so its strings are moved into
// the event.
template <class Event, class Args>
Event* MakeCall(CMmSessionThreadProxy* proxy, Args&& args)
{
    return NewEvent<Event>(proxy, std::forward<Args>(args));
}

void UtilityTrace(const char* name, const void* self)
{
    // The mask is tested first so that the message is not formatted when tracing is below level 2.
    if (get_external_trace_mask() >= 2) DORN_TRACE(2, name << " this=" << self);
}

}  // namespace

// Tells SetOpt how many bytes to copy from an untyped pointer, or returns one of two markers that
// are not sizes. A new option must be listed here with the size the session reads; until then
// SetOpt refuses it.
int32_t GetOptValLen(uint32_t option, const void* value)
{
    switch (option) {
        case 3: case 4: case 5: case 10: case 15: case 22: case 23: case 24: case 29: case 45: case 48:
            return 4;
        case 14: case 36: case 42:
            return 1;
        case 11: case 16: case 18: case 19:
            // The value must be a terminated string. The terminator is counted so that it is
            // copied too: "abc" gives 4 and "" gives 1. Null gives 0.
            return value ? int32_t(std::strlen(static_cast<const char*>(value)) + 1) : 0;
        case 25:
            // The caller has to copy the record by its type instead of by length.
            return kWholeRecord;
        default:
            return kNotInTable;
    }
}

// Copies the address, ticket, reserved bytes and random number before posting, so the event does
// not point into the host's buffers.
int CMmSessionThreadProxy::JoinSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket,
                                       uint32_t ticketLen, uint8_t* reserved, uint32_t reservedLen,
                                       uint8_t* lpRandomNum, uint32_t randomNumLen, uint32_t confParamA,
                                       uint32_t confParamB, uint64_t confId)
{
    // A proxy that has left passes no callback or send on: a join would run blind.
    if (m_bStopped.load(std::memory_order_acquire)) {
        TV_LOG_THIS(3, PROXY_METHOD("JoinSession"), "Stopped");
        return CM_ERROR_FAILURE;
    }
    TV_LOG_THIS(1, PROXY_METHOD("JoinSession"), "");
    // The closing 0, 0, 0 are breakout, boHost and boSequence, which make the event run the plain
    // join.
    return DoTask(MakeCall<JoinSessEvent>(this, JoinSessArgs{Copy(pszAddr), port, encryptType,
                                                             Copy(lpTicket, ticketLen), Copy(reserved, reservedLen),
                                                             Copy(lpRandomNum, randomNumLen), confParamA,
                                                             confParamB, confId, 0, 0, 0}),
                  "JoinSessEvent");
}

int CMmSessionThreadProxy::JoinBoSession(char* pszAddr, uint16_t port, uint8_t encryptType, uint8_t* lpTicket,
                                         uint32_t ticketLen, uint8_t* reserved, uint32_t reservedLen,
                                         uint32_t boHost, uint16_t boSequence, uint8_t* lpRandomNum,
                                         uint32_t randomNumLen, uint32_t confParamA, uint32_t confParamB,
                                         uint64_t confId)
{
    // The same stop rule as in JoinSession applies, and it is tested before anything is copied.
    if (m_bStopped.load(std::memory_order_acquire)) {
        TV_LOG_THIS(3, PROXY_METHOD("JoinBoSession"), "Stopped");
        return CM_ERROR_FAILURE;
    }
    TV_LOG_THIS(1, PROXY_METHOD("JoinBoSession"), "");
    // Posts the same event type as a plain join; the 1 after confId sets breakout, and the two
    // values behind it are then used. Only the task label differs.
    return DoTask(MakeCall<JoinSessEvent>(this, JoinSessArgs{Copy(pszAddr), port, encryptType,
                                                             Copy(lpTicket, ticketLen), Copy(reserved, reservedLen),
                                                             Copy(lpRandomNum, randomNumLen), confParamA,
                                                             confParamB, confId, 1, boHost, boSequence}),
                  "JoinBoSessEvent");
}

int CMmSessionThreadProxy::SendJoinRequestToMcs()
{
    UtilityTrace("CMmSessionThreadProxy::SendJoinRequestToMcs", this);
    return DoTask(MakeCall<SendJoinRequestEvent>(this, SendJoinRequestArgs{}), "SendJoinRequestEvent");
}

// Nothing in these calls clears the flag again, so after a leave this proxy refuses further joins
// and sends.
int CMmSessionThreadProxy::LeaveSession(uint32_t unused, uint32_t reason)
{
    // Set before the leave is posted, so new sends are turned away at once and those already
    // queued meet the flag in SendDataArgs::Run. The release store pairs with the acquire loads in
    // those checks.
    m_bStopped.store(1, std::memory_order_release);
    TV_LOG_THIS(1, PROXY_METHOD("LeaveSession"), "");
    return DoTask(MakeCall<LeaveSessEvent>(this, LeaveSessArgs{unused, reason}), "LeaveSessEvent");
}

int CMmSessionThreadProxy::JoinChannel(uint32_t userId, uint32_t channelId, uint32_t value)
{
    // The template arguments must repeat those of the JoinChannEvent alias. ChannelArgs with
    // another number or flag is an unrelated type, and the event's constructor would not accept
    // it.
    return DoTask(MakeCall<JoinChannEvent>(this, ChannelArgs<10005, true>{userId, channelId, value}), "JoinChannEvt");
}

int CMmSessionThreadProxy::LeaveChannel(uint32_t userId, uint32_t channelId, uint32_t value)
{
    return DoTask(MakeCall<LeaveChannEvent>(this, ChannelArgs<10006, false>{userId, channelId, value}),
                  "LeaveChannEvt");
}

// Calls the session directly on the caller's thread, without an event. The packet goes by
// reference, and the result is that of this very send, unlike the posted sends, which return an
// earlier one.
int CMmSessionThreadProxy::SendData(CCmMessageBlock& packet, uint8_t flowType, bool isRtcp)
{
    if (m_bStopped.load(std::memory_order_acquire)) {
        TV_LOG_THIS(3, PROXY_METHOD("SendData"), "Stopped");
        return CM_ERROR_FAILURE;
    }
    IMmClientSession* session = m_pSess.load(std::memory_order_acquire);
    if (!session) {
        TV_CHECK_FAILED(PROXY_METHOD("SendData"), "_p");
        return CM_ERROR_NULL_POINTER;
    }
    return session->SendData(packet, flowType, isRtcp);
}

// Wraps raw bytes in a block and continues in the overload above, which tests the stop flag and
// the session. A zero length returns the same code as null data, so only the log tells the two
// apart.
int CMmSessionThreadProxy::SendData(uint32_t length, uint8_t* data, uint8_t flowType, bool isRtcp)
{
    if (!data) {
        TV_CHECK_FAILED(PROXY_METHOD("SendData"), "lpData");
        return CM_ERROR_NULL_POINTER;
    }
    if (length == 0) {
        TV_CHECK_FAILED(PROXY_METHOD("SendData"), "dwLength > 0");
        return CM_ERROR_NULL_POINTER;
    }
    // Over the caller's bytes: the session copies what it keeps.
    CCmMessageBlock block(length, reinterpret_cast<const char*>(data), CCmMessageBlock::DONT_DELETE, length);
    return SendData(block, flowType, isRtcp);
}

// Common path of SendData and SendDataNew with a stream id; `method` only names the caller in the
// log. The return value lags behind: if send A ends with 7 in the session, A's own call has
// returned an older value, and a PostSend made after A has run returns the 7.
int CMmSessionThreadProxy::PostSend(const char* method, CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind,
                                    uint16_t sequence, uint32_t length, uint8_t* data, uint16_t flags,
                                    uint16_t extra, uint32_t form, uint32_t ext)
{
    if (m_bStopped.load(std::memory_order_acquire)) {
        TV_LOG_THIS(3, method, "Stopped");
        return CM_ERROR_FAILURE;
    }
    // Read before the post: this send may run before the host's thread reads again.
    const int previous = int(m_dwLastSendResult.load(std::memory_order_relaxed));
    // The payload is copied before this returns, so the host may reuse its buffer straight away.
    int posted = DoSend(MakeCall<SendDataEvent>(this, SendDataArgs{sid, tag, flowType, kind, sequence,
                                                                   Copy(data, length), flags, extra, form, ext}),
                        "SendDataEvt");
    // A refused post is the host's to hear; a queued one answers with the send before it.
    if (posted != 0) return posted;
    return previous;
}

int CMmSessionThreadProxy::SendData(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence,
                                    uint32_t length, uint8_t* data, uint16_t flags, uint16_t extra)
{
    // The closing 1, 0 are form and ext: the session's SendData is run and ext is unused.
    return PostSend(PROXY_METHOD("SendData"), sid, tag, flowType, kind, sequence, length, data, flags, extra, 1, 0);
}

int CMmSessionThreadProxy::SendDataNew(CMmSID sid, uint8_t tag, uint8_t flowType, uint8_t kind, uint16_t sequence,
                                       uint32_t length, uint8_t* data, uint16_t flags, uint16_t extra, uint32_t ext)
{
    // Form 0 selects the session's SendDataNew, the one that takes ext.
    return PostSend(PROXY_METHOD("SendDataNew"), sid, tag, flowType, kind, sequence, length, data, flags, extra, 0,
                    ext);
}

int CMmSessionThreadProxy::SendCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data, uint16_t value)
{
    // The final 0 is the play flag; SendPlayCommand posts the same event with 1.
    return DoTask(MakeCall<SendCommandEvent>(this, SendCommandArgs{target, kind, Copy(data, length), value, 0}),
                  "SendCommEvt");
}

int CMmSessionThreadProxy::SendPlayCommand(CMmSID target, uint8_t kind, uint32_t length, uint8_t* data,
                                           uint16_t value)
{
    return DoTask(MakeCall<SendCommandEvent>(this, SendCommandArgs{target, kind, Copy(data, length), value, 1}),
                  "SendPlayCommEvt");
}

int CMmSessionThreadProxy::SetQosParam(const MmQosControlPara& para, const CMmSID& sid)
{
    // Both references are copied into the event, so it holds no reference to the host's objects.
    return DoTask(MakeCall<SetQosParamEvent>(this, SetQosParamArgs{para, sid}), "SetQosEvt");
}

int CMmSessionThreadProxy::ClearQosParam(uint32_t kind, const CMmSID& sid)
{
    return DoTask(MakeCall<ClearQosParaEvent>(this, ClearQosParaArgs{kind, sid}), "ClearQosEvt");
}

int CMmSessionThreadProxy::SetQosOption(uint32_t option, uint32_t kind, void* value, uint32_t length)
{
    // Null or empty input is still posted and is refused on the session thread by
    // SetQosOptionArgs::Run.
    return DoTask(MakeCall<SetQosOptionEvent>(this, SetQosOptionArgs{option, kind, Copy(value, length)}),
                  "SetQosOpt");
}

int CMmSessionThreadProxy::ChangeRole(uint32_t userId, uint32_t role)
{
    TV_LOG_THIS(1, PROXY_METHOD("ChangeRole"), "");
    return DoTask(MakeCall<ChangeRoleEvent>(this, ChangeRoleArgs{userId, role}), "ChangeRoleEvt");
}

// Option 3 copies 4 bytes, option 14 copies 1, option 11 with "abc" copies 4 including the
// terminator, and option 25 copies a whole CMmReserveInfo. The value must point to at least that
// much readable memory.
int CMmSessionThreadProxy::SetOpt(uint32_t option, void* value)
{
    // Has to come before GetOptValLen's result is used: the fixed-size options report 4 or 1
    // without looking at the pointer.
    if (!value) {
        TV_LOG_THIS(2, PROXY_METHOD("SetOpt"), "lpVal: 0, Opt: " << option);
        return CM_ERROR_FAILURE;
    }
    // The result may be a marker, so both markers are sorted out before the cast to an unsigned
    // length in the last line; cast as they are, they would be taken for byte counts.
    const int32_t length = GetOptValLen(option, value);
    if (length == kWholeRecord)
        return DoTask(MakeCall<SetRevedInfoOpt>(this, SetRevedInfoArgs{option, *static_cast<CMmReserveInfo*>(value)}),
                      "SetOptEvt");
    // The session would refuse it too; the host hears so instead of 0.
    if (length == kNotInTable) {
        TV_LOG(3, PROXY_METHOD("SetOpt"), "Error, Opt: " << option);
        return CM_ERROR_FAILURE;
    }
    return DoTask(MakeCall<SetOptEvent>(this, SetOptArgs{option, Copy(value, uint32_t(length))}), "SetOptEvt");
}

// Serves option 42 alone, on the caller's thread and from the proxy's own key, so no session is
// needed. `*value` must already point to a buffer of kMaxCertKeyBytes; the text is written there
// and its length without the terminator is returned.
int CMmSessionThreadProxy::GetOpt(uint32_t option, void** value)
{
    if (option != 42) {
        TV_LOG_THIS(3, PROXY_METHOD("GetOpt"), "Not Supported, Opt: " << option);
        return CM_ERROR_FAILURE;
    }
    if (!value) {
        TV_CHECK_FAILED(PROXY_METHOD("GetOpt"), "value");
        return CM_ERROR_FAILURE;
    }
    // A missing buffer answers 0, the same as an empty key, while a null `value` is a failure.
    if (!*value) {
        TV_CHECK_FAILED(PROXY_METHOD("GetOpt"), "pCerKey");
        return 0;
    }
    // Works on a local string, so shortening it leaves the kept key alone. A key of
    // kMaxCertKeyBytes or more is cut to one byte less, which leaves room for the terminator
    // written below.
    std::string key = CertKey();
    // Kept keys always fit; the bound is the buffer size the public header promises.
    if (key.size() >= kMaxCertKeyBytes) key.resize(kMaxCertKeyBytes - 1);
    char* buffer = static_cast<char*>(*value);
    std::memcpy(buffer, key.data(), key.size());
    buffer[key.size()] = '\0';
    TV_LOG_THIS(1, PROXY_METHOD("GetOpt"), "Opt: " << 42 << ", dwLen=" << key.size());
    return int(key.size());
}

int CMmSessionThreadProxy::RebuildDataTpt(MmRebuildRequest request)
{
    return DoTask(MakeCall<RebuildEvent>(this, RebuildArgs{request}), "RebuildTpt");
}

// Depends only on the ticket bytes, so it can be answered without a session, an event or the stop
// flag.
int CMmSessionThreadProxy::GetTicketVersion(uint8_t* const ticket, uint32_t length, uint8_t& version)
{
    return CMediaConfTicketFormat::GetVersion(ticket, length, version);
}

int CMmSessionThreadProxy::CreateIV(uint8_t* seed, uint32_t seedLength, uint32_t a, uint32_t b, uint32_t c,
                                    uint8_t* iv, uint32_t& ivLength)
{
    // A pure helper call as well; ivLength is passed by address so that the helper can work on the
    // caller's variable.
    return CNewMultMediaEncrypt::CreateIV(seed, seedLength, a, b, c, iv, &ivLength);
}

void CMmSessionThreadProxy::SetServerType(int32_t type)
{
    TV_LOG_THIS(1, PROXY_METHOD("SetServerType"), type);
    // The interface returns nothing here, so a failed post is not reported to the host.
    DoTask(MakeCall<SetServerTypeEvent>(this, SetServerTypeArgs{type}), "SetServerTypeEvent");
}

// Asks the session directly on the caller's thread. 0 also stands for having no session, so
// callers should not read it as a version in that case.
uint32_t CMmSessionThreadProxy::GetServerVer()
{
    IMmClientSession* session = m_pSess.load(std::memory_order_acquire);
    return session ? session->GetServerVer() : 0;
}

int CMmSessionThreadProxy::SendSDPOffer(const char* sdp)
{
    // Copy would turn null into an empty offer, so null is refused here while it can still be told
    // apart. An empty but non-null offer is posted.
    if (!sdp) {
        TV_CHECK_FAILED(PROXY_METHOD("SendSDPOffer"), "pszSDPOffer");
        return CM_ERROR_NULL_POINTER;
    }
    // Only the logged text is masked; the event below carries the offer unchanged.
    TV_LOG_THIS(1, PROXY_METHOD("SendSDPOffer"), "strSDP=" << torvel::MaskSdpSecrets(sdp));
    return DoTask(MakeCall<SendSDPOfferEvent>(this, TextArgs<10013, true>{Copy(sdp)}), "SendSDPOfferEvt");
}

int CMmSessionThreadProxy::SendClientInfo(const char* text)
{
    // Refused for the same reason as a null offer: after Copy it would look like empty client
    // info.
    if (!text) {
        TV_CHECK_FAILED(PROXY_METHOD("SendClientInfo"), "pszClientInfo");
        return CM_ERROR_NULL_POINTER;
    }
    return DoTask(MakeCall<SendClientInfoEvent>(this, TextArgs<10016, false>{Copy(text)}), "SendClientInfoEvt");
}

int CMmSessionThreadProxy::SetLocationQALPool(char* text, uint32_t length)
{
    UtilityTrace("CMmSessionThreadProxy::SetLocationQALPool", this);
    // Null text or a zero length is not refused; it is posted as an empty pool text.
    return DoTask(MakeCall<SetLocationQALPoolEvent>(this, SetLocationQALPoolArgs{Copy(text, length)}),
                  "SetLocationQALPool");
}

// The trace and the event use the name SetUserLevel, so that is what to search for in a log; the
// session operation run is SetViewonly.
int CMmSessionThreadProxy::SetViewonly(bool viewonly)
{
    UtilityTrace("CMmSessionThreadProxy::SetUserLevel", this);
    return DoTask(MakeCall<SetUserLevelEvent>(this, SetUserLevelArgs{viewonly}), "SetUserLevelEvent");
}

}  // namespace _NEWCS_
