// The data of a "sonella_master" resource, used in place as loaded: buses, curves, the graph of sound nodes, events
// with their actions, reverb environments and parameter modulations, little-endian, offsets in bytes.
// The loader keeps only bytes that check_sound_master_resource accepts, so every index and offset read through
// SoundMasterResource lies inside the data. The memory stays writable: a random node records its last choice in it.
// Owned by the resource manager; main thread (the sound system is its only user).
#pragma once

#include "foundation/types.h"
#include "sound/sound_curve.h"

namespace ironfern {

class Allocator;
class StreamReader;

constexpr u32 SOUND_NONE = 0xffffffffu;

enum SoundNodeType : u32 {
    SOUND_NODE_SOUND = 0,
    SOUND_NODE_RANDOM = 1,
    SOUND_NODE_DELAY = 2,
    SOUND_NODE_SWITCH = 3,
    SOUND_NODE_SUSTAIN = 4,
};

enum SoundActionType : u32 {
    SOUND_ACTION_PLAY = 0,
    SOUND_ACTION_STOP = 1,
    SOUND_ACTION_RELEASE = 2,
    SOUND_ACTION_PAUSE = 3,
    SOUND_ACTION_RESUME = 4,
};

constexpr u32 SOUND_MODULATION_VOLUME = 0x6ad9817au; // dB
constexpr u32 SOUND_MODULATION_PITCH = 0xfc9b58d0u;  // cents
constexpr u32 SOUND_DISTANCE_PARAMETER = 0x40daaee8u;

enum SoundComparison : u32 {
    SOUND_EQUAL = 0,
    SOUND_NOT_EQUAL = 1,
    SOUND_LESS = 2,
    SOUND_LESS_EQUAL = 3,
    SOUND_GREATER = 4,
    SOUND_GREATER_EQUAL = 5,
};

struct SoundBus {
    u32 name;
    f32 volume;        // dB
    f32 pitch;         // cents
    f32 reverb_volume; // dB
    u32 parent;        // >= bus count: none
};

struct SoundCurveRecord {
    u32 point_count;
    u32 points_offset; // from the start of the curve table
};

struct SoundNodeSound {
    u32 type;
    u32 unused_0;
    u32 loop;
    u32 unused_1;
    u32 sound_id[2]; // u64, low word first: the node is only 4-aligned
    f32 volume_min, volume_max; // linear
    f32 pitch_min, pitch_max;   // frequency ratios
    f32 reverb_send;
    u32 attenuation_curve;
    f32 maximum_distance;
    f32 spread;
    f32 focus;
    f32 centre_share;
    u32 bus;
    u32 first_modulation; // SOUND_NONE: none

    u64 sound() const { return u64(sound_id[0]) | (u64(sound_id[1]) << 32); }
};

struct SoundRandomChild {
    u32 node;
    f32 weight;
};

struct SoundNodeRandom {
    u32 type;
    u32 unused;
    u32 child_count;
    u32 mode; // 1: never the same child twice in a row
    f32 total_weight;
    u32 last_chosen; // written at run time
    // SoundRandomChild children[child_count] follow.
};

struct SoundNodeDelay {
    u32 type;
    u32 unused;
    f32 delay; // seconds
};

struct SoundSwitchChild {
    u32 node;
    u32 condition; // from the start of the condition area; SOUND_NONE: unconditional
};

struct SoundNodeSwitch {
    u32 type;
    u32 unused;
    u32 child_count;
    // SoundSwitchChild children[child_count], then the condition area.
};

struct SoundConditionTerm {
    u32 parameter;
    u32 comparison;
    u32 unused;
    f32 value;
};

struct SoundNodeSustain {
    u32 type;
    u32 unused;
    u32 intro;  // SOUND_NONE: none
    u32 loop;
    u32 outro;  // SOUND_NONE: none
    f32 intro_threshold;
    f32 intro_fade_out_wait;
    f32 intro_fade_out_time;
    f32 first_loop_fade_in;
    f32 loop_threshold;
    f32 loop_fade_out_wait;
    f32 loop_cross_fade_time;
    f32 release_wait;
    f32 release_fade_time;
    f32 outro_fade_in;
};

struct SoundEvent {
    u32 instance_limit;
    u32 steal_mode; // 0 oldest, 1 farthest, other: refuse
    f32 maximum_distance; // FLT_MAX: no limit
    u32 action_count;
    // u32 action offsets[action_count] from the start of the event follow.
};

struct SoundEventAction {
    u32 type;
    f32 delay;
    u32 node;
    u32 argument; // play: follow source; pause and resume: the f32 fade time
    u32 stop_with_owner;
};

// The I3DL2 reverb parameters in their usual order.
struct SoundEnvironment {
    f32 wet_dry_mix;
    i32 room;
    i32 room_hf;
    f32 room_rolloff_factor;
    f32 decay_time;
    f32 decay_hf_ratio;
    i32 reflections;
    f32 reflections_delay;
    i32 reverb;
    f32 reverb_delay;
    f32 diffusion;
    f32 density;
    f32 hf_reference;
};

struct SoundModulation {
    u32 next; // SOUND_NONE: end of the chain
    u32 parameter;
    u32 target;
    f32 range;
    u32 point_count;
    u32 points_offset; // from the start of the modulation table
    u8 reads_distance;
    u8 padding[3];
};

static_assert(sizeof(SoundBus) == 20 && sizeof(SoundNodeSound) == 72 && sizeof(SoundNodeRandom) == 24 &&
              sizeof(SoundNodeSustain) == 60 && sizeof(SoundEventAction) == 20 && sizeof(SoundEnvironment) == 52 &&
              sizeof(SoundModulation) == 28 && sizeof(SoundConditionTerm) == 16);

// A view of loaded master bytes; copying it copies the pointer. Valid while the resource is loaded.
class SoundMasterResource {
public:
    static constexpr u64 RESOURCE_TYPE = 0x00a3e6c59a2b9c6cull;
    static constexpr u32 HEADER_SIZE = 28;

    explicit SoundMasterResource(void *data) : m_data(static_cast<u8 *>(data)) {}
    void *data() const { return m_data; }

    u32 bus_count() const { return word(table(1)); }
    const SoundBus &bus(u32 index) const { return at<SoundBus>(table(1) + 4 + 20ull * index); }
    // SOUND_NONE when no bus has the name.
    u32 find_bus(u32 name) const;

    u32 curve_count() const { return word(table(2)); }
    const SoundCurveRecord &curve(u32 index) const { return at<SoundCurveRecord>(table(2) + 4 + 8ull * index); }
    const SoundCurvePoint *curve_points(u32 index) const
    {
        return &at<SoundCurvePoint>(table(2) + curve(index).points_offset);
    }

    u32 node_count() const { return word(table(3)); }
    u32 node_type(u32 index) const { return word(node_position(index)); }
    template <class T> T &node(u32 index) const { return at<T>(node_position(index)); }
    SoundRandomChild &random_child(u32 node_index, u32 child) const
    {
        return at<SoundRandomChild>(node_position(node_index) + sizeof(SoundNodeRandom) + 8ull * child);
    }
    const SoundSwitchChild &switch_child(u32 node_index, u32 child) const
    {
        return at<SoundSwitchChild>(node_position(node_index) + 12 + 8ull * child);
    }
    // The start of a switch node's condition area, which switch_condition_holds reads.
    const u8 *switch_conditions(u32 node_index) const
    {
        return m_data + node_position(node_index) + 12 + 8ull * node<SoundNodeSwitch>(node_index).child_count;
    }

    u32 event_count() const { return word(table(4)); }
    u32 event_name(u32 index) const { return word(table(4) + 4 + 8ull * index); }
    const SoundEvent &event(u32 index) const { return at<SoundEvent>(event_position(index)); }
    const SoundEventAction &event_action(u32 index, u32 action) const
    {
        return at<SoundEventAction>(event_position(index) + word(event_position(index) + 16 + 4ull * action));
    }
    // Binary search by unsigned name; SOUND_NONE when absent.
    u32 find_event(u32 name) const;

    u32 environment_count() const { return word(table(5)); }
    u32 environment_name(u32 index) const { return word(table(5) + 4 + 8ull * index); }
    const SoundEnvironment &environment(u32 index) const
    {
        return at<SoundEnvironment>(table(5) + word(table(5) + 8 + 8ull * index));
    }
    u32 find_environment(u32 name) const;

    const SoundModulation &modulation(u32 index) const { return at<SoundModulation>(table(6) + 28ull * index); }
    const SoundCurvePoint *modulation_points(u32 index) const
    {
        return &at<SoundCurvePoint>(table(6) + modulation(index).points_offset);
    }

private:
    u64 table(u32 index) const { return word(4ull * index); }
    u64 node_position(u32 index) const { return table(3) + word(table(3) + 4 + 4ull * index); }
    u64 event_position(u32 index) const { return table(4) + word(table(4) + 8 + 8ull * index); }
    u32 word(u64 offset) const { return *reinterpret_cast<const u32 *>(m_data + offset); }
    template <class T> T &at(u64 offset) const { return *reinterpret_cast<T *>(m_data + offset); }

    u8 *m_data;
};

// Whether `size` bytes are a master every reader may use unchecked: tables, records and headers inside the data and
// 4-aligned, indices of nodes, curves, buses and modulations in range, no empty curve, modulation chains and the node
// graph (random, switch and sustain children) free of cycles, event and environment tables sorted by name.
// On refusal logs one "Sonella" error naming `name` and the first fault. `scratch` holds the graph walk's marks.
bool check_sound_master_resource(const void *data, u64 size, const char *name, Allocator &scratch);

// Load callback of "sonella_master": the bytes as stored (writable), or null (logged) when the check refuses them.
void *load_sound_master_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                                 void *context);

} // namespace ironfern
