// A level unit's or volume unit's meshes and actors filtered by the object sets a level is loaded with. Unit
// resources carry no object-set field of their own: the level's content names a mesh's set through the unit's
// visibility groups (a mesh belongs to the set named by the first group that lists it, in the resource's group
// order), and an actor belongs to the set of the first mesh placed at its node. A mesh or actor that no group
// reaches is in no set and is always kept.
#include "physics/actor_template.h"
#include "physics/physics_world.h"
#include "render/mesh_object.h"
#include "render/unit_resource.h"
#include "world/unit.h"
#include "world/world.h"

namespace ironfern {
namespace unit_object_sets_detail {

bool kept(u32 set, const HashSet<u32> *sets)
{
    return !sets || set == Unit::NO_OBJECT_SET || sets->has(set);
}

} // namespace unit_object_sets_detail

namespace uosd = unit_object_sets_detail;

u32 Unit::mesh_object_set(u32 mesh) const
{
    for (const VisibilityGroup &group : m_resource->visibility_groups)
        for (u32 listed : group.list)
            if (listed == mesh)
                return group.name;
    return NO_OBJECT_SET;
}

u32 Unit::actor_object_set(u32 index) const
{
    const u32 resource_count = m_resource->actors.size();
    i64 node = -1;
    if (index < resource_count)
        node = m_resource->actors[index]->node;
    else if (physics_data && index - resource_count < physics_data->actor_count)
        node = physics_data->actors[index - resource_count].node;
    if (node < 0)
        return NO_OBJECT_SET;
    for (u32 mesh = 0; mesh < m_resource->meshes.size(); ++mesh)
        if (m_resource->meshes[mesh]->node == u64(node))
            return mesh_object_set(mesh);
    return NO_OBJECT_SET;
}

void Unit::apply_object_sets(const HashSet<u32> *sets)
{
    for (u32 mesh = 0; mesh < meshes.size(); ++mesh)
        if (meshes[mesh].mesh && mesh < m_resource->meshes.size())
            set_mesh_visibility(mesh, uosd::kept(mesh_object_set(mesh), sets), 255);
    if (!m_world->physics_world())
        return;
    for (u32 i = 0; i < actors.size(); ++i) {
        if (uosd::kept(actor_object_set(i), sets))
            create_actor(i, 0.0f);
        else
            destroy_actor(i);
    }
}

} // namespace ironfern
