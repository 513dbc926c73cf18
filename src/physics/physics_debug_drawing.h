// What a physics world draws of itself into its scene line object when debug drawing is on: every rigid actor's
// shapes by geometry type in the actor's colour (height fields as a coarse grid over the whole field and a fine one
// within 200 samples of the observer), each mover's capsules, cross, arrow and foot rings, and vehicles' shapes. The drawing only
// reads the simulation. Main thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class Mover;
class Vehicle;
class PxGeometryHolder;
class PxRigidActor;
class PxShape;
struct LineObject;
struct PxTransform;

namespace physics_debug_colour {
inline constexpr u32 MOVER_CAPSULE = 0xff803300u;
inline constexpr u32 MOVER_SKIN = 0xffff8000u;
inline constexpr u32 MOVER_MARKS = 0xffffff00u;
inline constexpr u32 MOVER_STANDING = 0xff808080u;
inline constexpr u32 MOVER_NOT_STANDING = 0xff3c3c3cu;
inline constexpr u32 VEHICLE = 0xff00ff00u;
} // namespace physics_debug_colour

// Every shape of the actor in its order, all in colour; observer's translation places the height-field detail.
void draw_actor_shapes(const PxRigidActor &actor, u32 colour, LineObject &lines, const Matrix4x4 &observer);
// The shape at its world pose (the actor's pose times the shape's).
void draw_shape(const PxShape &shape, u32 colour, LineObject &lines, const Matrix4x4 &observer);
// A geometry at a world pose: spheres, capsules and boxes as line shapes, convex meshes as their polygons' closed
// outlines and triangle meshes as their triangles' edges (both scaled by the mesh scale), height fields as grids
// (nothing when the observer is not at a finite place), planes as nothing. Mesh indices past the vertices are
// skipped.
void draw_geometry(const PxGeometryHolder &geometry, const PxTransform &pose, u32 colour, LineObject &lines,
                   const Matrix4x4 &observer);
void draw_mover(const Mover &mover, LineObject &lines);
// Every shape of each vehicle's actor in vehicle green; vehicles whose actor is gone draw nothing.
void draw_vehicle_shapes(const Vehicle *const *vehicles, u32 count, LineObject &lines, const Matrix4x4 &observer);

} // namespace ironfern
