// One object of every kind a context binds, made on a CpuDeviceProbe's device: shaders of the six stages (SBC1),
// an input layout, vertex, index, constant, stream-output and dynamic buffers, a texture with a shader-resource view,
// a colour target, a depth target, an unordered-access texture, a sampler and the three states. Released in reverse
// order when the set goes. The probe's thread only.
#pragma once

#include "support/cpu_device_probe.h"
#include "writers/sbc1_writer.h"

#include <type_traits>
#include <vector>

namespace ironfern::test {

// The constructor fills the public pointers and the destructor gives back one reference for each
// object listed in m_made. The pointers are borrowed: a test that releases one must have added a
// reference first. A failed creation is reported by EXPECT and leaves construction running, so a
// later step may meet a null pointer.
class CpuBindableObjects {
public:
    explicit CpuBindableObjects(ID3D11Device *device) : m_device(device)
    {
        // Kept in a local because the input layout below is created against this bytecode's input
        // signature, which must contain POSITION 0.
        const auto vs_code = sbc1_bytecode(ShaderStage::vertex, "mesh_vs", {{"POSITION", 0}});
        make_shader(ShaderStage::vertex, vs_code, &vs);
        make_shader(ShaderStage::hull, sbc1_bytecode(ShaderStage::hull, "patch_hs"), &hs);
        make_shader(ShaderStage::domain, sbc1_bytecode(ShaderStage::domain, "patch_ds"), &ds);
        make_shader(ShaderStage::geometry, sbc1_bytecode(ShaderStage::geometry, "fins_gs"), &gs);
        make_shader(ShaderStage::pixel, sbc1_bytecode(ShaderStage::pixel, "lit_ps"), &ps);
        make_shader(ShaderStage::compute, sbc1_bytecode(ShaderStage::compute, "cull_cs"), &cs);
        // Three floats from slot 0 at offset 0, 12 bytes per vertex.
        const D3D11_INPUT_ELEMENT_DESC position{
            "POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
        EXPECT_EQ(device->CreateInputLayout(&position, 1, vs_code.data(), vs_code.size(), &layout), S_OK);
        keep(layout);
        // Room for four of the layout's 12-byte positions.
        vertices = buffer(48, D3D11_BIND_VERTEX_BUFFER);
        // Six 16-bit indices or three 32-bit ones.
        indices = buffer(12, D3D11_BIND_INDEX_BUFFER);
        // Direct3D 11 wants constant buffer sizes in multiples of 16 bytes, so this is the
        // smallest.
        constants = buffer(16, D3D11_BIND_CONSTANT_BUFFER);
        // Both flags, so the buffer can be bound as a stream-output target and then as a vertex
        // source.
        stream_out = buffer(64, D3D11_BIND_STREAM_OUTPUT | D3D11_BIND_VERTEX_BUFFER);
        // Dynamic usage needs CPU write access, and makes this the one buffer of the set that can
        // be mapped for writing.
        dynamic_constants = buffer(16, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE);
        // Bindable as input and as output, so a test can put the same resource on both sides
        // through texture_view and texture_as_target.
        texture = texture2d(DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET);
        target = texture2d(DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET);
        depth = texture2d(DXGI_FORMAT_D24_UNORM_S8_UINT, D3D11_BIND_DEPTH_STENCIL);
        // Like texture, this one has a view for writing and a view for reading.
        storage = texture2d(DXGI_FORMAT_R32_FLOAT, D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_SHADER_RESOURCE);
        // A null description gives a view of the whole resource in its own format; the other views
        // here do the same.
        EXPECT_EQ(device->CreateShaderResourceView(texture, nullptr, &texture_view), S_OK);
        keep(texture_view);
        EXPECT_EQ(device->CreateRenderTargetView(texture, nullptr, &texture_as_target), S_OK);
        keep(texture_as_target);
        EXPECT_EQ(device->CreateRenderTargetView(target, nullptr, &target_view), S_OK);
        keep(target_view);
        EXPECT_EQ(device->CreateDepthStencilView(depth, nullptr, &depth_view), S_OK);
        keep(depth_view);
        EXPECT_EQ(device->CreateUnorderedAccessView(storage, nullptr, &storage_view), S_OK);
        keep(storage_view);
        EXPECT_EQ(device->CreateShaderResourceView(storage, nullptr, &storage_read_view), S_OK);
        keep(storage_read_view);
        // Wraps in U and V and clamps in W. The mip range 0 to 1000 leaves every level of a
        // texture in reach.
        const D3D11_SAMPLER_DESC sampler_desc{D3D11_FILTER_MIN_MAG_MIP_LINEAR,
                                              D3D11_TEXTURE_ADDRESS_WRAP,
                                              D3D11_TEXTURE_ADDRESS_WRAP,
                                              D3D11_TEXTURE_ADDRESS_CLAMP,
                                              0.0f,
                                              1,
                                              D3D11_COMPARISON_NEVER,
                                              {0, 0, 0, 0},
                                              0.0f,
                                              1000.0f};
        EXPECT_EQ(device->CreateSamplerState(&sampler_desc, &sampler), S_OK);
        keep(sampler);
        // The last four numbers are depth clip on, scissor on, multisample off and line
        // antialiasing off. With scissor on, a draw that uses this state needs a scissor rectangle
        // set, or it covers no pixels.
        rasterizer_desc = {D3D11_FILL_SOLID, D3D11_CULL_BACK, 0, 0, 0.0f, 0.0f, 1, 1, 0, 0};
        EXPECT_EQ(device->CreateRasterizerState(&rasterizer_desc, &rasterizer), S_OK);
        keep(rasterizer);
        // A stencil operation that changes nothing, used for both faces; it has no link to the
        // keep() method.
        const D3D11_DEPTH_STENCILOP_DESC keep_op{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                                 D3D11_COMPARISON_ALWAYS};
        // Depth test and depth writes on with LESS, stencil off; the 0xff masks are the stencil
        // read and write masks.
        depth_state_desc = {1, D3D11_DEPTH_WRITE_MASK_ALL, D3D11_COMPARISON_LESS, 0, 0xff, 0xff, keep_op, keep_op};
        EXPECT_EQ(device->CreateDepthStencilState(&depth_state_desc, &depth_state), S_OK);
        keep(depth_state);
        // Zeroing first leaves alpha-to-coverage and independent blending off, so the device uses
        // entry 0 for all targets, though the loop fills every entry.
        blend_desc = {};
        // Blending is enabled, but one times the source plus zero times the target gives the
        // source unchanged. The 0xf writes all four channels.
        for (auto &rt : blend_desc.RenderTarget)
            rt = {1,
                  D3D11_BLEND_ONE,
                  D3D11_BLEND_ZERO,
                  D3D11_BLEND_OP_ADD,
                  D3D11_BLEND_ONE,
                  D3D11_BLEND_ZERO,
                  D3D11_BLEND_OP_ADD,
                  0xf};
        EXPECT_EQ(device->CreateBlendState(&blend_desc, &blend), S_OK);
        keep(blend);
    }

    // Reverse order lets views go before the resources they were made on, and the input layout
    // before the shaders.
    ~CpuBindableObjects()
    {
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
            (*it)->Release();
    }
    // A copy would hold the same pointers and release each object a second time.
    CpuBindableObjects(const CpuBindableObjects &) = delete;
    CpuBindableObjects &operator=(const CpuBindableObjects &) = delete;

    // Creates a buffer without initial data and keeps its reference, so the caller must not
    // release the result. Returns null after a recorded failure. Tests can call it for further
    // buffers, which live as long as the set.
    ID3D11Buffer *buffer(UINT bytes, UINT binds, D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT cpu_access = 0)
    {
        const D3D11_BUFFER_DESC d{bytes, usage, binds, cpu_access, 0, 0};
        ID3D11Buffer *b = nullptr;
        EXPECT_EQ(m_device->CreateBuffer(&d, nullptr, &b), S_OK);
        keep(b);
        return b;
    }
    // A 4 by 4 texture with one mip, one slice and one sample, on the same ownership terms as
    // buffer().
    ID3D11Texture2D *texture2d(DXGI_FORMAT format, UINT binds)
    {
        const D3D11_TEXTURE2D_DESC d{4, 4, 1, 1, format, {1, 0}, D3D11_USAGE_DEFAULT, binds, 0, 0};
        ID3D11Texture2D *t = nullptr;
        EXPECT_EQ(m_device->CreateTexture2D(&d, nullptr, &t), S_OK);
        keep(t);
        return t;
    }

    ID3D11VertexShader *vs = nullptr;
    ID3D11HullShader *hs = nullptr;
    ID3D11DomainShader *ds = nullptr;
    ID3D11GeometryShader *gs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11ComputeShader *cs = nullptr;
    // Indexed by int(ShaderStage); make_shader stores the id of each stage's bytecode here.
    std::uint64_t ids[int(ShaderStage::count)] = {};
    ID3D11InputLayout *layout = nullptr;
    ID3D11Buffer *vertices = nullptr, *indices = nullptr, *constants = nullptr, *stream_out = nullptr,
                 *dynamic_constants = nullptr;
    ID3D11Texture2D *texture = nullptr, *target = nullptr, *depth = nullptr, *storage = nullptr;
    ID3D11ShaderResourceView *texture_view = nullptr, *storage_read_view = nullptr;
    ID3D11RenderTargetView *texture_as_target = nullptr, *target_view = nullptr;
    ID3D11DepthStencilView *depth_view = nullptr;
    ID3D11UnorderedAccessView *storage_view = nullptr;
    ID3D11SamplerState *sampler = nullptr;
    ID3D11RasterizerState *rasterizer = nullptr;
    ID3D11DepthStencilState *depth_state = nullptr;
    ID3D11BlendState *blend = nullptr;
    // The three descriptions stay available after construction, so a test can compare them with
    // what a state object reports.
    D3D11_RASTERIZER_DESC rasterizer_desc{};
    D3D11_DEPTH_STENCIL_DESC depth_state_desc{};
    D3D11_BLEND_DESC blend_desc{};

private:
    // Takes over the creation reference without adding one. Null is skipped, so a failed creation
    // cannot break the destructor's loop.
    void keep(IUnknown *object)
    {
        if (object)
            m_made.push_back(object);
    }
    // T picks the creation call, while stage only picks the slot in ids, so the two must agree at
    // every call.
    template <class T> void make_shader(ShaderStage stage, const std::vector<std::uint8_t> &code, T **out)
    {
        HRESULT hr = E_FAIL;
        // The branches must be resolved at compile time, because out has type T** and fits just
        // one of the creation calls. Any type not named here falls through to the compute shader.
        if constexpr (std::is_same_v<T, ID3D11VertexShader>)
            hr = m_device->CreateVertexShader(code.data(), code.size(), nullptr, out);
        else if constexpr (std::is_same_v<T, ID3D11HullShader>)
            hr = m_device->CreateHullShader(code.data(), code.size(), nullptr, out);
        else if constexpr (std::is_same_v<T, ID3D11DomainShader>)
            hr = m_device->CreateDomainShader(code.data(), code.size(), nullptr, out);
        else if constexpr (std::is_same_v<T, ID3D11GeometryShader>)
            hr = m_device->CreateGeometryShader(code.data(), code.size(), nullptr, out);
        else if constexpr (std::is_same_v<T, ID3D11PixelShader>)
            hr = m_device->CreatePixelShader(code.data(), code.size(), nullptr, out);
        else
            hr = m_device->CreateComputeShader(code.data(), code.size(), nullptr, out);
        EXPECT_EQ(hr, S_OK);
        // Computed from the bytecode alone, so the id is filled in even when the creation failed.
        ids[int(stage)] = shader_bytecode_id(code.data(), code.size());
        keep(*out);
    }

    // No reference is added, so the device must outlive the set.
    ID3D11Device *m_device;
    // In creation order, one reference per entry; the destructor walks it backwards.
    std::vector<IUnknown *> m_made;
};

} // namespace ironfern::test
