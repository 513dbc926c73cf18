// What baked lighting reaches of a unit: its meshes by name and the posts that carry their lighting.
#include "world/unit.h"

#include "render/mesh_object.h"

namespace ironfern {

MeshObject *Unit::baked_lighting_mesh(u32 name) const
{
    const u32 index = find_mesh_index(IdString32::from_id(name));
    return index < meshes.size() ? meshes[index].mesh : nullptr;
}

// The mesh's materials message carries no render-data records yet, so the records go no further than this call.
void Unit::post_baked_materials(MeshObject &mesh, const RenderIntrinsic *, u32) { mesh.post_materials(); }

// A mesh refreshes its materials on the render side with the merge-key message, which the mesh object does not post
// yet: nothing to send.
void Unit::refresh_baked_materials(MeshObject &) {}

} // namespace ironfern
