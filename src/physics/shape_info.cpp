/*
 * Turns shape flags into yes or no answers for the three kinds of shape info. Template flags
 * mostly name what is switched off, whereas a unit's shape records name what is switched on, so
 * the same bits can't be read both ways. SceneShapeInfo therefore carries a marker with its flags
 * that tells each question which reading applies.
 */
#include "physics/shape_info.h"

#include "physics/physics_properties.h"
#include "physics/unit_physics_data.h"

namespace ironfern {

bool shape_flags_trigger(u32 flags)
{
    return (flags & SHAPE_TRIGGER) != 0;
}
// A trigger never collides, even without SHAPE_NOT_SIMULATED; a flags word of 0 does.
bool shape_flags_collides(u32 flags)
{
    return (flags & (SHAPE_NOT_SIMULATED | SHAPE_TRIGGER)) == 0;
}
bool shape_flags_scene_query(u32 flags)
{
    return (flags & SHAPE_NOT_QUERIED) == 0;
}
bool shape_flags_contact_response(u32 flags)
{
    return (flags & SHAPE_NO_CONTACT_RESPONSE) == 0;
}

u32 ResourceShapeInfo::template_name(u32 shape) const
{
    return resource_shape_template_name(*m_record, shape);
}

u32 ResourceShapeInfo::flags(u32 shape) const
{
    // The bound is checked here because template_name passes its index on unchecked.
    return shape < resource_shape_count(*m_record) ? shape_template(template_name(shape)).flags : 0;
}

SceneShapeInfo::Answer SceneShapeInfo::answer(u32 shape) const
{
    Answer a;
    const i32 index = m_data->find_shape_record(m_actor, shape);
    // Marking the answer as overridden makes its 0 read as template flags: no trigger, but
    // colliding and queried. Read as record bits, the same 0 would deny all three.
    if (index < 0) {
        // Past the actor's shapes: a shape of a flags-0 template.
        a.overridden = true;
        return a;
    }
    const UnitPhysicsShapeRecord record = m_data->shape_record(u32(index));
    const u32 name = m_data->shape_override_template(record.serial_id);
    a.overridden = name != 0;
    a.flags = a.overridden ? shape_template(name).flags : record.flags;
    return a;
}

// 0 means either no override or an index past the actor's shapes.
u32 SceneShapeInfo::template_name(u32 shape) const
{
    const i32 index = m_data->find_shape_record(m_actor, shape);
    return index < 0 ? 0 : m_data->shape_override_template(m_data->shape_record(u32(index)).serial_id);
}

bool SceneShapeInfo::is_trigger(u32 shape) const
{
    const Answer a = answer(shape);
    return a.overridden ? (a.flags & SHAPE_TRIGGER) != 0 : (a.flags & UnitPhysicsShapeRecord::TRIGGER) != 0;
}

bool SceneShapeInfo::collides(u32 shape) const
{
    const Answer a = answer(shape);
    return a.overridden ? (a.flags & SHAPE_NOT_SIMULATED) == 0 : (a.flags & UnitPhysicsShapeRecord::SIMULATION) != 0;
}

bool SceneShapeInfo::is_scene_query(u32 shape) const
{
    const Answer a = answer(shape);
    return a.overridden ? (a.flags & SHAPE_NOT_QUERIED) == 0 : (a.flags & UnitPhysicsShapeRecord::SCENE_QUERY) != 0;
}

bool SceneShapeInfo::has_contact_response(u32 shape) const
{
    const Answer a = answer(shape);
    return !a.overridden || (a.flags & SHAPE_NO_CONTACT_RESPONSE) == 0;
}

} // namespace ironfern
