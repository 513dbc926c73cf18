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

    u32 play(const Level *level, const u8 *story, const Matrix4x4 &pose, u32 unit_count, Unit *const *units,
             const StoryComponentMap &entities) override
    {
        Play record{level, story, pose, std::vector<Unit *>(units, units + unit_count), {}};
        for (const auto &entry : entities)
            record.entities[entry.key] = entry.value;
        plays.push_back(record);
        return next_id++;
    }
    void stop_all_of_owner(const void *owner) override { stopped_owners.push_back(owner); }
    void stop(u32) override {}
    f32 start_time(u32) const override { return 0; }
    f32 end_time(u32) const override { return 0; }
    f32 time(u32) const override { return 0; }
    void set_time(u32, f32) override {}
    f32 speed(u32) const override { return 0; }
    void set_speed(u32, f32) override {}
    bool is_playing(u32) const override { return false; }
    void set_loop_mode(u32, u32) override {}
    void set_loop_range(u32, f32, f32) override {}
    f32 length(u32) const override { return 0; }
    void update(f32) override {}
    void apply() override {}
    void set_track_callback(u32, u32, const EventCallback &) override {}

    std::vector<Play> plays;
    std::vector<const void *> stopped_owners;
    u32 next_id = 7;
};

} // namespace ironfern::test
