// Render-state settings and shader bytecode as a shader library's programs carry them, through the render-state
// blocks and the resource manager's state and shader creators on the CPU device. The input: a pass list and a
// sampler list of 13-byte settings (u32 id, u8 kind, u32 value, u32 extra; each list a u32 count, cut to the bytes
// left), then stream-output entries (u8 count, 3 bytes each: start component, component count, output slot), then
// the remaining bytes as the bytecode of every stage. Nothing may crash, read outside the input or stay alive.
#include "checked_allocator.h"
#include "fuzz_target.h"
#include "quiet_d3d_settings.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"
#include "render/d3d11/render_state_blocks.h"

#include <cstring>

namespace {

using namespace ironfern;

struct StateInput {
    const u8 *data;
    size_t size;
    size_t at = 0;
    u32 u8_() { return at < size ? data[at++] : 0; }
    u32 u32_()
    {
        u32 v = 0;
        for (int i = 0; i < 4; ++i)
            v |= u8_() << (8 * i);
        return v;
    }
    // A list no longer than the bytes that are left can hold.
    void settings(Array<StateSetting> &out)
    {
        u32 count = u32_();
        const size_t room = (size - (at < size ? at : size)) / 13;
        if (count > room)
            count = u32(room);
        for (u32 i = 0; i < count; ++i) {
            StateSetting s;
            s.id = u32_();
            s.kind = u8(u8_());
            s.value = u32_();
            s.extra = u32_();
            out.push_back(s);
        }
    }
};

template <class Block> void apply_twice(Block &block, const Array<StateSetting> &list, D3DResourceManager &manager)
{
    block.apply(list, manager);
    // A job's re-application: the kind-1 settings with a value, on its own copy.
    Array<StateSetting> values(list.allocator());
    for (const StateSetting &s : list)
        if (s.kind == STATE_VARIABLE_BOUND)
            values.push_back({s.id, STATE_CONSTANT, s.value ^ s.extra, 0});
    Block copy = block;
    if (copy.variable_bound && !values.empty())
        copy.apply(values, manager);
}

} // namespace

IRONFERN_FUZZ_TARGET(render_state_blocks)
{
    fuzz::CheckedAllocator device_memory("render_state_blocks device"), memory("render_state_blocks");
    fuzz::QuietD3DSettings quiet(device_memory, memory);
    quiet.dxgi().adapters = &dxgi_fixed_adapter_table();
    {
        D3DRenderDevice device(nullptr);
        if (device.initialize(RenderDeviceSettings())) {
            D3DResourceManager manager(device, memory);
            StateInput in{data, size};
            Array<StateSetting> pass(memory), sampler(memory);
            in.settings(pass);
            in.settings(sampler);
            RasterizerStateBlock rasterizer;
            DepthStencilStateBlock depth_stencil;
            BlendStateBlock blend;
            SamplerStateBlock sampler_block;
            apply_twice(rasterizer, pass, manager);
            apply_twice(depth_stencil, pass, manager);
            apply_twice(blend, pass, manager);
            apply_twice(sampler_block, sampler, manager);

            D3D11_SO_DECLARATION_ENTRY entries[16];
            u32 entry_count = in.u8_() % 17;
            for (u32 i = 0; i < entry_count; ++i)
                entries[i] = {0, "TEXCOORD", i, u8(in.u8_()), u8(in.u8_()), u8(in.u8_())};
            Array<u8> bytecode(memory);
            for (size_t i = in.at; i < size; ++i)
                bytecode.push_back(data[i]);
            manager.release_vertex_shader(manager.create_vertex_shader(bytecode));
            manager.release_hull_shader(manager.create_hull_shader(bytecode));
            manager.release_domain_shader(manager.create_domain_shader(bytecode));
            manager.release_pixel_shader(manager.create_pixel_shader(bytecode));
            manager.release_compute_shader(manager.create_compute_shader(bytecode));
            ID3D11GeometryShader *streamed =
                manager.create_geometry_shader_with_stream_output(bytecode, entries, entry_count);
            // Kept on purpose: the manager releases what is still referenced when it goes.
            manager.create_geometry_shader(bytecode);
            manager.release_geometry_shader(streamed);
        }
    }
}
