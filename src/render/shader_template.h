// A compiled shader registered with the shader manager: its type-10 render resource handle (the device builds the
// passes' programs from the template when it executes the creation) and the library's description it was made
// from. Owned by the shader manager and reference-counted there; the description stays owned by its library. Render
// jobs point at their template, so both must outlive every frame that recorded them. The manager rebuilds the
// default image and the variable mapping whenever the template gets a desc. Pure reads, any thread, while the
// template is not rebuilt.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class Allocator;
struct ShaderDataBlock;
struct ShaderTemplateDesc;
class VariableMapping;

struct ShaderTemplate {
    u32 handle = 0x0affffff; // type 10, no GPU object yet
    const ShaderTemplateDesc *desc = nullptr;
    u32 template_id = 0;
    void *default_values = nullptr; // a data image of the desc's data size, or null
    Allocator *allocator = nullptr;
    VariableMapping *mapping = nullptr; // owned by the manager; null in templates made outside it
};

// Where a named variable lies in a data image: up to eight byte positions (0xffffffff where none), with the type,
// element count and extra of the last one found; type 16 and count 1 when there is none.
struct VariableLocations {
    static constexpr u32 NONE = 0xffffffff;
    static constexpr u16 NO_TYPE = 16;

    u32 positions[8];
    u16 type;
    u16 count;
    i16 extra;
};

// Every position of the named variable in the block's own constant buffers.
VariableLocations find_variable_locations(const ShaderDataBlock &block, u32 name);
// The slot of the first binding with that name (any kind) in the block's image, or null; a slot that does not lie
// inside the image is not answered.
void *find_block(const ShaderDataBlock &block, u32 name);

} // namespace ironfern
