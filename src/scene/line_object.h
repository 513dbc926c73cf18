// A list of debug lines drawn together: what the world's systems, plug-ins and scripts draw into. Its manager
// makes it, owns it and frees it; the lines live on the manager's allocator. Main thread only; an allocation the
// allocator refuses ends the process, as every Array does.
//
// The shape builders append the lines of one shape, all in the given colour (0xAARRGGBB). Segment, part and bar
// counts come from scripts: each is clamped to MAX_COUNT, and a count of 0 or less draws nothing of the shape and
// logs a warning ("LineObject") naming the builder. A circle lies in the plane normal to n, on the axes a and b of
// circle_axes.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"

namespace ironfern {

struct Line {
    Vector3 from;
    Vector3 to;
    u32 colour;
};

// The axes of a circle around the normal n = (x, y, z): a = normalize(0, z, -y) when |z| >= 0.5, else
// normalize(-y, x, 0); b = n x a. A vector shorter than 1e-4 normalises to zero.
void circle_axes(const Vector3 &n, Vector3 &a, Vector3 &b);

struct LineObject {
    static constexpr u32 SCRIPT_TAG = 0x63053930u;
    static constexpr i32 MAX_COUNT = 1024;

    LineObject(Allocator &allocator, u32 line_object_id) : id(line_object_id), lines(allocator) {}

    void add_line(const Vector3 &from, const Vector3 &to, u32 colour) { lines.push_back(Line{from, to, colour}); }
    // segments lines around the circle; the last ends where the first starts.
    void add_circle(const Vector3 &centre, f32 radius, const Vector3 &normal, i32 segments, u32 colour);
    // A circle of segments at the base and bars lines from the tip to points of it.
    void add_cone(const Vector3 &tip, const Vector3 &base_centre, f32 radius, i32 segments, i32 bars, u32 colour);
    // The 12 edges of the box of half extents e placed by pose; the first runs from (-e.x, -e.y, -e.z) along x.
    void add_box(const Matrix4x4 &pose, const Vector3 &half_extents, u32 colour);
    // Circles about the three axes, parts of them on each side of the centre along each axis; nothing for a radius
    // that is not above 0.
    void add_sphere(const Vector3 &centre, f32 radius, i32 segments, i32 parts, u32 colour);
    // The half of a sphere on the -normal side: circles normal to it and arcs over it.
    void add_half_sphere(const Vector3 &centre, f32 radius, const Vector3 &normal, i32 segments, i32 parts,
                         u32 colour);
    // bars side lines between two half spheres (none for bars below 1); a sphere of 2 parts when from and to lie
    // within 1e-4. rings is what callers pass for the ends' detail; the ends always have 2 parts.
    void add_capsule(const Vector3 &from, const Vector3 &to, f32 radius, i32 segments, i32 rings, i32 bars,
                     u32 colour);
    // The shaft, then a cone of 12 segments and 6 bars whose tip is to and whose base lies head_length back along
    // the shaft (on the tip when from and to lie within 1e-4): 19 lines.
    void add_arrow(const Vector3 &from, const Vector3 &to, f32 head_length, f32 head_radius, u32 colour);
    // Three lines of 2 x half_length through the point along x, y and z.
    void add_cross(const Vector3 &point, f32 half_length, u32 colour);
    // Drops the lines and keeps their storage for the next frame's.
    void clear_lines() { lines.resize(0); }

    u32 tag = SCRIPT_TAG;
    u32 id;
    Array<Line> lines;
};

} // namespace ironfern
