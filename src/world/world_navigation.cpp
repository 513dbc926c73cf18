#include "physics/navigation_merge.h"
#include "physics/navigation_mesh.h"
#include "world/world.h"

namespace ironfern {

NavigationMesh *World::merge_navigation_meshes(u32 count, const NavigationMeshData *const data[],
                                               const Matrix4x4 transforms[], f32 tolerance)
{
    NavigationMeshData *merged = ironfern::merge_navigation_meshes(m_allocator, count, data, transforms, tolerance);
    if (!merged)
        return nullptr;
    const u64 size = NAVIGATION_HEADER_SIZE + u64(merged->polygon_count) * NAVIGATION_POLYGON_SIZE +
                     u64(merged->vertex_count) * NAVIGATION_VERTEX_SIZE +
                     u64(merged->node_count) * NAVIGATION_NODE_SIZE;
    NavigationMesh *mesh = m_allocator.make_new<NavigationMesh>();
    // A refused blob (the mesh falls back to the empty one, with an error) is not kept.
    if (!mesh->construct(m_allocator, Matrix4x4::identity(), merged, size, "merged navigation mesh"))
        m_allocator.deallocate(merged);
    m_navigation_meshes.push_back(mesh);
    return mesh;
}

void World::destroy_navigation_mesh(NavigationMesh *mesh)
{
    for (u32 i = 0; i < m_navigation_meshes.size(); ++i) {
        if (m_navigation_meshes[i] != mesh)
            continue;
        // The blob is the world's: the mesh only reads it. The shared empty blob is nobody's to free.
        const NavigationMeshData *blob = &mesh->data();
        mesh->destroy();
        m_allocator.make_delete(mesh);
        if (blob != NavigationMeshData::empty())
            m_allocator.deallocate(const_cast<NavigationMeshData *>(blob));
        for (u32 j = i + 1; j < m_navigation_meshes.size(); ++j)
            m_navigation_meshes[j - 1] = m_navigation_meshes[j];
        m_navigation_meshes.pop_back();
        return;
    }
}

} // namespace ironfern
