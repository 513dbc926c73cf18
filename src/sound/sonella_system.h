// The engine's sound system: plays the events of a master sound resource through the output (SoundWorld) with the
// sounds of every loaded sound bank. Everything that plays lives in fixed pools inside the object (8 sound worlds,
// 256 sources, 256 playing events, 256 voice slots, 256 actions, 256 envelopes, 1024 parameter values), so nothing
// allocates while sounds play, except the decoders and file streams a streamed or Vorbis sound starts with.
// One object per application, made at boot from the master the settings name (create_sound_system), updated once at
// the end of every frame, destroyed at shutdown or when another master is named. When no output can be made it
// stays disabled: nothing plays, trigger_event answers -1 and has_event true.
// Main thread only; nothing locks. The device mixes on its own thread and the decoders run as jobs; neither calls
// back into this object. Event callbacks run on the main thread too, after the operation that released the event
// has finished walking its pools, so they may trigger and stop sounds.
#pragma once

#include "foundation/hash_map.h"
#include "foundation/math_types.h"
#include "foundation/proxy_allocator.h"
#include "foundation/types.h"
#include "sound/sound_envelope.h"
#include "sound/sound_master_resource.h"
#include "sound/speaker_layout.h"

namespace ironfern {

class AudioOutput;
class JobManager;
class ResourceManager;
class SoundWorld;
class StreamSource;
struct SoundVoice;

constexpr u32 SOUND_MAX_WORLDS = 8;
constexpr u32 SOUND_MAX_SOURCES = 256;
constexpr u32 SOUND_MAX_PLAYING = 256;
constexpr u32 SOUND_MAX_VOICES = 256;
constexpr u32 SOUND_MAX_ACTIONS = 256;
constexpr u32 SOUND_MAX_ENVELOPES = 256;
constexpr u32 SOUND_MAX_PARAMETER_VALUES = 1024;
// Playing ids stay below 2^24 so flows, which carry them as floats, hold them exactly.
constexpr u32 SOUND_PLAYING_ID_LIMIT = 1u << 24;
constexpr u32 SOUND_REFUSED = 0xffffffffu;

// A listener's or source's place: position, forward and up.
struct SoundPose {
    Vector3 position;
    Vector3 forward;
    Vector3 up;
};

// Row 1 forward, row 2 up, row 0 forward × up, row 3 the position.
Matrix4x4 sound_pose_matrix(const SoundPose &pose);

struct PlayingEvent;

// Called once when a playing event ends (its sounds ended or were stopped), with the state stored alongside.
struct SoundEventCallback {
    void (*function)(void *state, const PlayingEvent &event) = nullptr;
    alignas(8) u8 state[120] = {};
};

struct PlayingEvent {
    u32 id = 0; // 0: the record is free
    const SoundEvent *event = nullptr;
    u32 source = SOUND_NONE;
    f32 start_time = 0.0f;
    i32 live_voices = 0;
    i32 live_actions = 0;
    i32 parameters = -1; // head of its ParameterValue list
    u32 parameter_stamp = 0;
    SoundEventCallback callback;
    u32 world = SOUND_NONE;
};

// The working record of one node instance: a voice slot is one, and every action record carries one.
struct PlayContext {
    SoundVoice *voice = nullptr; // null in a delay slot
    u32 node = SOUND_NONE;       // the node the play action named
    u32 source = SOUND_NONE;
    u32 playing_id = 0;
    StreamSource *stream = nullptr;
    bool pending_start = true;
    bool follow_source = false;
    bool stop_with_owner = false;
    Matrix4x4 pose = Matrix4x4::identity();
    u32 bus = 0;
    u32 first_modulation = SOUND_NONE;
    u32 parameter_stamp = 0;
    f32 fade_in = 0.0f;
    i32 link = -1;
    f32 threshold = 0.0f; // seconds
    u32 event_name = 0;
    f32 countdown = 0.0f; // delay slots
    bool paused = false;
    f64 end_time = 3.402823466e+38; // FLT_MAX: not paused
    f64 fade_start = 0.0;
    f32 fade_duration = 0.0f;
    f32 fade_direction = 0.0f; // -1 out, 0 none, +1 in
};

enum SoundActionState : i32 {
    SOUND_ACTION_SWITCH_WAITING = 0,
    SOUND_ACTION_DELAYED = 1,
    SOUND_ACTION_SUSTAIN = 2,
};

enum SustainPhase : i32 { SUSTAIN_INTRO = 0, SUSTAIN_LOOP = 1, SUSTAIN_RELEASING = 2, SUSTAIN_DONE = 3 };

struct ActionRecord {
    i32 state = SOUND_ACTION_DELAYED;
    PlayContext context;
    // Sustain.
    i32 phase = SUSTAIN_INTRO;
    i32 link = -1;
    u32 node = SOUND_NONE; // the sustain or switch node
    u32 envelope = SOUND_NONE;
    // Delayed action.
    f64 due_time = 0.0;
    const SoundEventAction *action = nullptr;
};

struct SoundEntry {
    const u8 *record;
    u32 record_size;
    u32 stream_offset;
    u32 stream_size; // 0: resident in the bank
    u64 bank;
    const void *bank_data;
};

class SonellaSystem {
public:
    // The output plays through `device` when given (tests), else through FAudio.
    SonellaSystem(Allocator &allocator, JobManager &jobs, ResourceManager &resources, SoundMasterResource master,
                  AudioOutput *device = nullptr);
    virtual ~SonellaSystem();
    SonellaSystem(const SonellaSystem &) = delete;
    SonellaSystem &operator=(const SonellaSystem &) = delete;

    // Every voice and action ends (their events release) before the new master's tables are taken.
    virtual void set_master(SoundMasterResource master);
    virtual void update(f32 dt);
    // Rebuilds the sound map when a bank was loaded or unloaded since the last look.
    virtual void update_banks();

    // SOUND_REFUSED when all 8 are in use (logged); a world's interface then runs disabled.
    virtual u32 create_world();
    virtual void destroy_world(u32 world);
    virtual void stop_all(u32 world);
    virtual void pause_all(u32 world, f32 fade);
    virtual void resume_all(u32 world, f32 fade);
    // A world has one listener, index 0; other indices are ignored.
    virtual void set_listener(u32 world, u32 listener, const SoundPose &pose);
    virtual void set_listener_mode(u32 world, u32 listener, i32 mode);
    virtual void set_listener_size(u32 world, u32 listener, const Vector3 &size);
    virtual void set_listeners(u32 world, u32 mask);

    virtual bool has_environment(u32 environment);
    // An environment the master lacks changes nothing.
    virtual void set_environment(u32 world, u32 environment);
    virtual void set_environment_weights(u32 world, u32 count, const u32 *environments, const f32 *weights);

    // SOUND_REFUSED (logged) when all 256 are in use.
    virtual u32 create_source(u32 world);
    virtual void destroy_source(u32 source);
    virtual void source_owner_destroyed(u32 source);
    virtual void set_source_pose(u32 source, const SoundPose &pose);
    virtual void clear_source_pose(u32 source);
    virtual bool is_source_playing(u32 source);

    // The playing id, or SOUND_REFUSED; a stream given is the system's from here on (destroyed when refused).
    virtual u32 trigger_event(u32 event, u32 source, StreamSource *stream);
    virtual bool has_event(u32 event);
    virtual bool is_playing(u32 id);
    virtual void stop(u32 id);
    virtual void set_event_callback(u32 world, u32 id, const SoundEventCallback &callback);
    virtual void pause(u32 id, f32 fade);
    virtual void resume(u32 id, f32 fade);

    virtual void set_bus_volume(u32 bus, f32 db);
    virtual void set_bus_pitch(u32 bus, f32 cents);
    virtual void set_bus_reverb_volume(u32 bus, f32 db);
    virtual void set_bus_speaker_volume(u32 bus, u32 speaker, f32 db);

    virtual void set_parameter_id(u32 id, u32 parameter, u32 value_id);
    virtual void set_parameter(u32 id, u32 parameter, f32 value);

    virtual SoundWorld *sound_world();
    virtual SoundWorld *output();

    // For the application and tests.
    const void *master() const { return m_master.data(); }
    u32 frame() const { return m_frame; }
    f64 time() const { return m_time; }
    u32 voice_count() const { return m_voice_count; }
    u32 action_count() const { return m_action_count; }
    u32 playing_count() const { return m_playing_count; }
    const PlayContext &voice_slot(u32 index) const { return m_voices[index]; }
    const ActionRecord &action_slot(u32 index) const { return m_actions[index]; }
    const PlayingEvent &playing_record(u32 id) const { return m_playing[id & 0xff]; }
    // The accumulated volume (dB) of a bus after the last update.
    f32 accumulated_bus_volume(u32 bus_index) const;
    const SoundEntry *find_sound(u64 sound) const;
    // Playing ids are taken after this value; tests preset it to reach the wrap.
    void preset_playing_id_counter(u32 value) { m_id_counter = value % SOUND_PLAYING_ID_LIMIT; }
    u32 parameter_value_count(u32 id) const;
    // A source's pose as a matrix; null for a source not in use or not positioned.
    const Matrix4x4 *source_pose(u32 source) const
    {
        return valid_source(source) && m_sources[source].positioned ? &m_sources[source].pose : nullptr;
    }
    bool source_in_use(u32 source) const { return valid_source(source); }

private:
    struct BusState {
        f32 volume, accumulated_volume;
        f32 pitch, accumulated_pitch;
        f32 reverb, accumulated_reverb;
        f32 speaker[SPEAKER_COUNT], accumulated_speaker[SPEAKER_COUNT];
    };
    struct SoundWorldRecord {
        SoundListener listener;
        u32 listener_mask = 1;
        i32 next_free = -1;
    };
    struct SourceRecord {
        bool active = false;
        u32 world = SOUND_NONE;
        bool positioned = false;
        Matrix4x4 pose = Matrix4x4::identity();
        u32 stamp = 0;
        i32 next_free = -1;
    };
    struct ParameterValue {
        u32 id = 0;
        f32 value = 0.0f;
        i32 next = -1;
    };
    static constexpr u32 MAX_PENDING_CALLBACKS = 512;
    static constexpr u32 MAX_PARAMETER_LIST = 16;

    // Core.
    void take_master(SoundMasterResource master);
    void build_bus_states();
    void accumulate_buses();
    bool valid_source(u32 source) const { return source < SOUND_MAX_SOURCES && m_sources[source].active; }
    bool valid_world(u32 world) const { return world < SOUND_MAX_WORLDS && m_world_in_use[world]; }
    const SoundListener &listener_of_source(u32 source) const;
    f32 source_distance(u32 source) const;
    bool check_instance_limit(const SoundEvent &event, u32 source);
    u32 next_playing_id();
    PlayingEvent *find_playing(u32 id);
    void release_event(PlayingEvent &event);
    void deliver_callbacks();
    void destroy_stream(StreamSource *stream);
    void remove_voice(u32 index);
    void remove_action(u32 index);
    // Neither delivers callbacks: the public operations do once they are done.
    template <class Match> void remove_matching(const Match &match);
    void stop_playing(u32 id);
    template <class Match> void pause_matching(const Match &match, f32 fade, bool pause);
    u32 build_parameter_list(const PlayingEvent *event, bool with_distance, u32 source, void *out_list);
    void set_parameter_bits(u32 id, u32 parameter, f32 value);

    // Playback.
    void run_action(const SoundEventAction &action, u32 source, u32 playing_id, u32 event_name, StreamSource **stream);
    void add_delayed_action(const SoundEventAction &action, u32 source, u32 playing_id, u32 event_name);
    PlayContext fresh_context(const SoundEventAction &action, u32 source, u32 playing_id, u32 event_name) const;
    void instantiate_node(PlayContext context, u32 node, StreamSource **stream);
    void play_sound_node(PlayContext &context, u32 node, StreamSource **stream);
    u32 choose_random_child(u32 node);
    u32 choose_switch_child(u32 node, const PlayContext &context);
    void start_sustain(PlayContext context, u32 node);
    void continue_sustain(PlayContext &ending);
    void release_sustain(ActionRecord &action);
    enum ActionStep { ACTION_KEEP, ACTION_REMOVE, ACTION_FIRE };
    ActionStep update_action(ActionRecord &action, f32 dt);
    void fire_delayed_action(u32 index);
    void update_voice(PlayContext &context, f32 dt);
    void update_delay_slot(PlayContext &context, f32 dt);
    bool append_voice(const PlayContext &context);
    ActionRecord *append_action(const PlayContext &context, i32 state, u32 event_name);
    u32 take_envelope();
    f32 draw();

    ProxyAllocator m_allocator;
    JobManager *m_jobs;
    ResourceManager *m_resources;
    i32 m_seen_change_counter = -1;
    i32 m_seen_bank_generation = -1;
    HashMap<u64, SoundEntry> m_sounds;
    SoundMasterResource m_master;

    BusState *m_buses = nullptr;
    u32 m_bus_count = 0;

    i32 m_free_world = 0;
    SoundWorldRecord m_worlds[SOUND_MAX_WORLDS];
    bool m_world_in_use[SOUND_MAX_WORLDS] = {};

    i32 m_free_source = 0;
    SourceRecord m_sources[SOUND_MAX_SOURCES];

    u32 m_voice_count = 0;
    PlayContext m_voices[SOUND_MAX_VOICES];

    i32 m_link_counter = -1;
    u32 m_action_count = 0;
    ActionRecord m_actions[SOUND_MAX_ACTIONS];

    Envelope m_envelopes[SOUND_MAX_ENVELOPES];
    bool m_envelope_used[SOUND_MAX_ENVELOPES] = {};
    u32 m_envelope_start = 0;

    u32 m_playing_count = 0;
    PlayingEvent m_playing[SOUND_MAX_PLAYING];
    // The events of the records in use, dense (m_playing_count of them), for counting instances; with the record
    // of each entry and the entry of each record.
    const SoundEvent *m_dense_events[SOUND_MAX_PLAYING] = {};
    u8 m_dense_records[SOUND_MAX_PLAYING] = {};
    u8 m_record_entries[SOUND_MAX_PLAYING] = {};

    u32 m_id_counter = 0;
    u32 m_parameter_high_water = 0;
    i32 m_parameter_free = -1;
    ParameterValue m_parameter_values[SOUND_MAX_PARAMETER_VALUES];

    SoundWorld *m_output = nullptr;

    u32 m_frame = 0;
    f64 m_time = 0.0;
    u32 m_random = 0;

    PlayingEvent m_pending[MAX_PENDING_CALLBACKS]; // released events whose callbacks are due
    u32 m_pending_head = 0;
    u32 m_pending_count = 0;
    bool m_delivering = false;
    bool m_shutting_down = false;
};

// The application's wrappers: the system is made from and returned to `allocator`.
SonellaSystem *create_sound_system(Allocator &allocator, JobManager &jobs, ResourceManager &resources,
                                   SoundMasterResource master);
void destroy_sound_system(Allocator &allocator, SonellaSystem *system);

} // namespace ironfern
