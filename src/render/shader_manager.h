// The renderer's one registry of shaders. Shader libraries register templates (compiled shaders, reference-counted
// by id, each a type-10 render resource that the device builds when it executes the resource context that recorded
// it) and shaders (named per render layer lists of candidate templates under conditions). Users hold a
// ShaderInstance and bind it by shader name: per layer, the first registered candidate whose condition holds (an
// empty one always does, an evaluated one only with the value 1) gives the instance that template and a data block
// of its own; a rebind carries same-named values over. Shared constant buffers exist once per name, each with the
// mapping of its global variables that a view's update runs (global_variable_mapping.h).
//
// A library counts once per template it admits and once per shader it registers, however many candidates name
// them; adding a library again reloads it (templates it keeps stay the same objects with their GPU objects made
// again, new ones are added, dropped ones lose its reference). A library is known by its template desc array (by its
// selector array when it has no templates); remove_shader drops the reference of the library that registered the
// name last.
//
// Threads: any thread may bind, add and remove; the tables and shared buffers are guarded by one re-entrant critical
// section. Resource work of one add_templates or add_shaders call is recorded under it into one resource context, which
// is released and flushed after the section is left (a flush waits for the renderer, which may bind while it applies
// streams). layer_index takes no lock: the layer list is republished whole and old lists live until the manager dies.
// Failure: an unknown shader name warns "Can't find shader: `#ID[xxxxxxxx]`" (category "Shaders") and leaves the
// instance as it was.
#pragma once

#include "foundation/array.h"
#include "os/critical_section.h"
#include "render/render_config_conditions.h"
#include "render/shader_instance.h"
#include "render/shader_selector.h"
#include "render/shader_template.h"
#include "render/shader_template_desc.h"
#include "render/variable_mapping.h"

#include <atomic>

namespace ironfern {

class GlobalVariableMapping;
class RenderResourceContext;

// How a manager gets resource contexts to record into: acquire hands one out (null: nothing is recorded), release
// executes and frees it, flush waits until the renderer has run what was released.
struct ShaderResourceCallbacks {
    void *user_data = nullptr;
    RenderResourceContext *(*acquire_context)(void *user_data) = nullptr;
    void (*release_context)(void *user_data, RenderResourceContext *context) = nullptr;
    void (*flush)(void *user_data) = nullptr;
};

// A constant buffer many templates declare by one name; its values live on the CPU side at reference.values.
struct SharedConstantBuffer {
    explicit SharedConstantBuffer(Allocator &allocator) : variables(allocator) {}

    u32 name = 0;
    u32 reference_count = 0;
    Array<ShaderVariableDesc> variables; // of the layout the name was first asked for with
    u32 size = 0;
    u32 base_offset = 0;
    ConstantBufferReference reference = {}; // handle (type 4), CPU data address, size
    GlobalVariableMapping *global_mapping = nullptr; // owned; built with the buffer
};

class ShaderManager {
public:
    // allocator: every record, template, block and data image; renderer_thread_id: kept for the owner.
    ShaderManager(Allocator &allocator, u32 renderer_thread_id);
    // Frees shaders, then releases every template's GPU objects in a context from the stored callbacks.
    ~ShaderManager();
    ShaderManager(const ShaderManager &) = delete;
    ShaderManager &operator=(const ShaderManager &) = delete;

    void set_callbacks(const ShaderResourceCallbacks &callbacks);
    u32 renderer_thread_id() const { return m_renderer_thread_id; }

    // Position of the render layer in the layer list, -1 when no registered shader has used it. Never adds.
    i32 layer_index(u32 layer_name) const;
    u32 layer_count() const;

    // --- Libraries -----------------------------------------------------------------------------------------------
    // Registers every template of a library (a reload when the same desc array comes again: templates it keeps stay
    // the same objects with their GPU objects made again, those it no longer has lose its reference). Creations are
    // recorded into one context from callbacks under the lock; the context is released and flushed after the lock
    // is left, so the templates exist on the device on return when the callbacks' flush waits for that. The
    // manager fills the descs' run-time constant buffer references; the descs must outlive their registration.
    void add_templates(ShaderTemplateDesc *templates, u32 count, const ShaderLibraryDefaults *defaults,
                       const ShaderResourceCallbacks &callbacks);
    // Registers a library's selectors and, through them, every template a candidate admits now (a condition that
    // validly evaluates to 0 keeps its template out). Adding the same arrays again reloads the library. The library
    // is known by its desc array (by its selector array when it has no templates), so its selectors may be
    // temporary. Uses the stored callbacks, or the given ones; resource work as add_templates.
    void add_shaders(const ShaderSelector *selectors, u32 selector_count, ShaderTemplateDesc *templates,
                     u32 template_count, const ShaderLibraryDefaults *defaults);
    void add_shaders(const ShaderSelector *selectors, u32 selector_count, ShaderTemplateDesc *templates,
                     u32 template_count, const ShaderLibraryDefaults *defaults,
                     const ShaderResourceCallbacks &callbacks);
    // Drops the references the library with these descs holds (a template goes with its last reference).
    void remove_templates(const ShaderTemplateDesc *templates, u32 count);
    void remove_templates(const ShaderTemplateDesc *templates, u32 count, RenderResourceContext *context);
    // Drops the references the library with these selectors holds.
    void remove_shaders(const ShaderSelector *selectors, u32 count);
    // Drops one library's reference to the shader (the library that registered it last); unknown names do nothing.
    void remove_shader(u32 shader_name);

    // --- Look-ups (under the lock; answers are valid while the registering library stays) --------------------------
    ShaderTemplate *find_template(u32 template_id);
    u32 template_reference_count(u32 template_id);
    u32 shader_reference_count(u32 shader_name);

    // Raises the count of the buffer of that name, making it from layout (and recording its creation in context,
    // when given) the first time.
    SharedConstantBuffer *get_shared_constant_buffer(u32 name, const ConstantBufferLayout &layout,
                                                     RenderResourceContext *context);
    void release_shared_constant_buffer(u32 name, RenderResourceContext *context);
    // Calls visit with every shared buffer in name order, under the lock.
    void for_each_shared_constant_buffer(void (*visit)(SharedConstantBuffer &buffer, void *data), void *data);

    // --- Binding -------------------------------------------------------------------------------------------------
    bool bind_shader(u32 shader_name, ShaderInstance &instance);
    // Whether a shader of that name is registered (nothing logged either way).
    bool has_shader(u32 shader_name);
    // conditions: the caller's intrinsics, searched after the manager's own (null: none).
    bool bind_shader_with_context(u32 shader_name, ShaderInstance &instance, const RenderIntrinsicNode *conditions);
    // Frees a block and its data image (null: nothing). The template is never read: it may be gone.
    void release_data_block(ShaderTemplate *shader_template, ShaderDataBlock *block);

private:
    struct TemplateEntry {
        u32 id;
        ShaderTemplate *shader_template;
        u32 reference_count;
    };
    struct ShaderEntry {
        u32 name;
        ShaderSelector *shader;
        u32 reference_count;
    };
    // What one library holds: the template ids it admitted, or the shader names it registered.
    struct LibraryReferences {
        explicit LibraryReferences(Allocator &allocator) : ids(allocator) {}
        const void *key;
        const ShaderTemplateDesc *descs = nullptr; // for template references: the library's descs
        u32 desc_count = 0;
        ShaderLibraryDefaults defaults;            // data null: none
        const ShaderSelector *selectors = nullptr; // for shader references: the last selectors registered
        Array<u32> ids;
    };
    // The layer list as readers see it; replaced whole when it grows.
    struct LayerList {
        u32 count;
        u32 names[1];
    };

    void add_shaders_locked(const ShaderSelector *selectors, u32 selector_count, ShaderTemplateDesc *templates,
                            u32 template_count, const ShaderLibraryDefaults *defaults, RenderResourceContext *context);
    // Makes the library's references the templates at these positions of its descs.
    void admit_library_templates(ShaderTemplateDesc *templates, u32 count, const ShaderLibraryDefaults *defaults,
                                 const Array<u32> &admitted, RenderResourceContext *context);
    i32 template_position(u32 id) const;
    i32 shader_position(u32 name) const;
    i32 shared_buffer_position(u32 name) const;
    LibraryReferences *library(Array<LibraryReferences *> &list, const void *key);
    void forget_library(Array<LibraryReferences *> &list, const void *key);
    // Creates the template or points the existing one at desc and makes its GPU objects again.
    void admit_template(ShaderTemplateDesc &desc, const ShaderLibraryDefaults &defaults, bool new_reference,
                        RenderResourceContext *context);
    void remake_template(ShaderTemplate &t, const ShaderTemplateDesc &desc, const ShaderLibraryDefaults &defaults,
                         RenderResourceContext *context);
    // Defaults and variable mapping from the template's desc.
    void rebuild_template(ShaderTemplate &t, const ShaderLibraryDefaults &defaults);
    void drop_template(u32 id, const LibraryReferences &holder, RenderResourceContext *context);
    void destroy_template(ShaderTemplate *t, RenderResourceContext *context);
    void prepare_shared_constant_buffers(ShaderTemplateDesc &desc, RenderResourceContext *context);
    void release_shared_constant_buffers(const ShaderTemplateDesc &desc, RenderResourceContext *context);
    void register_shader(const ShaderSelector &selector, bool new_reference);
    void drop_shader(u32 name);
    void append_layers(const ShaderSelector &selector);
    ShaderTemplate *select_template(const ShaderLayerDesc &layer, const RenderIntrinsicNode *conditions);
    ShaderDataBlock *make_data_block(ShaderTemplate &t);
    void free_data_block(ShaderDataBlock *block);

    Allocator *m_allocator;
    u32 m_renderer_thread_id;
    Array<TemplateEntry> m_templates; // sorted by id
    std::atomic<LayerList *> m_layers{nullptr};
    Array<LayerList *> m_retired_layers;
    ShaderResourceCallbacks m_callbacks;
    Array<ShaderEntry> m_shaders;                   // sorted by name
    Array<SharedConstantBuffer *> m_shared_buffers; // sorted by name
    Array<RenderIntrinsic> m_conditions;
    Array<LibraryReferences *> m_template_holders;
    Array<LibraryReferences *> m_shader_holders;
    mutable CriticalSection m_lock{4000};
};

} // namespace ironfern
