// The whole node library in the node-type table: how many types and callbacks it installs, that it fits the table
// as sized (no rehash), and that the data tool's table names exactly the registered types.
#include "flow/flow_node_registry.h"
#include "flow_nodes/flow_node_library.h"
#include "flow_nodes/unit_nodes.h"
#include "writers/flow_node_types.h"

#include <gtest/gtest.h>

#include <set>

namespace ironfern::test {
namespace {

TEST(FlowNodeLibrary, TheLibraryFillsTheTableAsSizedAndTheDataToolsTableNamesEveryType)
{
    create_flow_node_descriptor_table();
    register_flow_node_library();
    const FlowNodeDescriptorTable &table = *flow_node_descriptor_table();
    u32 triggers = 0, events = 0, set_variables = 0, set_nested = 0;
    std::set<u32> registered;
    for (u32 slot = 0; slot < table.slot_count(); ++slot) {
        if (!table.slot_in_use(slot))
            continue;
        const auto &entry = table.entry(slot);
        registered.insert(entry.key);
        triggers += entry.value.trigger != nullptr;
        events += entry.value.event != nullptr;
        set_variables += entry.value.set_variable != nullptr;
        set_nested += entry.value.set_nested != nullptr;
    }
    EXPECT_EQ(table.size(), 343u);
    EXPECT_EQ(triggers, 323u);
    EXPECT_EQ(events, 40u);
    EXPECT_EQ(set_variables, 16u);
    EXPECT_EQ(set_nested, 6u);
    EXPECT_EQ(triggers + events + set_variables + set_nested, 385u);
    EXPECT_EQ(table.bucket_count(), FLOW_NODE_TABLE_BUCKETS);
    EXPECT_EQ(FLOW_NODE_TABLE_SPARE - table.spare(), 75u);

    // Aliases and the no-op types have no rows of their own; every row names a registered type.
    for (const FlowNodeType &type : flow_node_types())
        EXPECT_TRUE(registered.count(type.id)) << type.name;

    unregister_flow_node_library();
    set_flow_parent_check(nullptr);
    destroy_flow_node_descriptor_table();
}

} // namespace
} // namespace ironfern::test
