/*
 * Traces a scope's entry from a constructor and its exit from the destructor, both through
 * TraceStep, while CCmQmvTrace forwards text until it is closed.
 */
#include "dorn/func_tracer.h"

#include "dorn/trace.h"

namespace {

constexpr int kFunctionTraceLevel = 2;
constexpr const char* kUtilModule = "util";

void TraceStep(const char* aModule, const char* aStep, const char* aFunction)
{
    // Checked before any formatting, so a disabled module costs only this call. Enter and Leave
    // check separately.
    if (!is_module_trace_enabled(kFunctionTraceLevel, aModule)) return;
    char buffer[1024];
    CCmTextFormator formator(buffer, sizeof(buffer));
    formator << aStep << (aFunction ? aFunction : "");
    util_adapter_trace(kFunctionTraceLevel, aModule, formator.c_str(), formator.tell());
}

}  // namespace

// Both pointers are kept, not copied: the strings must outlive the tracer.
CCmT120FuncTracer::CCmT120FuncTracer(const char* aModule, const char* aFunction)
    : m_pszModule(aModule), m_pszFunction(aFunction)
{
    TraceStep(m_pszModule, "Enter ", m_pszFunction);
}

CCmT120FuncTracer::~CCmT120FuncTracer()
{
    TraceStep(m_pszModule, "Leave ", m_pszFunction);
}

CCmUtilFuncTracer::CCmUtilFuncTracer(const char* aFunction) : m_pszFunction(aFunction)
{
    TraceStep(kUtilModule, "Enter ", m_pszFunction);
}

CCmUtilFuncTracer::~CCmUtilFuncTracer()
{
    TraceStep(kUtilModule, "Leave ", m_pszFunction);
}

CCmQmvTrace::CCmQmvTrace(const char* aModule) : m_pszModule(aModule) {}

CCmQmvTrace::~CCmQmvTrace()
{
    Close();
}

void CCmQmvTrace::Trace(int aLevel, const char* aText, uint32_t aLength)
{
    // The closed check and the output share one lock, so once Close returns, no other thread is
    // still tracing through this object.
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_mutex);
    if (m_bClosed || !aText) return;
    util_adapter_trace(aLevel, m_pszModule, aText, aLength);
}

void CCmQmvTrace::Close()
{
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_mutex);
    m_bClosed = true;
}

bool CCmQmvTrace::IsClosed()
{
    CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_mutex);
    return m_bClosed;
}
