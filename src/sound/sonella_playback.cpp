// How a triggered event becomes voices inside SonellaSystem: its actions, the five node types, sustains with their
// cross-faded loop iterations, and the per-update refresh of every voice slot and action.
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "resource/resource_manager.h"
#include "sound/file_stream_source.h"
#include "sound/sonella_system.h"
#include "sound/sound_bank_resource.h"
#include "sound/sound_parameters.h"
#include "sound/sound_world.h"
#include "sound/stream_source.h"
#include "sound/vorbis_ping_pong_decoder.h"
#include "sound/vorbis_stream_decoder.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace ironfern {

namespace sonella_playback_detail {

constexpr const char *CATEGORY = "Sonella";
constexpr f32 DECODED_CHUNK_SECONDS = 0.1f;
constexpr f32 FILE_CHUNK_SECONDS = 0.4f;

// A small view of a curve, copied by value into a voice's attenuation_data. The points themselves
// are not copied, so they must stay in place while the voice uses them.
struct CurveRef {
    const SoundCurvePoint *points;
    u32 count;
};

f32 curve_attenuation(const void *data, f32 distance, f32 max_distance)
{
    CurveRef curve;
    std::memcpy(&curve, data, sizeof curve);
    return attenuation(curve.points, curve.count, distance, max_distance);
}

const char *event_text(u32 event)
{
    return format_id32(IdString32::from_id(event));
}

void warn_voices(u32 event)
{
    log_warning(CATEGORY, format_message("Too many playing voices, sound skipped `%s`", event_text(event)));
}

void warn_actions(u32 event)
{
    log_warning(CATEGORY, format_message("Too many playing actions, sound skipped `%s`", event_text(event)));
}

// Reads the 18 format bytes out of a record header. extra_size is cleared because the returned
// copy has no extra bytes behind it.
SoundWaveFormat format_at(const u8 *header)
{
    SoundWaveFormat format;
    std::memcpy(&format, header + SoundRecordHeader::FORMAT_OFFSET, 18);
    format.extra_size = 0;
    return format;
}

u32 frame_count_at(const u8 *header)
{
    u32 frames;
    std::memcpy(&frames, header + 8, 4);
    return frames;
}

// Ending a voice: its own envelope fades out at once (an active fade-in ends with it).
void end_envelope(Envelope &e, f32 wait, f32 time)
{
    // Taking the smaller value means a later call can bring the end forward but not push it back:
    // with 2 and 1 seconds set, a call with 0 and 0 ends at once, and a call with 5 and 3 changes
    // nothing.
    e.out_wait = std::fmin(e.out_wait, wait);
    e.out_time = std::fmin(e.out_time, time);
    if (e.in_time < FLT_MAX && e.in_time > wait + time)
        e.in_time = wait + time;
}

} // namespace sonella_playback_detail

namespace spd = sonella_playback_detail;

f32 SonellaSystem::draw()
{
    m_random = m_random * 1664525u + 1013904223u;
    // The top 24 bits: every value stays below 1 as a float.
    return f32(m_random >> 8) * (1.0f / 16777216.0f);
}

PlayContext SonellaSystem::fresh_context(const SoundEventAction &action, u32 source, u32 playing_id,
                                         u32 event_name) const
{
    PlayContext context;
    context.source = source;
    context.playing_id = playing_id;
    context.event_name = event_name;
    // For a play action the argument is a flag; run_action reads the same bits as a float for
    // pause and resume.
    context.follow_source = action.argument != 0;
    context.stop_with_owner = action.stop_with_owner != 0;
    context.parameter_stamp = 0;
    return context;
}

void SonellaSystem::run_action(const SoundEventAction &action, u32 source, u32 playing_id, u32 event_name,
                               StreamSource **stream)
{
    const u32 node = action.node;
    f32 fade;
    std::memcpy(&fade, &action.argument, 4);
    switch (action.type) {
    case SOUND_ACTION_PLAY:
        // A given stream is passed on only when the action names a sound node directly.
        // play_sound_node nulls the caller's pointer when it takes the stream; a pointer still set
        // afterwards means the stream was not used.
        instantiate_node(fresh_context(action, source, playing_id, event_name), node,
                         m_master.node_type(node) == SOUND_NODE_SOUND ? stream : nullptr);
        break;
    case SOUND_ACTION_STOP:
        // c.node holds the node the action started, not the child that was picked, so stopping a
        // random node also stops whichever sound it chose.
        remove_matching([&](const PlayContext &c) { return c.node == node && c.source == source; });
        break;
    case SOUND_ACTION_RELEASE:
        for (u32 i = 0; i < m_action_count; ++i) {
            ActionRecord &a = m_actions[i];
            if (a.state == SOUND_ACTION_SUSTAIN && a.node == node && a.context.source == source)
                release_sustain(a);
        }
        break;
    case SOUND_ACTION_PAUSE:
    case SOUND_ACTION_RESUME:
        pause_matching([&](const PlayContext &c) { return c.node == node && c.source == source; }, fade,
                       action.type == SOUND_ACTION_PAUSE);
        break;
    default: break;
    }
}

void SonellaSystem::add_delayed_action(const SoundEventAction &action, u32 source, u32 playing_id, u32 event_name)
{
    if (ActionRecord *record =
            append_action(fresh_context(action, source, playing_id, event_name), SOUND_ACTION_DELAYED, event_name)) {
        // The record points at the action instead of copying it, so the action must stay in place
        // until the record fires or is removed.
        record->due_time = m_time + action.delay;
        record->action = &action;
    }
}

bool SonellaSystem::append_voice(const PlayContext &context)
{
    if (m_voice_count >= SOUND_MAX_VOICES) {
        spd::warn_voices(context.event_name);
        return false;
    }
    m_voices[m_voice_count++] = context;
    if (PlayingEvent *event = find_playing(context.playing_id))
        ++event->live_voices;
    return true;
}

ActionRecord *SonellaSystem::append_action(const PlayContext &context, i32 state, u32 event_name)
{
    if (m_action_count >= SOUND_MAX_ACTIONS) {
        spd::warn_actions(event_name);
        return nullptr;
    }
    ActionRecord &record = m_actions[m_action_count++];
    record = ActionRecord{};
    record.state = state;
    record.context = context;
    if (PlayingEvent *event = find_playing(context.playing_id))
        ++event->live_actions;
    return &record;
}

// Hands out a free envelope, searching from the one after the last taken and wrapping round. With
// m_envelope_start at 5, slot 5 in use and 6 free, it returns 6 and the next search starts at 7.
// SOUND_NONE means all are taken.
u32 SonellaSystem::take_envelope()
{
    for (u32 k = 0; k < SOUND_MAX_ENVELOPES; ++k) {
        const u32 i = (m_envelope_start + k) % SOUND_MAX_ENVELOPES;
        if (!m_envelope_used[i]) {
            m_envelope_used[i] = true;
            m_envelope_start = (i + 1) % SOUND_MAX_ENVELOPES;
            m_envelopes[i] = Envelope{};
            return i;
        }
    }
    return SOUND_NONE;
}

// Walks down from a node to something that can be queued. Random nodes are resolved in the loop;
// the other kinds end it by adding a voice, a delay slot or an action record. The context is a
// copy, so changes made here do not reach the caller.
void SonellaSystem::instantiate_node(PlayContext context, u32 node, StreamSource **stream)
{
    for (;;) {
        // Set once, on the outermost node, so that stop, pause and resume can find whatever was
        // started below it.
        if (context.node == SOUND_NONE)
            context.node = node;
        switch (m_master.node_type(node)) {
        case SOUND_NODE_SOUND: play_sound_node(context, node, stream); return;
        case SOUND_NODE_RANDOM: {
            const u32 child = choose_random_child(node);
            if (child == SOUND_NONE)
                return;
            node = m_master.random_child(node, child).node;
            stream = nullptr;
            continue;
        }
        case SOUND_NODE_DELAY:
            // A delay only means something between the iterations of a sustain.
            if (context.link == -1)
                return;
            // A slot without a voice: update_delay_slot counts it down, and its link lets it hand
            // over to the next iteration as a voice would.
            context.voice = nullptr;
            context.countdown = m_master.node<SoundNodeDelay>(node).delay;
            context.pending_start = false;
            append_voice(context);
            return;
        case SOUND_NODE_SWITCH:
            // The child is chosen in update_action, with the parameters as they stand then. The
            // record keeps the switch node beside context.node, which stays the outermost one.
            if (ActionRecord *record = append_action(context, SOUND_ACTION_SWITCH_WAITING, context.event_name))
                record->node = node;
            return;
        case SOUND_NODE_SUSTAIN: start_sustain(context, node); return;
        default: return;
        }
    }
}

// Weighted choice: the draw is scaled to the total weight and the first running sum above it wins.
// With weights 1, 2 and 3, a draw of 0.4 gives 2.4, and the sums 1 and 3 pick child 1. last_chosen
// is stored in the node itself, so all users of the node share it.
u32 SonellaSystem::choose_random_child(u32 node)
{
    SoundNodeRandom &random = m_master.node<SoundNodeRandom>(node);
    const u32 n = random.child_count;
    if (n == 0)
        return SOUND_NONE;
    const u32 last = random.last_chosen;
    // Child 0 stands if no sum exceeds the draw, as when mode 1 has a single child and skips it.
    u32 chosen = 0;
    f32 sum = 0.0f;
    // Mode 1 leaves out the previous child. If that was child 1 of the weights 1, 2 and 3, a draw
    // of 0.4 out of the remaining 4 gives 1.6, and the sums 1 and 4 pick child 2.
    if (random.mode == 1 && last < n) {
        const f32 r = draw() * (random.total_weight - m_master.random_child(node, last).weight);
        for (u32 i = 0; i < n; ++i) {
            if (i == last)
                continue;
            sum += m_master.random_child(node, i).weight;
            if (sum > r) {
                chosen = i;
                break;
            }
        }
    } else {
        const f32 r = draw() * random.total_weight;
        for (u32 i = 0; i < n; ++i) {
            sum += m_master.random_child(node, i).weight;
            if (sum > r) {
                chosen = i;
                break;
            }
        }
    }
    random.last_chosen = chosen;
    return chosen;
}

// Children whose condition holds take precedence over those without one, whatever their order.
// SOUND_NONE comes back when no condition holds and no child is unconditional.
u32 SonellaSystem::choose_switch_child(u32 node, const PlayContext &context)
{
    SoundParameterValue list[MAX_PARAMETER_LIST];
    const u32 count = build_parameter_list(find_playing(context.playing_id), true, context.source, list);
    const u8 *area = m_master.switch_conditions(node);
    const f32 r = draw();
    u32 unconditional = 0, matching = 0;
    u32 choice = SOUND_NONE;
    const u32 n = m_master.node<SoundNodeSwitch>(node).child_count;
    for (u32 i = 0; i < n; ++i) {
        const SoundSwitchChild &child = m_master.switch_child(node, i);
        if (child.condition == SOUND_NONE) {
            if (matching > 0)
                continue;
            ++unconditional;
            if (r <= 1.0f / f32(unconditional))
                choice = i;
        } else if (switch_condition_holds(area, child.condition, list, count)) {
            ++matching;
            if (r <= 1.0f / f32(matching))
                choice = i;
        }
    }
    return choice == SOUND_NONE ? SOUND_NONE : m_master.switch_child(node, choice).node;
}

void SonellaSystem::play_sound_node(PlayContext &context, u32 node, StreamSource **stream)
{
    const SoundNodeSound &sound = m_master.node<SoundNodeSound>(node);
    // Checked before a stream or output voice exists, so nothing has to be undone; a given stream
    // stays with the caller.
    if (m_voice_count >= SOUND_MAX_VOICES) {
        spd::warn_voices(context.event_name);
        return;
    }
    if (i32(m_resources->change_counter()) != m_seen_change_counter)
        update_banks();
    StreamSource *given = stream ? *stream : nullptr;
    const SoundEntry *entry = nullptr;
    if (!given) {
        entry = find_sound(sound.sound());
        if (!entry) {
            log_error(spd::CATEGORY, format_message("Sound for event `%s` not found in any loaded soundbank",
                                                    spd::event_text(context.event_name)));
            return;
        }
    }

    const bool loop = sound.loop != 0;
    const bool reverb = sound.reverb_send > 0.0f;
    SoundVoice *voice = nullptr;
    StreamSource *source_stream = nullptr;
    // Clearing the caller's pointer takes the stream over. From here it is attached to a voice or
    // destroyed below, including when format() returns null and no voice is created.
    if (given) {
        *stream = nullptr;
        given->set_user_value(0);
        source_stream = given;
        if (const u8 *header = static_cast<const u8 *>(given->format()))
            voice = m_output->create_streamed_voice(spd::format_at(header),
                                                    loop ? -1 : i32(spd::frame_count_at(header)), reverb);
    } else {
        const SoundWaveFormat format = spd::format_at(entry->record);
        const i32 total = loop ? -1 : i32(spd::frame_count_at(entry->record));
        // Vorbis needs a decoder whether streamed or resident, and the voice then gets the
        // decoder's output format. Other streamed data goes through FileStreamSource in its own
        // format; other resident data is given to the voice directly.
        if (entry->stream_size != 0 && format.format_tag == SOUND_FORMAT_VORBIS) {
            VorbisStreamDecoder *decoder = m_allocator.make_new<VorbisStreamDecoder>(
                *m_jobs, *m_resources, entry->record, entry->bank, entry->stream_offset, entry->stream_size,
                spd::DECODED_CHUNK_SECONDS, loop, m_allocator, sound.sound());
            source_stream = decoder;
            voice = m_output->create_streamed_voice(decoder->output_format(), total, reverb);
        } else if (entry->stream_size != 0) {
            source_stream = m_allocator.make_new<FileStreamSource>(
                m_allocator, *m_resources, entry->record, entry->bank, entry->stream_offset, entry->stream_size,
                spd::FILE_CHUNK_SECONDS, loop, sound.sound());
            voice = m_output->create_streamed_voice(format, total, reverb);
        } else if (format.format_tag == SOUND_FORMAT_VORBIS) {
            VorbisPingPongDecoder *decoder = m_allocator.make_new<VorbisPingPongDecoder>(
                *m_jobs, entry->record, spd::DECODED_CHUNK_SECONDS, loop, m_allocator, sound.sound());
            source_stream = decoder;
            voice = m_output->create_streamed_voice(decoder->output_format(), total, reverb);
        } else {
            voice = m_output->create_resident_voice(entry->record, loop, reverb);
        }
    }
    if (!voice) {
        destroy_stream(source_stream);
        spd::warn_voices(context.event_name);
        return;
    }

    const spd::CurveRef curve = {m_master.curve_points(sound.attenuation_curve),
                                 m_master.curve(sound.attenuation_curve).point_count};
    static_assert(sizeof(curve) <= sizeof(voice->attenuation_data));
    voice->attenuation = &spd::curve_attenuation;
    std::memcpy(voice->attenuation_data, &curve, sizeof curve);
    voice->max_distance = sound.maximum_distance;
    voice->random_volume = sound.volume_min + draw() * (sound.volume_max - sound.volume_min);
    voice->random_pitch = sound.pitch_min + draw() * (sound.pitch_max - sound.pitch_min);
    voice->reverb_send = sound.reverb_send;
    voice->spread = sound.spread;
    voice->focus = sound.focus;
    voice->centre_share = sound.centre_share;
    if (context.fade_in != 0.0f)
        voice->envelope = {0.0f, context.fade_in, 0.0f, FLT_MAX, FLT_MAX};

    context.voice = voice;
    context.stream = source_stream;
    // A sound that does not follow its source keeps this pose for as long as it plays.
    if (context.source < SOUND_MAX_SOURCES)
        context.pose = m_sources[context.source].pose;
    context.bus = sound.bus;
    context.first_modulation = sound.first_modulation;
    // update_voice skips parameter modulation that does not read distance while this equals the
    // event's stamp. The previous frame is used so that an event stamped in this frame counts as
    // changed.
    context.parameter_stamp = m_frame - 1;
    append_voice(context);
}

// Starts a sustain: an intro or the first loop iteration now, plus an action record that
// continue_sustain finds by its link to start the following ones. threshold is the remaining time
// below which an iteration hands over.
void SonellaSystem::start_sustain(PlayContext context, u32 node)
{
    if (m_action_count >= SOUND_MAX_ACTIONS) {
        spd::warn_actions(context.event_name);
        return;
    }
    const SoundNodeSustain &sustain = m_master.node<SoundNodeSustain>(node);
    const u32 envelope = take_envelope();
    // Kept for the record without this sustain's link and threshold, so that later iterations and
    // the outro start from an unmarked copy.
    const PlayContext before = context;
    // Wraps to 0 since signed overflow is undefined; -1 stands for no link.
    m_link_counter = m_link_counter == INT_MAX ? 0 : m_link_counter + 1;
    const i32 link = m_link_counter;
    context.link = link;
    i32 phase = SUSTAIN_INTRO;
    if (sustain.intro != SOUND_NONE) {
        context.threshold = sustain.intro_threshold;
        instantiate_node(context, sustain.intro, nullptr);
    } else if (sustain.intro_threshold > 0.0f) {
        context.threshold = sustain.intro_threshold;
        context.voice = nullptr;
        context.countdown = sustain.intro_threshold;
        context.pending_start = false;
        append_voice(context);
    } else {
        context.threshold = sustain.loop_threshold;
        phase = SUSTAIN_LOOP;
        instantiate_node(context, sustain.loop, nullptr);
    }
    ActionRecord *record = append_action(before, SOUND_ACTION_SUSTAIN, context.event_name);
    if (!record) {
        // The child may have used the last action slot, so the append can still fail; the envelope
        // is given back here, as no record holds it.
        if (envelope != SOUND_NONE)
            m_envelope_used[envelope] = false;
        return;
    }
    record->phase = phase;
    record->link = link;
    record->node = node;
    record->envelope = envelope;
}

// Called when a voice or delay slot falls below its threshold: fades the ending voice out and
// starts the next loop iteration under it.
void SonellaSystem::continue_sustain(PlayContext &ending)
{
    const i32 link = ending.link;
    // Cleared first so that this slot cannot trigger a second iteration on the next update.
    ending.link = -1;
    ActionRecord *found = nullptr;
    for (u32 i = 0; i < m_action_count && !found; ++i)
        if (m_actions[i].state == SOUND_ACTION_SUSTAIN && m_actions[i].link == link)
            found = &m_actions[i];
    if (!found)
        return;
    ActionRecord &action = *found;
    const SoundNodeSustain &sustain = m_master.node<SoundNodeSustain>(action.node);
    if (ending.voice) {
        if (action.phase == SUSTAIN_INTRO)
            spd::end_envelope(ending.voice->envelope, sustain.intro_fade_out_wait, sustain.intro_fade_out_time);
        else
            spd::end_envelope(ending.voice->envelope, sustain.loop_fade_out_wait, sustain.loop_cross_fade_time);
    }
    PlayContext next = action.context;
    switch (action.phase) {
    case SUSTAIN_INTRO:
        action.phase = SUSTAIN_LOOP;
        next.fade_in = sustain.first_loop_fade_in;
        break;
    case SUSTAIN_LOOP: next.fade_in = sustain.loop_cross_fade_time; break;
    case SUSTAIN_RELEASING:
        // Iterations go on during a release until the shared envelope has an out_gain of 1, which
        // update_action also takes as the end.
        if (action.envelope >= SOUND_MAX_ENVELOPES || m_envelopes[action.envelope].out_gain == 1.0f) {
            action.phase = SUSTAIN_DONE;
            return;
        }
        next.fade_in = sustain.loop_cross_fade_time;
        break;
    default: return;
    }
    m_link_counter = m_link_counter == INT_MAX ? 0 : m_link_counter + 1;
    // The record takes the new link, so a later release acts on the new voice and not on the one
    // fading out.
    action.link = m_link_counter;
    next.link = m_link_counter;
    next.threshold = sustain.loop_threshold;
    const bool releasing = action.phase == SUSTAIN_RELEASING;
    const u32 envelope = action.envelope;
    const u32 first_new = m_voice_count;
    instantiate_node(next, sustain.loop, nullptr);
    // A voice started during a release must join the shared envelope, or it would play outside the
    // release fade. Only the slots appended by the call above are searched.
    if (releasing && envelope < SOUND_MAX_ENVELOPES)
        for (u32 i = first_new; i < m_voice_count; ++i)
            if (m_voices[i].voice && m_voices[i].link == next.link)
                m_voices[i].voice->shared_envelope = &m_envelopes[envelope];
}

void SonellaSystem::release_sustain(ActionRecord &action)
{
    // A second release is ignored. The comparison depends on the phase constants being in order of
    // progress.
    if (action.phase >= SUSTAIN_RELEASING)
        return;
    const SoundNodeSustain &sustain = m_master.node<SoundNodeSustain>(action.node);
    Envelope *envelope = action.envelope < SOUND_MAX_ENVELOPES ? &m_envelopes[action.envelope] : nullptr;
    if (envelope)
        for (u32 i = 0; i < m_voice_count; ++i)
            if (m_voices[i].voice && m_voices[i].link == action.link)
                m_voices[i].voice->shared_envelope = envelope;
    if (sustain.outro != SOUND_NONE) {
        // The outro lacks this sustain's link, so neither its shared envelope nor a further
        // iteration of it touches the outro.
        PlayContext outro = action.context;
        outro.fade_in = sustain.outro_fade_in;
        // The outro may start actions of its own; the record stays where it is (appending never moves records).
        instantiate_node(outro, sustain.outro, nullptr);
    }
    if (envelope)
        spd::end_envelope(*envelope, sustain.release_wait, sustain.release_fade_time);
    action.phase = SUSTAIN_RELEASING;
}

SonellaSystem::ActionStep SonellaSystem::update_action(ActionRecord &action, f32 dt)
{
    PlayContext &context = action.context;
    switch (action.state) {
    case SOUND_ACTION_SWITCH_WAITING: {
        // An end_time in the past marks a pause, so the choice waits until the event is resumed.
        if (context.end_time < m_time)
            return ACTION_KEEP;
        const u32 child = choose_switch_child(action.node, context);
        if (child != SOUND_NONE)
            instantiate_node(context, child, nullptr);
        return ACTION_REMOVE;
    }
    case SOUND_ACTION_DELAYED:
        if (context.end_time < m_time) {
            // Moving the due time along with the clock keeps the remaining delay: due at 10 and
            // paused for 3 seconds, it becomes 13.
            action.due_time += dt;
            return ACTION_KEEP;
        }
        return m_time > action.due_time ? ACTION_FIRE : ACTION_KEEP;
    case SOUND_ACTION_SUSTAIN: {
        // Without an envelope the record goes at its first update; continue_sustain then finds
        // nothing, and the sustain ends with the iteration already playing.
        if (action.envelope >= SOUND_MAX_ENVELOPES)
            return ACTION_REMOVE;
        Envelope &envelope = m_envelopes[action.envelope];
        envelope.step(dt);
        if (action.phase == SUSTAIN_DONE)
            return ACTION_REMOVE;
        if (action.phase == SUSTAIN_RELEASING && envelope.out_gain == 1.0f) {
            // The release is over: the current iteration is ended with no wait and no fade, and
            // removing the record prevents another.
            for (u32 i = 0; i < m_voice_count; ++i)
                if (m_voices[i].voice && m_voices[i].link == action.link)
                    spd::end_envelope(m_voices[i].voice->envelope, 0.0f, 0.0f);
            return ACTION_REMOVE;
        }
        return ACTION_KEEP;
    }
    default: return ACTION_REMOVE;
    }
}

void SonellaSystem::fire_delayed_action(u32 index)
{
    // A copy, because remove_action gives up the slot and run_action may append new records.
    const ActionRecord record = m_actions[index];
    // The event must outlive the removal of the record that kept it alive until its own action has run.
    PlayingEvent *event = find_playing(record.context.playing_id);
    if (event)
        ++event->live_actions;
    remove_action(index);
    run_action(*record.action, record.context.source, record.context.playing_id, record.context.event_name, nullptr);
    // Looked up again, as the action may have changed the playing events. The extra count is
    // dropped, and the event is released if nothing else is live.
    event = find_playing(record.context.playing_id);
    if (event && --event->live_actions <= 0 && event->live_voices <= 0)
        release_event(*event);
}

// Brings one voice up to date and mixes it. Mixing comes last so that the pose, gains, pause state
// and a cross-fade begun here all apply to this step.
void SonellaSystem::update_voice(PlayContext &context, f32 dt)
{
    SoundVoice &voice = *context.voice;
    if (context.source < SOUND_MAX_SOURCES) {
        SourceRecord &source = m_sources[context.source];
        source.stamp = m_frame;
        if (source.positioned) {
            if (context.follow_source)
                context.pose = source.pose;
            voice.pose = context.pose;
            voice.positioned = true;
        } else {
            voice.positioned = false;
        }
    }
    if (context.bus < m_bus_count) {
        const BusState &bus = m_buses[context.bus];
        // Volumes are in decibels and pitch in cents: -20 gives a factor of 0.1, and 1200 doubles
        // the pitch.
        voice.bus_volume = std::pow(10.0f, bus.accumulated_volume / 20.0f);
        voice.bus_pitch = std::exp2(bus.accumulated_pitch / 1200.0f);
        voice.bus_reverb = std::pow(10.0f, bus.accumulated_reverb / 20.0f);
        for (u32 s = 0; s < SPEAKER_COUNT; ++s)
            voice.speaker_gain[s] =
                bus.accumulated_speaker[s] == 0.0f ? 1.0f : std::pow(10.0f, bus.accumulated_speaker[s] / 20.0f);
    }
    if (context.first_modulation != SOUND_NONE) {
        const PlayingEvent *event = find_playing(context.playing_id);
        SoundParameterValue list[MAX_PARAMETER_LIST];
        // Distance can change while the event's parameters do not, so these modulations are worked
        // out on each update. The others are redone only when the event's stamp differs from the
        // voice's.
        if (m_master.modulation(context.first_modulation).reads_distance) {
            const u32 n = build_parameter_list(event, true, context.source, list);
            const SoundModulationResult r = modulate(m_master, context.first_modulation, list, n);
            voice.parameter_volume = r.gain;
            voice.parameter_pitch = r.ratio;
        } else if (event && event->parameters != -1 && event->parameter_stamp != context.parameter_stamp) {
            const u32 n = build_parameter_list(event, false, context.source, list);
            const SoundModulationResult r = modulate(m_master, context.first_modulation, list, n);
            voice.parameter_volume = r.gain;
            voice.parameter_pitch = r.ratio;
            context.parameter_stamp = event->parameter_stamp;
        }
    }
    // With a threshold of 0.5, the next iteration starts once less than half a second remains, so
    // the two can overlap.
    if (context.link != -1 && voice.remaining_time() < context.threshold)
        continue_sustain(context);
    if (context.end_time < m_time && !context.paused) {
        voice.pause();
        context.paused = true;
    } else if (context.end_time > m_time && context.paused) {
        voice.resume();
        context.paused = false;
    }
    if (context.fade_direction != 0.0f) {
        const f32 d = context.fade_direction;
        const f32 o = context.fade_duration;
        const f32 e = f32(m_time - context.fade_start);
        const f32 t = (d + 1.0f) * 0.5f;
        // A finished fade lands exactly on its target, and the second test keeps a zero duration
        // from being used as a divisor.
        if (o <= e || o <= 0.0f) {
            context.fade_direction = 0.0f;
            voice.fade_gain = t;
        } else {
            // Linear towards t, which is 1 for direction 1 and 0 for direction -1. After 0.5 of 2
            // seconds the gain is 0.25 fading in and 0.75 fading out.
            voice.fade_gain = (1.0f - t) * (1.0f - e / o) + t * e / o;
        }
    }
    voice.mix_voice(dt, listener_of_source(context.source));
}

// The counterpart of update_voice for slots without a voice. With a delay of 2 and a threshold of
// 0.5, the next iteration starts once just over 1.5 seconds have passed; a pause stops the
// countdown.
void SonellaSystem::update_delay_slot(PlayContext &context, f32 dt)
{
    if (context.source < SOUND_MAX_SOURCES)
        m_sources[context.source].stamp = m_frame;
    if (context.end_time > m_time) {
        context.countdown -= dt;
        if (context.link != -1 && context.countdown < context.threshold)
            continue_sustain(context);
    }
}

} // namespace ironfern
