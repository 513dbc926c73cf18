#include "render/material_manager.h"

namespace ironfern {

i32 MaterialManager::index_of(u32 name) const
{
    u32 low = 0, high = records.size();
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (records[mid].name < name)
            low = mid + 1;
        else
            high = mid;
    }
    return low < records.size() && records[low].name == name ? i32(low) : -1;
}

const Material *MaterialManager::find(u32 name) const
{
    const i32 index = index_of(name);
    return index < 0 ? nullptr : records[u32(index)].material;
}

} // namespace ironfern
