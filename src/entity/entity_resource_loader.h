// The load callback of the "entity" resource type (loader thread): the resource's bytes, checked in full by
// validate_entity_resource before the manager ever hands them out; a damaged resource fails its load (null) with
// an error naming it and the reason. The bytes come from and go back to the type's allocator.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

inline constexpr u64 ENTITY_RESOURCE_TYPE = 0x9831ca893b0d087dull; // IdString64("entity")

void *load_entity_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator, void *render_context);
// The bytes a loaded (validated) resource spans: header, parents and every component record.
u64 entity_resource_extent(const void *resource);

} // namespace ironfern
