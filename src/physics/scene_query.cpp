/*
 * Copies query results from one record to another, element by element into the target's own array,
 * so the two records never share storage.
 */
#include "physics/scene_query.h"

namespace ironfern {

void RaycastResult::assign(const RaycastResult &other)
{
    user = other.user;
    callback = other.callback;
    mode = other.mode;
    hit = other.hit;
    closest = other.closest;
    // Resizing also drops leftovers: five old hits overwritten by two leave two.
    hits.resize(other.hits.size());
    for (u32 i = 0; i < other.hits.size(); ++i)
        hits[i] = other.hits[i];
}

void OverlapResult::assign(const OverlapResult &other)
{
    user = other.user;
    callback = other.callback;
    hit = other.hit;
    first = other.first;
    actors.resize(other.actors.size());
    for (u32 i = 0; i < other.actors.size(); ++i)
        actors[i] = other.actors[i];
}

} // namespace ironfern
