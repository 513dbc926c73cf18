#include "render/shadow_atlas_packer.h"

namespace ironfern {

AtlasNodePool::AtlasNodePool(Allocator &allocator) : m_nodes(allocator)
{
    m_nodes.set_capacity(CAPACITY);
}

AtlasNode *AtlasNodePool::acquire()
{
    // Growing would move the nodes that others point at.
    if (m_nodes.size() >= CAPACITY)
        return nullptr;
    m_nodes.push_back({nullptr, nullptr, 0.0f, 0.0f, 0.0f, 0.0f, 0});
    return &m_nodes.back();
}

// Recursion only descends through split nodes, each of which took two pool nodes, so the depth stays below half the
// pool's capacity.
AtlasNode *AtlasNode::insert(AtlasNode *node, const AtlasRequest &request, AtlasNodePool &pool)
{
    while (!node->first_child) {
        if (node->width < request.width || node->height < request.height || node->used)
            return nullptr;
        if (node->width == request.width && node->height == request.height)
            return node;
        AtlasNode *first = pool.acquire();
        AtlasNode *second = pool.acquire();
        // Both or neither: a node with one child would be searched through a null second child.
        if (!first || !second)
            return nullptr;
        const f32 spare_width = node->width - request.width;
        const f32 spare_height = node->height - request.height;
        if (spare_width > spare_height) {
            *first = {nullptr, nullptr, node->x, node->y, request.width, node->height, 0};
            *second = {nullptr, nullptr, node->x + request.width, node->y, spare_width, node->height, 0};
        } else {
            *first = {nullptr, nullptr, node->x, node->y, node->width, request.height, 0};
            *second = {nullptr, nullptr, node->x, node->y + request.height, node->width, spare_height, 0};
        }
        node->first_child = first;
        node->second_child = second;
        node = first;
    }
    if (!node->first_child->used)
        if (AtlasNode *leaf = insert(node->first_child, request, pool))
            return leaf;
    if (!node->second_child->used)
        if (AtlasNode *leaf = insert(node->second_child, request, pool))
            return leaf;
    node->used = 1;
    return nullptr;
}

} // namespace ironfern
