#include "render/render_light.h"

#include "scene/scene_graph.h"

namespace ironfern {

const Matrix4x4 &RenderLight::world_matrix() const
{
    // A node index from data that the graph does not hold must not read past its matrices.
    if (node == FREE_STANDING || !scene_graph || node < 0 || u32(node) >= scene_graph->node_count)
        return pose;
    return scene_graph->world[node];
}

} // namespace ironfern
