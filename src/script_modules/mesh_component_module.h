// The "MeshComponent" and "ActorComponent" script modules' own functions. MeshComponent gives an entity a mesh
// instance (told apart by the scene name as its component id) built from a mesh of a "scene" resource, reads an
// instance's oriented box and mesh object and binds materials to its slots. ActorComponent gives an entity a physics
// actor of one primitive shape (box, sphere, plane, capsule) at a pose, with named or default templates. Each takes
// the world's manager first (method form works too). Main thread only.
// Failure: a manager of another kind (the actor manager of a world without physics is nil), a value that is no
// entity, or missing shape arguments is a warning (category "Lua") naming the function, and nothing is made. An
// entity without the instance gives no result and changes nothing; a scene or mesh that cannot be had leaves the
// instance without a mesh, a material that cannot be had changes nothing (both reported by the manager).
#pragma once

#include "foundation/math_types.h"

struct lua_State;

namespace ironfern {

inline constexpr const char MESH_COMPONENT_MODULE[] = "MeshComponent";
inline constexpr const char ACTOR_COMPONENT_MODULE[] = "ActorComponent";

// The box of bounds {min, max} in the frame of pose: the pose moved to the bounds' centre (in the pose's axes) and
// the half extents. Inverted bounds give negative (or infinite) half extents.
void oobb_from_pose_and_bounds(const Matrix4x4 &pose, const Vector3 &min, const Vector3 &max, Matrix4x4 &out_pose,
                               Vector3 &out_half_extents);

void register_mesh_component_module(lua_State *state);
void register_actor_component_module(lua_State *state);

} // namespace ironfern
