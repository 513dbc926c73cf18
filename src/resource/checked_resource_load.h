// The load of resources that are used in place (animation clips, bones, curves, flows): the bytes are kept exactly as
// stored, in one block, and only when their check accepts them, so that everything after the load may read them
// unchecked. Loader thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class StreamReader;

// Answers whether `size` bytes are fit to be used in place; on refusal it logs why, naming `name`.
using InPlaceResourceCheck = bool (*)(const void *data, u64 size, const char *name);

// Null for a refused resource (logged under `category` with `kind` and the name). A short read hands the block back
// to the resource loader, which reports and discards it.
void *load_checked_in_place(const char *category, const char *kind, u64 name, StreamReader &reader,
                            Allocator &allocator, InPlaceResourceCheck check);

} // namespace ironfern
