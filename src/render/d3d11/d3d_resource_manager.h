// The Direct3D 11 device's store of GPU objects by render resource handle: an indirection array from handle index
// to a slot of the handle type's record table (0xffffffff: none), eight record tables with free lists reused last
// freed first, the interpreter of resource-context packets, and the reference-counted input-layout cache. Owns the
// constant buffer manager, the texture and geometry creators and the render-target copy cache (whose lock lets
// render jobs reach it). Everything by handle runs on the renderer thread, except buffer updates, which
// deferred-context workers may issue (the geometry creator serialises its use of the immediate context);
// get_input_layout / release_input_layout may be called from render jobs and take the manager's one lock. An index
// never created, already released or out of range resolves to nothing, so releases, updates and copies of it change
// nothing.
#pragma once

#include "foundation/array.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "render/d3d11/buffer_record.h"
#include "render/d3d11/d3d_constant_buffer_manager.h"
#include "render/d3d11/d3d_description_caches.h"
#include "render/d3d11/d3d_geometry_creator.h"
#include "render/d3d11/d3d_render_target_copy_cache.h"
#include "render/d3d11/d3d_shader_stage.h"
#include "render/d3d11/d3d_texture_creator.h"
#include "render/d3d11/render_target_record.h"
#include "render/d3d11/texture_record.h"
#include "render/d3d11/vertex_declaration_record.h"

namespace ironfern {

class D3DContextExecutor;
class D3DRenderDevice;
struct D3DShader;
class RenderResourceContext;
struct RenderResource;

struct InputLayoutKey {
    const D3DShaderStage *stage;
    u32 element_count;
    const D3D11_INPUT_ELEMENT_DESC *elements;
};
u32 input_layout_key_hash(const InputLayoutKey &key);

template <class Record> struct RecordTable {
    explicit RecordTable(Allocator &allocator) : records(allocator), free_slots(allocator) {}
    Array<Record> records;
    Array<u32> free_slots;
};

class D3DResourceManager {
public:
    static constexpr u32 NO_SLOT = 0xffffffff;

    D3DResourceManager(D3DRenderDevice &device, Allocator &backing);
    ~D3DResourceManager();
    D3DResourceManager(const D3DResourceManager &) = delete;
    D3DResourceManager &operator=(const D3DResourceManager &) = delete;

    void execute_resource_context(RenderResourceContext &context, ID3D11DeviceContext *device_context);
    // `description` begins with its handle word; data is the texture's subresource pointers or null.
    void create_resource(const void *description, const Array<const void *> *data);
    // A vertex, index or raw buffer with its initial contents (or a transient buffer's CPU data), a constant buffer
    // (data not read); any other type as create_resource without data.
    void create_buffer_resource(const void *description, const void *data);
    void create_resources(const Array<const void *> &descriptions);
    void release_resource(const void *description);
    void release_resources(const Array<const void *> &descriptions);
    // Rebuilds a 2D texture with another mip chain, keeping the mips both chains share; `data` holds the new top
    // mips (at least new − old of them when growing).
    void replace_texture(ID3D11DeviceContext *context, const TextureHeader &old_texture,
                         const TextureHeader &new_texture, const Array<const void *> *data);
    void copy_resource(ID3D11DeviceContext *context, u32 destination, u32 source, const D3D11_BOX *box,
                       const u32 point[3], u32 source_mask, u32 destination_mask);
    void update_resource(ID3D11DeviceContext *context, const TextureHeader &update, const Array<const void *> &data);
    // Buffer handles (types 4-7): `size` bytes of `data` at byte `offset` (constant buffers are written whole from
    // their start, on the executor's context under its GPU mask). `description` begins with the handle and is the
    // buffer's whole description.
    void update_resource(D3DContextExecutor &executor, const void *description, u32 offset, u32 size, const void *data);
    void update_texture_region(ID3D11DeviceContext *context, const TextureHeader &texture,
                               const TextureSubresourceSelector &selector, const TextureRegionOrigin &origin,
                               const TextureRegionExtent &extent, const void *data);

    ID3D11InputLayout *get_input_layout(const InputLayoutKey &key);
    void release_input_layout(ID3D11InputLayout *layout);
    void record_input_layout(u32 declaration, const D3DShaderStage *stage, ID3D11InputLayout *layout);
    void drop_shader_layouts(const D3DShaderStage *stage);

    // State objects, one per distinct description (compared byte for byte, so build descriptions zero-filled). The
    // cache keeps the object until the manager goes; the caller takes no reference. Null when the device refuses
    // (warned under "D3DResourceManager"; nothing cached, so the next request tries again). Any thread: lookups
    // and insertions take the manager's lock.
    ID3D11RasterizerState *create_rasterizer_state(const D3D11_RASTERIZER_DESC &desc);
    ID3D11DepthStencilState *create_depth_stencil_state(const D3D11_DEPTH_STENCIL_DESC &desc);
    ID3D11BlendState *create_blend_state(const D3D11_BLEND_DESC &desc);
    ID3D11SamplerState *create_sampler_state(const D3D11_SAMPLER_DESC &desc);

    // Shaders, one per distinct bytecode and stage, each request taking one reference that a release of the same
    // stage gives back; the last release destroys the shader. Null, with nothing cached, when the device refuses
    // (warned) or, silently, when the feature level is below the stage's (compute and geometry 10_0, hull and
    // domain 11_0). Geometry shaders with and without stream output share one cache keyed by the bytecode alone.
    ID3D11VertexShader *create_vertex_shader(const Array<u8> &bytecode);
    ID3D11HullShader *create_hull_shader(const Array<u8> &bytecode);
    ID3D11DomainShader *create_domain_shader(const Array<u8> &bytecode);
    ID3D11GeometryShader *create_geometry_shader(const Array<u8> &bytecode);
    ID3D11GeometryShader *create_geometry_shader_with_stream_output(const Array<u8> &bytecode,
                                                                    const D3D11_SO_DECLARATION_ENTRY *entries,
                                                                    u32 entry_count);
    ID3D11PixelShader *create_pixel_shader(const Array<u8> &bytecode);
    ID3D11ComputeShader *create_compute_shader(const Array<u8> &bytecode);
    // A null shader or one the stage's cache does not hold changes nothing.
    void release_vertex_shader(ID3D11VertexShader *shader);
    void release_hull_shader(ID3D11HullShader *shader);
    void release_domain_shader(ID3D11DomainShader *shader);
    void release_geometry_shader(ID3D11GeometryShader *shader);
    void release_pixel_shader(ID3D11PixelShader *shader);
    void release_compute_shader(ID3D11ComputeShader *shader);

    // The record of a live handle of that type, or null.
    TextureRecord *texture(u32 handle);
    // Types 1 to 3.
    RenderTargetRecord *render_target(u32 handle);
    VertexDeclarationRecord *declaration(u32 handle);
    D3DShader *shader(u32 handle);
    // True the first time it is asked for a shader handle since the handle's last creation (any thread): jobs that
    // cannot use a shader warn once for it.
    bool first_shader_warning(u32 handle);
    BufferRecord *vertex_buffer(u32 handle);
    BufferRecord *index_buffer(u32 handle);
    RawBufferRecord *raw_buffer(u32 handle);
    ConstantBufferSlot *constant_buffer(u32 handle);
    u32 slot_of(u32 handle) const;
    u32 indirection_size() const { return m_indirection.size(); }
    u32 input_layout_count() const { return m_input_layouts.size(); }
    D3DTextureCreator &texture_creator() { return *m_texture_creator; }
    D3DGeometryCreator &geometry_creator() { return *m_geometry_creator; }
    D3DConstantBufferManager &constant_buffer_manager() { return *m_constant_buffer_manager; }
    D3DRenderTargetCopyCache &copy_cache() { return *m_copy_cache; }
    // What the copy cache answers for a target bound for output that a shader also reads (any render job's thread).
    RenderTargetRecord *render_target_copy(ID3D11DeviceContext *context, i32 &copy_allowance,
                                           const RenderResource &description, const RenderTargetRecord &target)
    {
        return m_copy_cache->render_target_copy(context, copy_allowance, description, target);
    }
    Allocator &allocator() { return m_allocator; }

private:
    struct InputLayoutEntry {
        u32 hash;
        const D3DShaderStage *stage;
        u32 element_count;
        D3D11_INPUT_ELEMENT_DESC *elements; // the entry's own copy
        OwnedInterface<ID3D11InputLayout> *layout;
        u32 references;
    };

    u32 take_slot(u32 type);
    void give_slot(u32 type, u32 slot);
    void release_declaration(VertexDeclarationRecord &record);
    // Its vertex stages' layouts dropped from every declaration, then its passes destroyed and the record freed.
    void release_shader(D3DShader *&shader);
    // Takes the handle's slot and makes its object; a type without a table takes nothing.
    void create_any(const void *description, const Array<const void *> *texture_data, const void *buffer_data);
    // Types 1 to 3: makes the target and clears it once (colour 0, depth 1, stencil 0).
    void create_render_target(u32 slot, RenderResource &description);
    void release_render_targets();

    ProxyAllocator m_allocator;
    D3DRenderDevice *m_device;
    Array<u32> m_indirection;
    RecordTable<D3DShader *> m_shaders;
    RecordTable<RenderTargetRecord> m_render_targets;
    RecordTable<TextureRecord> m_textures;
    RecordTable<BufferRecord> m_vertex_buffers;
    RecordTable<BufferRecord> m_index_buffers;
    RecordTable<ConstantBufferSlot> m_constant_buffers;
    RecordTable<RawBufferRecord> m_raw_buffers;
    RecordTable<VertexDeclarationRecord> m_declarations;
    Array<InputLayoutEntry> m_input_layouts;
    Array<u32> m_warned_shaders; // guarded by m_input_layout_lock
    CriticalSection m_input_layout_lock{4000};
    D3DConstantBufferManager *m_constant_buffer_manager = nullptr;
    D3DTextureCreator *m_texture_creator = nullptr;
    // Guarded by m_input_layout_lock, the manager's one lock.
    D3DDescriptionCaches m_description_caches{m_allocator};
    D3DGeometryCreator *m_geometry_creator = nullptr;
    D3DRenderTargetCopyCache *m_copy_cache = nullptr;
};

} // namespace ironfern
