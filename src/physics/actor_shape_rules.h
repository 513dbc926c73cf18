// The arithmetic of building an actor from a description: pose and scale of a placement matrix, the per-shape scale
// factors and the scaled geometry, the density average of shapes without a template mass, the inertia floor and the
// plane's frame. Pure values (messages aside), no simulation objects; any thread.
#pragma once

#include "foundation/math_types.h"
#include "scene/rigid_pose.h"

namespace ironfern {

// The rigid pose of a placement matrix and its scale: the lengths of the first three rows, all three negated when
// the 3x3 part mirrors (negative determinant). Rows shorter than 1e-5 give the identity rotation.
RigidPose matrix_to_transform(const Matrix4x4 &m, Vector3 &out_scale);

// The lengths of the rows of L * S * L^-1 (L: the local pose's 3x3 part, S: diag(scale)), each at least 1e-5, as
// |scale| components; mesh_factors are the same, negated when scale is mirrored.
struct ShapeScale {
    Vector3 factors;
    Vector3 mesh_factors;
};
ShapeScale shape_scale(const Matrix4x4 &local_pose, const Vector3 &scale);

f32 scaled_sphere_radius(f32 radius, const Vector3 &f);
Vector3 scaled_box_half_extents(const Vector3 &half_extents, const Vector3 &f);
// {radius, half height} of a capsule along x given its radius and cylinder length.
void scaled_capsule(f32 radius, f32 length, const Vector3 &f, f32 &out_radius, f32 &out_half_height);
// Height, row and column scales of a height field under f, clamped up with a warning each when too small.
void scaled_height_field(f32 &height_scale, f32 &row_scale, f32 &column_scale, const Vector3 &f);

// The frame of a plane shape: x along the normal; no translation.
Matrix4x4 plane_frame(const Vector3 &normal);

// The density of an actor whose mass comes from its shapes: the first shape's density, then a running average that
// warns once per differing shape.
struct DensityAverage {
    f32 density = 0.0f;
    u32 shapes = 0;
    void add(f32 shape_density);
};

// Components below ratio times the largest are raised to it.
Vector3 inertia_with_floor(const Vector3 &inertia, f32 ratio);

} // namespace ironfern
