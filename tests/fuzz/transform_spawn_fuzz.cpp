// The transform component's spawn records and parent links, which come from entity resources. Byte 0 is the
// instance count (0-16), the next count bytes are each entity's parent index (any value: 0xff is none, and
// indices past the count must be ignored), and the rest is the component data with its true size. Half the
// entities get a 3-node scene graph first, so parent node names resolve against real graphs. Whatever the bytes,
// the instances must form a forest: every parent chain ends and every child list agrees with the parent array.
#include "checked_allocator.h"
#include "entity/scene_graph_component.h"
#include "entity/transform_component.h"
#include "fuzz_target.h"
#include "render/render_world_proxy.h"
#include "scene/scene_graph.h"

#include <vector>

IRONFERN_FUZZ_TARGET(transform_spawn)
{
    using namespace ironfern;
    if (size == 0)
        return;
    const u32 count = data[0] % 17;
    if (size < 1 + u64(count))
        return;
    fuzz::CheckedAllocator backing("transform_spawn");
    RenderWorldProxy proxy;
    TransformComponent transforms(proxy, backing);
    SceneGraphComponent graphs(proxy, nullptr, transforms, backing);
    transforms.set_scene_graph_component(&graphs);

    std::vector<Entity> entities(count);
    std::vector<u32> indices(count), ids(count, 0), parents(count);
    SceneGraph description(3);
    for (u32 n = 0; n < 3; ++n) {
        description.local[n] = LocalTransform::identity();
        description.links[n] = n ? ((n - 1) << 16) | 1u : 0u;
        description.names[n] = IdString32::from_id(0x100 + n);
    }
    for (u32 i = 0; i < count; ++i) {
        entities[i] = 0x1000 + i;
        indices[i] = i;
        parents[i] = data[1 + i] == 0xff ? 0xffffffffu : data[1 + i];
        if (i % 2)
            graphs.set_scene(graphs.create(entities[i], 0), &description);
    }
    const u32 record_bytes = u32(size - 1 - count);
    // The component must read only the bytes it is given: hand it an exact copy on the heap.
    std::vector<u8> exact(data + 1 + count, data + size);
    transforms.spawn(entities.data(), count, indices.data(), ids.data(), exact.empty() ? nullptr : exact.data(),
                     record_bytes);
    transforms.on_entities_spawned(entities.data(), count, parents.data());

    for (u32 i = 1; i < transforms.size(); ++i) {
        u32 steps = 0;
        for (u32 p = transforms.parent(i); p != 0; p = transforms.parent(p))
            if (++steps > transforms.size())
                fuzz::fuzz_fail("transform_spawn", "every parent chain ends");
        for (u32 c = transforms.first_child(i); c != 0; c = transforms.next_sibling(c))
            if (transforms.parent(c) != i)
                fuzz::fuzz_fail("transform_spawn", "child lists agree with the parent array");
        if (transforms.parent(i) == 0 && transforms.parent_node(i) != TransformComponent::NO_NODE)
            fuzz::fuzz_fail("transform_spawn", "a root hangs under no node");
    }
    if (count)
        transforms.update_world_transforms(transforms.lookup(entities[0], 0));
    for (u32 i = 0; i < count; ++i)
        transforms.destroy(transforms.lookup(entities[i], 0));
}
