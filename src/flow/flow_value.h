// The value types flows exchange with each other, with their owners and with scripts: the type codes, their sizes
// and the typed copy that sub-flow pushes and pulls use. Any thread; nothing here allocates or keeps state.
#pragma once

#include "foundation/types.h"
#include "script/flow_string.h"

namespace ironfern {

enum FlowValueType : u32 {
    FLOW_VALUE_NONE = 0,
    FLOW_VALUE_UNIT = 1,
    FLOW_VALUE_OBJECT_2 = 2,
    FLOW_VALUE_OBJECT_3 = 3,
    FLOW_VALUE_VECTOR3 = 4,
    FLOW_VALUE_FLOAT = 5,
    FLOW_VALUE_BOOL = 6,
    FLOW_VALUE_STRING = 7,
    FLOW_VALUE_ID64 = 8,
    FLOW_VALUE_QUATERNION = 9,
    FLOW_VALUE_INTEGER = 10,
    FLOW_VALUE_OBJECT_11 = 11,
    FLOW_VALUE_OBJECT_12 = 12,
    FLOW_VALUE_OBJECT_13 = 13,
    FLOW_VALUE_OBJECT_14 = 14,
    FLOW_VALUE_ID32 = 15,
    FLOW_VALUE_ENTITY = 16,
};

// An IdString64 value. With hashed 0 the bytes hold a FlowString (script/flow_string.h) instead, whose text
// readers hash.
struct FlowId64 {
    u32 hashed;
    u32 padding;
    u64 id;
};
static_assert(sizeof(FlowId64) == 16);

// Bytes of a value of the type; 0 for none and for unknown codes.
u32 flow_value_size(u32 type);

// Copies a value of the type. Strings keep at most 127 characters; an IdString64 is stored hashed (a source whose
// flag is 0 is a string whose text is hashed; a null source gives id 0); other types copy min(size, the type's
// size) bytes, so a size taken from another flow never writes past a value of this type.
void copy_flow_value(u32 type, u32 size, const void *source, void *destination);

// The IdString64 a value of type 8 stands for, hashing its text when it is not hashed yet.
u64 flow_id64_of(const void *value);

} // namespace ironfern
