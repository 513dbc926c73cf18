// The typed variable stores of flows. FlowVariables: one value per IdString32 name (the name is its own hash);
// FlowScopedVariables: one FlowVariables per scope key (the address of an instance's data for variables private to
// it, 0 for those every flow of the context shares). Values start as zero bits (strings empty) and stay until the
// store goes; reading a name that was never written inserts it. Main thread only.
#pragma once

#include "foundation/dynamic_string.h"
#include "foundation/hash_map.h"
#include "foundation/math_types.h"

#include <atomic>

namespace ironfern {

// The count every variable map of the process moves on whenever a value of it may move or go: an insert (the map
// may grow), a removal, a clear, a swap, an assignment, the map's end. A value's address taken while the count read
// n stays that value's as long as the count still reads n. Atomic, so that maps made or ended on any thread count
// safely; reading it is an ordinary load.
inline std::atomic<u64> g_flow_variables_generation{1};

inline u64 flow_variables_generation() { return g_flow_variables_generation.load(std::memory_order_relaxed); }

// A HashMap whose every change that can move or free a value moves the count above. It lends out only what reads
// the map, the values themselves (a value that is itself such a map counts its own changes) and the mutators here,
// so no change can pass unnoticed. A map without storage holds no value anyone can point at: its changes (a unit's
// stores copied from an empty world's, their end) leave the count alone.
template <class K, class V, class Policy> class FlowVariableMap {
public:
    using Map = HashMap<K, V, Policy>;
    using Entry = typename Map::Entry;
    using KeyArg = typename Map::KeyArg;
    static constexpr u32 END = Map::END;

    explicit FlowVariableMap(Allocator &allocator) : m_map(allocator) {}
    FlowVariableMap(const FlowVariableMap &) = delete;
    FlowVariableMap &operator=(const FlowVariableMap &other)
    {
        assign(other);
        return *this;
    }
    ~FlowVariableMap() { moved(); }

    void assign(const FlowVariableMap &other)
    {
        moved();
        m_map.assign(other.m_map);
    }
    // The values of each map go to the other.
    void swap(FlowVariableMap &other)
    {
        moved();
        other.moved();
        m_map.swap(other.m_map);
    }
    // Inserting may grow the map, which moves every value: the count moves when the key was new.
    V &get_or_insert(KeyArg key)
    {
        const u32 before = m_map.size();
        V &value = m_map.get_or_insert(key);
        if (m_map.size() != before)
            bump();
        return value;
    }
    void remove(KeyArg key)
    {
        moved();
        m_map.remove(key);
    }
    void clear()
    {
        moved();
        m_map.clear();
    }

    u32 find(KeyArg key) const { return m_map.find(key); }
    bool has(KeyArg key) const { return m_map.has(key); }
    u32 size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    u32 slot_count() const { return m_map.slot_count(); }
    bool slot_in_use(u32 slot) const { return m_map.slot_in_use(slot); }
    Allocator &allocator() const { return m_map.allocator(); }
    const Entry &entry(u32 slot) const { return m_map.entry(slot); }
    V &value(u32 slot) { return m_map.value(slot); }
    const V &value(u32 slot) const { return m_map.value(slot); }
    auto begin() const { return m_map.begin(); }
    auto end() const { return m_map.end(); }

private:
    static void bump() { g_flow_variables_generation.fetch_add(1, std::memory_order_relaxed); }
    // Before a change that may move or free the values this map holds now.
    void moved() const
    {
        if (m_map.slot_count() != 0)
            bump();
    }

    Map m_map;
};

template <class T> using FlowVariables = FlowVariableMap<u32, T, U32PlainKeyHash>;
template <class T> using FlowScopedVariables = FlowVariableMap<u64, FlowVariables<T>, U64KeyHash>;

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
