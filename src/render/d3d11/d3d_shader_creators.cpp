// The resource manager's seven shader creators and six releases: one shader per distinct bytecode and stage,
// reference counted.
#include "foundation/log.h"
#include "platform/nvapi/nvapi.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/d3d11/d3d_resource_manager.h"

#include <cstring>

namespace ironfern {

namespace shader_creators_detail {

// `create` writes the new shader into the holder's slot and answers the device's result.
template <class Shader, class Create>
Shader *find_or_create_shader(ShaderCache<Shader> &cache, CriticalSection &lock, const Array<u8> &bytecode,
                              Create create, const char *message)
{
    // The lock is held from the lookup through the device call to the insertion. Two threads
    // asking for the same bytecode therefore cannot both create it: the second waits, finds the
    // first one's entry and takes a reference on it.
    ScopedCriticalSection hold(lock);
    // This key borrows the caller's bytes, which is enough for a lookup. An entry that stays in
    // the cache needs bytes of its own, made further down.
    const ShaderBytes key{bytecode.data(), bytecode.size()};
    u32 slot = cache.find(key);
    if (slot != cache.END) {
        // A hit calls neither `create` nor the allocator; the caller shares the existing shader
        // and owes one release for it.
        ShaderCacheEntry<Shader> &entry = cache.value(slot);
        ++entry.references;
        return entry.shader->get();
    }
    Allocator &allocator = cache.allocator();
    auto *holder = allocator.make_new<OwnedInterface<Shader>>();
    // A success code that comes with no shader counts as a refusal too. This is settled before
    // anything is inserted, so a failed request leaves no entry behind and a later one calls the
    // device again.
    if (FAILED(create(holder->out())) || !holder->get()) {
        log_warning("D3DResourceManager", message);
        allocator.make_delete(holder); // releases whatever the device left in it
        return nullptr;
    }
    // Empty bytecode still gets a one-byte block, so every entry owns an allocation that
    // release_cached_shader can hand back without a special case.
    auto *copy = static_cast<u8 *>(allocator.allocate(key.size ? key.size : 1, 16).pointer);
    if (key.size)
        std::memcpy(copy, key.bytes, key.size);
    // The entry is inserted under the borrowed key and then pointed at the copy. Both hold the
    // same bytes, so the key's content does not change, and the cache no longer depends on the
    // caller's array once this returns.
    slot = cache.find_or_insert(key);
    cache.entry(slot).key.bytes = copy;
    // The count starts at 1 for the request being answered. The entry owns the holder, and the
    // holder owns the device's interface.
    cache.value(slot) = {holder, 1};
    return holder->get();
}

// Finds the entry by walking the cache and comparing shader pointers, because the caller has the
// shader but not the bytecode that keys it. The cost grows with the number of cached shaders of
// that stage. A pointer that is not found falls out of the loop with nothing changed.
template <class Shader> void release_cached_shader(ShaderCache<Shader> &cache, CriticalSection &lock, Shader *shader)
{
    if (!shader)
        return;
    ScopedCriticalSection hold(lock);
    for (auto &entry : cache) {
        if (entry.value.shader->get() != shader)
            continue;
        // Two creations of the same bytecode leave the count at 2; the first release takes it to 1
        // and keeps the shader, the second takes it to 0 and destroys it.
        if (--entry.value.references == 0) {
            // Holder and key are copied out first, since the entry is not to be read once it is
            // removed. The key's bytes are freed only after the removal, which still needs them to
            // find the entry.
            OwnedInterface<Shader> *holder = entry.value.shader;
            const ShaderBytes key = entry.key;
            cache.remove(key);
            Allocator &allocator = cache.allocator();
            allocator.make_delete(holder);
            allocator.deallocate(const_cast<u8 *>(key.bytes));
        }
        // Leaving here also means the loop does not go on iterating over a cache that has just
        // lost an entry.
        return;
    }
}

// The two outputs that single-pass stereo draws both eyes with.
NvCustomSemantic stereo_semantic(u32 type, const char *name)
{
    // Zeroing the whole structure clears the fields not set below and supplies the name's
    // terminator: strncpy copies at most one byte less than the array holds, so the last byte
    // stays zero.
    NvCustomSemantic semantic;
    std::memset(&semantic, 0, sizeof semantic);
    semantic.version = NV_CUSTOM_SEMANTIC_VERSION;
    semantic.type = type;
    std::strncpy(semantic.name, name, sizeof semantic.name - 1);
    return semantic;
}

} // namespace shader_creators_detail

namespace shader_cd = shader_creators_detail;

// Creates through plain Direct3D, or through NVAPI when the device draws single-pass stereo. Both
// ways sit inside the callback, so they share the cache, the lock and the warning.
ID3D11VertexShader *D3DResourceManager::create_vertex_shader(const Array<u8> &bytecode)
{
    ID3D11Device *device = m_device->device();
    const bool stereo = m_device->single_pass_stereo();
    return shader_cd::find_or_create_shader(
        m_description_caches.vertex_shaders, m_input_layout_lock, bytecode,
        [&](ID3D11VertexShader **out) -> HRESULT {
            // A missing device is reported as a failed creation, so it takes the same path as a
            // refusal: a warning and a null result.
            if (!device)
                return E_FAIL;
            if (!stereo)
                return device->CreateVertexShader(bytecode.data(), bytecode.size(), nullptr, out);
            // A refusal here is final: a shader without the stereo outputs would draw one eye only.
            const NvCustomSemantic semantics[2] = {shader_cd::stereo_semantic(1, "NV_X_RIGHT"),
                                                   shader_cd::stereo_semantic(2, "NV_VIEWPORT_MASK")};
            // The description only points at the local semantics array, so both must stay in scope
            // until the NVAPI call has returned.
            NvCreateVertexShaderEx description;
            std::memset(&description, 0, sizeof description);
            description.version = NV_CREATE_VERTEX_SHADER_EX_VERSION;
            description.custom_semantic_count = 2;
            description.custom_semantics = semantics;
            // NVAPI answers with its own status type; it is turned into an HRESULT because
            // find_or_create_shader tests the result with FAILED.
            return NvAPI_D3D11_CreateVertexShaderEx(device, bytecode.data(), bytecode.size(), nullptr, &description,
                                                    out) == NVAPI_OK
                       ? S_OK
                       : E_FAIL;
        },
        "Failed creating vertex shader!");
}

ID3D11HullShader *D3DResourceManager::create_hull_shader(const Array<u8> &bytecode)
{
    ID3D11Device *device = m_device->device();
    // The feature level is tested before the cache is reached, so an unsupported stage takes no
    // lock and logs no warning. The other creators with a minimum level do the same.
    if (m_device->feature_level() < D3D_FEATURE_LEVEL_11_0)
        return nullptr;
    return shader_cd::find_or_create_shader(
        m_description_caches.hull_shaders, m_input_layout_lock, bytecode,
        [&](ID3D11HullShader **out) {
            return device ? device->CreateHullShader(bytecode.data(), bytecode.size(), nullptr, out) : E_FAIL;
        },
        "Failed creating hull shader!");
}

ID3D11DomainShader *D3DResourceManager::create_domain_shader(const Array<u8> &bytecode)
{
    ID3D11Device *device = m_device->device();
    if (m_device->feature_level() < D3D_FEATURE_LEVEL_11_0)
        return nullptr;
    return shader_cd::find_or_create_shader(
        m_description_caches.domain_shaders, m_input_layout_lock, bytecode,
        [&](ID3D11DomainShader **out) {
            return device ? device->CreateDomainShader(bytecode.data(), bytecode.size(), nullptr, out) : E_FAIL;
        },
        "Failed creating domain shader!");
}

ID3D11GeometryShader *D3DResourceManager::create_geometry_shader(const Array<u8> &bytecode)
{
    ID3D11Device *device = m_device->device();
    if (m_device->feature_level() < D3D_FEATURE_LEVEL_10_0)
        return nullptr;
    // Uses the same cache as the stream-output creator, so a reference taken by either one is
    // given back through release_geometry_shader.
    return shader_cd::find_or_create_shader(
        m_description_caches.geometry_shaders, m_input_layout_lock, bytecode,
        [&](ID3D11GeometryShader **out) {
            return device ? device->CreateGeometryShader(bytecode.data(), bytecode.size(), nullptr, out) : E_FAIL;
        },
        "Failed creating geometry shader!");
}

ID3D11GeometryShader *D3DResourceManager::create_geometry_shader_with_stream_output(
    const Array<u8> &bytecode, const D3D11_SO_DECLARATION_ENTRY *entries, u32 entry_count)
{
    ID3D11Device *device = m_device->device();
    if (m_device->feature_level() < D3D_FEATURE_LEVEL_10_0)
        return nullptr;
    return shader_cd::find_or_create_shader(
        m_description_caches.geometry_shaders, m_input_layout_lock, bytecode,
        [&](ID3D11GeometryShader **out) -> HRESULT {
            // Adds up the bytes written per vertex to each output slot, at 4 bytes a component.
            // Entries of 4 and 2 components in slot 0 give 16 + 8 = 24. With null entries the loop
            // is skipped and the strides stay 0.
            UINT strides[D3D11_SO_BUFFER_SLOT_COUNT] = {};
            for (u32 i = 0; entries && i < entry_count; ++i) {
                // The slot comes from data: one past the four strides would write beyond them.
                if (entries[i].OutputSlot >= D3D11_SO_BUFFER_SLOT_COUNT)
                    return E_INVALIDARG;
                strides[entries[i].OutputSlot] += 4 * UINT(entries[i].ComponentCount);
            }
            if (!device)
                return E_FAIL;
            // Only the first stride is passed: only output slot 0 is written.
            return device->CreateGeometryShaderWithStreamOutput(bytecode.data(), bytecode.size(), entries, entry_count,
                                                                strides, 1, 0xffffffffu, nullptr, out);
        },
        "Failed creating geometry shader with stream out!");
}

ID3D11PixelShader *D3DResourceManager::create_pixel_shader(const Array<u8> &bytecode)
{
    ID3D11Device *device = m_device->device();
    // There is no feature-level test here, so failure always goes through the callback and is
    // warned about.
    return shader_cd::find_or_create_shader(
        m_description_caches.pixel_shaders, m_input_layout_lock, bytecode,
        [&](ID3D11PixelShader **out) {
            return device ? device->CreatePixelShader(bytecode.data(), bytecode.size(), nullptr, out) : E_FAIL;
        },
        "Failed creating pixel shader!");
}

ID3D11ComputeShader *D3DResourceManager::create_compute_shader(const Array<u8> &bytecode)
{
    ID3D11Device *device = m_device->device();
    if (m_device->feature_level() < D3D_FEATURE_LEVEL_10_0)
        return nullptr;
    return shader_cd::find_or_create_shader(
        m_description_caches.compute_shaders, m_input_layout_lock, bytecode,
        [&](ID3D11ComputeShader **out) {
            // The result is only tested by find_or_create_shader, which turns a failure into a
            // null shader; make_stage in the pass then leaves the compute stage out.
            return device ? device->CreateComputeShader(bytecode.data(), bytecode.size(), nullptr, out) : E_FAIL;
        },
        "Failed creating compute shader!");
}

void D3DResourceManager::release_vertex_shader(ID3D11VertexShader *shader)
{
    // Each release must name the cache its creator filled, since only that one is searched. Here
    // and below the lock is the one the creators hold.
    shader_cd::release_cached_shader(m_description_caches.vertex_shaders, m_input_layout_lock, shader);
}
void D3DResourceManager::release_hull_shader(ID3D11HullShader *shader)
{
    shader_cd::release_cached_shader(m_description_caches.hull_shaders, m_input_layout_lock, shader);
}
void D3DResourceManager::release_domain_shader(ID3D11DomainShader *shader)
{
    shader_cd::release_cached_shader(m_description_caches.domain_shaders, m_input_layout_lock, shader);
}
void D3DResourceManager::release_geometry_shader(ID3D11GeometryShader *shader)
{
    // Takes shaders from both geometry creators, with or without stream output.
    shader_cd::release_cached_shader(m_description_caches.geometry_shaders, m_input_layout_lock, shader);
}
void D3DResourceManager::release_pixel_shader(ID3D11PixelShader *shader)
{
    shader_cd::release_cached_shader(m_description_caches.pixel_shaders, m_input_layout_lock, shader);
}
void D3DResourceManager::release_compute_shader(ID3D11ComputeShader *shader)
{
    shader_cd::release_cached_shader(m_description_caches.compute_shaders, m_input_layout_lock, shader);
}

} // namespace ironfern
