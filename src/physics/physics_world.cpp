#include "physics/physics_world.h"

#include <cstring>

namespace ironfern {

void PhysicsWorld::append_event(Array<u8> &buffer, const void *data, u32 type, u32 size)
{
    const u32 at = buffer.size();
    // Array's growth rule is the buffer's: the larger of the need and twice the capacity plus 10.
    buffer.resize(at + 8 + size);
    u8 *record = buffer.data() + at;
    std::memcpy(record, &size, 4);
    std::memcpy(record + 4, &type, 4);
    if (size)
        std::memcpy(record + 8, data, size);
}

} // namespace ironfern
