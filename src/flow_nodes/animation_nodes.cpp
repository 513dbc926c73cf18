/*
 * Runs the flow nodes that work a unit's animation state machine, its blender and its simple
 * animations. A trigger callback gets its slots as an array of pointers, finds the unit in one of
 * them, acts on it and, in most nodes, fires an output at once. Play-simple-animation differs: its
 * output waits for a deferred event that the player holds and that comes back through
 * play_simple_animation_event. Some slots also serve as memory between triggers, holding a blend
 * id or a playback position. register_animation_nodes ties the callbacks to their type ids and
 * must run before these nodes can do anything.
 */
#include "flow_nodes/animation_nodes.h"

#include "animation/animation_blender.h"
#include "animation/animation_player.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/simple_animation_player.h"
#include "flow/flow_node_routines.h"
#include "flow_nodes/deferred_node_event.h"
#include "flow_nodes/unit_node_slots.h"
#include "flow_nodes/value_node_slots.h"
#include "foundation/log.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"
#include "world/unit.h"
#include "world/world.h"

namespace ironfern {
namespace animation_nodes_detail {

namespace types = animation_node_types;

// One thirtieth, which turns the frame numbers in slots into clip time: frame 15 becomes 0.5.
constexpr f32 FRAME = 0.033333335f;
constexpr f32 NOT_GIVEN = SimpleAnimationOptions::NOT_GIVEN;

// An index past the node's slots gives null, so callbacks can ask for a fixed slot number without
// checking the count first.
void *slot_at(void **slots, u32 count, u32 i) { return i < count ? slots[i] : nullptr; }

Unit *unit_at(void **slots, u32 count, u32 i) { return flow_slot_unit(slot_at(slots, count, i)); }

// --- State machine ---------------------------------------------------------------------------------------------

void trigger_state_machine_event(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    // Without a unit the node ends here and its output stays silent. Later failures (no name, no
    // machine, unknown event) still reach the output below, so the flow goes on.
    Unit *unit = unit_at(slots, count, 0);
    if (!unit)
        return;
    u32 event = 0;
    if (read_flow_slot_name(instance, slot_at(slots, count, 1), event)) {
        if (AnimationStateMachine *machine = unit->anim_state_machine) {
            // Asking first lets an unknown name be logged instead of being passed to the machine.
            if (machine->has_event(event))
                machine->trigger_event(event, nullptr);
            else
                log_error("Flow", format_message("Animation state machine does not have event `%s`",
                                                 format_id32(IdString32::from_id(event))));
        } else {
            log_error("Flow", format_message("Unit %s has no animation state machine",
                                             format_id64(Unit::resource_name(unit))));
        }
    }
    fire_flow_output(instance, context, 0, 1);
}

// The rotation rows of a quaternion that need not be normalised (a zero one gives the identity rows).
void set_rotation_rows(Matrix4x4 &m, const Quaternion &q)
{
    // Dividing by the squared length takes the place of normalising, so scaled quaternions give
    // the same rows. For (0, 0, 1, 1) the sum is 2 and s is 1, which gives the rows (0, 1, 0),
    // (-1, 0, 0) and (0, 0, 1): a quarter turn about z.
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    const f32 sum = x * x + y * y + z * z + w * w;
    const f32 s = sum == 0.0f ? 1.0f : 2.0f / sum;
    const f32 rows[3][3] = {{1 - s * (y * y + z * z), s * (x * y + w * z), s * (x * z - w * y)},
                            {s * (x * y - w * z), 1 - s * (x * x + z * z), s * (y * z + w * x)},
                            {s * (x * z + w * y), s * (y * z - w * x), 1 - s * (x * x + y * y)}};
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c)
            m.m[4 * r + c] = rows[r][c];
        // Elements 12 to 14, the position, are left alone, so a target keeps its place when only
        // its rotation is set.
        m.m[4 * r + 3] = 0.0f;
    }
    m.m[15] = 1.0f;
}

void set_state_machine_constraint_target(FlowInstance *instance, const FlowNodeContext *context, void **slots,
                                         u32 count)
{
    // Every failure in this node is silent, and the output fires even without a unit.
    const ValueNodeSlots s(instance, slots, count);
    u32 name = 0;
    Unit *unit = unit_at(slots, count, 0);
    AnimationStateMachine *machine = unit ? unit->anim_state_machine : nullptr;
    if (machine && read_flow_slot_name(instance, slot_at(slots, count, 1), name)) {
        const u32 index = machine->find_constraint_target(name);
        if (index < machine->constraint_targets().size()) {
            Matrix4x4 &target = machine->constraint_targets()[index];
            // Position wins: when slot 2 is connected, a rotation in slot 3 is ignored. The part
            // that is not set keeps its earlier value.
            if (s.connected(2, sizeof(Vector3))) {
                const Vector3 p = s.read<Vector3>(2);
                target.m[12] = p.x;
                target.m[13] = p.y;
                target.m[14] = p.z;
            } else if (s.connected(3, sizeof(Quaternion))) {
                set_rotation_rows(target, s.read<Quaternion>(3));
            }
        }
    }
    fire_flow_output(instance, context, 0, 1);
}

void get_state_machine_variable(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    // Zero goes out first, so each early return below leaves a defined result instead of one from
    // an earlier unit or name.
    s.write<f32>(2, 0.0f);
    u32 name = 0;
    Unit *unit = unit_at(slots, count, 0);
    AnimationStateMachine *machine = unit ? unit->anim_state_machine : nullptr;
    if (!machine || !read_flow_slot_name(instance, slot_at(slots, count, 1), name))
        return;
    const u32 index = machine->find_variable(name);
    if (index < machine->variables().size())
        s.write<f32>(2, machine->variables()[index]);
}

void set_state_machine_variable(FlowInstance *instance, const FlowNodeContext *, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    u32 name = 0;
    Unit *unit = unit_at(slots, count, 0);
    AnimationStateMachine *machine = unit ? unit->anim_state_machine : nullptr;
    // An unconnected value slot leaves the variable as it was instead of setting it to zero.
    if (!machine || !s.connected(2) || !read_flow_slot_name(instance, slot_at(slots, count, 1), name))
        return;
    const u32 index = machine->find_variable(name);
    if (index < machine->variables().size())
        machine->variables()[index] = s.read<f32>(2);
}

// --- Blender -----------------------------------------------------------------------------------------------------

ResourceManager *resources_of(const FlowInstance *instance, const Unit &unit)
{
    // The world of the calling flow comes first; the unit's own manager serves flows that have no
    // context or no world.
    if (instance->context && instance->context->world)
        return instance->context->world->resource_manager();
    return unit.resource_manager();
}

void blend_animation(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Unit *unit = unit_at(slots, count, 4);
    void *animation_slot = slot_at(slots, count, 0);
    u64 animation = 0;
    // These checks come before the input is looked at, so stopping, pausing and resuming also need
    // a unit and an animation that is loaded.
    if (!unit || !read_flow_slot_id64(instance, animation_slot, animation))
        return;
    ResourceManager *resources = resources_of(instance, *unit);
    if (!resources || !resources->can_get(AnimationResource::RESOURCE_TYPE, animation)) {
        char text[FLOW_STRING_CAPACITY];
        // A zero first field means that the slot holds the name as text, which makes a more
        // readable message than the hash. The same test chooses the argument below, so the array
        // is not read when it was not filled.
        if (read_flow_slot<u32>(animation_slot) == 0)
            read_flow_slot_text(instance, animation_slot, text);
        log_error("Flow", format_message("Animation not loaded: `%s` for unit `%s`",
                                         read_flow_slot<u32>(animation_slot) == 0
                                             ? text
                                             : format_id64(IdString64::from_id(animation)),
                                         format_id64(Unit::resource_name(unit))));
        return;
    }
    AnimationBlender *blender = unit->blender;
    if (!blender)
        return;
    const f32 speed = s.read<f32>(1, 1.0f);
    switch (context->input_event) {
    case 0: {
        const auto *clip =
            static_cast<const AnimationResource *>(resources->get(AnimationResource::RESOURCE_TYPE, animation));
        if (!clip)
            return;
        // Loops unless a connected slot says otherwise.
        const bool loop = s.connected(3) ? s.read_bool(3) : true;
        // The id of the new blend is kept in slot 5, where inputs 2 and 3 find it again on later
        // triggers.
        const u32 id = blender->crossfade(*clip, 0, s.read<f32>(2, 1.0f), loop, BLEND_NORMAL, nullptr, 0);
        s.write<u32>(5, id);
        blender->set_speed(id, speed);
        fire_flow_output(instance, context, 0, 4);
        return;
    }
    case 1:
        // Acts on layer 0 as a whole, not on the id in slot 5, which stays as it was.
        blender->fade_out_layer(0, 0.0f);
        fire_flow_output(instance, context, 1, 4);
        return;
    case 2:
        // Pausing is a speed of 0 on the stored blend; input 3 resumes it by setting the speed
        // from slot 1 again.
        blender->set_speed(s.read<u32>(5), 0.0f);
        fire_flow_output(instance, context, 2, 4);
        return;
    case 3:
        blender->set_speed(s.read<u32>(5), speed);
        fire_flow_output(instance, context, 3, 4);
        return;
    default:
        return;
    }
}

// --- Simple animations --------------------------------------------------------------------------------------------

// A unit's simple animation: the player of its world, its group's node map and the clip it plays.
struct SimpleAnimation {
    Unit *unit = nullptr;
    SimpleAnimationPlayer *player = nullptr;
    // Points into the unit resource, as the clip does; neither is owned here. Paired with the
    // scene graph it is what the player is asked about, and a later trigger for the same group
    // passes the same address.
    const i32 *node_map = nullptr;
    const AnimationResource *clip = nullptr;

    // These helpers use the pointers unchecked, so call them only after find_simple_animation has
    // returned true.
    bool playing() const { return player->is_playing(unit->scene_graph, node_map); }
    void stop() const { player->stop(unit->scene_graph, node_map); }
    void play(const SimpleAnimationOptions &options) const
    {
        const ClipPlayerSettings settings{unit->max_start_time, unit->max_drift, unit->clock_fidelity};
        player->play(unit->scene_graph, *clip, node_map, options, &settings);
        unit->world().queue_unit_update(unit, 5);
    }
};

// The group named by the resource-name slot, when the unit's resource has it and its clip and node map fit the
// unit (the unit resource carries the clip unchecked, and the map's nodes are written into the unit's graph).
bool find_simple_animation(const FlowInstance *instance, void *name_slot, Unit *unit, SimpleAnimation &out)
{
    u64 name = 0;
    SimpleAnimationPlayer *player = unit->world().simple_animation_player();
    if (!player || !read_flow_slot_id64(instance, name_slot, name))
        return false;
    const UnitResource &resource = unit->resource();
    // Groups are looked up by the upper half of the 64-bit name: 0x1122334455667788 looks for
    // 0x11223344.
    const i32 group = resource.simple_animation_group_index(u32(name >> 32));
    if (group < 0)
        return false;
    const Array<u32> &map = resource.simple_animation_groups[u32(group)].list;
    const Array<u8> &data = resource.simple_animation_data;
    // The bytes are checked before the cast, because bone_count below is already read from them.
    if (!check_animation_resource(data.data(), data.size(), format_id64(Unit::resource_name(unit))))
        return false;
    const auto *clip = reinterpret_cast<const AnimationResource *>(data.data());
    // The map needs an entry for each bone; a shorter one would be read past its end in the loop
    // below.
    if (clip->bone_count() > map.size())
        return false;
    for (u32 i = 0; i < clip->bone_count(); ++i)
        if (i32(map[i]) > 0 && map[i] >= unit->scene_graph.node_count)
            return false;
    // Filled in only on success; after a false return the caller's struct still has its null
    // pointers.
    out = {unit, player, reinterpret_cast<const i32 *>(map.data()), clip};
    return true;
}

// A negative speed would run the playback backwards, which it cannot.
f32 forward_speed(f32 speed)
{
    // The playback is not refused: a speed of -2 is logged and the clip starts at speed 0.
    if (speed < 0.0f) {
        log_error("Flow", "Reverse animation playback not supported");
        return 0.0f;
    }
    return speed;
}

SimpleAnimationOptions still_frame(f32 from, f32 to)
{
    // Callers pass a range 0.0001 long to hold a pose. No completion is attached, so showing a
    // still frame fires no output.
    SimpleAnimationOptions options;
    options.from = from;
    options.to = to;
    return options;
}

void play_simple_animation(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    const ValueNodeSlots s(instance, slots, count);
    Unit *unit = unit_at(slots, count, 3);
    SimpleAnimation animation;
    if (!unit || !find_simple_animation(instance, slot_at(slots, count, 4), unit, animation))
        return;
    const f32 start = s.read<f32>(0) * FRAME;
    // -1 marks an end that was not given; inputs 0 and 4 then use the clip's length.
    f32 end = s.connected(1) ? s.read<f32>(1) * FRAME : -1.0f;
    const f32 speed = s.read<f32>(2, 1.0f);
    switch (context->input_event) {
    case 0: {
        const bool playing = animation.playing();
        // Triggering play again while the clip is moving changes nothing. One that stands at speed
        // 0 goes on to be started anew.
        if (playing && animation.player->speed(unit->scene_graph, animation.node_map) > 0.0f)
            return;
        // Saves where the standing clip is, so that the read of slot 5 below continues from there.
        if (playing)
            s.write<f32>(5, animation.player->time(unit->scene_graph, animation.node_map));
        SimpleAnimationOptions options;
        options.from = start;
        options.to = end >= 0.0f ? end : animation.clip->length();
        // Slot 5 remembers the position between triggers. After input 1 stopped the clip at 1.2,
        // the next play starts at 1.2.
        options.time = s.read<f32>(5, NOT_GIVEN);
        options.loop = s.read_bool(6);
        options.speed = forward_speed(speed);
        DeferredNodeEvent completion;
        // The 0 is the input number the event will carry, and play_simple_animation_event uses it
        // as the number of the output to fire.
        make_deferred_node_event(completion, instance, context, context->node, 0, deliver_deferred_node_event);
        set_simple_animation_completion(options, completion);
        animation.play(options);
        // Written at once, not when the clip gets there: a clip that runs out leaves its end in
        // the slot, while stopping it earlier overwrites this with the real time.
        s.write<f32>(5, options.to);
        return;
    }
    case 1:
        // The time has to be read before the stop. A second stop finds nothing playing and keeps
        // the position already saved.
        if (animation.playing()) {
            s.write<f32>(5, animation.player->time(unit->scene_graph, animation.node_map));
            animation.stop();
        }
        return;
    case 2:
        log_error("Flow", "Reverse animation playback not supported");
        return;
    case 3:
        // Any running playback of the group ends first; then the opening pose is held and the
        // remembered position goes back to the start.
        if (animation.playing())
            animation.stop();
        animation.play(still_frame(0.0f, 0.0001f));
        s.write<f32>(5, 0.0f);
        return;
    case 4:
        // Written as a negation so that NaN is caught along with zero and the -1 of an end not
        // given. With an end of 0 the range below would begin before the clip.
        if (!(end > 0.0f))
            end = animation.clip->length();
        if (animation.playing())
            animation.stop();
        // A clip of length 2 is held on the range from 1.9999 to 2.
        animation.play(still_frame(end - 0.0001f, end));
        s.write<f32>(5, end);
        return;
    default:
        return;
    }
}

// A completion delivered through the node's deferred event: the output of that input's number.
void play_simple_animation_event(FlowInstance *instance, const FlowNodeContext *context, void **, u32)
{
    // This runs after the trigger that started the clip has returned, so the instance is brought
    // up to date before its output fires.
    instance->refresh_from_parent();
    fire_flow_output(instance, context, context->input_event, 1);
}

void play_stop_simple_animation(FlowInstance *instance, const FlowNodeContext *context, void **slots, u32 count)
{
    // Nothing is remembered between triggers here: slot 5 is the loop flag, not a position. The
    // output fires as soon as the clip is started or stopped, not when it ends.
    const ValueNodeSlots s(instance, slots, count);
    Unit *unit = unit_at(slots, count, 3);
    SimpleAnimation animation;
    if (!unit || !find_simple_animation(instance, slot_at(slots, count, 4), unit, animation))
        return;
    if (context->input_event == 0) {
        // An unconnected end becomes a small negative number, which the test below turns into
        // NOT_GIVEN, leaving the end to the player.
        const f32 end = (s.connected(1) ? s.read<f32>(1) : -1.0f) * FRAME;
        SimpleAnimationOptions options;
        options.from = s.read<f32>(0) * FRAME;
        options.to = end >= 0.0f ? end : NOT_GIVEN;
        options.loop = s.read_bool(5);
        options.speed = forward_speed(s.read<f32>(2, 1.0f));
        animation.play(options);
        fire_flow_output(instance, context, 0, 2);
    } else if (context->input_event == 1) {
        animation.stop();
        fire_flow_output(instance, context, 1, 2);
    }
}

} // namespace animation_nodes_detail

bool flow_float_id(f32 value, u32 &out)
{
    // The range is tested before the cast, since converting a float that does not fit is undefined
    // in C++. NaN fails both comparisons and is refused; 7.9 gives 7, -0.5 is refused, and on
    // failure out keeps its old value.
    if (!(value >= 0.0f && value < 2147483648.0f))
        return false;
    out = u32(value);
    return true;
}

void register_animation_nodes()
{
    namespace and_ = animation_nodes_detail;
    namespace types = animation_node_types;
    set_flow_node_trigger(types::TRIGGER_STATE_MACHINE_EVENT, and_::trigger_state_machine_event);
    set_flow_node_trigger(types::SET_STATE_MACHINE_CONSTRAINT_TARGET, and_::set_state_machine_constraint_target);
    set_flow_node_trigger(types::GET_STATE_MACHINE_VARIABLE, and_::get_state_machine_variable);
    set_flow_node_trigger(types::SET_STATE_MACHINE_VARIABLE, and_::set_state_machine_variable);
    set_flow_node_trigger(types::BLEND_ANIMATION, and_::blend_animation);
    set_flow_node_trigger(types::BLEND_ANIMATION_OTHER, and_::blend_animation);
    set_flow_node_trigger(types::PLAY_SIMPLE_ANIMATION, and_::play_simple_animation);
    // This type needs both callbacks: the trigger starts the clip, and the event one receives its
    // completion and fires the output.
    set_flow_node_event(types::PLAY_SIMPLE_ANIMATION, and_::play_simple_animation_event);
    set_flow_node_trigger(types::PLAY_STOP_SIMPLE_ANIMATION, and_::play_stop_simple_animation);
    // The story and sound types are installed from here too, so a single call covers them all.
    register_story_nodes();
    register_sound_nodes();
}

void unregister_animation_nodes() {}

} // namespace ironfern
