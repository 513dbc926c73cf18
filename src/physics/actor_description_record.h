// A unit resource's actor record (render/actor_template.h) as physics reads it: only actor_description_record.cpp
// sees the record's layout and copies out what physics needs, so physics does not lean on the resource reader's
// containers. Plain reads, any thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

// Declared by name only: the unit resource's actor record.
struct UnitActorTemplate;
using ResourceActorRecord = UnitActorTemplate;

struct ResourceActorFields {
    u32 name = 0;
    u32 actor_template = 0;
    u32 node = 0;
    // 0: the template's mass.
    f32 mass = 0.0f;
    u32 shape_count = 0;
    // Contact begin, persist and end, trigger enter and leave.
    u32 event_ids[5] = {};
    bool create_at_spawn = false;
};

struct ResourceShapeFields {
    u32 kind = 0;
    u32 material = 0;
    u32 shape_template = 0;
    u32 user_value = 0;
    Matrix4x4 local_pose = Matrix4x4::identity();
    // Sphere {radius}; box {half extents}; capsule {radius, cylinder length}; height field {height, row and column
    // scales}; 0 for the other kinds.
    f32 values[3] = {0.0f, 0.0f, 0.0f};
    // The triangle mesh, convex mesh or height field the resource's bring-in made; null otherwise.
    void *object = nullptr;
    u8 multiple_materials = 0;
};

ResourceActorFields resource_actor_fields(const ResourceActorRecord &record);
u32 resource_shape_count(const ResourceActorRecord &record);
// shape must be below the record's shape count.
ResourceShapeFields resource_shape_fields(const ResourceActorRecord &record, u32 shape);
// The template name of a shape; 0 past the record's shapes.
u32 resource_shape_template_name(const ResourceActorRecord &record, u32 shape);

} // namespace ironfern
