// A list of debug lines drawn together: what the world's systems, plug-ins and scripts draw into. Its manager
// makes it, owns it and frees it; the lines live on the manager's allocator. Main thread only; an allocation the
// allocator refuses ends the process, as every Array does.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

struct Line {
    Vector3 from;
    Vector3 to;
    u32 colour;
};

struct LineObject {
    static constexpr u32 SCRIPT_TAG = 0x63053930u;

    LineObject(Allocator &allocator, u32 line_object_id) : id(line_object_id), lines(allocator) {}

    void add_line(const Vector3 &from, const Vector3 &to, u32 colour) { lines.push_back(Line{from, to, colour}); }
    // Drops the lines and keeps their storage for the next frame's.
    void clear_lines() { lines.resize(0); }

    u32 tag = SCRIPT_TAG;
    u32 id;
    Array<Line> lines;
};

} // namespace ironfern
