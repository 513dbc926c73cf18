// Writes "sonella_master" resources from a description: buses, curves, sound nodes of all five types, events with
// their actions, reverb environments and modulation chains. Indices are written as given, so tests can describe
// hostile masters (a node naming itself, an index out of range); events and environments are sorted by name here.
// Plain functions, any thread.
//   SoundMasterDescription master;
//   master.buses.push_back({IdString32("master").id});
#pragma once

#include "foundation/types.h"
#include "sound/sound_master_resource.h"

#include <cfloat>
#include <vector>

namespace ironfern::test {

struct SoundMasterDescription {
    struct Bus {
        u32 name = 0;
        f32 volume = 0.0f;
        f32 pitch = 0.0f;
        f32 reverb_volume = 0.0f;
        u32 parent = SOUND_NONE;
    };
    struct Curve {
        std::vector<SoundCurvePoint> points;
    };
    struct Term {
        u32 parameter = 0;
        u32 comparison = SOUND_EQUAL;
        f32 value = 0.0f;
    };
    // Groups of terms; the condition holds when one group's terms all hold.
    struct Condition {
        std::vector<std::vector<Term>> groups;
    };
    struct RandomChild {
        u32 node = 0;
        f32 weight = 1.0f;
    };
    struct SwitchChild {
        u32 node = 0;
        bool conditional = false;
        Condition condition;
    };
    struct Node {
        u32 type = SOUND_NODE_SOUND;
        // Sound.
        u32 loop = 0;
        u64 sound_id = 0;
        f32 volume_min = 1.0f, volume_max = 1.0f;
        f32 pitch_min = 1.0f, pitch_max = 1.0f;
        f32 reverb_send = 0.0f;
        u32 attenuation_curve = 0;
        f32 maximum_distance = 50.0f;
        f32 spread = 0.0f;
        f32 focus = 1.0f;
        f32 centre_share = 0.0f;
        u32 bus = 0;
        u32 first_modulation = SOUND_NONE;
        // Random: the total weight is the children's sum.
        u32 mode = 0;
        u32 last_chosen = 0;
        std::vector<RandomChild> random_children;
        // Delay.
        f32 delay = 0.0f;
        // Switch.
        std::vector<SwitchChild> switch_children;
        // Sustain: intro threshold, intro fade-out wait and time, first loop fade-in, loop threshold, loop fade-out
        // wait, loop cross-fade time, release wait and fade time, outro fade-in.
        u32 intro = SOUND_NONE;
        u32 loop_child = 0;
        u32 outro = SOUND_NONE;
        f32 sustain_times[10] = {};
    };
    struct Action {
        u32 type = SOUND_ACTION_PLAY;
        f32 delay = 0.0f;
        u32 node = 0;
        u32 argument = 0; // pause and resume: the fade time's bits
        u32 stop_with_owner = 0;
    };
    struct Event {
        u32 name = 0;
        u32 instance_limit = 8;
        u32 steal_mode = 0;
        f32 maximum_distance = FLT_MAX;
        std::vector<Action> actions;
    };
    struct Environment {
        u32 name = 0;
        SoundEnvironment parameters = {};
    };
    struct Modulation {
        u32 next = SOUND_NONE;
        u32 parameter = 0;
        u32 target = SOUND_MODULATION_VOLUME;
        f32 range = 1.0f;
        std::vector<SoundCurvePoint> points;
        bool reads_distance = false;
    };

    std::vector<Bus> buses;
    std::vector<Curve> curves;
    std::vector<Node> nodes;
    std::vector<Event> events;
    std::vector<Environment> environments;
    std::vector<Modulation> modulations;
};

// The header's table offsets, for tests that move them.
constexpr u32 SOUND_MASTER_BUS_TABLE_OFFSET = 4;
constexpr u32 SOUND_MASTER_CURVE_TABLE_OFFSET = 8;
constexpr u32 SOUND_MASTER_NODE_TABLE_OFFSET = 12;
constexpr u32 SOUND_MASTER_EVENT_TABLE_OFFSET = 16;
constexpr u32 SOUND_MASTER_ENVIRONMENT_TABLE_OFFSET = 20;
constexpr u32 SOUND_MASTER_MODULATION_TABLE_OFFSET = 24;

std::vector<u8> write_sound_master(const SoundMasterDescription &master);

} // namespace ironfern::test
