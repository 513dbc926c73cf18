#include "physics/shape_info.h"

#include "physics/physics_properties.h"

namespace ironfern {

bool shape_flags_trigger(u32 flags)
{
    return (flags & SHAPE_TRIGGER) != 0;
}
bool shape_flags_collides(u32 flags)
{
    return (flags & (SHAPE_NOT_SIMULATED | SHAPE_TRIGGER)) == 0;
}
bool shape_flags_scene_query(u32 flags)
{
    return (flags & SHAPE_NOT_QUERIED) == 0;
}
bool shape_flags_contact_response(u32 flags)
{
    return (flags & SHAPE_NO_CONTACT_RESPONSE) == 0;
}

} // namespace ironfern
