// What scripts do with a clothing actor's collision planes: make one, move it, release it. The clothing keeps the
// planes it made in its list of at most Clothing::MAX_COLLISIONS; a collision object not in the list is ignored.
// With the null clothing backend no clothing exists, so none of this is reached. Main thread.
#pragma once

#include "foundation/math_types.h"

namespace ironfern {

class ClothingBackend;
struct Clothing;

// The new plane's collision object, added at the end of the list; null when the list is full (with a warning) or
// the backend makes none.
void *create_collision_plane(ClothingBackend &backend, Clothing &clothing, const Vector3 &normal, f32 distance);
void move_collision_plane(ClothingBackend &backend, Clothing &clothing, void *collision, const Vector3 &normal,
                          f32 distance);
// Releases the object and moves the last of the list into its place.
void destroy_collision(ClothingBackend &backend, Clothing &clothing, void *collision);

} // namespace ironfern
