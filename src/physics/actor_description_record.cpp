// The one file of physics that sees the unit resource's record type (see the header); it is kept out of unity
// batches for that reason.
#include "physics/actor_description_record.h"

#include "physics/actor_template.h"

#include <cstring>

namespace ironfern {

ResourceActorFields resource_actor_fields(const ResourceActorRecord &record)
{
    ResourceActorFields fields;
    fields.name = record.name;
    fields.actor_template = record.actor_template;
    fields.node = record.node;
    fields.mass = record.settings_override;
    fields.shape_count = record.shapes.size();
    // The record's six value words are event ids stored as raw words; the sixth is not one physics reads.
    std::memcpy(fields.event_ids, record.actor_values, sizeof(fields.event_ids));
    fields.create_at_spawn = record.enabled != 0;
    return fields;
}

u32 resource_shape_count(const ResourceActorRecord &record)
{
    return record.shapes.size();
}

ResourceShapeFields resource_shape_fields(const ResourceActorRecord &record, u32 shape)
{
    const UnitShapeTemplate &s = record.shapes[shape];
    ResourceShapeFields fields;
    fields.kind = s.type;
    fields.material = s.material;
    fields.shape_template = s.shape_template;
    fields.user_value = s.shape_value;
    fields.local_pose = s.local_pose;
    switch (s.type) {
    case SHAPE_SPHERE: std::memcpy(fields.values, s.geometry, 4); break;
    case SHAPE_BOX: std::memcpy(fields.values, s.geometry, 12); break;
    case SHAPE_CAPSULE: std::memcpy(fields.values, s.geometry, 8); break;
    case SHAPE_TRIANGLE_MESH:
    case SHAPE_CONVEX_MESH: fields.object = s.physics_object; break;
    case SHAPE_HEIGHT_FIELD:
        // The first two words stand where the height field's pointer goes; the scales follow.
        std::memcpy(fields.values, s.geometry + 2, 12);
        fields.object = s.physics_object;
        fields.multiple_materials = s.geometry_flag;
        break;
    default: break;
    }
    return fields;
}

u32 resource_shape_template_name(const ResourceActorRecord &record, u32 shape)
{
    return shape < record.shapes.size() ? record.shapes[shape].shape_template : 0;
}

} // namespace ironfern
