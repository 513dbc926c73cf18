// RenderInterface::load_render_config and its section loaders, and unload_render_config: the render configuration
// resource and its extensions read into the render interface's structures, on the main thread, waiting for the
// renderer before each step that touches what it reads.
#include "render/render_config_loader.h"

#include "foundation/config_value.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_config_resource.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_resource.h"
#include "render/shader_library_loader.h"
#include "render/texture_atlas_registry.h"
#include "render/viewport_template.h"
#include "resource/resource_manager.h"

#include <algorithm>
#include <cstring>

namespace ironfern {

namespace render_config_loader_detail {

// {root type object, root offset 8, no members}: what a configuration that cannot be had is read as.
constexpr u32 EMPTY_RENDER_CONFIG[3] = {u32(ConfigBlobType::Object), 8, 0};

// An extension's section: the member of its "append" object, or nothing.
ConstConfigValue appended_section(ConstConfigValue extension_root, const char *section)
{
    ConstConfigValue append = extension_root.member("append");
    return append.is_object() ? append.member(section) : ConstConfigValue{};
}

// The fence goes in behind everything already posted, so when this returns the renderer has worked
// through all of it. It blocks the calling thread.
void wait_for_renderer(RenderInterface &ri) { ri.wait_for_fence(ri.insert_fence()); }

// Calls f for every string in array order. A value that is no array, or an array of another
// element type, is passed over whole and without a message, so an extension lacking a section
// needs no test at the call.
template <class F> void for_each_config_string(ConstConfigValue array, F &&f)
{
    if (!array.is_array() || array.element_type() != u32(ConfigBlobType::String))
        return;
    for (u32 i = 0; i < array.array_size(); ++i)
        f(array.element(i).string_value());
}

} // namespace render_config_loader_detail

using namespace render_config_loader_detail;

// load_render_config looks at the first character of the result without a null test, so "no
// choice" has to be an empty string and not null.
const char *chosen_render_config_name(ConstConfigValue settings_root)
{
    ConstConfigValue platform = settings_root.member("win32").member("render_config");
    // The type decides, not the length: an empty string under "win32" still hides the root's
    // "render_config" and counts as no choice.
    if (platform.blob_type() == ConfigBlobType::String)
        return platform.string_value();
    return settings_root.member("render_config").string_value();
}

void RenderInterface::set_render_config_name(const char *name)
{
    size_t length = name ? std::strlen(name) : 0;
    // The capacity includes the terminator. With a capacity of 64, for example, a name of 63
    // characters fits and one of 64 is logged and cut to 63.
    if (length >= RENDER_CONFIG_NAME_CAPACITY) {
        log_warning("RenderInterface", format_message("Render configuration name `%s` is too long", name));
        length = RENDER_CONFIG_NAME_CAPACITY - 1;
    }
    // A null name arrives here with length 0; memcpy must not be given a null pointer even for no
    // bytes. The terminator below then makes the stored name empty.
    if (length)
        std::memcpy(m_render_config_name, name, length);
    m_render_config_name[length] = 0;
}

// Never fails: before a load, after an unload or when the resource could not be had, it gives an
// empty object, so section loaders find nothing instead of testing for null.
ConstConfigValue RenderInterface::render_config_root() const
{
    return ConstConfigValue::root(m_render_config_data ? m_render_config_data : EMPTY_RENDER_CONFIG);
}

// Mode 0 is the full load. Mode 3 goes through the same steps but keeps the render caps, shader
// pass flags and viewport templates, and reloads the shader libraries instead of loading them.
// Without a device the mode is not looked at. The steps are ordered: extension roots first, since
// the section loaders read them, then settings, global resources, layer configs, libraries and
// generators, and lookup tables last.
void RenderInterface::load_render_config(u64 name, u32 mode)
{
    // The settings' own choice ("win32" first) is what the application asked for: a differing name is refused.
    const char *chosen = chosen_render_config_name(m_settings_root);
    // Without a choice in the settings any name is accepted. The refusal comes before anything is
    // changed, so a configuration loaded earlier stays in force.
    if (chosen[0] && IdString64(chosen).id != name) {
        log_error("RenderInterface",
                  format_message("Render configuration %s is not the one the settings choose (`%s`); not loaded",
                                 format_id64(IdString64::from_id(name)), chosen));
        return;
    }

    m_extension_roots.clear();
    ConstConfigValue extension_names = m_settings_root.member("render_config_extensions");
    // Packages already held (an earlier load) are not loaded a second time.
    for_each_config_string(extension_names, [&](const char *text) {
        const u64 id = IdString64(text).id;
        // The return leaves only the lambda, and the walk goes on with the next name. A name
        // listed twice is also caught here, as its first package is already in the list.
        for (const ExtensionPackage &held : m_extension_packages)
            if (held.name == id)
                return;
        void *package = m_package_functions.load ? m_package_functions.load(m_package_functions.user_data, id, text)
                                                 : nullptr;
        // A package that could not be made is not remembered, so a later load tries it again.
        if (package)
            m_extension_packages.push_back({id, package});
    });
    // A second walk, so that every package is in before the first extension is looked up. It does
    // not depend on a package having been loaded above: an extension the resource manager can
    // already get applies too. The list's order is the order in which extensions are applied.
    for_each_config_string(extension_names, [&](const char *text) {
        const u64 id = IdString64(text).id;
        if (m_resource_manager && m_resource_manager->can_get(RENDER_CONFIG_EXTENSION_RESOURCE_TYPE, id))
            if (const void *data = m_resource_manager->get(RENDER_CONFIG_EXTENSION_RESOURCE_TYPE, id))
                m_extension_roots.push_back(ConstConfigValue::root(data));
    });
    // This points into m_extension_roots and is handed on below, so nothing may be added to that
    // array during the rest of the load.
    const ConstConfigValue *extensions = m_extension_roots.begin();
    const u32 extension_count = m_extension_roots.size();

    const bool device = m_device != nullptr;
    if (device)
        wait_for_renderer(*this);
    const void *data = m_resource_manager ? m_resource_manager->get(RENDER_CONFIG_RESOURCE_TYPE, name) : nullptr;
    if (!data)
        log_error("RenderInterface", format_message("Render configuration %s cannot be had; an empty one is used",
                                                    format_id64(IdString64::from_id(name))));
    // A null is stored as well, and the load goes on with the empty object. m_render_config_loaded
    // therefore says that a load took place, not that the data was found.
    m_render_config_data = data;
    m_render_config_id = name;
    m_render_config_loaded = true;
    const ConstConfigValue root = render_config_root();

    // Without a device only the sections that need no render resources are read. The old templates
    // go first, or each further load would add a second set under the same names.
    if (!device) {
        load_shader_pass_flags(root);
        destroy_viewport_templates();
        load_viewports(root);
        return;
    }

    ConstConfigValue compatible = root.member("compatible_with");
    if (compatible.blob_type() == ConfigBlobType::String)
        set_render_config_name(compatible.string_value());

    // Each load declares the types anew.
    m_renderable_types.clear();
    add_renderable_types(root.member("renderable_types"));
    for (u32 i = 0; i < extension_count; ++i)
        add_renderable_types(appended_section(extensions[i], "renderable_types"));

    // Stands in when the application gave no user settings; whatever is put into it is dropped
    // when this method returns.
    ConfigValue scratch_user_settings(m_allocator);
    build_render_settings(root, extensions, extension_count, m_settings_root,
                          m_user_settings ? *m_user_settings : scratch_user_settings);

    struct Stereo {
        const char *setting;
        u32 mode;
    };
    // The setting is a request and the device's answer overwrites it, so it reads false afterwards
    // if the mode was not granted. A setting that is missing, not a bool or already false asks for
    // nothing. When both are on, mode 3 is asked for first.
    for (Stereo stereo : {Stereo{"nv_vr_sli_enabled", 3}, Stereo{"nv_single_pass_stereo_enabled", 2}}) {
        RenderVariable *v = render_settings().find(IdString32(stereo.setting).id);
        if (v && v->kind() == RenderVariableKind::Bool && v->bool_value())
            v->set_bool(m_device->set_stereo_mode(stereo.mode));
    }

    if (mode == 0) {
        load_render_caps(root.member("win_caps"));
        RenderVariableTable profiles(m_allocator);
        m_device->export_settings(render_caps(), render_settings(), profiles);
        // Appended before the settings' overrides are posted: the renderer applies those to this table.
        render_caps().add(IdString32("development").id).set_bool(false);
        // Posted after the configuration's own "win_caps" were loaded, so for a cap named in both
        // the settings' value is the one that stays.
        ConstConfigValue caps = m_settings_root.member("win_caps");
        for (u32 i = 0; i < caps.member_count(); ++i)
            set_render_variable(0, caps.member_name(i), caps.member_value(i));
    }
    // The overrides just posted are applied by the renderer, so the caps are complete only after
    // this.
    wait_for_renderer(*this);

    if (mode == 0)
        load_shader_pass_flags(root);

    // Two contexts keep the old resources' releases apart from the new ones' creations. Both are
    // only filled here and run near the end, the releases first. Either may be null, which the
    // code using them has to allow for.
    RenderResourceContext *releasing = m_device->new_resource_context();
    RenderResourceContext *creating = m_device->new_resource_context();
    load_global_resources(root, releasing, creating);

    m_layer_configs.load(root.member("layer_configs"), extensions, extension_count);
    // Added after the load, so that an "ironfern_debug" declared by the configuration or an
    // extension is found and kept.
    add_debug_layer_config();
    // "present" is a bare list of layers outside "layer_configs", so it is parsed on its own and
    // registered under a fixed name.
    ConstConfigValue present = root.member("present");
    if (present.is_array()) {
        LayerConfig layers(m_allocator);
        u32 counter = 0;
        LayerListSource source;
        source.config_name = "ironfern_present";
        parse_layer_list(present, layers, counter, source);
        m_layer_configs.add(IdString32("ironfern_present").id, layers, "ironfern_present", true);
    }

    // Needs the finished layer configs: load_group is given them.
    load_shader_libraries(root, mode);
    if (mode == 3) {
        // The worlds' materials bind again against the libraries just reloaded.
        refresh_world_materials();
        wait_for_renderer(*this);
    }

    // The generators see the global resources already refilled, and what they create is recorded
    // in the creating context, so it does not exist before that context is executed below.
    ModifierParseArgs args;
    args.extension_roots = extensions;
    args.extension_count = extension_count;
    args.resource_context = creating;
    args.render_interface = this;
    args.shader_manager = shader_manager();
    args.resource_manager = m_resource_manager;
    args.global_resources = &m_global_resources;
    m_resource_generators.parse(root.member("resource_generators"), args, m_device);

    // Pointers from find_viewport_template outlive a mode 3 load but not a mode 0 one.
    if (mode == 0) {
        destroy_viewport_templates();
        load_viewports(root);
    }

    // Work still under way may use the old resources, so it has to finish before their release is
    // executed.
    wait_for_renderer(*this);
    for (RenderResourceContext *context : {releasing, creating}) {
        if (!context)
            continue;
        execute_resource_context(context);
        release_resource_context(context);
    }
    // The lookup table generators run on resources the creating context has only now made.
    wait_for_renderer(*this);
    run_lookup_tables(root);
}

// The flags are shared by the whole renderer, so they are emptied and gathered again: the
// configuration's names first, then the extensions' in order.
void RenderInterface::load_shader_pass_flags(ConstConfigValue root)
{
    ShaderPassFlags &flags = render_globals_shader_pass_flags();
    flags.clear();
    flags.append_names(root.member("shader_pass_flags"));
    for (const ConstConfigValue &extension : m_extension_roots)
        flags.append_names(appended_section(extension, "shader_pass_flags"));
}

void RenderInterface::load_global_resources(ConstConfigValue root, RenderResourceContext *releasing,
                                            RenderResourceContext *creating)
{
    if (releasing) {
        // Recorded while the set still holds its entries; after the clear below there would be
        // nothing left to release.
        m_global_resources.release_all(*releasing);
        // The generators parsed next declare the atlases again; the old ones would shadow them by name.
        if (TextureAtlasRegistry *atlases =
                render_globals_initialized() ? render_globals_texture_atlas_registry() : nullptr)
            atlases->release_all(releasing);
    }
    m_global_resources.clear();
    // The back buffer is no declared resource, so each clear removes it and it has to be put back.
    // The debug layer config and viewport below refer to it by this name. This needs a device.
    m_global_resources.set(IdString32("back_buffer").id, active_device().back_buffer_proxy());
    m_global_resources.parse_resources(root.member("global_resources"), m_resource_manager, creating, nullptr);
    for (const ConstConfigValue &extension : m_extension_roots)
        m_global_resources.parse_resources(appended_section(extension, "global_resources"), m_resource_manager, creating,
                                           nullptr);
}

// Mode 0 loads each group the configuration and its extensions name, mode 3 (settings or window mode changed) loads
// the same groups again; without a loader (no device) the names are only walked.
void RenderInterface::load_shader_libraries(ConstConfigValue root, u32 mode)
{
    if (mode != 0 && mode != 3)
        return;
    auto visit = [&](const char *name) {
        const u64 id = IdString64(name).id;
        if (!m_shader_library_loader)
            return;
        if (mode == 0)
            m_shader_library_loader->load_group(id, m_layer_configs);
        else
            m_shader_library_loader->reload_group(id);
    };
    for_each_config_string(root.member("shader_libraries"), visit);
    for (const ConstConfigValue &extension : m_extension_roots)
        for_each_config_string(appended_section(extension, "shader_libraries"), visit);
}

// Walks the same names as the load, so it must run while the configuration data and the extension
// roots are still in place.
void RenderInterface::unload_shader_libraries(ConstConfigValue root)
{
    auto visit = [&](const char *name) {
        if (m_shader_library_loader)
            m_shader_library_loader->unload_group(IdString64(name).id);
    };
    for_each_config_string(root.member("shader_libraries"), visit);
    for (const ConstConfigValue &extension : m_extension_roots)
        for_each_config_string(appended_section(extension, "shader_libraries"), visit);
}

// The templates belong to m_viewport_templates until destroy_viewport_templates deletes them. They
// are appended unsorted; load_viewports sorts before any search.
void RenderInterface::add_viewport_templates(ConstConfigValue viewports)
{
    for (u32 i = 0; i < viewports.member_count(); ++i) {
        auto *t = m_allocator.make_new<ViewportTemplate>(m_allocator);
        t->parse(viewports.member_value(i), nullptr, nullptr, viewports.member_name(i));
        m_viewport_templates.push_back({IdString32(viewports.member_name(i)).id, t});
    }
}

void RenderInterface::destroy_viewport_templates()
{
    for (const ViewportTemplateEntry &e : m_viewport_templates)
        m_allocator.make_delete(e.viewport_template);
    m_viewport_templates.clear();
}

// A binary search, valid only on the sorted array. With ids 3, 7, 7, 9, looking for 7 gives the
// first of the two, while 8 stops at 9 and gives null.
ViewportTemplate *RenderInterface::find_viewport_template(u32 name_id) const
{
    const ViewportTemplateEntry *end = m_viewport_templates.begin() + m_viewport_templates.size();
    const ViewportTemplateEntry *it =
        std::lower_bound(m_viewport_templates.begin(), end, name_id,
                         [](const ViewportTemplateEntry &e, u32 id) { return e.name < id; });
    return it != end && it->name == name_id ? it->viewport_template : nullptr;
}

// The configuration's templates are added before the extensions' and the sort is stable, so of two
// with the same name the configuration's comes first and is the one found.
void RenderInterface::load_viewports(ConstConfigValue root)
{
    auto sort = [&] {
        std::stable_sort(m_viewport_templates.begin(), m_viewport_templates.end(),
                         [](const ViewportTemplateEntry &a, const ViewportTemplateEntry &b) { return a.name < b.name; });
    };
    add_viewport_templates(root.member("viewports"));
    for (const ConstConfigValue &extension : m_extension_roots)
        add_viewport_templates(appended_section(extension, "viewports"));
    sort();
    const u32 debug = IdString32("ironfern_debug").id;
    if (find_viewport_template(debug))
        return;
    // The fallback draws the layer config of the same name, which add_debug_layer_config supplies,
    // into the back buffer. It lands at the end of the array, hence the second sort.
    auto *t = m_allocator.make_new<ViewportTemplate>(m_allocator);
    t->layer_config = debug;
    t->output_render_target = IdString32("back_buffer").id;
    m_viewport_templates.push_back({debug, t});
    sort();
}

void RenderInterface::add_debug_layer_config()
{
    const u32 debug = IdString32("ironfern_debug").id;
    if (m_layer_configs.find(debug))
        return;
    LayerConfig layers(m_allocator);
    Layer layer;
    layer.name_id = IdString32("transparent").id;
    layer.sort_mode = LAYER_SORT_BACK_FRONT;
    layer.sort_key = u64(1) << 55;
    layer.render_targets[0] = IdString32("back_buffer").id;
    layer.max_resolve_count = 0;
    layers.push_back(layer);
    m_layer_configs.add(debug, layers, "ironfern_debug", true);
}

// The generators are found by name, so they must have been parsed before.
void RenderInterface::run_lookup_tables(ConstConfigValue root)
{
    auto run = [&](const char *name) { run_global_generator(name); };
    for_each_config_string(root.member("lookup_tables"), run);
    for (const ConstConfigValue &extension : m_extension_roots)
        for_each_config_string(appended_section(extension, "lookup_tables"), run);
    wait_for_renderer(*this);
}

void RenderInterface::unload_render_config()
{
    if (!m_device) {
        destroy_viewport_templates();
    } else {
        wait_for_renderer(*this);
        RenderResourceContext *context = m_device->new_resource_context();
        // Physics has no render resources. The atlases go with the configuration that declared them; their
        // entries in the global set are shared, so the set releases nothing of theirs.
        if (context) {
            m_global_resources.release_all(*context);
            if (TextureAtlasRegistry *atlases =
                    render_globals_initialized() ? render_globals_texture_atlas_registry() : nullptr)
                atlases->release_all(context);
        }
        m_global_resources.clear();
        m_resource_generators.clear({context, m_resource_manager, m_device});
        if (context) {
            execute_resource_context(context);
            release_resource_context(context);
        }
        destroy_viewport_templates();
        // The names come from the configuration and its extensions, so this has to precede the
        // clearing of both below.
        unload_shader_libraries(render_config_root());
        wait_for_renderer(*this);
    }
    // Packages go last: the extension roots walked just above may lie in resources they hold.
    if (m_package_functions.unload)
        for (const ExtensionPackage &held : m_extension_packages)
            m_package_functions.unload(m_package_functions.user_data, held.package);
    m_extension_packages.clear();
    m_extension_roots.clear();
    m_renderable_types.clear();
    m_render_config_data = nullptr;
    m_render_config_loaded = false;
}

} // namespace ironfern
