#pragma once

// Live channels inside one process: both ends of a channel may live in the same process.
// The test thread is the dispatcher's main thread; waits pump it under a watchdog.

#include <gtest/gtest.h>

#include <torvel/dvoutil/async.h>
#include <torvel/dvoutil/ipc.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostutil/ipc.h"
#include "ring_fixture.h"
#include "support/pump_until.h"

namespace ipctest {

// Writes crafted packages straight into a ring a channel reads.
inline void writeRaw(const std::string& ring, const std::vector<dvoutil::IpcMetaPackage>& packages)
{
    auto writer = dvoutil::IpcChannel::openForWrite(ring);
    ASSERT_TRUE(writer);
    for (const auto& package : packages)
        ASSERT_TRUE(writer->write(
            [&](dvoutil::IpcMetaPackage& slot) {
                std::memcpy(static_cast<void*>(&slot), static_cast<const void*>(&package), sizeof slot);
                return true;
            },
            false, 5000));
}

// The status reports one channel's callback heard. The callback keeps what it records
// alive, since a channel may report (closing) after the log has gone.
class StatusLog {
public:
    using OnStatus = std::function<void(std::shared_ptr<dvoutil::IIpc>, dvoutil::IpcErrors)>;

    ~StatusLog() { setOnStatus({}); }

    dvoutil::IIpc::StatusCallback callback()
    {
        return [state = mState](std::shared_ptr<dvoutil::IIpc> channel, dvoutil::IpcErrors code) {
            OnStatus onStatus;
            {
                std::lock_guard lock(state->mutex);
                state->codes.push_back(code);
                state->channelGiven = state->channelGiven || channel != nullptr;
                onStatus = state->onStatus;
            }
            if (onStatus) onStatus(channel, code);
        };
    }
    void setOnStatus(OnStatus onStatus)
    {
        std::lock_guard lock(mState->mutex);
        mState->onStatus = std::move(onStatus);
    }
    std::vector<dvoutil::IpcErrors> codes() const
    {
        std::lock_guard lock(mState->mutex);
        return mState->codes;
    }
    size_t count(dvoutil::IpcErrors code) const
    {
        size_t n = 0;
        for (auto c : codes()) n += c == code;
        return n;
    }
    bool channelGiven() const
    {
        std::lock_guard lock(mState->mutex);
        return mState->channelGiven;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<dvoutil::IpcErrors> codes;
        bool channelGiven = false;
        OnStatus onStatus;
    };
    std::shared_ptr<State> mState = std::make_shared<State>();
};

class ChannelTest : public ::testing::Test {
protected:
    ChannelTest() { dvoutil::Async::acquire(); }
    ~ChannelTest() override
    {
        for (auto& channel : mMade) channel->close();
        mMade.clear();
        dvoutil::Async::release();
        ipc_v0::sweepStaleObjects();
    }

    bool pumpUntil(const std::function<bool()>& condition)
    {
        return testsupport::PumpUntil(dvoutil::Async::getInstance(), condition);
    }
    // Runs what is queued for the main thread now.
    void pump() { dvoutil::Async::getInstance()->pumpFor(1); }

    std::shared_ptr<dvoutil::Ipc> keep(std::shared_ptr<dvoutil::IIpc> channel)
    {
        if (channel) mMade.push_back(channel);
        return std::static_pointer_cast<dvoutil::Ipc>(channel);
    }
    std::shared_ptr<dvoutil::Ipc> initiator(const std::string& id, uint32_t flags)
    {
        return keep(dvoutil::Ipc::createInitiator("1.0", id, flags));
    }
    std::shared_ptr<dvoutil::Ipc> peer(const std::string& id, uint32_t flags)
    {
        return keep(dvoutil::Ipc::createPeer("1.0", id, flags));
    }
    std::shared_ptr<dvoutil::Ipc> fromDescription(const std::string& description)
    {
        return keep(dvoutil::Ipc::createFromDescription("1.0", description));
    }

    // A channel made from an id and the one made from its description, both ready.
    struct Pair {
        std::shared_ptr<dvoutil::Ipc> creator;
        std::shared_ptr<dvoutil::Ipc> other;
        std::unique_ptr<StatusLog> creatorStatus = std::make_unique<StatusLog>();
        std::unique_ptr<StatusLog> otherStatus = std::make_unique<StatusLog>();
    };
    Pair readyPair(uint32_t flags = dvoutil::Read | dvoutil::Write | dvoutil::SupportFragmental)
    {
        Pair pair;
        pair.creator = initiator(FreshRingName("chan"), flags);
        EXPECT_TRUE(pair.creator->open(pair.creatorStatus->callback()));
        pair.other = fromDescription(pair.creator->toDescription());
        EXPECT_TRUE(pair.other->open(pair.otherStatus->callback()));
        // Ready is set on the reader thread; the report follows on the main thread.
        EXPECT_TRUE(pumpUntil([&] {
            return pair.creator->isReady() && pair.other->isReady() && pair.creatorStatus->count(dvoutil::IpcReady) &&
                   pair.otherStatus->count(dvoutil::IpcReady);
        }));
        return pair;
    }

private:
    std::vector<std::shared_ptr<dvoutil::IIpc>> mMade;
};

}  // namespace ipctest
