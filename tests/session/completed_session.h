#pragma once

// CMmClientSession is abstract until every pure slot of IMmClientSession has been built.
// This subclass completes it for tests: each slot not yet built records its name and
// fails. A slot leaves this list when the session builds it.

#include <string>
#include <vector>

#include "session/client_session.h"

namespace sessiontest {

class CompletedSession : public _NEWCS_::CMmClientSession {
public:
    static constexpr int kNotBuilt = static_cast<int>(CM_ERROR_NOT_IMPLEMENTED);

    using CMmClientSession::CMmClientSession;
    using CMmClientSession::SendData;


    std::vector<std::string> m_unbuiltCalls;

private:
    int Record(const char* slot)
    {
        m_unbuiltCalls.push_back(slot);
        return kNotBuilt;
    }
};

}  // namespace sessiontest
