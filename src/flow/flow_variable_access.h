// How a flow-variable node reaches its value: scope 1 the application's global map of the kind, scope 0 the
// variables private to the calling instance (keyed by its data's address) in its context, any other scope those
// its whole context shares. Reading inserts a zero value. Main thread only.
#pragma once

#include "flow/flow_globals.h"
#include "flow/flow_instance.h"

namespace ironfern {

// Null only without global variables (outside flow_globals_init .. shutdown) or without a context.
template <class T>
T *flow_variable(const FlowInstance &instance, FlowScopedVariables<T> FlowVariableStores::*store,
                 FlowVariables<T> FlowGlobalVariables::*global, u32 scope, u32 name)
{
    if (scope == FLOW_SCOPE_GLOBAL) {
        FlowGlobalVariables *globals = flow_global_variables();
        return globals ? &(globals->*global).get_or_insert(name) : nullptr;
    }
    if (!instance.context)
        return nullptr;
    const u64 key = scope == FLOW_SCOPE_INSTANCE ? u64(reinterpret_cast<uintptr_t>(instance.instance_data)) : 0;
    return &FlowCallbackContext::scoped_variables(instance.context->*store, key).get_or_insert(name);
}

} // namespace ironfern
