// What baked lighting reaches of a unit: its meshes by name and the posts that carry their lighting.
#include "world/unit.h"

#include "render/mesh_object.h"

namespace ironfern {

MeshObject *Unit::baked_lighting_mesh(u32 name) const
{
    const u32 index = find_mesh_index(IdString32::from_id(name));
    return index < meshes.size() ? meshes[index].mesh : nullptr;
}

// The light-map records travel with the materials message as its conditions, so the render side binds each material
// with them.
void Unit::post_baked_materials(MeshObject &mesh, const RenderIntrinsic *records, u32 count)
{
    mesh.post_materials(records, count);
}

// The merge-key message makes the render side bind the mesh's materials again.
void Unit::refresh_baked_materials(MeshObject &mesh) { mesh.refresh_materials(); }

} // namespace ironfern
