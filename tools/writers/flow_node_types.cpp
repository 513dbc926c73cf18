#include "writers/flow_node_types.h"

#include "writers/flow_control_node_types.h"

namespace ironfern::test {

namespace {

constexpr u32 UNIT = 1, BOOL = 6, INTEGER = 10, ID32 = 15, ENTITY = 16;

FlowNodeType switchable_event(const char *name, u32 id)
{
    return {name, id, {}, {{"disabled", BOOL}}, {"enable", "disable"}, {"out"}, 0, false, true};
}

FlowNodeType subject_event(const char *name, u32 id, const char *subject, u32 value_type)
{
    return {name, id, {}, {{subject, value_type}}, {}, {"out"}, 0, false, true};
}

// Engine events, level events, sub-flow outputs and gates.
void add_engine_event_types(std::vector<FlowNodeType> &types)
{
    types.push_back(switchable_event("LevelLoadedEvent", 0xd45348e4u));
    types.push_back(switchable_event("LevelShutdownEvent", 0xeaf4df87u));
    types.push_back(switchable_event("LevelUpdateEvent", 0xaa8126c1u));
    types.push_back(switchable_event("ExternalEventA", 0x00f5ff38u));
    types.push_back(switchable_event("ExternalEventB", 0x07a2e0c5u));
    types.push_back(switchable_event("ExternalEventC", 0x7b2b7c42u));
    types.push_back(switchable_event("ExternalEventD", 0xa4ac850fu));
    types.push_back(subject_event("UnitSpawnedEvent", 0xc72f6848u, "unit", UNIT));
    types.push_back(subject_event("UnitUnspawnedEvent", 0xef55a45bu, "unit", UNIT));
    types.push_back(subject_event("UnitEventA", 0x6d9fd846u, "unit", UNIT));
    types.push_back(subject_event("UnitEventB", 0xfd532bd5u, "unit", UNIT));
    types.push_back(subject_event("EntitySpawnedEvent", 0x78a6e1b1u, "entity", ENTITY));
    types.push_back(subject_event("EntityUnspawnedEvent", 0x3afb1c4fu, "entity", ENTITY));
    types.push_back(subject_event("EntityEventA", 0xbba32436u, "entity", ENTITY));
    types.push_back(subject_event("EntityEventB", 0xbcb35b4eu, "entity", ENTITY));
    types.push_back({"TriggerLevelEvent", 0x8c1f3269u, {{"event", ID32}}, {}, {"in"}, {}, 0, false, false});
    types.push_back({"RaiseSubflowOutput", 0xa382090au, {{"port", INTEGER}}, {}, {"in"}, {}, 0, false, false});
    types.push_back({"Gate", 0x251c333fu, {}, {{"open", INTEGER}}, {"in", "open", "close", "toggle"}, {"passed"}, 0,
                     false, false});
}

} // namespace

const std::vector<FlowNodeType> &flow_node_types()
{
    static const std::vector<FlowNodeType> types = [] {
        std::vector<FlowNodeType> all;
        add_engine_event_types(all);
        add_flow_variable_types(all);
        add_flow_control_types(all);
        return all;
    }();
    return types;
}

const FlowNodeType *find_flow_node_type(const std::vector<FlowNodeType> &types, const std::string &name)
{
    for (const FlowNodeType &type : types)
        if (type.name == name)
            return &type;
    return nullptr;
}

u32 flow_value_type_size(u32 value_type)
{
    switch (value_type) {
    case 1: case 5: case 6: case 10: case 15: case 16: return 4;
    case 2: case 3: case 11: case 12: case 13: case 14: return 8;
    case 4: return 12;
    case 7: return 132;
    case 8: case 9: return 16;
    default: return 0;
    }
}

} // namespace ironfern::test
