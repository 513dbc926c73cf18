// The buffer of render-data commands a world's RenderWorldProxy fills on the main thread for render data objects
// (create, destroy, set one property, set the whole property block); with the frame it goes to the renderer thread,
// where the render world applies it. The render world applies none yet (it has no render data objects): a command
// has nowhere to go and is dropped, so nothing here allocates or reads what it is given. Main thread only. The real
// buffer keeps these names.
#pragma once

#include "scene/property_value.h"

namespace ironfern {

class RenderDataCommands {
public:
    // Kind 1.
    void destroy(u32 /*id*/) {}
    // Kind 2: the key, the value and what it points to (a text as its IdString64, a float array's elements).
    void set_property(u32 /*id*/, u32 /*key*/, const PropertyValue & /*value*/) {}
    // Kind 3: a copy of the whole block (its first u32 is its size in bytes).
    void set_data(u32 /*id*/, const void * /*block*/) {}
    // Whether the last chunk holds commands: never, while commands are dropped.
    bool has_data() const { return false; }
    // Gives the buffer's chunks back: it has none.
    void release() {}
};

} // namespace ironfern
