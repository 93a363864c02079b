/*
 * Supplies the default bodies of the session interface and of its event sink, so that a class
 * overrides just the calls it supports. The inherited session calls ignore their arguments and
 * answer with a constant: sending, QoS, SDP and client information report a failure, the remaining
 * ones give 0 or return nothing. The sink's events with a body here do nothing, so a sink that
 * leaves one out simply misses that event.
 */
#include <torvel/client_session.h>

#include "dorn/result.h"

// The exported bodies that every implementation inherits.

IMmClientSession::IMmClientSession() = default;
IMmClientSession::IMmClientSession(const IMmClientSession& other) = default;
IMmClientSession& IMmClientSession::operator=(const IMmClientSession& other) = default;
IMmClientSession::~IMmClientSession() = default;

// The SendData forms share one name: a derived class that declares one of them hides the others
// for calls through its own type, unless it brings them in with a using-declaration.
int IMmClientSession::SendData(CCmMessageBlock&, uint8_t, bool)
{
    return CM_ERROR_FAILURE;
}
int IMmClientSession::SendData(uint32_t, uint8_t*, uint8_t, bool)
{
    return CM_ERROR_FAILURE;
}
int IMmClientSession::SendDataNew(CMmSID, uint8_t, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*, uint16_t,
                                  uint16_t, uint32_t)
{
    return CM_ERROR_FAILURE;
}
int IMmClientSession::SetQosParam(const MmQosControlPara&, const CMmSID&)
{
    return CM_ERROR_FAILURE;
}
int IMmClientSession::ClearQosParam(uint32_t, const CMmSID&)
{
    return CM_ERROR_FAILURE;
}
int IMmClientSession::SetQosOption(uint32_t, uint32_t, void*, uint32_t)
{
    return CM_ERROR_FAILURE;
}
// The 0 says nothing about a version: buffer and reference stay as the caller set them. The same
// holds for the outputs of CreateIV.
int IMmClientSession::GetTicketVersion(uint8_t* const, uint32_t, uint8_t&)
{
    return 0;
}
int IMmClientSession::CreateIV(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t&)
{
    return 0;
}
void IMmClientSession::SetServerType(int32_t) {}
uint32_t IMmClientSession::GetServerVer()
{
    return 0;
}
int IMmClientSession::SendSDPOffer(const char*)
{
    return CM_ERROR_FAILURE;
}
int IMmClientSession::SendClientInfo(const char*)
{
    return CM_ERROR_FAILURE;
}
// Answers 0 and keeps nothing, so a class without its own version accepts the call without effect;
// the location pool and view-only calls below do the same.
int IMmClientSession::SetFeatureToggle(uint32_t)
{
    return 0;
}
int IMmClientSession::SetLocationQALPool(char*, uint32_t)
{
    return 0;
}
int IMmClientSession::SetViewonly(bool)
{
    return 0;
}

IMmClientSessionSink::IMmClientSessionSink() = default;
IMmClientSessionSink::IMmClientSessionSink(const IMmClientSessionSink&) = default;
IMmClientSessionSink::IMmClientSessionSink(IMmClientSessionSink&&) = default;
// Takes nothing over from the other sink; a derived class's own defaulted assignment still copies
// that class's members.
IMmClientSessionSink& IMmClientSessionSink::operator=(const IMmClientSessionSink&)
{
    return *this;
}
IMmClientSessionSink& IMmClientSessionSink::operator=(IMmClientSessionSink&&)
{
    return *this;
}
IMmClientSessionSink::~IMmClientSessionSink() = default;

void IMmClientSessionSink::OnReceiveVideoData(CMmSID, CMmSID, uint8_t, uint8_t, uint16_t, uint32_t, uint8_t*,
                                              uint32_t)
{
}
void IMmClientSessionSink::OnReceiveRTCPData(uint16_t, uint8_t*, uint8_t) {}
void IMmClientSessionSink::OnMcsEncryptInfo(MmSessionEncryptInfoEx*) {}
void IMmClientSessionSink::OnPerfRept(const StPerfRept*) {}
void IMmClientSessionSink::OnBandwidthAdjust(StRecvStatus*) {}
void IMmClientSessionSink::OnSendData() {}
void IMmClientSessionSink::OnDataPathSwitched(uint8_t) {}
void IMmClientSessionSink::OnNotifyDataTransptType(uint8_t, bool, bool) {}
void IMmClientSessionSink::OnNotifyDataTransptConnected(uint32_t, bool) {}
void IMmClientSessionSink::OnNotifyDataTransptReconnect() {}
void IMmClientSessionSink::OnMCSInfo(MmMCSInfo*) {}
void IMmClientSessionSink::OnMCCInfo(MmMCCInfo*) {}
void IMmClientSessionSink::OnDownLinkStatus(uint32_t, uint32_t) {}
void IMmClientSessionSink::OnUplinkNetFeedBack(const UpLinkNetFeedBackInfo&) {}
void IMmClientSessionSink::OnRebuildResult(CMmSID, int) {}
void IMmClientSessionSink::OnDownlinkStatusRept(const MmDownLinkNetStatusForSvc&, uint8_t, uint32_t) {}
void IMmClientSessionSink::OnDownLinkStatusEx(uint32_t, uint32_t, uint32_t) {}
void IMmClientSessionSink::OnSendDataNew(uint32_t) {}
void IMmClientSessionSink::OnSendDataVRX(uint32_t) {}
void IMmClientSessionSink::OnDataConnInfo(const MmStConnInfo&, uint32_t) {}
void IMmClientSessionSink::OnSDPAnswer(const char*) {}
void IMmClientSessionSink::OnReceiveRTPData(uint16_t, uint8_t*, uint8_t) {}
void IMmClientSessionSink::OnSecurityCertification(int, CCmString) {}
void IMmClientSessionSink::OnClientPubAddrInfo(MmSessionClientPubAddrInfo*) {}
void IMmClientSessionSink::OnConnStatus(CCmString) {}
