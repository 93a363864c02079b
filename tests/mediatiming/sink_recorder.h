#pragma once

#include <torvel/av_sync.h>

#include <functional>
#include <vector>

namespace mediatiming_test {

// An IAVSyncSourceSink that records its calls (the u32 or pair behind the data pointer
// is copied, since it lives only for the call) and may run a re-entrant action.
class RecordingSourceSink : public IAVSyncSourceSink {
public:
    struct Call {
        uint32_t from, to, infoType;
        bool hasData;
        uint32_t first, second;  // *data as u32 (and the next u32 for info 3)
        size_t length;
        bool operator==(const Call&) const = default;
    };

    CmResult OnAVSyncSourceInfo(uint32_t from, uint32_t to, uint32_t infoType, void* data, size_t length) override
    {
        Call call{from, to, infoType, data != nullptr, 0, 0, length};
        if (data != nullptr) {
            const auto* words = static_cast<const uint32_t*>(data);
            call.first = words[0];
            if (infoType == AV_SYNC_INFO_NOTIFY_ACTIVE_ID) call.second = words[1];
        }
        calls.push_back(call);
        if (action) action(call);
        return CM_OK;
    }

    std::vector<Call> calls;
    std::function<void(const Call&)> action;
};

}  // namespace mediatiming_test
