#pragma once

// IMmStunOperator: what an owner of a STUN check needs of it, whatever runs the check.

#include <torvel/export.h>

#include <string>

#include "dorn/result.h"
#include "dorn/string.h"

class CCmMessageBlock;
class ICmTransport;

class TORVEL_API IMmStunOperator {
public:
    IMmStunOperator();
    IMmStunOperator(const IMmStunOperator&);
    IMmStunOperator& operator=(const IMmStunOperator&);

    // Local password and user fragment, then the peer's; aUDP 0 means a stream with the
    // 2-byte length prefix on every message.
    virtual CmResult Initialize(CCmString str_IcePwd, CCmString str_IceUfrag, CCmString strPeer_IcePwd,
                                CCmString strPeer_IceUfrag, int aUDP) = 0;
    // One received STUN message; aCandidateId: the id of the nominating request in flight
    // (may be null or empty).
    virtual CmResult ProcessStunMessage(CCmMessageBlock& aData, ICmTransport* aTrptId,
                                        std::string* aCandidateId) = 0;
    virtual bool IsStunMessage(CCmMessageBlock& aData) = 0;
    virtual ~IMmStunOperator();
};
