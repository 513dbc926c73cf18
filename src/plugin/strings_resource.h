// The load callback of the "strings" resource type that Localizer::lookup reads: it checks the table against the
// resource's size before the resource is brought in, so that a lookup, which has no size to check against, never
// reads outside it. The layout is Localizer's (localizer.h). Runs on the loader thread; holds no state.
// Failure: a resource whose counts, offsets or texts do not fit its bytes, or that could not be read, is refused
// with an error naming it (logged under "Localizer") and comes in as missing; lookups then answer nothing.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

// Null when the bytes hold a well-formed table; otherwise why not.
const char *check_strings_resource(const void *data, u64 size);

// The resource's bytes in one block from allocator (alignment 4), or null when they are not a well-formed table.
void *load_strings_resource(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                            void *render_context);

} // namespace ironfern
