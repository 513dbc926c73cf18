// The part of a shader pass's vertex stage that input layouts need: the stage's bytecode (its input signature is
// what a layout is checked against). The stage belongs to its shader pass; layouts key on its address.
#pragma once

#include "foundation/types.h"

namespace ironfern {

struct D3DShaderStage {
    const void *bytecode = nullptr;
    u32 bytecode_size = 0;
};

} // namespace ironfern
