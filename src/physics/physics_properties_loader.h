// The "physics_properties" resource type's callbacks (loader thread) and the reader of its stored format: a u32
// version (read, never checked), then seven tables, each a u32 count and its packed little-endian records:
// materials {name, dynamic and static friction, restitution, density, friction and restitution combine modes} (28
// bytes), shape templates {name, flags, u64 is, u64 collides_with} (24), actor templates {name, flags, mass, minimum
// inertia ratio, 3 inertia, linear and angular damping} (36), collision filters {name, u64 is, u64 collides_with}
// (20), surface material names and tire type names (4 each), and friction tables {tire type name, u32 n, n values}.
// The data compiler sorts the named tables by name; the reader keeps the order it is given. The bytes come from
// outside: every count is held against the bytes left before anything is allocated, and a stream that cannot hold
// what it announces is refused as a whole (the load answers null and logs an error naming the resource).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class PhysicsProperties;
class StreamReader;

inline constexpr u64 PHYSICS_PROPERTIES_RESOURCE_TYPE = 0xbf21403a3ab0bbb1ull; // IdString64("physics_properties")
inline constexpr u32 PHYSICS_PROPERTIES_VERSION = 12;

// Fills the empty tables of out from the reader; false with out_error (static text) when the stream is short.
bool read_physics_properties(StreamReader &reader, PhysicsProperties &out, const char *&out_error);

// A PhysicsProperties made from and owned by allocator, or null for a damaged stream.
void *physics_properties_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                              void *render_context);
void physics_properties_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);

} // namespace ironfern
