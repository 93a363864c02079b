#pragma once

#include <thread>

#include "dorn/dorn_export.h"
#include "dorn/result.h"

// Records the thread that made an object; EnsureSingleThread checks that the caller is
// that thread. A call from another thread traces a failed assertion and returns
// CM_ERROR_FAILURE; the caller goes on.
class DORN_API CCmEnsureSingleThread {
public:
    CCmEnsureSingleThread();
    CCmEnsureSingleThread(const CCmEnsureSingleThread&) = default;
    CCmEnsureSingleThread& operator=(const CCmEnsureSingleThread&) = default;

    CmResult EnsureSingleThread() const;
    // Binds the record to the calling thread (an object handed over before first use).
    void Reset();
    bool IsOwnerThread() const { return m_threadId == std::this_thread::get_id(); }

private:
    std::thread::id m_threadId;
};

// A stop flag used on one thread: starts stopped.
class DORN_API CCmStopFlag {
public:
    CCmStopFlag() = default;
    CCmStopFlag(const CCmStopFlag&) = default;
    CCmStopFlag& operator=(const CCmStopFlag&) = default;

    bool IsFlagStopped() const
    {
        m_Est.EnsureSingleThread();
        return m_bStoppedFlag;
    }
    void SetStartFlag()
    {
        m_Est.EnsureSingleThread();
        m_bStoppedFlag = false;
    }
    void SetStopFlag()
    {
        m_Est.EnsureSingleThread();
        m_bStoppedFlag = true;
    }

private:
    CCmEnsureSingleThread m_Est;
    bool m_bStoppedFlag = true;
};

// Sets a caller's flag byte to 1 when it goes away (tells a waiting main thread that
// this object's thread has finished with it).
class DORN_API CCmMainThreadExitProtect {
public:
    CCmMainThreadExitProtect() = default;
    CCmMainThreadExitProtect(const CCmMainThreadExitProtect&) = default;
    CCmMainThreadExitProtect& operator=(const CCmMainThreadExitProtect&) = default;
    ~CCmMainThreadExitProtect()
    {
        if (m_pFlag) {
            *m_pFlag = 1;
            m_pFlag = nullptr;
        }
    }

    void SetFlag(unsigned char* flag) { m_pFlag = flag; }
    unsigned char* GetFlag() const { return m_pFlag; }

private:
    unsigned char* m_pFlag = nullptr;
};
