// The payload of command 15, which sets one render variable on the renderer thread: the variable's name and either
// a text or a stored value. The command owns every pointer in it, each allocated from the render interface's
// allocator (the DynamicStrings' texts too); RenderInterface::apply_render_variable frees them all and nulls them.
// Made on the posting thread, applied and freed on the renderer thread.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class DynamicString;
struct ConstConfigValue;

struct RenderVariableCommand {
    DynamicString *name = nullptr;
    DynamicString *text = nullptr;     // the text form; null when value is set
    ConstConfigValue *value = nullptr; // a copy of the caller's view; its blob must outlive the command
    u32 table = 0;                     // non-zero RenderSettings, zero RenderCaps
};

} // namespace ironfern
