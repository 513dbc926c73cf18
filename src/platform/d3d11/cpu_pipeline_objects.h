// Shaders, input layouts and state objects of the CPU render device. A shader keeps a copy of its bytecode (from the
// device's allocator) and its id; an input layout keeps its elements with their semantic names copied; a state
// object keeps its description, by whose bytes the device finds an identical one. Freed with their last Release.
// Used on the device's thread.
#pragma once

#include "foundation/allocator.h"
#include "platform/d3d11/cpu_object.h"
#include "platform/d3d11/shader_bytecode.h"

#include <cstring>

namespace ironfern {

Allocator &cpu_device_allocator(CpuDevice &device);

template <class Interface> class CpuShader final : public CpuObject<Interface> {
public:
    // `bytes` is a block of the device's allocator holding the bytecode; the shader owns it from here.
    CpuShader(CpuDevice &device, CpuObjectKind kind, ShaderStage stage, std::uint8_t *bytes, std::size_t size,
              std::uint64_t id)
        : CpuObject<Interface>(device, kind, size), m_stage(stage), m_bytes(bytes), m_size(size), m_id(id)
    {}
    ~CpuShader() override { cpu_device_allocator(this->m_device).deallocate(m_bytes); }

    ShaderStage stage() const { return m_stage; }
    std::uint64_t id() const { return m_id; }
    const std::uint8_t *bytes() const { return m_bytes; }
    std::size_t size() const { return m_size; }

private:
    ShaderStage m_stage;
    std::uint8_t *m_bytes;
    std::size_t m_size;
    std::uint64_t m_id;
};

using CpuVertexShader = CpuShader<ID3D11VertexShader>;
using CpuHullShader = CpuShader<ID3D11HullShader>;
using CpuDomainShader = CpuShader<ID3D11DomainShader>;
using CpuGeometryShader = CpuShader<ID3D11GeometryShader>;
using CpuPixelShader = CpuShader<ID3D11PixelShader>;
using CpuComputeShader = CpuShader<ID3D11ComputeShader>;

class CpuInputLayout final : public CpuObject<ID3D11InputLayout> {
public:
    // `elements` is a block of the device's allocator: `count` elements followed by their names.
    CpuInputLayout(CpuDevice &device, D3D11_INPUT_ELEMENT_DESC *elements, UINT count, std::uint64_t bytes)
        : CpuObject(device, CpuObjectKind::input_layout, bytes), m_elements(elements), m_count(count)
    {}
    ~CpuInputLayout() override { cpu_device_allocator(m_device).deallocate(m_elements); }

    const D3D11_INPUT_ELEMENT_DESC *elements() const { return m_elements; }
    UINT count() const { return m_count; }

private:
    D3D11_INPUT_ELEMENT_DESC *m_elements;
    UINT m_count;
};

template <class Interface, class Desc> class CpuState final : public CpuObject<Interface> {
public:
    CpuState(CpuDevice &device, CpuObjectKind kind, const Desc &desc) : CpuObject<Interface>(device, kind, 0)
    {
        std::memcpy(&m_desc, &desc, sizeof desc);
    }
    void GetDesc(Desc *out) override
    {
        if (out)
            *out = m_desc;
    }
    const Desc &desc() const { return m_desc; }
    bool same(const Desc &desc) const { return std::memcmp(&m_desc, &desc, sizeof desc) == 0; }

private:
    Desc m_desc;
};

using CpuRasterizerState = CpuState<ID3D11RasterizerState, D3D11_RASTERIZER_DESC>;
using CpuDepthStencilState = CpuState<ID3D11DepthStencilState, D3D11_DEPTH_STENCIL_DESC>;
using CpuBlendState = CpuState<ID3D11BlendState, D3D11_BLEND_DESC>;
using CpuSamplerState = CpuState<ID3D11SamplerState, D3D11_SAMPLER_DESC>;

} // namespace ironfern
