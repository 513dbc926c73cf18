// The records and limits of the path search over a NavigationMesh: an A* over polygon adjacency whose positions are
// the points where the path enters each polygon (the midpoint of the crossed edge, the goal point in the goal). The
// search itself and funnel are NavigationMesh members (navigation_mesh.h), implemented in navigation_search.cpp.
// Records are reset lazily: one whose stamp is not the running search's counts as untouched, so nothing is cleared
// between searches. The open list lives in scratch memory and tolerates duplicates instead of decrease-key.
// Main thread only; one search at a time per mesh.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "foundation/types.h"

namespace ironfern {

struct NavigationSearchRecord {
    u32 stamp;     // the search that last touched the record
    i32 parent;    // -1 for the start
    f32 cost;      // from the start point to the entry point
    u8 closed;     // taken from the open list
    Vector3 entry; // mesh space
};

struct NavigationSearchParameters {
    f32 reserved = 1.1f; // not read by the search
    u32 max_expanded = 100;
    f32 max_cost = 3.4028235e38f; // polygons reached at a larger cost are closed, not expanded
};

struct NavigationOpenEntry {
    f32 estimate;
    i32 polygon;
};

// The open list's heap rules, which decide between paths of equal estimate: push sifts up while strictly less than
// the parent; pop lets the hole descend to the smaller child (the second on a tie), puts the former last entry
// there and sifts it up. pop needs a non-empty list.
void navigation_open_push(Array<NavigationOpenEntry> &heap, NavigationOpenEntry entry);
NavigationOpenEntry navigation_open_pop(Array<NavigationOpenEntry> &heap);

} // namespace ironfern
