#include "physics/physics_world.h"

#include <cstring>

namespace ironfern {

void PhysicsWorld::post_event(const void *data, u32 type, u32 size)
{
    const u32 at = m_events.size();
    // Array's growth rule is the buffer's: the larger of the need and twice the capacity plus 10.
    m_events.resize(at + 8 + size);
    u8 *record = m_events.data() + at;
    std::memcpy(record, &size, 4);
    std::memcpy(record + 4, &type, 4);
    if (size)
        std::memcpy(record + 8, data, size);
}

} // namespace ironfern
