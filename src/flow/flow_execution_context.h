// The record a flow node receives while it runs, as far as the world reads it: the flow instance it runs in (whose
// callback context tells the level, if any) and the unit whose flow it is (null for level and world flows). Flow
// nodes hand it to the world when they queue an event; the world keeps a copy by value until the event fires, so
// nothing here may own memory. Main thread only. The flow runtime that replaces this keeps these names.
#pragma once

#include "flow/flow_instance.h"

namespace ironfern {

class Unit;

struct FlowExecutionContext {
    FlowInstance instance;
    Unit *unit = nullptr;

    FlowCallbackContext *callback_context() const { return instance.context; }
};

} // namespace ironfern
