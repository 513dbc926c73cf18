#include "writers/flow_node_types.h"

namespace ironfern::test {

const std::vector<FlowNodeType> &flow_node_types()
{
    static const std::vector<FlowNodeType> types;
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
