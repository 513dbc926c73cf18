/*
 * Keeps a world's working copy of shading values and pushes it to the render side and to cloned
 * materials. A resource switch rebuilds the render objects, refills the settings bytes from the
 * default set and applies them. Later, blend mixes sets into the same bytes and the setters edit
 * them in place, but the render side sees none of it until apply runs. Lookups turn a name into a
 * byte offset through the resource's variables, and that one offset serves both the settings and a
 * set's values. Messages leave through post, whose null answer means there is nowhere to send.
 */
#include "render/shading_environment.h"

#include "foundation/log.h"
#include "render/material.h"
#include "render/material_manager.h"
#include "render/material_resource.h"
#include "render/message_list.h"
#include "render/render_object.h"
#include "render/render_world_proxy.h"
#include "render/shading_environment_resource.h"
#include "render/state_reflection_stream.h"
#include "resource/resource_manager.h"

#include <cstring>

namespace ironfern {

ShadingEnvironment::ShadingEnvironment(Allocator &world_allocator)
    : m_allocator("ShadingEnvironment", world_allocator, 1), m_settings(m_allocator), m_materials(m_allocator)
{}

ShadingEnvironment::~ShadingEnvironment()
{
    // Done in the body because the clones go back to m_allocator, which is still alive here; the
    // members are destroyed only afterwards, in reverse order of declaration.
    destroy_materials(nullptr);
}

// The render-side destroy goes out first, since its handle is read from the material that
// Material::destroy then frees. Clearing the list drops the freed pointers, so a second call finds
// nothing to do.
void ShadingEnvironment::destroy_materials(RenderWorldProxy *proxy)
{
    for (MaterialSetEntry &entry : m_materials) {
        // The render side would otherwise keep the material (and its streaming users) until the world ends.
        if (proxy && entry.material->handle != -1)
            proxy->destroy_object(u32(entry.material->handle));
        Material::destroy(m_allocator, entry.material);
    }
    m_materials.clear();
}

void ShadingEnvironment::set_resource(const ShadingEnvironmentResource *resource, RenderWorldProxy &proxy,
                                      ResourceManager *resources)
{
    m_resource = resource;
    if (!proxy.rendering_enabled() || !resource)
        return;
    if (handle != -1) {
        proxy.destroy_object(u32(handle));
        handle = -1;
    }
    // Must precede the posts below: post gives null while handle is -1, and the messages have to
    // address the new render side.
    proxy.create_shading_environment(*this);

    destroy_materials(&proxy);
    if (resources) {
        // A missing material resource only warns. The lookup still runs, and a null result leaves
        // the environment without materials.
        if (!resources->can_get(MaterialResource::RESOURCE_TYPE, resource->material))
            log_warning("ShadingEnvironment", "The active shading environment refers to a missing material resource.");
        const auto *materials =
            static_cast<const MaterialResource *>(resources->get(MaterialResource::RESOURCE_TYPE, resource->material));
        if (const MaterialManager *set = materials ? materials->set() : nullptr)
            for (const MaterialRecord &record : set->records)
                if (record.material)
                    m_materials.push_back({record.name, Material::make_clone(m_allocator, *record.material, 0)});
    }
    // The set's names ascend already; a short insertion sort keeps the order certain for the binary searches.
    for (u32 i = 1; i < m_materials.size(); ++i)
        for (u32 j = i; j > 0 && m_materials[j - 1].name > m_materials[j].name; --j) {
            const MaterialSetEntry t = m_materials[j];
            m_materials[j] = m_materials[j - 1];
            m_materials[j - 1] = t;
        }

    // The materials need their render handles before the list is posted, because each pair in the
    // message carries one.
    for (MaterialSetEntry &entry : m_materials)
        proxy.create_material(*entry.material);
    const u32 n = m_materials.size();
    // The 20 is where the pairs start, counted from the type id: 8 bytes of type id and handle,
    // which post has skipped, plus the 12 of head. Three materials therefore need 12 + 8 * 3 = 36
    // bytes here.
    if (char *out = post(SHADING_ENVIRONMENT_MATERIALS, 12 + 8 * n)) {
        const u32 head[3] = {0, 20, n};
        std::memcpy(out, head, sizeof head);
        for (u32 i = 0; i < n; ++i) {
            const u32 pair[2] = {m_materials[i].name, u32(m_materials[i].material->handle)};
            std::memcpy(out + 12 + 8 * i, pair, sizeof pair);
        }
    }
    // apply comes last because it reads the settings copied here and looks up the sorted materials
    // by name.
    copy_default_set();
    apply();
}

// Appends a message of data_size bytes after the type id and handle, and returns the place where
// the caller writes them. Null means no stream record, no render handle or a list without an
// allocator; callers then skip the write.
char *ShadingEnvironment::post(u32 operation, u32 data_size)
{
    if (!stream_link || !*stream_link || handle == -1)
        return nullptr;
    MessageList &list = (*stream_link)->update_lists[0];
    if (!list.allocator)
        return nullptr;
    MessageHeader *message = list.append(RENDER_OBJECT_TYPE_SHADING_ENVIRONMENT, u32(handle), operation, data_size);
    return message_payload(message) + MESSAGE_PAYLOAD_HEADER;
}

void ShadingEnvironment::copy_default_set()
{
    if (!m_resource)
        return;
    const ShadingSettingsSet *set = m_resource->find_set(SHADING_DEFAULT_SET);
    if (!set)
        return;
    // The settings take the set's exact size, so every later bounds check against
    // m_settings.size() follows the default set. Resizing may move the bytes and invalidate
    // pointers handed out by variable_pointer.
    m_settings.resize(set->values_size);
    if (set->values_size)
        std::memcpy(m_settings.data(), m_resource->set_values(*set), set->values_size);
}

// Sends the settings first, then the material bindings, then the shader bindings. The material
// bindings write to the clones directly, so they run even when post has nowhere to put a message.
void ShadingEnvironment::apply()
{
    if (!stream_link || !m_resource)
        return;
    const u32 length = m_settings.size();
    if (char *out = post(SHADING_ENVIRONMENT_SETTINGS, 8 + length)) {
        const u32 head[2] = {16, length};
        std::memcpy(out, head, sizeof head);
        if (length)
            std::memcpy(out + 8, m_settings.data(), length);
    }
    for (const MaterialValueBinding &b : m_resource->material_bindings) {
        Material *m = material(b.material);
        const ShadingVariable &v = m_resource->variables[b.variable];
        // Only scalars and vectors fit the four floats below. The sum is made in 64 bits so that a
        // large offset cannot wrap round and pass the test.
        if (!m || v.type > SHADING_VECTOR4 || v.offset == SHADING_VARIABLE_NO_OFFSET ||
            u64(v.offset) + shading_variable_element_size(v.type) > m_settings.size())
            continue;
        f32 f[4];
        std::memcpy(f, m_settings.data() + v.offset, shading_variable_element_size(v.type));
        switch (v.type) {
        case SHADING_SCALAR: m->set_scalar(b.material_variable, f[0]); break;
        case SHADING_VECTOR2: m->set_vector2(b.material_variable, f[0], f[1]); break;
        case SHADING_VECTOR3: m->set_vector3(b.material_variable, Vector3{f[0], f[1], f[2]}); break;
        default: m->set_vector4(b.material_variable, Vector4{f[0], f[1], f[2], f[3]}); break;
        }
    }
    for (const ShaderValueBinding &b : m_resource->shader_bindings) {
        const ShadingVariable &v = m_resource->variables[b.variable];
        const u64 size = m_resource->value_size(v);
        // A value outside the settings (no "default" set, or a variable without one) has nothing to send.
        if (v.offset == SHADING_VARIABLE_NO_OFFSET || u64(v.offset) + size > m_settings.size())
            continue;
        // The 24 bytes before the value are five words (20), the texture flag and three bytes of
        // padding. With the 8 bytes of type id and handle the value starts at 32, the offset
        // stored in head.
        if (char *out = post(SHADING_ENVIRONMENT_SHADER_VALUE, 24 + u32(size))) {
            const u32 head[5] = {32, u32(size), b.resource_slot, v.type, b.name};
            std::memcpy(out, head, sizeof head);
            out[20] = v.type == SHADING_TEXTURE ? 0 : 1;
            if (size)
                std::memcpy(out + 24, m_settings.data() + v.offset, size);
        }
    }
}

// Starts again from the default set, so single values written earlier are lost when that set
// exists. Pairs are blended in order, each over the result of the one before, so their order
// changes the outcome.
void ShadingEnvironment::blend(const ShadingBlendPair *pairs, u32 count)
{
    copy_default_set();
    for (u32 i = 0; i < count; ++i)
        blend_set(pairs[i].set, pairs[i].weight);
}

void ShadingEnvironment::blend_set(u32 set_name, f32 weight)
{
    if (!m_resource)
        return;
    const ShadingSettingsSet *set = m_resource->find_set(set_name);
    if (!set)
        return;
    const char *source = m_resource->set_values(*set);
    for (u32 i = 0; i < m_resource->variables.size(); ++i) {
        const ShadingVariable &v = m_resource->variables[i];
        const f32 b = weight * m_resource->set_weight(*set, i);
        // The paired comparison rejects a zero weight and also NaN, which would otherwise spread
        // into the settings.
        if (!(b > 0.0f || b < 0.0f) || v.type > SHADING_TEXTURE || v.offset == SHADING_VARIABLE_NO_OFFSET)
            continue;
        const u64 size = m_resource->value_size(v);
        if (size == 0 || u64(v.offset) + size > m_settings.size())
            continue;
        char *d = m_settings.data() + v.offset;
        const char *s = source + v.offset;
        if (v.type == SHADING_TEXTURE) {
            // A texture reference cannot be mixed, so it is replaced whole, and only above one
            // half; at exactly 0.5 the current one stays.
            if (b > 0.5f)
                std::memcpy(d, s, size);
            continue;
        }
        // Every four bytes are mixed as one float, which covers vectors and arrays alike. With b =
        // 0.25, a current 2 and a set value of 6 give 2 * 0.75 + 6 * 0.25 = 3.
        for (u64 at = 0; at + 4 <= size; at += 4) {
            f32 dv, sv;
            std::memcpy(&dv, d + at, 4);
            std::memcpy(&sv, s + at, 4);
            dv = dv * (1.0f - b) + sv * b;
            std::memcpy(d + at, &dv, 4);
        }
    }
}

void ShadingEnvironment::update()
{
    copy_default_set();
    blend_set(SHADING_DEFAULT_SET, 1.0f);
    apply();
}

// Finds the first entry whose name is not below the one sought, so it relies on the ascending
// order set_resource leaves. An empty list or an absent name gives null.
Material *ShadingEnvironment::material(u32 name) const
{
    u32 low = 0, high = m_materials.size();
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (m_materials[mid].name < name)
            low = mid + 1;
        else
            high = mid;
    }
    return low < m_materials.size() && m_materials[low].name == name ? m_materials[low].material : nullptr;
}

// The game-side clones stay in the list until the destructor or the next switch frees them, and
// the handles keep their values.
void ShadingEnvironment::unregister(RenderWorldProxy &proxy)
{
    for (MaterialSetEntry &entry : m_materials)
        if (entry.material->handle != -1)
            proxy.destroy_object(u32(entry.material->handle));
    if (handle != -1)
        proxy.destroy_object(u32(handle));
}

// The first variable with the name decides: if it has no storage the search ends with null. The
// type is not compared, so reading a vector as a scalar gives its first component. At offset 8, a
// request for 12 bytes needs settings of at least 20.
const char *ShadingEnvironment::value_of(u32 name, u32 bytes) const
{
    if (!m_resource)
        return nullptr;
    for (const ShadingVariable &v : m_resource->variables) {
        if (v.name != name)
            continue;
        if (v.offset == SHADING_VARIABLE_NO_OFFSET || u64(v.offset) + bytes > m_settings.size())
            return nullptr;
        return m_settings.data() + v.offset;
    }
    return nullptr;
}

char *ShadingEnvironment::value_of(u32 name, u32 bytes)
{
    // The cast only removes the const added for sharing the search; this overload runs on a
    // writable object.
    return const_cast<char *>(static_cast<const ShadingEnvironment *>(this)->value_of(name, bytes));
}

f32 ShadingEnvironment::scalar(u32 name) const
{
    f32 v = 0.0f;
    // Copied with memcpy because the settings are plain chars with no promise of float alignment.
    if (const char *p = value_of(name, 4))
        std::memcpy(&v, p, 4);
    return v;
}

ShadingVector2 ShadingEnvironment::vector2(u32 name) const
{
    ShadingVector2 v;
    if (const char *p = value_of(name, 8))
        std::memcpy(&v, p, 8);
    return v;
}

Vector3 ShadingEnvironment::vector3(u32 name) const
{
    Vector3 v{0.0f, 0.0f, 0.0f};
    if (const char *p = value_of(name, 12))
        std::memcpy(&v, p, 12);
    return v;
}

Vector4 ShadingEnvironment::vector4(u32 name) const
{
    Vector4 v{0.0f, 0.0f, 0.0f, 0.0f};
    if (const char *p = value_of(name, 16))
        std::memcpy(&v, p, 16);
    return v;
}

void ShadingEnvironment::set_scalar(u32 name, f32 value)
{
    if (char *p = value_of(name, 4))
        std::memcpy(p, &value, 4);
}

void ShadingEnvironment::set_vector2(u32 name, f32 x, f32 y)
{
    const f32 v[2] = {x, y};
    if (char *p = value_of(name, 8))
        std::memcpy(p, v, 8);
}

void ShadingEnvironment::set_vector3(u32 name, const Vector3 &value)
{
    const f32 v[3] = {value.x, value.y, value.z};
    if (char *p = value_of(name, 12))
        std::memcpy(p, v, 12);
}

void ShadingEnvironment::set_vector4(u32 name, const Vector4 &value)
{
    const f32 v[4] = {value.x, value.y, value.z, value.w};
    if (char *p = value_of(name, 16))
        std::memcpy(p, v, 16);
}

// The count is the resource's declared one and is not compared with the settings' size.
u32 ShadingEnvironment::array_elements(u32 name) const
{
    if (!m_resource)
        return 0;
    for (const ShadingVariable &v : m_resource->variables)
        if (v.name == name)
            return v.offset == SHADING_VARIABLE_NO_OFFSET ? 0 : v.element_count;
    return 0;
}

// Only the first four bytes are known to lie inside the settings; a caller walking further must
// keep to the variable's own extent. The pointer lasts until the settings are next resized by a
// switch, blend or update.
f32 *ShadingEnvironment::variable_pointer(u32 name)
{
    return reinterpret_cast<f32 *>(value_of(name, 4));
}

} // namespace ironfern
