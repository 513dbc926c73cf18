// Load and unload callbacks for unit resources that are drawn: a unit read from a test bundle gets its render
// resources (mesh buffers) at load, as the engine's loader gives them. Called by the resource manager's loading
// thread and by its flush.
#pragma once

#include "foundation/allocator.h"
#include "render/unit_resource.h"
#include "resource/stream_reader.h"

#include <gtest/gtest.h>

namespace ironfern::test {

inline void *load_drawable_unit(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    auto *unit = allocator.make_new<UnitResource>(allocator);
    unit->name = name;
    const char *error = nullptr;
    if (!unit->read(reader, error)) {
        ADD_FAILURE() << error;
        allocator.make_delete(unit);
        return nullptr;
    }
    unit->create_render_resources(nullptr);
    return unit;
}

inline void unload_drawable_unit(void *, void *data, Allocator &allocator, void *)
{
    allocator.make_delete(static_cast<UnitResource *>(data));
}

} // namespace ironfern::test
