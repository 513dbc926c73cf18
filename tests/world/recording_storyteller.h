// A storyteller that plays nothing and records what levels hand it: the story, the pose, the unit array and the
// entity map as they were at the call, and every owner whose stories were stopped. Tests only; main thread.
#pragma once

#include "world/storyteller.h"

#include <map>
#include <vector>

namespace ironfern::test {

class RecordingStoryteller : public Storyteller {
public:
    struct Play {
        const Level *level;
        const u8 *story;
        Matrix4x4 pose;
        std::vector<Unit *> units;
        std::map<u64, ComponentInstanceRef> entities;
    };

    i32 play(Level &level, const u8 *story, const Matrix4x4 &pose, u32 unit_count, Unit *const *units,
             const LevelEntityIds &entities) override
    {
        Play record{&level, story, pose, std::vector<Unit *>(units, units + unit_count), {}};
        for (const auto &entry : entities)
            record.entities[entry.key] = entry.value;
        plays.push_back(record);
        return next_id++;
    }
    void stop_all_of_owner(const void *owner) override { stopped_owners.push_back(owner); }

    std::vector<Play> plays;
    std::vector<const void *> stopped_owners;
    i32 next_id = 7;
};

} // namespace ironfern::test
