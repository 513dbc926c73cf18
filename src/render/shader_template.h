// A compiled shader registered with the shader manager: its type-10 render resource handle (the device builds the
// passes' programs from the template when it executes the creation) and the library's description it was made
// from. Owned by the shader manager and reference-counted there; the description stays owned by its library. Render
// jobs point at their template, so both must outlive every frame that recorded them. Only the fields that render
// contexts and the device read are here so far (defaults and variable mapping come with the shader system).
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
struct ShaderTemplateDesc;

struct ShaderTemplate {
    u32 handle = 0x0affffff; // type 10, no GPU object yet
    const ShaderTemplateDesc *desc = nullptr;
    u32 template_id = 0;
    void *default_values = nullptr; // a data image of the desc's data size, or null
    Allocator *allocator = nullptr;
};

} // namespace ironfern
