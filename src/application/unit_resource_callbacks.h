// The five callbacks of the "unit" resource type. Load reads the stream on the loader thread into a UnitResource
// made from the given allocator and requests its geometries' device objects; a stream that fails a check is
// logged under "Unit" with the resource's name and reason, everything built is freed and the load answers null.
// Unload releases the device objects and frees the resource. Bring in (physics meshes, then the geometries'
// triangle trees), bring out and flow resolution run on the main thread. User data: the Application or null (no
// physics SDK: no physics meshes).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class ResourceManager;
class StreamReader;

void *unit_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *render_context);
void unit_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);
void unit_resource_bring_in(void *user_data, void *resource);
void unit_resource_bring_out(void *user_data, void *resource);

} // namespace ironfern
