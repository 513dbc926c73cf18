/*
 * Runs the sound engine as fixed tables of worlds, sources, playing events, voice slots and
 * delayed actions, addressed by index or id. trigger_event turns a named event into a playing
 * record plus voices and actions, and update moves these on once a frame, feeds their streams and
 * removes what has finished. A record counts its live voices and actions; when both reach zero it
 * is released and its callback is queued. Callbacks run only from deliver_callbacks, so the code
 * that removes things never runs them halfway through a table walk. Voices need the shared output,
 * without which events are refused.
 */
#include "sound/sonella_system.h"

#include "foundation/array.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "foundation/temp_allocator.h"
#include "resource/resource_manager.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_parameters.h"
#include "sound/sound_world.h"
#include "sound/stream_source.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace ironfern {

namespace sonella_system_detail {

constexpr const char *CATEGORY = "Sonella";

// Each world has a single listener, so index 0 is the only one accepted and the listener setters
// ignore calls for others.
bool valid_listener(u32 listener)
{
    return listener == 0;
}

} // namespace sonella_system_detail

// Lays out side, forward, up and position as four rows, so the position lands in elements 12 to
// 14, where source_distance reads it. The vectors are used as given, without normalizing, so
// forward and up should be perpendicular unit vectors for a rigid pose.
Matrix4x4 sound_pose_matrix(const SoundPose &pose)
{
    const Vector3 &f = pose.forward;
    const Vector3 &u = pose.up;
    // Cross product of forward and up. With forward (0, 1, 0) and up (0, 0, 1) it gives (1, 0, 0),
    // and the whole matrix becomes the identity rotation.
    const Vector3 side = {f.y * u.z - f.z * u.y, f.z * u.x - f.x * u.z, f.x * u.y - f.y * u.x};
    return {{side.x, side.y, side.z, 0.0f, f.x, f.y, f.z, 0.0f, u.x, u.y, u.z, 0.0f, pose.position.x, pose.position.y,
             pose.position.z, 1.0f}};
}

SonellaSystem::SonellaSystem(Allocator &allocator, JobManager &jobs, ResourceManager &resources,
                             SoundMasterResource master, AudioOutput *device)
    : m_allocator("sonella", allocator, 1), m_jobs(&jobs), m_resources(&resources), m_sounds(allocator),
      m_master(master)
{
    // Chains the free slots through next_free: slot 0 points to 1, 1 to 2, and the last holds -1,
    // which marks the end of the list.
    for (u32 i = 0; i < SOUND_MAX_WORLDS; ++i)
        m_worlds[i].next_free = i + 1 < SOUND_MAX_WORLDS ? i32(i + 1) : -1;
    for (u32 i = 0; i < SOUND_MAX_SOURCES; ++i)
        m_sources[i].next_free = i + 1 < SOUND_MAX_SOURCES ? i32(i + 1) : -1;

    m_output =
        device ? m_allocator.make_new<SoundWorld>(*device, m_allocator) : m_allocator.make_new<SoundWorld>(m_allocator);
    // A failed output is deleted and left null rather than stopping construction. The system then
    // stays usable but silent: trigger_event refuses and the environment setters return early.
    if (m_output && !m_output->init_output()) {
        m_allocator.make_delete(m_output);
        m_output = nullptr;
    }
    build_bus_states();
    update_banks();
}

// Voices have to go before m_output, because remove_voice hands them back to it. Both tables are
// emptied from the end, so no slot has to be moved.
SonellaSystem::~SonellaSystem()
{
    // Set before the last callbacks run, so a callback that triggers a new event is refused
    // instead of adding voices to a system being torn down.
    m_shutting_down = true;
    while (m_voice_count)
        remove_voice(m_voice_count - 1);
    while (m_action_count)
        remove_action(m_action_count - 1);
    deliver_callbacks();
    m_allocator.deallocate(m_buses);
    m_allocator.make_delete(m_output);
}

// The system has to be handed back to destroy_sound_system with the same allocator that made it
// here.
SonellaSystem *create_sound_system(Allocator &allocator, JobManager &jobs, ResourceManager &resources,
                                   SoundMasterResource master)
{
    return allocator.make_new<SonellaSystem>(allocator, jobs, resources, master);
}

void destroy_sound_system(Allocator &allocator, SonellaSystem *system)
{
    allocator.make_delete(system);
}

// Replaces the bus table with the master's defaults, so volumes, pitches and reverb levels set at
// run time are lost. With no buses the pointer stays null and the zero count keeps the loops and
// setters away from it.
void SonellaSystem::build_bus_states()
{
    m_allocator.deallocate(m_buses);
    m_buses = nullptr;
    m_bus_count = m_master.bus_count();
    if (m_bus_count == 0)
        return;
    m_buses =
        static_cast<BusState *>(m_allocator.allocate(sizeof(BusState) * u64(m_bus_count), alignof(BusState)).pointer);
    for (u32 i = 0; i < m_bus_count; ++i) {
        const SoundBus &bus = m_master.bus(i);
        BusState &state = m_buses[i];
        std::memset(&state, 0, sizeof(state));
        // The accumulated values start as the bus's own, without its parents; the next
        // accumulate_buses adds those in.
        state.volume = state.accumulated_volume = bus.volume;
        state.pitch = state.accumulated_pitch = bus.pitch;
        state.reverb = state.accumulated_reverb = bus.reverb_volume;
    }
}

// Adds each bus to its parent's total in one pass. A child gets this update's total only if its
// parent has the lower index, as that one has been summed already.
void SonellaSystem::accumulate_buses()
{
    for (u32 i = 0; i < m_bus_count; ++i) {
        BusState &state = m_buses[i];
        const u32 parent = m_master.bus(i).parent;
        const BusState *p = parent < m_bus_count ? &m_buses[parent] : nullptr;
        // Levels add because they are logarithmic: a bus at -3 dB under a parent whose total is -6
        // dB ends at -9 dB. A parent index outside the table marks a root, which adds nothing.
        state.accumulated_volume = state.volume + (p ? p->accumulated_volume : 0.0f);
        state.accumulated_pitch = state.pitch + (p ? p->accumulated_pitch : 0.0f);
        state.accumulated_reverb = state.reverb + (p ? p->accumulated_reverb : 0.0f);
        for (u32 s = 0; s < SPEAKER_COUNT; ++s)
            state.accumulated_speaker[s] = state.speaker[s] + (p ? p->accumulated_speaker[s] : 0.0f);
    }
}

// Gives the total as of the last accumulation, so a volume set since then does not show yet. An
// unknown bus gives 0 dB, which leaves a level unchanged.
f32 SonellaSystem::accumulated_bus_volume(u32 bus_index) const
{
    return bus_index < m_bus_count ? m_buses[bus_index].accumulated_volume : 0.0f;
}

// Playing records point at events inside the old master, so everything is stopped before it is
// replaced. Callbacks come last, so a sound triggered from one is looked up in the new master with
// its buses ready.
void SonellaSystem::set_master(SoundMasterResource master)
{
    while (m_voice_count)
        remove_voice(m_voice_count - 1);
    while (m_action_count)
        remove_action(m_action_count - 1);
    m_master = master;
    build_bus_states();
    update_banks();
    deliver_callbacks();
}

// Rebuilds the table from sound name to bank entry, but only when needed. The general change
// counter is checked first; only when it has moved is the generation of the bank type compared.
void SonellaSystem::update_banks()
{
    const i32 counter = i32(m_resources->change_counter());
    if (counter == m_seen_change_counter)
        return;
    m_seen_change_counter = counter;
    const i32 generation = i32(m_resources->type_generation(SoundBankResource::RESOURCE_TYPE));
    if (generation == m_seen_bank_generation)
        return;
    m_seen_bank_generation = generation;
    m_sounds.clear();
    TempAllocator scratch;
    Array<u64> banks(scratch);
    m_resources->names_of_type(SoundBankResource::RESOURCE_TYPE, banks);
    for (u64 name : banks) {
        void *data = m_resources->loaded_data(SoundBankResource::RESOURCE_TYPE, name);
        if (!data || data == ResourceManager::missing_marker())
            continue;
        const SoundBankResource bank(data);
        for (u32 i = 0; i < bank.sound_count(); ++i) {
            const SoundBankEntry &entry = bank.entry(i);
            // Two banks may hold the same sound name; the one visited later overwrites the earlier
            // entry.
            m_sounds.get_or_insert(entry.sound()) = {
                bank.record(i), entry.record_size, entry.stream_offset, entry.stream_size, name, data};
        }
    }
}

// The pointer leads into the table itself, so it must not be kept across update_banks, which may
// clear and refill the table.
const SoundEntry *SonellaSystem::find_sound(u64 sound) const
{
    const u32 slot = m_sounds.find(sound);
    return slot == HashMap<u64, SoundEntry>::END ? nullptr : &m_sounds.value(slot);
}

// The order of the passes matters: bus totals first, then actions, voices, stream data, starts,
// removal of finished slots, and callbacks last, when no table is being walked.
void SonellaSystem::update(f32 dt)
{
    ++m_frame;
    m_time += dt;
    update_banks();
    accumulate_buses();

    for (u32 i = 0; i < m_action_count; ++i) {
        const ActionStep step = update_action(m_actions[i], dt);
        if (step != ACTION_KEEP) {
            if (step == ACTION_FIRE)
                fire_delayed_action(i);
            else
                remove_action(i);
            // Removal moves the last record into slot i, so the same index is looked at again. At
            // i = 0 the unsigned index wraps and the loop's ++i brings it back to 0.
            --i;
            continue;
        }
        // A waiting action keeps its source stamped as playing, even when no voice sounds yet.
        // Without this, destroy_source would skip its cleanup and leave the action behind.
        const u32 source = m_actions[i].context.source;
        if (source < SOUND_MAX_SOURCES)
            m_sources[source].stamp = m_frame;
    }

    // Slots a sustain starts here wait for the next update.
    const u32 voices = m_voice_count;
    for (u32 i = 0; i < voices; ++i) {
        PlayContext &context = m_voices[i];
        if (context.voice)
            update_voice(context, dt);
        else
            update_delay_slot(context, dt);
    }

    for (u32 i = 0; i < m_voice_count; ++i) {
        PlayContext &context = m_voices[i];
        SoundVoice *voice = context.voice;
        // At most one buffer may still be queued before another is added, so each voice gets no
        // more than one new chunk per update.
        if (!voice || !context.stream || voice->data_ended || voice->queued_buffers() > 1)
            continue;
        const StreamChunk next = context.stream->next_chunk();
        // A chunk that is neither ended nor ready is left alone and asked for again at the next
        // update.
        if (next.ended)
            voice->end_data();
        else if (next.chunk)
            voice->submit(static_cast<const u8 *>(next.chunk));
    }

    // Starting comes after the stream pass, so a chunk that was ready is already queued when its
    // voice begins.
    for (u32 i = 0; i < m_voice_count; ++i) {
        PlayContext &context = m_voices[i];
        if (context.pending_start) {
            if (context.voice && !context.paused)
                context.voice->start();
            context.pending_start = false;
        }
    }
    for (u32 i = 0; i < m_voice_count; ++i) {
        PlayContext &context = m_voices[i];
        // A slot with a voice ends when the voice does; a slot without one is a pure delay and
        // ends once its countdown drops below zero.
        const bool finished = context.voice ? !context.voice->is_alive() : context.countdown < 0.0f;
        if (!finished)
            continue;
        // Has to run before remove_voice, which overwrites this slot with the last one and may
        // release the event.
        if (context.link != -1)
            continue_sustain(context);
        remove_voice(i);
        --i;
    }

    // Finished slots are gone by now, so these calls reach only streams that are still in use.
    for (u32 i = 0; i < m_voice_count; ++i) {
        if (StreamSource *stream = m_voices[i].stream) {
            stream->decodes();
            stream->reads_file();
        }
    }
    deliver_callbacks();
}

// Takes the head of the free list and resets the listener, so nothing carries over from a world
// that used the slot before. An empty list gives SOUND_REFUSED.
u32 SonellaSystem::create_world()
{
    if (m_free_world < 0) {
        log_warning(sonella_system_detail::CATEGORY, "Too many sound worlds - this world plays no sound.");
        return SOUND_REFUSED;
    }
    const u32 world = u32(m_free_world);
    SoundWorldRecord &record = m_worlds[world];
    m_free_world = record.next_free;
    record.listener = SoundListener{};
    record.listener_mask = 1;
    record.next_free = -1;
    m_world_in_use[world] = true;
    return world;
}

void SonellaSystem::destroy_world(u32 world)
{
    if (!valid_world(world))
        return;
    // Callbacks are detached before the sources go, because destroy_source releases events and
    // delivers what is due, which would otherwise call into this world.
    for (PlayingEvent &event : m_playing)
        if (event.id && event.world == world) {
            event.callback = SoundEventCallback{};
            event.world = SOUND_NONE;
        }
    // Callbacks already due would reach into the world that is going.
    for (u32 i = 0; i < m_pending_count; ++i) {
        PlayingEvent &due = m_pending[(m_pending_head + i) % MAX_PENDING_CALLBACKS];
        // The entry stays in the ring with an empty function, which deliver_callbacks skips;
        // taking it out would mean moving the entries behind it.
        if (due.world == world)
            due.callback = SoundEventCallback{};
    }
    for (u32 source = 0; source < SOUND_MAX_SOURCES; ++source)
        if (m_sources[source].active && m_sources[source].world == world)
            destroy_source(source);
    m_world_in_use[world] = false;
    m_worlds[world].next_free = m_free_world;
    m_free_world = i32(world);
}

// Voices and actions don't store a world, so it is found through their source. The sources
// themselves stay active and can be used again.
void SonellaSystem::stop_all(u32 world)
{
    remove_matching(
        [&](const PlayContext &c) { return c.source < SOUND_MAX_SOURCES && m_sources[c.source].world == world; });
    deliver_callbacks();
}

void SonellaSystem::pause_all(u32 world, f32 fade)
{
    pause_matching(
        [&](const PlayContext &c) { return c.source < SOUND_MAX_SOURCES && m_sources[c.source].world == world; }, fade,
        true);
}

void SonellaSystem::resume_all(u32 world, f32 fade)
{
    pause_matching(
        [&](const PlayContext &c) { return c.source < SOUND_MAX_SOURCES && m_sources[c.source].world == world; }, fade,
        false);
}

void SonellaSystem::set_listener(u32 world, u32 listener, const SoundPose &pose)
{
    if (world >= SOUND_MAX_WORLDS || !sonella_system_detail::valid_listener(listener))
        return;
    SoundListener &l = m_worlds[world].listener;
    l.pose = sound_pose_matrix(pose);
    // The inverse is stored beside the pose, so the two must be changed together.
    l.inverse_pose = Matrix4x4::inverse(l.pose);
}

void SonellaSystem::set_listener_mode(u32 world, u32 listener, i32 mode)
{
    if (world < SOUND_MAX_WORLDS && sonella_system_detail::valid_listener(listener))
        m_worlds[world].listener.mode = mode;
}

void SonellaSystem::set_listener_size(u32 world, u32 listener, const Vector3 &size)
{
    if (world < SOUND_MAX_WORLDS && sonella_system_detail::valid_listener(listener))
        m_worlds[world].listener.size = size;
}

void SonellaSystem::set_listeners(u32 world, u32 mask)
{
    if (world < SOUND_MAX_WORLDS)
        m_worlds[world].listener_mask = mask;
}

bool SonellaSystem::has_environment(u32 environment)
{
    return m_master.find_environment(environment) != SOUND_NONE;
}

// The world argument is ignored: reverb belongs to the one output that all worlds share, so the
// last call wins. An unknown environment leaves the current reverb as it is.
void SonellaSystem::set_environment(u32, u32 environment)
{
    if (!m_output)
        return;
    const u32 index = m_master.find_environment(environment);
    if (index == SOUND_NONE)
        return;
    I3dl2Reverb reverb;
    // The copy below is bytewise, so both structs must also keep their fields in the same order;
    // this check only covers the size.
    static_assert(sizeof(reverb) == sizeof(SoundEnvironment));
    std::memcpy(&reverb, &m_master.environment(index), sizeof(reverb));
    m_output->set_reverb(reverb);
}

// Builds a weighted mean of the known environments one at a time, without a second pass over the
// weights. Unknown names are skipped and take no share; if none remain, the reverb is left alone.
void SonellaSystem::set_environment_weights(u32, u32 count, const u32 *environments, const f32 *weights)
{
    if (!m_output)
        return;
    SoundEnvironment current = {};
    f32 sum = 0.0f;
    bool any = false;
    for (u32 i = 0; i < count; ++i) {
        const u32 index = m_master.find_environment(environments[i]);
        if (index == SOUND_NONE)
            continue;
        const f32 w = weights[i];
        const f32 next_sum = sum + w;
        // Until the weights add up to something positive there is no mean to take.
        if (!(next_sum > 0.0f))
            continue;
        sum = next_sum;
        const SoundEnvironment &entry = m_master.environment(index);
        // The first usable entry is taken whole, as is one whose weight equals the whole sum,
        // since nothing before it counts.
        if (w == sum || !any) {
            current = entry;
        } else {
            // Blending by w / sum keeps a running mean. Weights 1, 1 and 2 give k = 1/2 and then
            // 2/4, so the final shares are 1/4, 1/4 and 1/2.
            const f32 k = w / sum;
            const auto blend = [k](f32 a, f32 b) { return a + (b - a) * k; };
            // Integer fields are cut towards zero at each blend, so a fraction is lost per step.
            const auto blend_int = [k](i32 a, i32 b) { return i32(f32(a) + f32(b - a) * k); };
            current.wet_dry_mix = blend(current.wet_dry_mix, entry.wet_dry_mix);
            current.room = blend_int(current.room, entry.room);
            current.room_hf = blend_int(current.room_hf, entry.room_hf);
            current.room_rolloff_factor = blend(current.room_rolloff_factor, entry.room_rolloff_factor);
            current.decay_time = blend(current.decay_time, entry.decay_time);
            current.decay_hf_ratio = blend(current.decay_hf_ratio, entry.decay_hf_ratio);
            current.reflections = blend_int(current.reflections, entry.reflections);
            current.reflections_delay = blend(current.reflections_delay, entry.reflections_delay);
            current.reverb = blend_int(current.reverb, entry.reverb);
            current.reverb_delay = blend(current.reverb_delay, entry.reverb_delay);
            current.diffusion = blend(current.diffusion, entry.diffusion);
            current.density = blend(current.density, entry.density);
            current.hf_reference = blend(current.hf_reference, entry.hf_reference);
        }
        any = true;
    }
    if (!any)
        return;
    I3dl2Reverb reverb;
    std::memcpy(&reverb, &current, sizeof(reverb));
    m_output->set_reverb(reverb);
}

// The source starts without a position, which makes its distance 0 until set_source_pose is
// called. It is also stamped with the current frame, so it counts as playing until the next
// update.
u32 SonellaSystem::create_source(u32 world)
{
    if (m_free_source < 0) {
        log_warning(sonella_system_detail::CATEGORY, "Too many sound sources - skipping some events.");
        return SOUND_REFUSED;
    }
    const u32 source = u32(m_free_source);
    SourceRecord &record = m_sources[source];
    m_free_source = record.next_free;
    record.active = true;
    record.world = world;
    record.positioned = false;
    record.pose = Matrix4x4::identity();
    record.stamp = m_frame;
    record.next_free = -1;
    return source;
}

// Sounds are removed before the slot returns to the free list, and callbacks run after that, so a
// callback that creates a source may already be given this slot.
void SonellaSystem::destroy_source(u32 source)
{
    if (!valid_source(source))
        return;
    if (is_source_playing(source))
        remove_matching([source](const PlayContext &c) { return c.source == source; });
    SourceRecord &record = m_sources[source];
    record.active = false;
    record.next_free = m_free_source;
    m_free_source = i32(source);
    deliver_callbacks();
}

// Only sounds marked stop_with_owner end here; the others play on, and the source stays active
// until destroy_source.
void SonellaSystem::source_owner_destroyed(u32 source)
{
    if (valid_source(source) && is_source_playing(source))
        remove_matching([source](const PlayContext &c) { return c.source == source && c.stop_with_owner; });
    deliver_callbacks();
}

void SonellaSystem::set_source_pose(u32 source, const SoundPose &pose)
{
    if (!valid_source(source))
        return;
    m_sources[source].pose = sound_pose_matrix(pose);
    m_sources[source].positioned = true;
}

void SonellaSystem::clear_source_pose(u32 source)
{
    if (valid_source(source))
        m_sources[source].positioned = false;
}

// Compares stamps instead of searching the tables. The stamp is set on creation, on a trigger and
// for waiting actions in update, so the answer can stay true until the next update even after the
// sounds have ended.
bool SonellaSystem::is_source_playing(u32 source)
{
    return valid_source(source) && m_sources[source].stamp == m_frame;
}

// A source without a valid world gets a shared default listener, so callers always have a
// reference to work with.
const SoundListener &SonellaSystem::listener_of_source(u32 source) const
{
    static const SoundListener none;
    if (source >= SOUND_MAX_SOURCES)
        return none;
    const u32 world = m_sources[source].world;
    return world < SOUND_MAX_WORLDS ? m_worlds[world].listener : none;
}

f32 SonellaSystem::source_distance(u32 source) const
{
    if (source >= SOUND_MAX_SOURCES || !m_sources[source].positioned)
        return 0.0f;
    const Matrix4x4 &pose = m_sources[source].pose;
    return listener_relative(listener_of_source(source), {pose.m[12], pose.m[13], pose.m[14]}).distance;
}

// Returns true if one more instance may start, stopping at most one old instance to make room.
// With a limit of 3 and 2 instances playing, 2 + 1 <= 3 passes and nothing is stopped.
bool SonellaSystem::check_instance_limit(const SoundEvent &event, u32 source)
{
    const u32 max = event.instance_limit;
    // If all playing events together fit the limit, this one's instances do too, and counting is
    // skipped. The 64-bit sum cannot wrap.
    if (u64(m_playing_count) + 1 <= max)
        return true;
    u32 instances = 0;
    for (u32 i = 0; i < m_playing_count; ++i)
        instances += m_dense_events[i] == &event ? 1 : 0;
    if (u64(instances) + 1 <= max)
        return true;
    u32 victim = 0;
    // Mode 0 gives up the oldest instance and mode 1 the farthest. Other modes find no victim, so
    // the new instance is refused.
    if (event.steal_mode == 0) {
        f32 oldest = FLT_MAX;
        for (const PlayingEvent &p : m_playing)
            if (p.id && p.event == &event && p.start_time < oldest) {
                oldest = p.start_time;
                victim = p.id;
            }
    } else if (event.steal_mode == 1) {
        // Starting from the new source's own distance means only an instance farther away than it
        // can be stopped; with none, or on a tie, the new one is refused.
        f32 farthest = source_distance(source);
        for (const PlayingEvent &p : m_playing)
            if (p.id && p.event == &event) {
                const f32 d = source_distance(p.source);
                if (d > farthest) {
                    farthest = d;
                    victim = p.id;
                }
            }
    }
    if (victim == 0)
        return false;
    stop_playing(victim);
    return true;
}

// The low 8 bits of an id choose its record, so id 0x305 lives in record 5. The upper bits tell
// successive users of that record apart, and 0 is skipped because it marks a free record.
u32 SonellaSystem::next_playing_id()
{
    // Fewer than 256 events play, so a free record turns up within 256 steps.
    do {
        m_id_counter = (m_id_counter + 1) % SOUND_PLAYING_ID_LIMIT;
        if (m_id_counter == 0)
            m_id_counter = 1;
    } while (m_playing[m_id_counter & 0xff].id != 0);
    return m_id_counter;
}

// The whole id is compared, not just the record number, so an old id gives null once its record
// has been released or reused.
PlayingEvent *SonellaSystem::find_playing(u32 id)
{
    PlayingEvent &event = m_playing[id & 0xff];
    return id != 0 && event.id == id ? &event : nullptr;
}

// Takes ownership of the stream whatever happens: a refusal destroys it, and so does the end of
// the function if no action took it. The returned id may already be released, when nothing was
// left alive after the actions ran.
u32 SonellaSystem::trigger_event(u32 event_name, u32 source, StreamSource *stream)
{
    const auto refuse = [&]() {
        destroy_stream(stream);
        return SOUND_REFUSED;
    };
    if (!m_output || m_playing_count >= SOUND_MAX_PLAYING || m_shutting_down)
        return refuse();
    const u32 index = m_master.find_event(event_name);
    if (index == SOUND_NONE || !valid_source(source))
        return refuse();
    const SoundEvent &event = m_master.event(index);
    // FLT_MAX means no distance limit. The negated comparison also refuses a NaN distance, and a
    // source exactly at the limit is refused as well.
    if (event.maximum_distance != FLT_MAX && !(source_distance(source) < event.maximum_distance))
        return refuse();
    if (!check_instance_limit(event, source))
        return refuse();

    m_sources[source].stamp = m_frame;
    const u32 id = next_playing_id();
    // The dense arrays list the playing events without gaps, so instances are counted without
    // walking all records. m_record_entries leads back from a record to its place there, which
    // release_event needs.
    m_dense_events[m_playing_count] = &event;
    m_dense_records[m_playing_count] = u8(id & 0xff);
    m_record_entries[id & 0xff] = u8(m_playing_count);
    ++m_playing_count;
    // A free record is already cleared (release_event) but for its callback's state, which nothing reads.
    PlayingEvent &record = m_playing[id & 0xff];
    record.id = id;
    record.event = &event;
    record.source = source;
    record.start_time = f32(m_time);

    // Held for the length of the loop: an action that stops the event's own sounds must not release it before the
    // actions after it have counted theirs.
    ++record.live_actions;
    for (u32 i = 0; i < event.action_count; ++i) {
        const SoundEventAction &action = m_master.event_action(index, i);
        if (action.delay <= 0.0f)
            run_action(action, source, id, event_name, &stream);
        else
            add_delayed_action(action, source, id, event_name);
    }
    // A stream no sound node took would otherwise be nobody's.
    destroy_stream(stream);
    if (--record.live_actions <= 0 && record.live_voices <= 0)
        release_event(record);
    deliver_callbacks();
    return id;
}

// Without an output every name counts as present, so a silent system doesn't report its events as
// missing.
bool SonellaSystem::has_event(u32 event)
{
    return !m_output || m_master.find_event(event) != SOUND_NONE;
}

bool SonellaSystem::is_playing(u32 id)
{
    return find_playing(id) != nullptr;
}

void SonellaSystem::stop(u32 id)
{
    stop_playing(id);
    deliver_callbacks();
}

// Leaves delivery of the callbacks to the caller, so check_instance_limit can use it in the middle
// of a trigger.
void SonellaSystem::stop_playing(u32 id)
{
    // Newest slots lie last, and the walk ends as the event releases: stopping what was just triggered is cheap.
    // Walking down, the slot a removal moves into the hole has been looked at already.
    for (u32 i = m_voice_count; i-- > 0 && find_playing(id);)
        if (m_voices[i].playing_id == id)
            remove_voice(i);
    for (u32 i = m_action_count; i-- > 0 && find_playing(id);)
        if (m_actions[i].context.playing_id == id)
            remove_action(i);
}

// Replaces an earlier callback. If the event has already ended, the call does nothing and the
// callback is never run. The world is kept so that destroy_world can drop it.
void SonellaSystem::set_event_callback(u32 world, u32 id, const SoundEventCallback &callback)
{
    if (PlayingEvent *event = find_playing(id)) {
        event->callback = callback;
        event->world = world;
    }
}

void SonellaSystem::pause(u32 id, f32 fade)
{
    pause_matching([id](const PlayContext &c) { return c.playing_id == id; }, fade, true);
}

void SonellaSystem::resume(u32 id, f32 fade)
{
    pause_matching([id](const PlayContext &c) { return c.playing_id == id; }, fade, false);
}

// Only records the fade; nothing is halted here. Pausing at time 10 with a fade of 0.5 sets an end
// time of 10.5 and direction -1, while resuming sets FLT_MAX and +1. Delayed actions are marked
// too.
template <class Match> void SonellaSystem::pause_matching(const Match &match, f32 fade, bool pause)
{
    const auto apply = [&](PlayContext &c) {
        c.end_time = pause ? m_time + fade : FLT_MAX;
        c.fade_start = m_time;
        c.fade_duration = fade;
        c.fade_direction = pause ? -1.0f : 1.0f;
    };
    for (u32 i = 0; i < m_voice_count; ++i)
        if (match(m_voices[i]))
            apply(m_voices[i]);
    for (u32 i = 0; i < m_action_count; ++i)
        if (match(m_actions[i].context))
            apply(m_actions[i].context);
}

// Removal only queues callbacks, so no outside code can change the tables during the walk. Callers
// that stop sounds deliver them afterwards.
template <class Match> void SonellaSystem::remove_matching(const Match &match)
{
    for (u32 i = 0; i < m_voice_count; ++i)
        if (match(m_voices[i])) {
            remove_voice(i);
            --i;
        }
    for (u32 i = 0; i < m_action_count; ++i)
        if (match(m_actions[i].context)) {
            remove_action(i);
            --i;
        }
}

// Changes only the bus's own level; totals of the bus and those below it follow at the next
// accumulate_buses.
void SonellaSystem::set_bus_volume(u32 bus, f32 db)
{
    const u32 index = m_master.find_bus(bus);
    if (index < m_bus_count)
        m_buses[index].volume = db;
}

void SonellaSystem::set_bus_pitch(u32 bus, f32 cents)
{
    const u32 index = m_master.find_bus(bus);
    if (index < m_bus_count)
        m_buses[index].pitch = cents;
}

void SonellaSystem::set_bus_reverb_volume(u32 bus, f32 db)
{
    const u32 index = m_master.find_bus(bus);
    if (index < m_bus_count)
        m_buses[index].reverb = db;
}

void SonellaSystem::set_bus_speaker_volume(u32 bus, u32 speaker, f32 db)
{
    const u32 index = m_master.find_bus(bus);
    if (index < m_bus_count && speaker < SPEAKER_COUNT)
        m_buses[index].speaker[speaker] = db;
}

// Copies the bits rather than converting the number, because a float cannot hold every 32-bit id
// exactly. Id 0x3F800000 is stored as 1.0f and copies back unchanged.
void SonellaSystem::set_parameter_id(u32 id, u32 parameter, u32 value_id)
{
    f32 bits;
    std::memcpy(&bits, &value_id, 4);
    set_parameter_bits(id, parameter, bits);
}

void SonellaSystem::set_parameter(u32 id, u32 parameter, f32 value)
{
    set_parameter_bits(id, parameter, value);
}

// Each event keeps its values as a linked list of indices into one shared pool, ending at -1. A
// parameter already in the list is changed in place, so an id appears once per event.
void SonellaSystem::set_parameter_bits(u32 id, u32 parameter, f32 value)
{
    PlayingEvent *event = m_output ? find_playing(id) : nullptr;
    if (!event)
        return;
    i32 at = event->parameters;
    while (at != -1 && m_parameter_values[at].id != parameter)
        at = m_parameter_values[at].next;
    if (at == -1) {
        // Returned entries are reused first; the high water mark grows only when the free list is
        // empty.
        if (m_parameter_free != -1) {
            at = m_parameter_free;
            m_parameter_free = m_parameter_values[at].next;
        } else if (m_parameter_high_water < SOUND_MAX_PARAMETER_VALUES) {
            at = i32(m_parameter_high_water++);
        } else {
            log_warning(sonella_system_detail::CATEGORY,
                        format_message("Too many sound parameter values, parameter %s skipped",
                                       format_id32(IdString32::from_id(parameter))));
            return;
        }
        m_parameter_values[at] = {parameter, 0.0f, event->parameters};
        event->parameters = at;
    }
    ParameterValue &stored = m_parameter_values[at];
    // Compared as floats: a value id whose bits make a NaN counts as changed every time.
    if (stored.value != value) {
        stored.value = value;
        event->parameter_stamp = m_frame;
    }
}

u32 SonellaSystem::parameter_value_count(u32 id) const
{
    const PlayingEvent &event = m_playing[id & 0xff];
    if (id == 0 || event.id != id)
        return 0;
    u32 n = 0;
    for (i32 at = event.parameters; at != -1; at = m_parameter_values[at].next)
        ++n;
    return n;
}

// The distance, if wanted, comes first and uses up one of the MAX_PARAMETER_LIST places, so the
// caller's buffer needs room for that many values. Values beyond it are left out, and a null event
// adds none.
u32 SonellaSystem::build_parameter_list(const PlayingEvent *event, bool with_distance, u32 source, void *out_list)
{
    SoundParameterValue *list = static_cast<SoundParameterValue *>(out_list);
    u32 n = 0;
    if (with_distance)
        list[n++] = {SOUND_DISTANCE_PARAMETER, source_distance(source)};
    if (event)
        for (i32 at = event->parameters; at != -1 && n < MAX_PARAMETER_LIST; at = m_parameter_values[at].next)
            list[n++] = {m_parameter_values[at].id, m_parameter_values[at].value};
    return n;
}

SoundWorld *SonellaSystem::sound_world()
{
    return m_output;
}

SoundWorld *SonellaSystem::output()
{
    return m_output;
}

void SonellaSystem::destroy_stream(StreamSource *stream)
{
    if (!stream)
        return;
    // The owner has to be read before the stream is deleted. A stream that names no allocator goes
    // back to the system's own.
    Allocator *owner = stream->owner_allocator();
    (owner ? *owner : static_cast<Allocator &>(m_allocator)).make_delete(stream);
}

// Queues the callback, returns the parameter values and frees the record, in that order, since the
// queued copy must be taken before the fields are cleared.
void SonellaSystem::release_event(PlayingEvent &event)
{
    if (event.callback.function) {
        if (m_pending_count < MAX_PENDING_CALLBACKS) {
            m_pending[(m_pending_head + m_pending_count) % MAX_PENDING_CALLBACKS] = event;
            ++m_pending_count;
        } else {
            log_warning(sonella_system_detail::CATEGORY, "Too many sound event callbacks due at once, one skipped");
        }
    }
    for (i32 at = event.parameters; at != -1;) {
        const i32 next = m_parameter_values[at].next;
        m_parameter_values[at].next = m_parameter_free;
        m_parameter_free = at;
        at = next;
    }
    const u32 entry = m_record_entries[event.id & 0xff];
    --m_playing_count;
    // Fills the gap with the last entry: releasing entry 1 of 4 moves entry 3 into place 1 and
    // corrects that record's back reference. If the released entry is the last, it is copied onto
    // itself.
    m_dense_events[entry] = m_dense_events[m_playing_count];
    m_dense_records[entry] = m_dense_records[m_playing_count];
    m_record_entries[m_dense_records[entry]] = u8(entry);
    event.id = 0;
    event.event = nullptr;
    event.source = SOUND_NONE;
    event.start_time = 0.0f;
    event.live_voices = 0;
    event.live_actions = 0;
    event.parameters = -1;
    event.parameter_stamp = 0;
    event.callback.function = nullptr;
    event.world = SOUND_NONE;
}

void SonellaSystem::deliver_callbacks()
{
    // A callback may trigger and stop sounds; what it releases is delivered by this same loop.
    if (m_delivering)
        return;
    m_delivering = true;
    while (m_pending_count) {
        // Copied and taken off the ring before the call, because the callback may release more
        // events and reuse this place.
        const PlayingEvent event = m_pending[m_pending_head];
        m_pending_head = (m_pending_head + 1) % MAX_PENDING_CALLBACKS;
        --m_pending_count;
        if (event.callback.function) {
            SoundEventCallback callback = event.callback;
            callback.function(callback.state, event);
        }
    }
    m_delivering = false;
}

// Destroys the voice and its stream, fills the hole with the last slot and drops the event's voice
// count. Any reference or index to the last slot is stale afterwards.
void SonellaSystem::remove_voice(u32 index)
{
    PlayContext &context = m_voices[index];
    // The voice was handed chunks from this stream, so it goes first.
    if (context.voice)
        m_output->destroy_voice(context.voice);
    destroy_stream(context.stream);
    // Saved now, because the slot may hold another context after the move below.
    const u32 id = context.playing_id;
    if (index + 1 != m_voice_count)
        m_voices[index] = m_voices[m_voice_count - 1];
    --m_voice_count;
    if (PlayingEvent *event = find_playing(id)) {
        --event->live_voices;
        if (event->live_voices <= 0 && event->live_actions <= 0)
            release_event(*event);
    }
}

void SonellaSystem::remove_action(u32 index)
{
    ActionRecord &action = m_actions[index];
    // Only a sustain holds an envelope. It is given back before the record is overwritten, or its
    // slot would stay marked as used.
    if (action.state == SOUND_ACTION_SUSTAIN && action.envelope < SOUND_MAX_ENVELOPES) {
        m_envelope_used[action.envelope] = false;
        m_envelope_start = action.envelope;
    }
    const u32 id = action.context.playing_id;
    if (index + 1 != m_action_count)
        m_actions[index] = m_actions[m_action_count - 1];
    --m_action_count;
    // The action is already out of the table when the count drops, so a release finds the tables
    // consistent. Whichever of voices and actions ends last releases the event.
    if (PlayingEvent *event = find_playing(id)) {
        --event->live_actions;
        if (event->live_voices <= 0 && event->live_actions <= 0)
            release_event(*event);
    }
}

} // namespace ironfern
