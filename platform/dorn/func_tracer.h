#pragma once

#include <cstdint>

#include "dorn/dorn_export.h"
#include "dorn/mutex.h"

// Traces "Enter <function>" when made and "Leave <function>" when gone, at level 2
// under the module name, when that module's level-2 trace is on. Neither text is owned.
class DORN_API CCmT120FuncTracer {
public:
    CCmT120FuncTracer(const char* aModule, const char* aFunction);
    ~CCmT120FuncTracer();
    CCmT120FuncTracer(const CCmT120FuncTracer&) = default;
    CCmT120FuncTracer& operator=(const CCmT120FuncTracer&) = default;

private:
    const char* m_pszModule;
    const char* m_pszFunction;
};

// The utility library's own function tracer: the same lines under the module "util".
class DORN_API CCmUtilFuncTracer {
public:
    explicit CCmUtilFuncTracer(const char* aFunction);
    ~CCmUtilFuncTracer();
    CCmUtilFuncTracer(const CCmUtilFuncTracer&) = default;
    CCmUtilFuncTracer& operator=(const CCmUtilFuncTracer&) = default;

private:
    const char* m_pszFunction;
};

// A named trace channel: its lines go to util_adapter_trace under its module name until
// Close. Safe from several threads.
class DORN_API CCmQmvTrace {
public:
    explicit CCmQmvTrace(const char* aModule);
    ~CCmQmvTrace();
    CCmQmvTrace(const CCmQmvTrace&) = delete;
    CCmQmvTrace& operator=(const CCmQmvTrace&) = delete;

    void Trace(int aLevel, const char* aText, uint32_t aLength);
    void Close();
    bool IsClosed();

private:
    CCmMutexThreadRecursive m_mutex;
    const char* m_pszModule;
    bool m_bClosed = false;
};
