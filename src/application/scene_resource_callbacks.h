// The four callbacks of the "scene" resource type. Load reads the stream on the loader thread into a SceneResource
// made from the given allocator and requests its geometries' device objects; a stream that fails a check is logged
// under "Scene" with the resource's name and reason, everything built is freed and the load answers null. Unload
// releases the device objects and any physics meshes still held (a scene unloaded without bring-out) and frees the
// resource. Bring in and bring out make and release the physics meshes on the main thread. User data: the
// Application or null (no physics SDK: the physics lookups find nothing).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

void *scene_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *render_context);
void scene_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);
void scene_resource_bring_in(void *user_data, void *resource);
void scene_resource_bring_out(void *user_data, void *resource);

} // namespace ironfern
