// What the render-job merger asks the device about a mergeable shader pass, and what it hands back so that a merged
// job's constants point at the instance buffer. The variable table belongs to the pass's description in the loaded
// shader library and stays valid while the shader is registered. Plain data; the device answers on any thread
// without changing anything but the payload it is given.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct InstanceVariableMap;

// The pass's instance-variable table ({source, destination, size} triples), and the bytes of instance data per
// merged draw. All zero when the shader or the pass is unknown.
struct ShaderInstanceInfo {
    u32 variable_count;
    u32 stride;
    const InstanceVariableMap *variables;
};

// A rebuilt job: its payload (the job record with its constants) of payload_size bytes, the merged buffer's handle and
// the job's first instance as an element index of that buffer.
struct InstanceConstantsRecord {
    u32 shader_handle;
    u64 sort_key;
    char *payload;
    u32 payload_size;
    u32 buffer_handle;
    u32 first_element;
};

} // namespace ironfern
