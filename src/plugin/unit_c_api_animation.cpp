#include "plugin/unit_c_api_animation.h"

#include "animation/animation_blender.h"
#include "animation/animation_resource.h"
#include "animation/animation_state_machine.h"
#include "animation/bones_resource.h"
#include "animation/simple_animation_player.h"
#include "foundation/log.h"
#include "plugin/plugins.h"
#include "plugin/world_c_api.h"
#include "render/unit_resource.h"
#include "resource/resource_manager.h"
#include "scene/matrix_product.h"
#include "world/unit.h"
#include "world/world.h"

#include <cstring>

namespace ironfern {
namespace unit_c_api_animation_detail {

AnimationBlender *blender_of(UnitHandle handle)
{
    Unit *unit = c_api_unit(handle);
    return unit ? unit->blender : nullptr;
}

const BonesResource *bones_of(const Unit &unit)
{
    ResourceManager *resources = unit.resource_manager();
    const u64 name = unit.resource().bones_resource;
    if (!resources || name == 0)
        return nullptr;
    return static_cast<const BonesResource *>(resources->get(BonesResource::RESOURCE_TYPE, name));
}

const AnimationResource *clip_named(ResourceManager *resources, u64 name)
{
    return resources ? static_cast<const AnimationResource *>(resources->get(AnimationResource::RESOURCE_TYPE, name))
                     : nullptr;
}

constexpr u32 NONE = 0xffffffffu;

AnimationStateMachine *machine_of(UnitHandle handle)
{
    Unit *unit = c_api_unit(handle);
    return unit ? unit->anim_state_machine : nullptr;
}

Matrix4x4 *constraint_target(UnitHandle handle, u32 index)
{
    AnimationStateMachine *machine = machine_of(handle);
    return machine && index < machine->constraint_targets().size() ? &machine->constraint_targets()[index] : nullptr;
}

const SimpleAnimationGroup *simple_group(const Unit &unit, u32 name)
{
    const i32 index = unit.resource().simple_animation_group_index(name);
    return index < 0 ? nullptr : &unit.resource().simple_animation_groups[u32(index)];
}

// The unit resource's simple-animation clip when it, and the group's node map, fit the unit: the clip passes the
// clip check, the map names a node for every bone, and every node it names lies in the unit's graph. The unit
// resource carries the clip as an opaque block, so nothing has checked it before it is first played. Null (with a
// message) otherwise.
const AnimationResource *simple_clip(const Unit &unit, const SimpleAnimationGroup &group)
{
    const Array<u8> &data = unit.resource().simple_animation_data;
    const char *unit_name = format_id64(Unit::resource_name(&unit));
    if (!check_animation_resource(data.data(), data.size(), unit_name))
        return nullptr;
    const AnimationResource *clip = reinterpret_cast<const AnimationResource *>(data.data());
    bool fits = clip->bone_count() <= group.list.size();
    for (u32 i = 0; fits && i < clip->bone_count(); ++i)
        fits = i32(group.list[i]) <= 0 || group.list[i] < unit.scene_graph.node_count;
    if (!fits)
        log_error("Animation", format_message("Simple animation group `%s` of unit `%s` does not map the clip's %u "
                                              "bones onto the unit's %u nodes",
                                              format_id32(IdString32::from_id(group.name)), unit_name,
                                              clip->bone_count(), unit.scene_graph.node_count));
    return fits ? clip : nullptr;
}

} // namespace unit_c_api_animation_detail

namespace ucaa = unit_c_api_animation_detail;

UnitBonesList unit_c_api_bones(UnitHandle unit)
{
    const Unit *u = c_api_unit(unit);
    const BonesResource *bones = u ? ucaa::bones_of(*u) : nullptr;
    if (!bones)
        return {nullptr, 0};
    // The names follow the two count words.
    return {reinterpret_cast<const u32 *>(reinterpret_cast<const u8 *>(bones) + 8), bones->bone_count()};
}

// --- Blender --------------------------------------------------------------------------------------------------

bool unit_c_api_has_animation_blender(UnitHandle unit)
{
    return ucaa::blender_of(unit) != nullptr;
}

u32 unit_c_api_crossfade_animation(UnitHandle unit, u64 animation, const char *, u32 layer, f32 blend_time, bool loop,
                                   bool offset)
{
    Unit *u = c_api_unit(unit);
    AnimationBlender *blender = ucaa::blender_of(unit);
    if (!blender)
        return 0;
    const AnimationResource *clip = ucaa::clip_named(u->resource_manager(), animation);
    if (!clip)
        return 0;
    return blender->crossfade(*clip, layer, blend_time, loop, offset ? BLEND_OFFSET : BLEND_NORMAL, nullptr, 0);
}

bool unit_c_api_is_crossfading_animation(UnitHandle unit)
{
    const AnimationBlender *blender = ucaa::blender_of(unit);
    return blender && blender->is_crossfading();
}

void unit_c_api_crossfade_animation_set_time(UnitHandle unit, u32 id, f32 time, bool clamp)
{
    if (AnimationBlender *blender = ucaa::blender_of(unit))
        blender->set_time(id, time, clamp);
}

void unit_c_api_crossfade_animation_set_speed(UnitHandle unit, u32 id, f32 speed)
{
    if (AnimationBlender *blender = ucaa::blender_of(unit))
        blender->set_speed(id, speed);
}

u32 unit_c_api_animation_root_mode(UnitHandle unit)
{
    const AnimationBlender *blender = ucaa::blender_of(unit);
    return blender ? blender->root_mode : 0;
}

u32 unit_c_api_animation_bone_mode(UnitHandle unit)
{
    const AnimationBlender *blender = ucaa::blender_of(unit);
    return blender ? blender->bone_mode : 0;
}

void unit_c_api_set_animation_root_mode(UnitHandle unit, u32 mode)
{
    if (AnimationBlender *blender = ucaa::blender_of(unit))
        blender->root_mode = mode & 7u;
}

void unit_c_api_set_animation_bone_mode(UnitHandle unit, u32 mode)
{
    if (AnimationBlender *blender = ucaa::blender_of(unit))
        blender->bone_mode = mode & 7u;
}

bool unit_c_api_animation_wanted_root_pose(UnitHandle unit, Matrix4x4 *out)
{
    Unit *u = c_api_unit(unit);
    const AnimationBlender *blender = ucaa::blender_of(unit);
    if (!blender || u->scene_graph.node_count == 0)
        return false;
    const Matrix4x4 local = u->scene_graph.local[0].matrix();
    // Any other root mode has already moved the root node by the frame's root motion.
    if (blender->root_mode != 0 || blender->accumulator.bone_count() == 0) {
        *out = local;
        return true;
    }
    LocalTransform delta = LocalTransform::identity();
    delta.rotation = Matrix3x3::from_quaternion(blender->accumulator.rotations()[0]);
    delta.position = blender->accumulator.positions()[0];
    matrix_product(delta.matrix().m, local.m, out->m);
    return true;
}

void unit_c_api_set_bones_lod(UnitHandle unit, u32 lod)
{
    AnimationBlender *blender = ucaa::blender_of(unit);
    const BonesResource *bones = blender ? blender->bones() : nullptr;
    if (!blender)
        return;
    blender->set_bones_lod(bones && lod < bones->lod_count() ? bones->lod_bone_count(lod) : 0);
}

bool unit_c_api_animation_get_curve_value(UnitHandle unit, u32 object, u32 curve, u32 index, f32 *out)
{
    const AnimationBlender *blender = ucaa::blender_of(unit);
    if (!blender)
        return false;
    const CurveValueTable::Found found = blender->accumulator.curves().find(curve_key(object, curve, index));
    if (found.found)
        *out = found.value;
    return found.found;
}

bool unit_c_api_set_animation_merge_options(UnitHandle unit, f32 max_start_time, f32 max_drift, f32 clock_fidelity)
{
    Unit *u = c_api_unit(unit);
    if (!u)
        return false;
    u->set_animation_merge_options(max_start_time, max_drift, clock_fidelity);
    return true;
}

bool unit_c_api_animation_merge_options(UnitHandle unit, AnimationMergeOptions *out)
{
    const Unit *u = c_api_unit(unit);
    if (!u)
        return false;
    *out = {u->max_start_time, u->max_drift, u->clock_fidelity};
    return true;
}

f64 unit_c_api_animation_length(u64 animation)
{
    const AnimationResource *clip = ucaa::clip_named(plugins_resource_manager(), animation);
    return clip ? f64(clip->length()) : -1.0;
}

// --- Simple animations ----------------------------------------------------------------------------------------

bool unit_c_api_play_simple_animation(UnitHandle unit, f32 from, f32 to, f32 speed, bool loop, u32 group)
{
    Unit *u = c_api_unit(unit);
    SimpleAnimationPlayer *player = u ? u->world().simple_animation_player() : nullptr;
    const SimpleAnimationGroup *g = player ? ucaa::simple_group(*u, group) : nullptr;
    const AnimationResource *clip = g ? ucaa::simple_clip(*u, *g) : nullptr;
    if (!clip)
        return false;
    SimpleAnimationOptions options;
    options.from = from;
    options.to = to;
    options.speed = speed;
    options.loop = loop;
    const ClipPlayerSettings settings{u->max_start_time, u->max_drift, u->clock_fidelity};
    player->play(u->scene_graph, *clip, reinterpret_cast<const i32 *>(g->list.data()), options, &settings);
    u->world().queue_unit_update(u, 5);
    return true;
}

bool unit_c_api_stop_simple_animation(UnitHandle unit, u32 group, const char *)
{
    Unit *u = c_api_unit(unit);
    SimpleAnimationPlayer *player = u ? u->world().simple_animation_player() : nullptr;
    const SimpleAnimationGroup *g = player ? ucaa::simple_group(*u, group) : nullptr;
    if (!g)
        return false;
    player->stop(u->scene_graph, reinterpret_cast<const i32 *>(g->list.data()));
    return true;
}

// --- State machine --------------------------------------------------------------------------------------------

bool unit_c_api_has_animation_state_machine(UnitHandle unit)
{
    const Unit *u = c_api_unit(unit);
    return u && u->anim_state_machine;
}

void unit_c_api_enable_animation_state_machine(UnitHandle unit)
{
    if (Unit *u = c_api_unit(unit))
        u->enable_animation_state_machine();
}

void unit_c_api_disable_animation_state_machine(UnitHandle unit)
{
    if (Unit *u = c_api_unit(unit))
        u->disable_animation_state_machine();
}

void unit_c_api_set_animation_state_machine(UnitHandle unit, u64 state_machine, const char *)
{
    if (Unit *u = c_api_unit(unit))
        u->set_animation_state_machine(IdString64::from_id(state_machine));
}

bool unit_c_api_has_animation_event(UnitHandle unit, u32 event)
{
    const AnimationStateMachine *machine = ucaa::machine_of(unit);
    return machine && machine->has_event(event);
}

bool unit_c_api_animation_event(UnitHandle unit, u32 event, const char *)
{
    AnimationStateMachine *machine = ucaa::machine_of(unit);
    if (!machine)
        return false;
    machine->trigger_event(event, nullptr);
    return true;
}

bool unit_c_api_animation_event_with_parameters(UnitHandle unit, u32 event, const char *,
                                                const AnimationEventParameters &parameters)
{
    AnimationStateMachine *machine = ucaa::machine_of(unit);
    if (!machine)
        return false;
    // The machine's block: u32 count, then {u32 key, f32 value} pairs; it never holds more than the one pair here.
    u32 block[3] = {parameters.count < 1 ? parameters.count : 1, parameters.key, 0};
    std::memcpy(&block[2], &parameters.value, 4);
    machine->trigger_event(event, block);
    return true;
}

i32 unit_c_api_animation_find_variable(UnitHandle unit, u32 name, const char *)
{
    const AnimationStateMachine *machine = ucaa::machine_of(unit);
    const u32 index = machine ? machine->find_variable(name) : ucaa::NONE;
    return index == ucaa::NONE ? -1 : i32(index);
}

bool unit_c_api_animation_has_variable(UnitHandle unit, u32 name)
{
    return unit_c_api_animation_find_variable(unit, name, nullptr) >= 0;
}

bool unit_c_api_animation_get_variable(UnitHandle unit, u32 index, f32 *out)
{
    AnimationStateMachine *machine = ucaa::machine_of(unit);
    if (!machine || index >= machine->variables().size())
        return false;
    *out = machine->variables()[index];
    return true;
}

bool unit_c_api_animation_set_variable(UnitHandle unit, u32 index, f32 value)
{
    AnimationStateMachine *machine = ucaa::machine_of(unit);
    if (!machine || index >= machine->variables().size())
        return false;
    machine->variables()[index] = value;
    return true;
}

i32 unit_c_api_animation_find_constraint_target(UnitHandle unit, u32 name, const char *)
{
    const AnimationStateMachine *machine = ucaa::machine_of(unit);
    const u32 index = machine ? machine->find_constraint_target(name) : ucaa::NONE;
    return index == ucaa::NONE ? -1 : i32(index);
}

bool unit_c_api_animation_has_constraint_target(UnitHandle unit, u32 name)
{
    return unit_c_api_animation_find_constraint_target(unit, name, nullptr) >= 0;
}

const Matrix4x4 *unit_c_api_animation_get_constraint_target(UnitHandle unit, u32 index)
{
    return ucaa::constraint_target(unit, index);
}

bool unit_c_api_animation_set_constraint_target(UnitHandle unit, u32 index, const Matrix4x4 &target)
{
    Matrix4x4 *m = ucaa::constraint_target(unit, index);
    if (m)
        *m = target;
    return m != nullptr;
}

bool unit_c_api_animation_set_constraint_target_position(UnitHandle unit, u32 index, const Vector3 &position)
{
    Matrix4x4 *m = ucaa::constraint_target(unit, index);
    if (!m)
        return false;
    m->m[12] = position.x;
    m->m[13] = position.y;
    m->m[14] = position.z;
    return true;
}

bool unit_c_api_animation_set_constraint_target_rotation(UnitHandle unit, u32 index, const Quaternion &rotation)
{
    Matrix4x4 *m = ucaa::constraint_target(unit, index);
    if (!m)
        return false;
    const Matrix3x3 r = Matrix3x3::from_quaternion(rotation);
    for (u32 row = 0; row < 3; ++row) {
        for (u32 column = 0; column < 3; ++column)
            m->m[4 * row + column] = r.m[3 * row + column];
        m->m[4 * row + 3] = 0.0f;
    }
    m->m[15] = 1.0f;
    return true;
}

bool unit_c_api_animation_set_state(UnitHandle unit, const AnimationStateRecord &states)
{
    AnimationStateMachine *machine = ucaa::machine_of(unit);
    if (!machine)
        return false;
    const Array<StateMachineLayer> &layers = machine->resource()->layers;
    u32 count = states.count < AnimationStateRecord::CAPACITY ? states.count : AnimationStateRecord::CAPACITY;
    count = count < layers.size() ? count : layers.size();
    // A state the layer does not have leaves the layer alone, as no state does.
    u32 values[AnimationStateRecord::CAPACITY];
    for (u32 i = 0; i < count; ++i)
        values[i] = states.values[i] < layers[i].states.size() ? states.values[i] : AnimationStateRecord::NO_STATE;
    machine->set_states(values, count);
    return true;
}

AnimationStateRecord unit_c_api_animation_get_state(UnitHandle unit)
{
    AnimationStateRecord record{};
    if (const AnimationStateMachine *machine = ucaa::machine_of(unit))
        record.count = machine->get_states(record.values, AnimationStateRecord::CAPACITY);
    return record;
}

bool unit_c_api_animation_set_seeds(UnitHandle unit, const AnimationStateRecord &seeds)
{
    AnimationStateMachine *machine = ucaa::machine_of(unit);
    if (!machine)
        return false;
    Array<u32> &stored = machine->seeds();
    for (u32 i = 0; i < seeds.count && i < AnimationStateRecord::CAPACITY && i < stored.size(); ++i)
        stored[i] = seeds.values[i];
    return true;
}

AnimationStateRecord unit_c_api_animation_get_seeds(UnitHandle unit)
{
    AnimationStateRecord record{};
    if (const AnimationStateMachine *machine = ucaa::machine_of(unit))
        record.count = machine->get_seeds(record.values, AnimationStateRecord::CAPACITY);
    return record;
}

bool unit_c_api_animation_layer_info(UnitHandle unit, u32 layer, AnimationLayerInfo *out)
{
    const AnimationStateMachine *machine = ucaa::machine_of(unit);
    if (!machine || layer >= machine->resource()->layers.size())
        return false;
    const AnimationStateMachine::LayerInfo info = machine->layer_info(layer);
    *out = {info.length, info.time};
    return true;
}

} // namespace ironfern
