// The registry of render-object kinds: at start-up the engine's sixteen kinds get the type ids 0 to 15 in the order
// of RenderObjectTypeId, which every message carries; a plug-in that brings a kind of its own takes the next id.
// An id is 0xffffffff until it is numbered. Main thread only (start-up and plug-in loading).
#pragma once

#include "render/render_object.h"

namespace ironfern {

class RenderObjectManager {
public:
    static constexpr u32 ENGINE_KIND_COUNT = 16;
    static constexpr u32 UNNUMBERED = 0xffffffffu;

    // Numbers the engine's kinds; again from 0 when called once more (a new run in the same process).
    static void register_kinds();
    // A further kind: the next id after every kind numbered so far (UNNUMBERED before register_kinds).
    static u32 register_kind();
    // The id of an engine kind: UNNUMBERED before register_kinds.
    static u32 type_id(RenderObjectTypeId kind);
    // Kinds numbered so far, the engine's included.
    static u32 kind_count();
};

} // namespace ironfern
