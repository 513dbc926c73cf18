// The typed variable stores of flows. FlowVariables: one value per IdString32 name (the name is its own hash);
// FlowScopedVariables: one FlowVariables per scope key (the address of an instance's data for variables private to
// it, 0 for those every flow of the context shares). Values start as zero bits (strings empty) and stay until the
// store goes; reading a name that was never written inserts it. Main thread only.
#pragma once

#include "foundation/dynamic_string.h"
#include "foundation/hash_map.h"
#include "foundation/math_types.h"

namespace ironfern {

template <class T> using FlowVariables = HashMap<u32, T, U32PlainKeyHash>;
template <class T> using FlowScopedVariables = HashMap<u64, FlowVariables<T>, U64KeyHash>;

// The scopes a variable node names.
inline constexpr u32 FLOW_SCOPE_INSTANCE = 0;
inline constexpr u32 FLOW_SCOPE_GLOBAL = 1;

// The eight kinds, in the order of the stores of a context and of the global set.
struct FlowVariableStores {
    explicit FlowVariableStores(Allocator &allocator)
        : float_variables(allocator), bool_variables(allocator), vector3_variables(allocator),
          quaternion_variables(allocator), string_variables(allocator), int_a_variables(allocator),
          id64_variables(allocator), int_b_variables(allocator)
    {
    }
    FlowScopedVariables<f32> float_variables;
    FlowScopedVariables<u8> bool_variables;
    FlowScopedVariables<Vector3> vector3_variables;
    FlowScopedVariables<Quaternion> quaternion_variables;
    FlowScopedVariables<DynamicString> string_variables;
    FlowScopedVariables<i32> int_a_variables;
    FlowScopedVariables<u64> id64_variables;
    FlowScopedVariables<i32> int_b_variables;
};

// The application's global variables: one map per kind, without scopes.
struct FlowGlobalVariables {
    explicit FlowGlobalVariables(Allocator &allocator)
        : float_variables(allocator), bool_variables(allocator), vector3_variables(allocator),
          quaternion_variables(allocator), string_variables(allocator), int_a_variables(allocator),
          id64_variables(allocator), int_b_variables(allocator)
    {
    }
    FlowVariables<f32> float_variables;
    FlowVariables<u8> bool_variables;
    FlowVariables<Vector3> vector3_variables;
    FlowVariables<Quaternion> quaternion_variables;
    FlowVariables<DynamicString> string_variables;
    FlowVariables<i32> int_a_variables;
    FlowVariables<u64> id64_variables;
    FlowVariables<i32> int_b_variables;
};

} // namespace ironfern
