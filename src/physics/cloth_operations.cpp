/*
 * Keeps a clothing's collision list in step with the backend. A new plane goes at the end of the
 * list, and later calls look its pointer up there before the backend is asked to move or release
 * it. The first collision_count slots are the ones in use, and a lookup that misses answers the
 * count itself.
 */
#include "physics/cloth_operations.h"

#include "foundation/log.h"
#include "physics/clothing.h"

namespace ironfern {
namespace cloth_operations_detail {

// The object's place in the clothing's list, or the count when it is not there.
u32 find(const Clothing &clothing, const void *collision)
{
    u32 i = 0;
    while (i < clothing.collision_count && clothing.collisions[i] != collision)
        ++i;
    return i;
}

} // namespace cloth_operations_detail

void *create_collision_plane(ClothingBackend &backend, Clothing &clothing, const Vector3 &normal, f32 distance)
{
    // Checked before the backend makes the object, so none is made that the list has no room to
    // keep.
    if (clothing.collision_count >= Clothing::MAX_COLLISIONS) {
        log_warning("Physics", format_message("Cloth \"%s\" already has %u collision objects; no plane is added",
                                              clothing.asset_name ? clothing.asset_name : "",
                                              Clothing::MAX_COLLISIONS));
        return nullptr;
    }
    void *collision = backend.create_collision_plane(clothing, normal, distance);
    if (collision)
        clothing.collisions[clothing.collision_count++] = collision;
    return collision;
}

void move_collision_plane(ClothingBackend &backend, Clothing &clothing, void *collision, const Vector3 &normal,
                          f32 distance)
{
    if (collision && cloth_operations_detail::find(clothing, collision) < clothing.collision_count)
        backend.set_collision_plane(collision, normal, distance);
}

void destroy_collision(ClothingBackend &backend, Clothing &clothing, void *collision)
{
    const u32 i = cloth_operations_detail::find(clothing, collision);
    if (!collision || i >= clothing.collision_count)
        return;
    backend.release_collision(collision);
    // Order is not kept: releasing A from A, B, C leaves C, B. When the object is itself the last,
    // it is copied onto itself and the next line clears it.
    clothing.collisions[i] = clothing.collisions[--clothing.collision_count];
    clothing.collisions[clothing.collision_count] = nullptr;
}

} // namespace ironfern
