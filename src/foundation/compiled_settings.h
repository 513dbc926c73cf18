// The compiled settings blob: a ConfigValue tree flattened once into one position-independent, read-only block that
// ConstConfigValue reads and plug-ins receive, so its bytes are an interface. config_to_blob builds it in the
// calling thread's scratch memory, then copies it into one block of exactly its size from the caller's allocator;
// the caller owns that block. A tree nested deeper than CONFIG_MAX_DEPTH is refused: {nullptr, 0}, logged.
//
// Layout (little-endian u32 words; offsets from the blob's start; every record and text 4-aligned):
//   header      {root type, root value word}
//   object      {n, then n x {key text offset, type, value word}}       members in the tree's slot order
//   array       {element type, n, then n x value word}
//   text        the bytes, a NUL, zero bytes up to a multiple of 4; each distinct text stored once
// Types: 0 nil, 1 bool (0/1), 2 integer (i32; integral numbers outside the i32 range give -2147483648),
// 3 float (f32 bits), 4 string, 5 array, 6 object (value word = offset). An array's element type is its first
// element's, or float when any element has a fraction; every number of a float array is stored as f32. An element
// of another type than the array's is stored as that type's empty value (0, "", an empty record), so a reader that
// trusts the element type never follows a number as an offset.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
class ConfigValue;

struct ConfigBlob {
    void *blob = nullptr;
    u32 size = 0;
};

ConfigBlob config_to_blob(Allocator &allocator, const ConfigValue &root);

} // namespace ironfern
