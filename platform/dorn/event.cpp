/*
 * Events end in OnDestorySelf, which deletes them, so they must come from new, as PostFunction
 * does before handing its event to the queue.
 */
#include "dorn/event.h"

void ICmEvent::OnDestorySelf()
{
    delete this;
}

ICmEvent::~ICmEvent() = default;

ICmEventQueue::~ICmEventQueue() = default;

namespace dorn {

FunctionEvent::FunctionEvent(std::function<void()> aFn, uint32_t aType)
    : ICmEvent(aType), m_fn(std::move(aFn))
{
}

CmResult FunctionEvent::OnEventFire()
{
    // An empty function counts as success.
    if (m_fn) m_fn();
    return CM_OK;
}

CmResult PostFunction(ICmEventQueue* aQueue, std::function<void()> aFn)
{
    if (!aQueue) return CM_ERROR_NULL_POINTER;
    return aQueue->PostEvent(new FunctionEvent(std::move(aFn)));
}

}  // namespace dorn
