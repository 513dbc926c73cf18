/*
 * Keeps the shaders and templates of loaded shader libraries in tables sorted by id, and turns a
 * shader name into per-layer data blocks for an instance. Adding a library evaluates its
 * candidates' conditions, admits the templates that pass, then registers the selectors that have
 * at least one of them; adding the same library again updates it in place. Each library leaves a
 * holder listing the ids it counted, and removal works from that list. Binding picks one template
 * per layer, builds a fresh block and carries matching values over from the old one. Tables change
 * under one lock that nested calls take again, so it must be re-entrant; layer lists alone are
 * read without it. Library descs are pointed to, not copied, so they must stay alive while their
 * templates or blocks are in use.
 */
#include "render/shader_manager.h"

#include "foundation/expression_machine.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/global_variable_mapping.h"
#include "render/render_globals.h"
#include "render/render_resource_context.h"
#include "render/shader_variable_block.h"

#include <algorithm>
#include <cstring>

namespace ironfern {

namespace shader_manager_detail {

// The resource type sits in the top 8 bits and an all-ones index in the low 24 marks a handle that
// has no GPU object yet. NO_RESOURCE is the same index without a type.
constexpr u32 NO_TEMPLATE_INDEX = HANDLE_SHADER << 24 | 0xffffff;
constexpr u32 NO_CONSTANT_BUFFER = HANDLE_CONSTANT_BUFFER << 24 | 0xffffff;
constexpr u32 NO_RESOURCE = 0xffffff;

// A range test: it relies on the constant buffer kinds, shared ones included, being numbered from
// 0 up to BINDING_CONSTANT_BUFFER_2. A new kind inserted among them changes which bindings count
// towards the layout index k used throughout this code.
bool is_constant_buffer_kind(u32 kind)
{
    return kind <= BINDING_CONSTANT_BUFFER_2;
}
bool is_resource_kind(u32 kind)
{
    return kind >= 3 && kind <= 6;
}

// Conditions are game data: one that does not hold its own extent never reaches the machine.
RenderConditionResult evaluate(const Array<u8> &condition, const RenderIntrinsicNode *first)
{
    // The length test comes first so that expression_size is not run on fewer than 8 bytes. A
    // condition rejected here reports ok = false, which the two callers read differently:
    // add_shaders_locked lets the candidate in, select_template passes it over.
    if (condition.size() < 8 || expression_size(condition.data()) > condition.size())
        return {0, false};
    void *scratch[4] = {};
    return evaluate_render_condition(condition.data(), first, scratch);
}

// The bytes come back unset; each caller fills the part it uses.
void *raw(Allocator &allocator, u64 size, u32 alignment)
{
    MemoryBlock block = allocator.allocate(size, alignment);
    if (!block.pointer)
        allocation_failed(allocator, size, alignment);
    return block.pointer;
}

bool contains(const Array<u32> &list, u32 value)
{
    for (u32 v : list)
        if (v == value)
            return true;
    return false;
}

} // namespace shader_manager_detail

using namespace shader_manager_detail;

ShaderManager::ShaderManager(Allocator &allocator, u32 renderer_thread_id)
    : m_allocator(&allocator), m_renderer_thread_id(renderer_thread_id), m_templates(allocator),
      m_retired_layers(allocator), m_shaders(allocator), m_shared_buffers(allocator), m_conditions(allocator),
      m_template_holders(allocator), m_shader_holders(allocator)
{
    // Without the render globals (tools, some tests) conditions resolve nothing: they fail, which admits every
    // template at load and selects no conditional candidate at bind.
    if (render_globals_initialized())
        register_render_condition_intrinsics(m_conditions, render_settings(), render_caps(),
                                             render_globals_shader_profiles());
}

ShaderManager::~ShaderManager()
{
    // Shared constant buffers go after the templates, because destroying a template gives back the
    // references it took. The loop over m_shared_buffers then frees those still held by direct
    // callers of get_shared_constant_buffer. Destroying a template reads its desc, so library data
    // must still be alive here. Without a context the GPU releases are skipped but CPU memory is
    // still freed.
    for (ShaderEntry &e : m_shaders)
        m_allocator->make_delete(e.shader);
    m_shaders.clear();
    RenderResourceContext *context =
        m_callbacks.acquire_context ? m_callbacks.acquire_context(m_callbacks.user_data) : nullptr;
    for (TemplateEntry &e : m_templates)
        destroy_template(e.shader_template, context);
    m_templates.clear();
    for (SharedConstantBuffer *b : m_shared_buffers) {
        if (context)
            context->release(&b->reference);
        m_allocator->deallocate(reinterpret_cast<void *>(uintptr_t(b->reference.values)));
        m_allocator->make_delete(b->global_mapping);
        m_allocator->make_delete(b);
    }
    if (context && m_callbacks.release_context)
        m_callbacks.release_context(m_callbacks.user_data, context);
    for (LibraryReferences *l : m_template_holders)
        m_allocator->make_delete(l);
    for (LibraryReferences *l : m_shader_holders)
        m_allocator->make_delete(l);
    for (LayerList *l : m_retired_layers)
        m_allocator->deallocate(l);
    m_allocator->deallocate(m_layers.load(std::memory_order_relaxed));
}

void ShaderManager::set_callbacks(const ShaderResourceCallbacks &callbacks)
{
    // This table serves add_shaders calls that bring no callbacks of their own, remove_templates
    // and the destructor.
    ScopedCriticalSection guard(m_lock);
    m_callbacks = callbacks;
}

// --- Layers -----------------------------------------------------------------------------------------------------

i32 ShaderManager::layer_index(u32 layer_name) const
{
    // Takes no lock: the acquire load pairs with the release store in append_layers, so a reader
    // sees a fully written list. An index stays valid for the manager's life, since a new list
    // starts with the old names in the old order and names are not removed.
    const LayerList *list = m_layers.load(std::memory_order_acquire);
    if (!list)
        return -1;
    for (u32 i = 0; i < list->count; ++i)
        if (list->names[i] == layer_name)
            return i32(i);
    return -1;
}

u32 ShaderManager::layer_count() const
{
    const LayerList *list = m_layers.load(std::memory_order_acquire);
    return list ? list->count : 0;
}

// Publishes a longer layer list when the selector names layers not yet known. The caller holds the
// lock, so there is one writer at a time and the relaxed load is enough. Instances index their
// layers by position in this list, which is why new names go at the end.
void ShaderManager::append_layers(const ShaderSelector &selector)
{
    LayerList *old = m_layers.load(std::memory_order_relaxed);
    const u32 count = old ? old->count : 0;
    u32 missing = 0;
    for (u32 i = 0; i < selector.layers.size(); ++i) {
        const u32 name = selector.layers[i].layer_name;
        bool known = layer_index(name) >= 0;
        // A new name repeated within the selector counts once. With known layers {A, B} and
        // selector layers {B, C, C}, missing is 1 and the new list has room for three names,
        // exactly what the fill loop below writes.
        for (u32 k = 0; k < i && !known; ++k)
            known = selector.layers[k].layer_name == name;
        missing += known ? 0 : 1;
    }
    if (!missing)
        return;
    // Readers hold no lock: they keep reading the old list, which stays alive until the manager goes.
    const u64 bytes = sizeof(LayerList) + u64(count + missing) * 4;
    auto *fresh = static_cast<LayerList *>(raw(*m_allocator, bytes, alignof(LayerList)));
    fresh->count = count;
    if (count)
        std::memcpy(fresh->names, old->names, u64(count) * 4);
    for (const ShaderLayerDesc &layer : selector.layers) {
        bool known = false;
        for (u32 i = 0; i < fresh->count && !known; ++i)
            known = fresh->names[i] == layer.layer_name;
        if (!known)
            fresh->names[fresh->count++] = layer.layer_name;
    }
    // Kept for readers that loaded the old pointer just before the store; the destructor frees the
    // retired lists.
    if (old)
        m_retired_layers.push_back(old);
    m_layers.store(fresh, std::memory_order_release);
}

// --- Tables -----------------------------------------------------------------------------------------------------

i32 ShaderManager::template_position(u32 id) const
{
    // Binary search over ids kept ascending by the sort in admit_template; the caller holds the
    // lock. With ids {3, 7, 9}, looking for 7 hits mid = 1 at once; looking for 8 moves lo to 2,
    // then hi to 2, and gives -1.
    u32 lo = 0, hi = m_templates.size();
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (id > m_templates[mid].id)
            lo = mid + 1;
        else if (id == m_templates[mid].id)
            return i32(mid);
        else
            hi = mid;
    }
    return -1;
}

i32 ShaderManager::shader_position(u32 name) const
{
    u32 lo = 0, hi = m_shaders.size();
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (name > m_shaders[mid].name)
            lo = mid + 1;
        else if (name == m_shaders[mid].name)
            return i32(mid);
        else
            hi = mid;
    }
    return -1;
}

i32 ShaderManager::shared_buffer_position(u32 name) const
{
    u32 lo = 0, hi = m_shared_buffers.size();
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (name > m_shared_buffers[mid]->name)
            lo = mid + 1;
        else if (name == m_shared_buffers[mid]->name)
            return i32(mid);
        else
            hi = mid;
    }
    return -1;
}

// The pointer outlives the lock taken here, so it is good only until the template's last reference
// is dropped. Adding a library again keeps the same object and remakes its contents, so the
// pointer survives a reload.
ShaderTemplate *ShaderManager::find_template(u32 template_id)
{
    ScopedCriticalSection guard(m_lock);
    const i32 at = template_position(template_id);
    return at < 0 ? nullptr : m_templates[u32(at)].shader_template;
}

u32 ShaderManager::template_reference_count(u32 template_id)
{
    ScopedCriticalSection guard(m_lock);
    const i32 at = template_position(template_id);
    return at < 0 ? 0 : m_templates[u32(at)].reference_count;
}

u32 ShaderManager::shader_reference_count(u32 shader_name)
{
    ScopedCriticalSection guard(m_lock);
    const i32 at = shader_position(shader_name);
    return at < 0 ? 0 : m_shaders[u32(at)].reference_count;
}

// Libraries are told apart by the address of their data, not by content: the same array passed
// again is a reload, a copy of it is a new library.
ShaderManager::LibraryReferences *ShaderManager::library(Array<LibraryReferences *> &list, const void *key)
{
    for (LibraryReferences *l : list)
        if (l->key == key)
            return l;
    return nullptr;
}

// Deletes the holder only. The references its ids stand for must have been dropped before, or
// nothing is left to say who held them.
void ShaderManager::forget_library(Array<LibraryReferences *> &list, const void *key)
{
    for (u32 i = 0; i < list.size(); ++i) {
        if (list[i]->key != key)
            continue;
        m_allocator->make_delete(list[i]);
        for (u32 k = i + 1; k < list.size(); ++k)
            list[k - 1] = list[k];
        list.pop_back();
        return;
    }
}

// --- Shared constant buffers ------------------------------------------------------------------------------------

SharedConstantBuffer *ShaderManager::get_shared_constant_buffer(u32 name, const ConstantBufferLayout &layout,
                                                                RenderResourceContext *context)
{
    // The name alone identifies a buffer: the first request's layout sets its size and variables,
    // and the layout of a later request is not looked at. Each call takes one reference that
    // release_shared_constant_buffer must give back.
    ScopedCriticalSection guard(m_lock);
    const i32 at = shared_buffer_position(name);
    if (at >= 0) {
        ++m_shared_buffers[u32(at)]->reference_count;
        return m_shared_buffers[u32(at)];
    }
    auto *b = m_allocator->make_new<SharedConstantBuffer>(*m_allocator);
    b->name = name;
    b->reference_count = 1;
    b->variables.assign(layout.variables);
    b->size = layout.size;
    b->base_offset = layout.base_offset;
    // A layout of size 0 gets no CPU memory and a null address. Otherwise the values start at
    // zero, so a variable not yet written has a defined value.
    void *data = nullptr;
    if (layout.size) {
        data = raw(*m_allocator, layout.size, 16);
        std::memset(data, 0, layout.size);
    }
    b->reference = {NO_CONSTANT_BUFFER, 0, u64(uintptr_t(data)), layout.size, 0};
    b->global_mapping = m_allocator->make_new<GlobalVariableMapping>(*m_allocator);
    build_global_mapping(*b);
    if (context)
        context->allocate(&b->reference);
    // shared_buffer_position searches by bisection, so the array has to be sorted again before the
    // lock is released.
    m_shared_buffers.push_back(b);
    std::sort(m_shared_buffers.begin(), m_shared_buffers.end(),
              [](const SharedConstantBuffer *a, const SharedConstantBuffer *c) { return a->name < c->name; });
    return b;
}

void ShaderManager::release_shared_constant_buffer(u32 name, RenderResourceContext *context)
{
    ScopedCriticalSection guard(m_lock);
    const i32 at = shared_buffer_position(name);
    if (at < 0)
        return;
    SharedConstantBuffer *b = m_shared_buffers[u32(at)];
    if (--b->reference_count)
        return;
    // The GPU side is released while the reference still holds its CPU address; the memory behind
    // it is freed afterwards.
    if (context)
        context->release(&b->reference);
    m_allocator->deallocate(reinterpret_cast<void *>(uintptr_t(b->reference.values)));
    m_allocator->make_delete(b->global_mapping);
    m_allocator->make_delete(b);
    for (u32 k = u32(at) + 1; k < m_shared_buffers.size(); ++k)
        m_shared_buffers[k - 1] = m_shared_buffers[k];
    m_shared_buffers.pop_back();
}

// The visitor runs with the lock held and the array being walked. It must not take or release
// shared buffers: the re-entrant lock would let it through and the array would shift under the
// loop.
void ShaderManager::for_each_shared_constant_buffer(void (*visit)(SharedConstantBuffer &, void *), void *data)
{
    ScopedCriticalSection guard(m_lock);
    for (SharedConstantBuffer *b : m_shared_buffers)
        visit(*b, data);
}

// Takes one reference per shared constant buffer binding and writes the buffer's reference into
// the desc itself, so library data is modified here. Entries of constant_buffers run parallel to
// the constant buffer bindings, not to all bindings: for a buffer, a resource and a buffer, k is 0
// for the first and 1 for the last. Other buffer kinds keep their entry as it was, or the empty
// handle if it is new.
void ShaderManager::prepare_shared_constant_buffers(ShaderTemplateDesc &desc, RenderResourceContext *context)
{
    const u32 layouts = desc.constant_buffer_layouts.size();
    const u32 before = desc.constant_buffers.size();
    desc.constant_buffers.resize(layouts);
    for (u32 i = before; i < layouts; ++i)
        desc.constant_buffers[i] = {NO_CONSTANT_BUFFER, 0, 0, 0, 0};
    u32 k = 0;
    for (const ShaderBinding &b : desc.layout.bindings) {
        if (!is_constant_buffer_kind(b.kind))
            continue;
        if (b.kind == BINDING_SHARED_CONSTANT_BUFFER && k < layouts) {
            const SharedConstantBuffer *shared =
                get_shared_constant_buffer(b.name, desc.constant_buffer_layouts[k], context);
            desc.constant_buffers[k] = shared->reference;
        }
        ++k;
    }
}

// Walks the bindings with the same k and the same test as prepare_shared_constant_buffers, so each
// reference taken is given back once. The two loops must change together, or counts drift and a
// buffer is freed early or kept.
void ShaderManager::release_shared_constant_buffers(const ShaderTemplateDesc &desc, RenderResourceContext *context)
{
    u32 k = 0;
    for (const ShaderBinding &b : desc.layout.bindings) {
        if (!is_constant_buffer_kind(b.kind))
            continue;
        // Only the bindings prepare_shared_constant_buffers took a buffer for.
        if (b.kind == BINDING_SHARED_CONSTANT_BUFFER && k < desc.constant_buffer_layouts.size())
            release_shared_constant_buffer(b.name, context);
        ++k;
    }
}

// --- Templates --------------------------------------------------------------------------------------------------

void ShaderManager::rebuild_template(ShaderTemplate &t, const ShaderLibraryDefaults &defaults)
{
    // A library without default data passes null rather than an empty defaults struct.
    build_default_values(t, defaults.data ? &defaults : nullptr);
    build_mapping(t);
}

// Points an existing template at another desc while keeping the object, so holders of the pointer
// see the new contents. Blocks already bound are not rebuilt; they keep their old image until the
// instance is bound again.
void ShaderManager::remake_template(ShaderTemplate &t, const ShaderTemplateDesc &desc,
                                    const ShaderLibraryDefaults &defaults, RenderResourceContext *context)
{
    if (context)
        context->release(&t);
    // The new desc's buffers first: a buffer both name keeps its handle and CPU data, which bound blocks copied.
    prepare_shared_constant_buffers(const_cast<ShaderTemplateDesc &>(desc), context);
    // Taking before giving back keeps a buffer named by both descs above zero: its count goes 1,
    // 2, 1. The other order would go 1, 0, 1 and free it in between. The same holds when desc is
    // the one the template already has.
    release_shared_constant_buffers(*t.desc, context);
    t.desc = &desc;
    t.template_id = desc.name;
    // The released index is cleared before the new allocation, so without a context the template
    // does not keep a stale handle.
    t.handle = NO_TEMPLATE_INDEX;
    rebuild_template(t, defaults);
    if (context)
        context->allocate(&t);
}

// new_reference is false when the library already holds this id, so a reload does not count twice.
// An existing template is remade from the desc passed in either case: when two libraries bring the
// same id, the one added last supplies the contents.
void ShaderManager::admit_template(ShaderTemplateDesc &desc, const ShaderLibraryDefaults &defaults, bool new_reference,
                                   RenderResourceContext *context)
{
    const i32 at = template_position(desc.name);
    if (at >= 0) {
        TemplateEntry &e = m_templates[u32(at)];
        if (new_reference)
            ++e.reference_count;
        remake_template(*e.shader_template, desc, defaults, context);
        return;
    }
    prepare_shared_constant_buffers(desc, context);
    auto *t = m_allocator->make_new<ShaderTemplate>();
    t->handle = NO_TEMPLATE_INDEX;
    t->desc = &desc;
    t->template_id = desc.name;
    t->allocator = m_allocator;
    t->mapping = m_allocator->make_new<VariableMapping>(*m_allocator);
    rebuild_template(*t, defaults);
    if (context)
        context->allocate(t);
    // The entry starts at one reference, for the library being added, whatever new_reference says.
    // The sort keeps template_position's search valid.
    m_templates.push_back({desc.name, t, 1});
    std::sort(m_templates.begin(), m_templates.end(),
              [](const TemplateEntry &a, const TemplateEntry &b) { return a.id < b.id; });
}

// The desc is read to find the shared buffers, so the library's data must still exist when its
// template goes. The table entry is left to the caller.
void ShaderManager::destroy_template(ShaderTemplate *t, RenderResourceContext *context)
{
    release_shared_constant_buffers(*t->desc, context);
    if (context)
        context->release(t);
    if (t->default_values)
        m_allocator->deallocate(t->default_values);
    m_allocator->make_delete(t->mapping);
    m_allocator->make_delete(t);
}

// Gives back one library's reference. At zero the template is destroyed; above zero it stays, and
// if its desc lies in the leaving library it is remade from another holder's desc of the same id,
// with that holder's defaults.
void ShaderManager::drop_template(u32 id, const LibraryReferences &holder, RenderResourceContext *context)
{
    const i32 at = template_position(id);
    if (at < 0)
        return;
    TemplateEntry &e = m_templates[u32(at)];
    if (--e.reference_count == 0) {
        destroy_template(e.shader_template, context);
        for (u32 k = u32(at) + 1; k < m_templates.size(); ++k)
            m_templates[k - 1] = m_templates[k];
        m_templates.pop_back();
        return;
    }
    // The template stays for another library; it must not keep pointing into the data of the one leaving.
    ShaderTemplate &t = *e.shader_template;
    // A desc outside the leaving library's array means that another library already supplies the
    // contents, so there is nothing to move.
    if (t.desc < holder.descs || t.desc >= holder.descs + holder.desc_count)
        return;
    for (const LibraryReferences *other : m_template_holders) {
        if (other == &holder || !contains(other->ids, id))
            continue;
        for (u32 i = 0; i < other->desc_count; ++i)
            if (other->descs[i].name == id) {
                remake_template(t, other->descs[i], other->defaults, context);
                return;
            }
    }
}

void ShaderManager::remove_templates(const ShaderTemplateDesc *templates, u32 count)
{
    RenderResourceContext *context;
    {
        // The lock covers acquiring the context and the removal; the context is given back after
        // it is dropped, so that callback does not run under the manager's lock.
        ScopedCriticalSection guard(m_lock);
        context = m_callbacks.acquire_context ? m_callbacks.acquire_context(m_callbacks.user_data) : nullptr;
        remove_templates(templates, count, context);
    }
    if (context && m_callbacks.release_context)
        m_callbacks.release_context(m_callbacks.user_data, context);
}

// The holder's ids decide what is dropped, not the array passed in, which serves as the key.
// Templates kept out by their conditions were not counted and so are not counted down, and a
// second removal finds no holder and does nothing.
void ShaderManager::remove_templates(const ShaderTemplateDesc *templates, u32 count, RenderResourceContext *context)
{
    (void)count;
    ScopedCriticalSection guard(m_lock);
    LibraryReferences *holder = library(m_template_holders, templates);
    if (!holder)
        return;
    for (u32 id : holder->ids)
        drop_template(id, *holder, context);
    forget_library(m_template_holders, templates);
}

// --- Shaders ----------------------------------------------------------------------------------------------------

void ShaderManager::register_shader(const ShaderSelector &selector, bool new_reference)
{
    // A name already known keeps its record, which is overwritten with the latest selector; the
    // count rises only for a library that did not hold the name yet.
    const i32 at = shader_position(selector.name);
    ShaderSelector *record;
    if (at < 0) {
        record = m_allocator->make_new<ShaderSelector>(*m_allocator);
        m_shaders.push_back({selector.name, record, 1});
        std::sort(m_shaders.begin(), m_shaders.end(),
                  [](const ShaderEntry &a, const ShaderEntry &b) { return a.name < b.name; });
    } else {
        record = m_shaders[u32(at)].shader;
        if (new_reference)
            ++m_shaders[u32(at)].reference_count;
    }
    record->assign(selector);
    // The selector's layers must be in the layer list before a bind, which skips layers it cannot
    // find there. Layers stay listed after the shader is dropped.
    append_layers(selector);
}

void ShaderManager::drop_shader(u32 name)
{
    const i32 at = shader_position(name);
    if (at < 0)
        return;
    if (--m_shaders[u32(at)].reference_count)
        return;
    m_allocator->make_delete(m_shaders[u32(at)].shader);
    for (u32 k = u32(at) + 1; k < m_shaders.size(); ++k)
        m_shaders[k - 1] = m_shaders[k];
    m_shaders.pop_back();
}

void ShaderManager::remove_shaders(const ShaderSelector *selectors, u32 count)
{
    (void)count;
    ScopedCriticalSection guard(m_lock);
    // Matches the selectors address rather than the key, since the key is the descs' address when
    // the library has templates. Going from the end picks the most recently added holder if two
    // recorded the same address.
    for (u32 i = m_shader_holders.size(); i-- > 0;) {
        LibraryReferences *holder = m_shader_holders[i];
        if (holder->selectors != selectors)
            continue;
        for (u32 name : holder->ids)
            drop_shader(name);
        forget_library(m_shader_holders, holder->key);
        return;
    }
}

void ShaderManager::remove_shader(u32 shader_name)
{
    ScopedCriticalSection guard(m_lock);
    // Takes the shader from one holder, the most recently added that lists it, and drops one
    // reference. If other libraries hold it too, the shader stays bindable.
    for (u32 i = m_shader_holders.size(); i-- > 0;) {
        LibraryReferences *holder = m_shader_holders[i];
        u32 at = 0;
        while (at < holder->ids.size() && holder->ids[at] != shader_name)
            ++at;
        if (at == holder->ids.size())
            continue;
        // The library no longer holds it: adding the library again counts it anew.
        for (u32 k = at + 1; k < holder->ids.size(); ++k)
            holder->ids[k - 1] = holder->ids[k];
        holder->ids.pop_back();
        // A holder without names has nothing left to give back, so it goes as well; a later
        // remove_shaders for it finds nothing.
        if (holder->ids.empty())
            forget_library(m_shader_holders, holder->key);
        drop_shader(shader_name);
        return;
    }
}

void ShaderManager::add_shaders(const ShaderSelector *selectors, u32 selector_count, ShaderTemplateDesc *templates,
                                u32 template_count, const ShaderLibraryDefaults *defaults)
{
    ShaderResourceCallbacks callbacks;
    {
        // The callbacks are copied out so that the overload below can acquire, release and flush
        // without the lock held.
        ScopedCriticalSection guard(m_lock);
        callbacks = m_callbacks;
    }
    add_shaders(selectors, selector_count, templates, template_count, defaults, callbacks);
}

namespace shader_manager_detail {

// One context for a whole call, released and flushed outside the lock: the flush waits for the renderer, and the
// renderer binds under the manager's lock while it applies world streams.
RenderResourceContext *acquire(const ShaderResourceCallbacks &callbacks)
{
    return callbacks.acquire_context ? callbacks.acquire_context(callbacks.user_data) : nullptr;
}

// The context is released before the flush. The flush runs even when no context was had. A caller
// must not hold the manager's lock here, or the renderer could wait for it while the flush waits
// for the renderer.
void release_and_flush(const ShaderResourceCallbacks &callbacks, RenderResourceContext *context)
{
    if (context && callbacks.release_context)
        callbacks.release_context(callbacks.user_data, context);
    if (callbacks.flush)
        callbacks.flush(callbacks.user_data);
}

} // namespace shader_manager_detail

void ShaderManager::add_shaders(const ShaderSelector *selectors, u32 selector_count, ShaderTemplateDesc *templates,
                                u32 template_count, const ShaderLibraryDefaults *defaults,
                                const ShaderResourceCallbacks &callbacks)
{
    RenderResourceContext *context = acquire(callbacks);
    add_shaders_locked(selectors, selector_count, templates, template_count, defaults, context);
    release_and_flush(callbacks, context);
}

// Admits the templates without looking at any condition, as there are no selectors to carry one.
// Those the library held before and no longer names are dropped.
void ShaderManager::add_templates(ShaderTemplateDesc *templates, u32 count, const ShaderLibraryDefaults *defaults,
                                  const ShaderResourceCallbacks &callbacks)
{
    RenderResourceContext *context = acquire(callbacks);
    {
        ScopedCriticalSection guard(m_lock);
        // A library naming one id twice holds it once, through its first desc, as a candidate would find it.
        Array<u32> admitted(*m_allocator);
        for (u32 i = 0; i < count; ++i) {
            u32 first = 0;
            // Stops at i at the latest. For names {5, 8, 5} the third entry finds first = 0, so
            // admitted becomes {0, 1}.
            while (templates[first].name != templates[i].name)
                ++first;
            if (first == i)
                admitted.push_back(i);
        }
        admit_library_templates(templates, count, defaults, admitted, context);
    }
    release_and_flush(callbacks, context);
}

// Brings a library's held templates in line with the admitted indices. If it held ids {1, 2} and
// now admits {2, 3}, then 2 is remade without a new reference, 3 gains one and 1 loses one. A
// library that is unknown and empty leaves no holder behind.
void ShaderManager::admit_library_templates(ShaderTemplateDesc *templates, u32 count,
                                            const ShaderLibraryDefaults *defaults, const Array<u32> &admitted,
                                            RenderResourceContext *context)
{
    LibraryReferences *holder = library(m_template_holders, templates);
    if (!holder && !count)
        return;
    if (!holder) {
        holder = m_allocator->make_new<LibraryReferences>(*m_allocator);
        holder->key = templates;
        m_template_holders.push_back(holder);
    }
    // Refreshed before any template is touched, because drop_template compares against descs and
    // desc_count, and admit_template takes the defaults from here.
    holder->descs = templates;
    holder->desc_count = count;
    holder->defaults = defaults ? *defaults : ShaderLibraryDefaults{};
    Array<u32> ids(*m_allocator);
    for (u32 i : admitted) {
        admit_template(templates[i], holder->defaults, !contains(holder->ids, templates[i].name), context);
        ids.push_back(templates[i].name);
    }
    // Dropping comes after admitting, and holder->ids is replaced last: both loops need the old
    // list to tell what the library held before this call.
    for (u32 id : holder->ids)
        if (!contains(ids, id))
            drop_template(id, *holder, context);
    holder->ids.assign(ids);
}

void ShaderManager::add_shaders_locked(const ShaderSelector *selectors, u32 selector_count,
                                       ShaderTemplateDesc *templates, u32 template_count,
                                       const ShaderLibraryDefaults *defaults, RenderResourceContext *context)
{
    ScopedCriticalSection guard(m_lock);
    // Load-time conditions see the manager's own intrinsics only. One that needs names supplied at
    // bind time fails here, which admits its template and leaves the choice to select_template.
    const RenderIntrinsicNode own = {m_conditions.data(), m_conditions.size(), nullptr};

    // Which templates the library admits now, each once, and which of its shaders have anything to draw with.
    Array<u32> admitted(*m_allocator);
    Array<u8> loaded(*m_allocator);
    loaded.resize(selector_count);
    for (u32 s = 0; s < selector_count; ++s) {
        loaded[s] = 0;
        for (const ShaderLayerDesc &layer : selectors[s].layers)
            for (const ShaderCandidateDesc &c : layer.candidates) {
                if (!template_count)
                    continue;
                if (!c.condition.empty()) {
                    const RenderConditionResult r = evaluate(c.condition, &own);
                    // Only a condition that evaluates to 0 keeps a template out. A result of 2 is
                    // admitted here, yet select_template, which asks for exactly 1, passes it
                    // over.
                    if (r.ok && r.value == 0)
                        continue;
                }
                // The first desc of that name is used. A candidate whose template is not in this
                // library does not make the shader count as loaded, and a selector with no loaded
                // candidate is not registered.
                for (u32 i = 0; i < template_count; ++i)
                    if (templates[i].name == c.template_name) {
                        if (!contains(admitted, i))
                            admitted.push_back(i);
                        loaded[s] = 1;
                        break;
                    }
            }
    }
    // Templates come before selectors, so a registered shader finds its templates in the table.
    admit_library_templates(templates, template_count, defaults, admitted, context);

    // Selectors may be temporary (a single shader resource builds one for the call): the library's descs, which
    // stay while it is registered, name it when it has any.
    const void *key = template_count ? static_cast<const void *>(templates) : static_cast<const void *>(selectors);
    LibraryReferences *holder = library(m_shader_holders, key);
    if (!holder && selector_count) {
        holder = m_allocator->make_new<LibraryReferences>(*m_allocator);
        holder->key = key;
        m_shader_holders.push_back(holder);
    }
    if (!holder)
        return;
    // Recorded on each add, since remove_shaders finds the library by the selectors address of the
    // latest call.
    holder->selectors = selectors;
    Array<u32> names(*m_allocator);
    for (u32 s = 0; s < selector_count; ++s) {
        const u32 name = selectors[s].name;
        // Leaves out shaders with nothing to draw with and repeats of a name, the first entry
        // winning. A shader held before but left out now is dropped by the loop below.
        if (!loaded[s] || contains(names, name))
            continue;
        register_shader(selectors[s], !contains(holder->ids, name));
        names.push_back(name);
    }
    for (u32 name : holder->ids)
        if (!contains(names, name))
            drop_shader(name);
    holder->ids.assign(names);
}

// --- Binding ----------------------------------------------------------------------------------------------------

ShaderTemplate *ShaderManager::select_template(const ShaderLayerDesc &layer, const RenderIntrinsicNode *conditions)
{
    // Candidates are tried in order and the first that holds wins. One without a condition ends
    // the search, so it acts as the fallback and entries after it are reached only if its template
    // is missing. Null means the layer draws nothing.
    for (const ShaderCandidateDesc &c : layer.candidates) {
        ShaderTemplate *t = find_template(c.template_name);
        // A template kept out at load is passed over as if its condition did not hold.
        if (!t)
            continue;
        if (c.condition.empty())
            return t;
        const RenderConditionResult r = evaluate(c.condition, conditions);
        if (r.ok && r.value == 1)
            return t;
    }
    return nullptr;
}

// Builds the image a draw reads: the template's defaults, or zeros, with constant buffer
// references and empty resource handles written into their slots. The block points into the desc
// for its layouts, and carry_values reads them at the next bind, so the desc must live until then.
ShaderDataBlock *ShaderManager::make_data_block(ShaderTemplate &t)
{
    const ShaderTemplateDesc &desc = *t.desc;
    auto *block = m_allocator->make_new<ShaderDataBlock>();
    block->layout = &desc.layout;
    block->constant_buffer_count = desc.constant_buffer_layouts.size();
    block->constant_buffer_layouts = desc.constant_buffer_layouts.data();
    const u32 size = desc.layout.data_size;
    // An empty layout still gets 16 bytes, so the data pointer can be handed on and freed like any
    // other.
    u8 *data = static_cast<u8 *>(raw(*m_allocator, size ? size : 16, 16));
    if (t.default_values)
        std::memcpy(data, t.default_values, size);
    else
        std::memset(data, 0, size);
    block->data = data;

    // Slots lie where library data says: one that does not fit the image is left alone.
    u32 k = 0;
    for (const ShaderBinding &b : desc.layout.bindings) {
        if (is_constant_buffer_kind(b.kind)) {
            // The sum is made in 64 bits: an offset of 0xfffffffe plus 4 would wrap to 2 in 32
            // bits and pass the test. For a 4-byte handle in a 64-byte image, offset 60 fits and
            // 62 does not.
            if (u64(b.slot_offset) + sizeof(ConstantBufferReference) <= size &&
                k < desc.constant_buffer_layouts.size()) {
                ConstantBufferReference r;
                if (b.kind == BINDING_SHARED_CONSTANT_BUFFER) {
                    // A shared buffer's reference carries the address of its CPU data, common to
                    // all blocks. For the template's own buffers the same field holds base_offset,
                    // the place of the values within this image.
                    r = k < desc.constant_buffers.size() ? desc.constant_buffers[k]
                                                         : ConstantBufferReference{NO_CONSTANT_BUFFER, 0, 0, 0, 0};
                } else {
                    const ConstantBufferLayout &l = desc.constant_buffer_layouts[k];
                    r = {NO_CONSTANT_BUFFER, 0, l.base_offset, l.size, 0};
                }
                std::memcpy(data + b.slot_offset, &r, sizeof r);
            }
            // Counted even when the slot was skipped, or later buffers would take the wrong
            // layout.
            ++k;
        } else if (is_resource_kind(b.kind) && u64(b.slot_offset) + 4 <= size) {
            const u32 none = NO_RESOURCE;
            std::memcpy(data + b.slot_offset, &none, 4);
        }
    }
    return block;
}

namespace shader_manager_detail {

// Resource handles of equal (name, kind) bindings, and the values of equal (name, type, count) variables of the
// template's own constant buffers, from the old image into the new one; shared buffers are not copied. Every copy
// stays inside both images.
void carry_values(const ShaderDataBlock &from, ShaderDataBlock &to)
{
    // Blocks of different templates can be paired here, so nothing is matched by position.
    // Whatever finds no match keeps the new template's defaults.
    if (!from.layout || !to.layout)
        return;
    const Array<ShaderBinding> &old_bindings = from.layout->bindings, &new_bindings = to.layout->bindings;
    const u64 old_size = from.layout->data_size, new_size = to.layout->data_size;
    u8 *const old_data = static_cast<u8 *>(from.data);
    u8 *const new_data = static_cast<u8 *>(to.data);
    u32 new_k = 0;
    for (const ShaderBinding &nb : new_bindings) {
        const bool buffer = is_constant_buffer_kind(nb.kind);
        // Counts the constant buffer bindings passed over before the match, which makes it the
        // index of the matching layout in the old block. Each new binding takes the first old one
        // of equal name and kind, then stops.
        u32 old_k = 0;
        for (const ShaderBinding &ob : old_bindings) {
            const bool matches = ob.name == nb.name && ob.kind == nb.kind;
            if (matches && is_resource_kind(nb.kind)) {
                if (u64(ob.slot_offset) + 4 <= old_size && u64(nb.slot_offset) + 4 <= new_size)
                    std::memcpy(new_data + nb.slot_offset, old_data + ob.slot_offset, 4);
                break;
            }
            if (matches && buffer) {
                if (nb.kind != BINDING_SHARED_CONSTANT_BUFFER && new_k < to.constant_buffer_count &&
                    old_k < from.constant_buffer_count) {
                    const ConstantBufferLayout &nl = to.constant_buffer_layouts[new_k];
                    const ConstantBufferLayout &ol = from.constant_buffer_layouts[old_k];
                    for (const ShaderVariableDesc &nv : nl.variables)
                        for (const ShaderVariableDesc &ov : ol.variables) {
                            if (ov.name != nv.name || ov.type != nv.type || ov.element_count != nv.element_count)
                                continue;
                            // An element count of 0 means a single value: with a 16-byte element,
                            // count 0 copies 16 bytes and count 4 copies 64.
                            const u64 bytes =
                                u64(shader_variable_element_size(nv.type)) * (nv.element_count ? nv.element_count : 1);
                            // Variable offsets are relative to their buffer: base offset 64 and
                            // variable offset 16 read from byte 80. A buffer or variable that
                            // moved between layouts therefore still carries its value.
                            const u64 source = u64(ol.base_offset) + ov.offset;
                            const u64 destination = u64(nl.base_offset) + nv.offset;
                            if (source + bytes <= old_size && destination + bytes <= new_size)
                                std::memcpy(new_data + destination, old_data + source, bytes);
                            break;
                        }
                }
                break;
            }
            if (is_constant_buffer_kind(ob.kind))
                ++old_k;
        }
        if (buffer)
            ++new_k;
    }
}

} // namespace shader_manager_detail

bool ShaderManager::has_shader(u32 shader_name)
{
    ScopedCriticalSection guard(m_lock);
    return shader_position(shader_name) >= 0;
}

bool ShaderManager::bind_shader(u32 shader_name, ShaderInstance &instance)
{
    return bind_shader_with_context(shader_name, instance, nullptr);
}

// Rebuilds the instance's layers for the shader. An unknown name returns false and leaves the
// instance as it was; true means the shader exists, even if no layer found a template. Blocks the
// instance already has are freed through this manager, so they must have come from it.
bool ShaderManager::bind_shader_with_context(u32 shader_name, ShaderInstance &instance,
                                             const RenderIntrinsicNode *conditions)
{
    ScopedCriticalSection guard(m_lock);
    const i32 at = shader_position(shader_name);
    if (at < 0) {
        log_warning("Shaders",
                    format_message("Can't find shader: `%s`", format_id32(IdString32::from_id(shader_name))));
        return false;
    }
    const ShaderSelector &shader = *m_shaders[u32(at)].shader;
    // The caller's intrinsics are chained behind the manager's own, for this call alone.
    const RenderIntrinsicNode chain = {m_conditions.data(), m_conditions.size(), conditions};
    const u32 layer_total = layer_count();
    const u32 old_total = instance.layers.size();

    Array<ShaderInstanceLayer> fresh(*m_allocator);
    fresh.resize(layer_total);
    for (ShaderInstanceLayer &l : fresh)
        l = {nullptr, nullptr};
    // Marks the old layers dealt with in the loop below, so each old block is released once. An
    // instance bound when 2 layers were known may now face 5: index 4 then has no old block.
    Array<u8> handled(*m_allocator);
    handled.resize(old_total);
    for (u8 &h : handled)
        h = 0;

    instance.manager = this;
    for (u32 n = 0; n < shader.layers.size(); ++n) {
        const ShaderLayerDesc &layer = shader.layers[n];
        const i32 index = layer_index(layer.layer_name);
        // A layer named twice in one shader is bound once, by its first entry.
        bool repeated = false;
        for (u32 m = 0; m < n && !repeated; ++m)
            repeated = shader.layers[m].layer_name == layer.layer_name;
        if (index < 0 || u32(index) >= layer_total || repeated)
            continue;
        const u32 i = u32(index);
        ShaderInstanceLayer old =
            i < old_total && !handled[i] ? instance.layers[i] : ShaderInstanceLayer{nullptr, nullptr};
        if (i < old_total)
            handled[i] = 1;
        ShaderTemplate *t = select_template(layer, &chain);
        if (t) {
            ShaderDataBlock *block = make_data_block(*t);
            // The old block is read before it is released further down; swapping the two would
            // copy from freed memory.
            if (old.block)
                carry_values(*old.block, *block);
            fresh[i] = {t, block};
        }
        if (old.block)
            release_data_block(old.shader_template, old.block);
    }
    // Old blocks on layers the shader does not name, left from a previously bound shader, are
    // released here.
    for (u32 i = 0; i < old_total; ++i)
        if (!handled[i] && instance.layers[i].block)
            release_data_block(instance.layers[i].shader_template, instance.layers[i].block);

    instance.layers.resize(layer_total);
    for (u32 i = 0; i < layer_total; ++i)
        instance.layers[i] = fresh[i];
    instance.state = SHADER_INSTANCE_BOUND;
    return true;
}

// The layout pointers are left alone, as they belong to the template's desc.
void ShaderManager::free_data_block(ShaderDataBlock *block)
{
    m_allocator->deallocate(block->data);
    m_allocator->make_delete(block);
}

void ShaderManager::release_data_block(ShaderTemplate *, ShaderDataBlock *block)
{
    if (!block)
        return;
    // Blocks come from the manager's allocator whatever their template; a template removed since may be freed.
    ScopedCriticalSection guard(m_lock);
    free_data_block(block);
}

// --- Instances --------------------------------------------------------------------------------------------------

void ShaderInstance::release()
{
    // A second release does nothing. The manager must still exist when a bound instance is
    // released, because its allocator owns the blocks.
    if (state != SHADER_INSTANCE_BOUND)
        return;
    for (ShaderInstanceLayer &l : layers) {
        if (l.block && manager)
            manager->release_data_block(l.shader_template, l.block);
        l = {nullptr, nullptr};
    }
    layers.clear();
    state = SHADER_INSTANCE_UNBOUND;
}

} // namespace ironfern
