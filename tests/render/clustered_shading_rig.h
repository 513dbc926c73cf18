// A clustered shading modifier parsed from config text and run over free-standing lights listed as a render world's
// visible lights, seen by a camera at the origin looking along +y; the four buffers' uploaded bytes are read back from
// the render context's update packets and decoded into per-cluster light lists.
#pragma once

#include "foundation/hash_map.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/tagged_heap.h"
#include "recording_render_device.h"
#include "render/camera_projection.h"
#include "render/clustered_shading.h"
#include "render/render_camera.h"
#include "render/render_context.h"
#include "render/render_globals.h"
#include "render/render_light.h"
#include "render/render_world.h"
#include "render/resource_generator_context.h"
#include "render/shader_variable_block.h"
#include "render_config_blob.h"
#include "support/test_allocator.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::test {

// Only cluster_data gives a grid: 16 × 9 × 24 = 3456 clusters, which at 8 bytes each makes an
// upload of 27648 bytes.
inline constexpr const char *FOUR_BUFFERS = R"(buffers = [
    {name = "cd" content = "cluster_data" width = 16 height = 9 layers = 24}
    {name = "li" content = "light_index"}
    {name = "ld" content = "light_data"}
    {name = "ls" content = "light_shadow_matrices"}
])";

// The unpacked form of one 8-byte cluster_data entry. The offset counts 16-bit references in
// light_index, not bytes, and the lists follow one another from there.
struct ClusterEntry {
    u32 offset;
    u32 counts[CLUSTER_LIST_COUNT]; // in packing order
};

// Call parse() first, since run() and uploaded() go through the modifier it creates; then add()
// lights, run(), and read back with uploaded(), entry() or clusters(). Nothing is drawn: results
// come from the packets that run() leaves in render_context.
class ClusterRig {
public:
    ClusterRig()
    {
        render_globals_init();
        render_context.set_packet_allocator(packets);
        contexts.push_back(&render_context);
        context.render_contexts = &contexts;
        context.render_world = &world;
        context.camera = &camera;
        context.variables = &variables;
        context.modifier_registry = &registry;
        look(0.5f, 1000.0f, 1.0f, 16.0f / 9.0f, 1600, 900);
    }
    ~ClusterRig()
    {
        // The world holds raw pointers into `lights`, which is declared after it and so destroyed
        // before it; clearing the list leaves no dangling pointers behind.
        world.visible_lights.clear();
        // Members are destroyed only after this body, so the modifier must go here, while the
        // resource context and the render globals still exist.
        modifier.reset();
        device.release_resource_context(resources);
        render_globals_shutdown();
        heap.free_tag(0);
        heap.release_tag(0);
        heap.release_allocator(packets);
    }

    // May be called again between runs to change the view. The pixel size matters as well as the
    // projection: 16 columns over a width of 1600 give the 0.01 that the constants test expects.
    void look(f32 near_range, f32 far_range, f32 fov, f32 aspect, f32 width, f32 height)
    {
        CameraProjection block{fov, {}, {}, PROJECTION_FIELD_OF_VIEW};
        camera.projection =
            camera_projection({near_range, far_range, CAMERA_MODE_MONO, CAMERA_PROJECTION_PERSPECTIVE}, block, aspect);
        camera.near_range = near_range;
        camera.far_range = far_range;
        camera.width = width;
        camera.height = height;
    }

    void parse(const std::string &settings)
    {
        blob = std::make_unique<RenderConfigBlob>("m = {" + settings + "}");
        modifier = std::make_unique<ClusteredShading>(*default_allocator());
        modifier->parse((*blob)["m"], resources);
    }

    // `forward` must have unit length, because it is copied into the pose as it is. The returned
    // reference stays valid while more lights are added, since each light has its own allocation,
    // so tests may edit its description before run().
    RenderLight &add(const LightDescription &d, Vector3 position, Vector3 forward = {0, 1, 0})
    {
        Matrix4x4 pose = Matrix4x4::identity();
        // Any orthonormal frame whose y axis is forward.
        Vector3 up = std::fabs(forward.z) < 0.9f ? Vector3{0, 0, 1} : Vector3{1, 0, 0};
        // x = forward × up, and z below is x × forward. For the default forward (0, 1, 0) this
        // gives x = (1, 0, 0) and z = (0, 0, 1), the identity rotation.
        Vector3 x{forward.y * up.z - forward.z * up.y, forward.z * up.x - forward.x * up.z,
                  forward.x * up.y - forward.y * up.x};
        // `up` need not be perpendicular to forward, so x comes out shorter than 1 and is
        // rescaled; z is then of unit length by itself.
        const f32 l = std::sqrt(x.x * x.x + x.y * x.y + x.z * x.z);
        x = {x.x / l, x.y / l, x.z / l};
        const Vector3 z{x.y * forward.z - x.z * forward.y, x.z * forward.x - x.x * forward.z,
                        x.x * forward.y - x.y * forward.x};
        const f32 rows[4][3] = {{x.x, x.y, x.z}, {forward.x, forward.y, forward.z}, {z.x, z.y, z.z},
                                {position.x, position.y, position.z}};
        // Rows 0 to 2 are the axes and row 3 the position; the fourth column keeps the identity's
        // 0, 0, 0, 1.
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 3; ++c)
                pose.m[4 * r + c] = rows[r][c];
        lights.push_back(std::make_unique<RenderLight>(d, pose));
        world.visible_lights.push_back(lights.back().get());
        return *lights.back();
    }

    void run(const ClusterAtlas *atlas = nullptr) { modifier->run(render_context, context, atlas); }

    // The bytes of the last update of the named buffer; empty when it was not updated.
    std::vector<u8> uploaded(const char *name) const
    {
        std::vector<u8> out;
        u32 handle = 0xffffffffu;
        for (const ClusterBuffer &b : modifier->buffers)
            if (b.name == IdString32(name).id)
                handle = b.description.handle;
        for (const RenderContextEntry &e : const_cast<RenderContext &>(render_context).entries())
            for (RenderPacket *p = e.packet; p; p = p->next) {
                if (p->kind != PACKET_WRITE_RAW_BUFFER_RANGE)
                    continue;
                // The payload starts with the buffer's handle. Of the four words at byte 32, the
                // second is the size and the third the offset of the data from the payload's
                // start. A later match replaces an earlier one.
                u32 fields[4], h;
                std::memcpy(&h, p->payload(), 4);
                std::memcpy(fields, p->payload() + 32, 16);
                if (h == handle)
                    out.assign(reinterpret_cast<u8 *>(p->payload()) + fields[2],
                               reinterpret_cast<u8 *>(p->payload()) + fields[2] + fields[1]);
            }
        return out;
    }
    u32 update_count() const { return const_cast<RenderContext &>(render_context).entries().size(); }

    // Word 0 holds the offset in its low half, then counts 5 and 4; word 1 holds counts 0 to 3,
    // lowest byte first. Words 0x02010010 and 0x00000003 give offset 16 and counts {3, 0, 0, 0, 2,
    // 1}.
    ClusterEntry entry(const std::vector<u8> &cluster_data, u32 index) const
    {
        u32 w[2];
        std::memcpy(w, cluster_data.data() + 8 * index, 8);
        return {w[0] & 0xffff,
                {w[1] & 0xff, w[1] >> 8 & 0xff, w[1] >> 16 & 0xff, w[1] >> 24, w[0] >> 24, w[0] >> 16 & 0xff}};
    }
    // Per cluster, the light_data indices its references name, in order.
    std::vector<std::vector<u32>> clusters() const
    {
        const std::vector<u8> cd = uploaded("cd"), li = uploaded("li");
        std::vector<std::vector<u32>> out(cd.size() / 8);
        for (u32 c = 0; c < out.size(); ++c) {
            const ClusterEntry e = entry(cd, c);
            u32 total = 0;
            for (u32 n : e.counts)
                total += n;
            for (u32 k = 0; k < total; ++k) {
                // A reference past the end of light_index is not read; it stays 0xffff and is
                // listed as light 16383.
                u16 ref = 0xffff;
                if (2 * (e.offset + k) + 2 <= li.size())
                    std::memcpy(&ref, li.data() + 2 * (e.offset + k), 2);
                // A reference counts 16-byte elements of light_data, four to a 64-byte record, so
                // reference 8 names light 2.
                out[c].push_back(ref / 4);
            }
        }
        return out;
    }

    TestAllocator backing{"clusters"};
    TaggedHeap heap{backing, 4096, 0x20000};
    TaggedHeapAllocator *packets = heap.acquire_allocator(heap.new_tag());
    RecordingRenderDevice device;
    // The comma operator hands the heap to the device before the device creates its resource
    // context.
    RenderResourceContext *resources = (device.set_tagged_heap(&heap), device.new_resource_context());
    RenderContext render_context{*default_allocator()};
    Array<RenderContext *> contexts{*default_allocator()};
    RenderWorld world{nullptr, nullptr, nullptr};
    RenderCamera camera;
    ShaderVariableBlock variables{*default_allocator()};
    HashMap<u32, Modifier *> registry{*default_allocator()};
    ResourceGeneratorContext context;
    std::vector<std::unique_ptr<RenderLight>> lights;
    std::unique_ptr<RenderConfigBlob> blob;
    std::unique_ptr<ClusteredShading> modifier;
};

inline LightDescription omni_light(f32 radius)
{
    LightDescription d;
    d.falloff_end = radius;
    return d;
}

// `angle` is the full opening of the cone; the light's record is built from half of it.
inline LightDescription spot_light(f32 height, f32 angle)
{
    LightDescription d;
    d.type = LIGHT_TYPE_SPOT;
    d.falloff_end = height;
    d.spot_angle_end = angle;
    return d;
}

} // namespace ironfern::test
