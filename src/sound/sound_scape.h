// A world's ambient sound from many placed sources (a sphere or a box with an event, a range and a placement rule),
// playing at most three instances of each event at once. Each update looks at up to 128 sources round-robin, starts
// an instance when the listener is in a source's range and its event is free and due, hands an instance over to a
// source whose distance × 1.25 is below that of the farthest one playing, places every instance by its source's
// positioning mode, and stops instances whose source went out of range or away. Levels add their sources as a group
// (contiguous records) and remove it when they go; scripts add and remove single sources.
// Owned by the world's SonellaWorldInterface, which gives it sound sources; main thread only.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "foundation/proxy_allocator.h"
#include "foundation/types.h"

namespace ironfern {

class SonellaWorldInterface;

enum SoundScapeShape : u32 { SOUND_SCAPE_SPHERE = 0, SOUND_SCAPE_BOX = 1 };

enum SoundScapePositioning : u32 {
    SOUND_SCAPE_CLOSEST_TO_LISTENER = 0,
    SOUND_SCAPE_RANDOM_IN_SHAPE = 1,
    SOUND_SCAPE_RANDOM_AROUND_LISTENER = 2,
    SOUND_SCAPE_NOT_POSITIONED = 3,
};

// 0 active; 1 plays on but starts nothing new; 2 removed or off (its instances stop).
enum SoundScapeState : u32 { SOUND_SCAPE_ACTIVE = 0, SOUND_SCAPE_NO_NEW = 1, SOUND_SCAPE_OFF = 2 };

constexpr u32 SOUND_SCAPE_MAX_INSTANCES = 3;
constexpr u32 SOUND_SCAPE_CONSIDER_STEPS = 128;

// As placed: the shape's centre in row 3 of the pose, its axes in rows 0 to 2; 108 bytes in a level's block.
struct SoundScapeSourceDescription {
    u32 event;
    Matrix4x4 pose;
    u32 shape;
    f32 size[3]; // radius of a sphere, or a box's half extents
    f32 range;
    u32 positioning;
    f32 min_distance;
    f32 max_distance;
    f32 min_wait;
    f32 max_wait;
};
static_assert(sizeof(SoundScapeSourceDescription) == 108);

class SoundScape {
public:
    struct Record {
        SoundScapeSourceDescription description;
        u32 state;
        u32 entry;
        i32 next_free; // IN_USE while the record holds a source
    };
    struct Instance {
        u32 record;
        u32 playing_id;
        u32 source;
    };
    struct EventEntry {
        u32 event;
        u32 instance_count;
        Instance instances[SOUND_SCAPE_MAX_INSTANCES];
        f32 next_start; // no new instance before this time
    };
    struct Group {
        u32 first;
        u32 count;
        i32 next_free;
    };
    static constexpr i32 IN_USE = -2;

    explicit SoundScape(SonellaWorldInterface &world);
    virtual ~SoundScape();
    SoundScape(const SoundScape &) = delete;
    SoundScape &operator=(const SoundScape &) = delete;

    virtual u32 add_source(const SoundScapeSourceDescription &description);
    // An index that holds no source is ignored.
    virtual void remove_source(u32 record);
    // An index past the group, or a group not in use, changes nothing.
    virtual void set_group_source_state(u32 group, u32 index, u32 state);
    virtual void set_source_state(u32 record, u32 state);
    virtual void set_listener_position(u32 listener, const Vector3 &position);
    // `sources` is {u32 count, count descriptions}, which the caller has checked; mask[i] == 0 adds source i off.
    virtual u32 add_group(const Matrix4x4 &pose, const void *sources, const u8 *mask);
    // A group already free is ignored.
    virtual void remove_group(u32 group);
    virtual void set_listener_mask(u32 mask);
    virtual void update(f32 dt);

    // For the world, scripts and tests.
    u32 record_count() const { return m_records.size(); }
    const Record &record(u32 index) const { return m_records[index]; }
    u32 entry_count() const { return m_entries.size(); }
    const EventEntry &entry(u32 index) const { return m_entries[index]; }
    u32 group_count() const { return m_groups.size(); }
    // Records holding a source (active or not).
    u32 source_count() const;
    u32 instance_count() const;
    f32 time() const { return m_time; }

    // The listener's distance to the shape: negative inside.
    static f32 shape_distance(const SoundScapeSourceDescription &source, const Vector3 &listener);

private:
    u32 entry_of(u32 event);
    void check_instances();
    void release_instance(EventEntry &entry, u32 index);
    void consider(u32 record);
    void place(const Instance &instance, const Record &record);
    Vector3 position_for(const Record &record);
    f32 draw();

    SonellaWorldInterface *m_world;
    ProxyAllocator m_allocator;
    f32 m_time = 0.0f;
    u32 m_random = 0;
    bool m_listener_known = false;
    Vector3 m_listener = {0.0f, 0.0f, 0.0f};
    Array<Record> m_records;
    i32 m_free_record = -1;
    Array<EventEntry> m_entries;
    u32 m_cursor = 0;
    Array<Group> m_groups;
    i32 m_free_group = -1;
};

// What is wrong with a group's data of `size` bytes ({u32 count, count descriptions}) from outside, or null when
// every description lies inside it with a known shape and an event `world` has.
const char *sound_scape_group_fault(const u8 *data, u64 size, SonellaWorldInterface &world);

} // namespace ironfern
