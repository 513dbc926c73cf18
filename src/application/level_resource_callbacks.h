// The four callbacks of the "level" resource type, as the resource manager calls them. Load runs on the loader
// thread and refuses (null, an error under "Level" naming the resource) a block that fails its check or whose
// embedded units cannot be read; unload frees everything load made. Bring in and bring out run on the main thread
// and make or release the embedded units' physics meshes. User data: the Application or null (no physics SDK).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

void *level_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *render_context);
void level_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);
void level_resource_bring_in(void *user_data, void *resource);
void level_resource_bring_out(void *user_data, void *resource);

} // namespace ironfern
