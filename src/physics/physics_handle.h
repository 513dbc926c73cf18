// The only form in which actors, movers and vehicles leave the physics world (events, query results, script boxes,
// plug-ins): the object's pointer and its unique id. A record gets its id from its pool the first time a handle of
// it is taken; a freed record has its id reset, so a handle of an object that is gone (or of a record reused since)
// resolves to null. Ids of a pool are never reused. Main thread.
// In events and script boxes a handle takes 16 bytes: the pointer, the id, 4 bytes never read.
#pragma once

#include "foundation/types.h"

#include <cstring>

namespace ironfern {

struct PhysicsHandle {
    static constexpr u32 NO_ID = 0xffffffffu;
    static constexpr u32 STORED_SIZE = 16;

    void *object = nullptr;
    u32 id = NO_ID;

    // Writes the 12 meaningful bytes; the last 4 of the 16 are left as they are.
    void store(u8 *at) const
    {
        std::memcpy(at, &object, sizeof(object));
        std::memcpy(at + 8, &id, sizeof(id));
    }
    static PhysicsHandle load(const u8 *at)
    {
        PhysicsHandle handle;
        std::memcpy(&handle.object, at, sizeof(handle.object));
        std::memcpy(&handle.id, at + 8, sizeof(handle.id));
        return handle;
    }
};

// The counter a pool hands ids from; starts at 0 and only grows.
struct HandleIds {
    u32 next = 0;

    // record_id: the object's id field, NO_ID until its first handle.
    PhysicsHandle take(void *object, u32 &record_id)
    {
        if (!object)
            return {};
        if (record_id == PhysicsHandle::NO_ID)
            record_id = next++;
        return {object, record_id};
    }
};

} // namespace ironfern
