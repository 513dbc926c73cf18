#include "render/lod_object.h"

#include "render/unit_templates.h"

#include <cstring>

namespace ironfern {

LODObject::LODObject(const LODDescription &description_in)
    : description(&description_in), culling_flags(description_in.culling_flags), node(description_in.node)
{
    std::memcpy(bounding_volume, description_in.bounding_volume, sizeof(bounding_volume));
}

void LODObject::set_visibility(u8)
{
    // Sub-operation 0 goes out with the stream's lists.
}

u32 LODObject::name() const
{
    return description->name;
}

} // namespace ironfern
