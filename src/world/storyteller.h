// What a level asks of its world's storyteller: play one of its stories with the units and entities bound to it, and
// stop every story a level owns when the level goes. The world's own storyteller comes with the stories it plays;
// until then a world has none and levels play nothing. Main thread only.
// play answers the story's id, or -1 when it could not start.
#pragma once

#include "world/level.h"

namespace ironfern {

class Storyteller {
public:
    virtual ~Storyteller() = default;
    // units: unit_count entries indexed like the level's unit records, null where no unit resolves.
    virtual i32 play(Level &level, const u8 *story, const Matrix4x4 &pose, u32 unit_count, Unit *const *units,
                     const LevelEntityIds &entities) = 0;
    virtual void stop_all_of_owner(const void *owner) = 0;
};

} // namespace ironfern
