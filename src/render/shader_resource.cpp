/*
 * Parses a shader blob into a ShaderResource and moves that resource in and out of the shader
 * manager. Loading reads the bytes and checks the regions and the layer table before anything is
 * registered; bringing in computes the pass keys, then posts the registration to the renderer
 * thread and waits. Unloading posts the matching removal before it frees the memory, because the
 * manager refers to descs and defaults that live in the resource and its blob. The added flag
 * pairs the two, so a blob that was not registered is not removed.
 */
#include "render/shader_resource.h"

#include "foundation/expression_machine.h"
#include "foundation/id_string.h"
#include "foundation/log.h"
#include "render/render_device.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/shader_library_loader.h"
#include "render/shader_manager.h"
#include "resource/memory_input_stream.h"
#include "resource/stream_reader.h"

#include <cstring>

namespace ironfern {

namespace shader_resource_detail {

constexpr const char *CATEGORY = "Shader";

// Copies the bytes because the offset need not be aligned. There is no bounds check here: the
// caller must know that four bytes lie at the offset.
u32 word(const u8 *blob, u64 offset)
{
    u32 value;
    std::memcpy(&value, blob + offset, 4);
    return value;
}

bool region_inside(u64 offset, u64 size, u64 total)
{
    // Subtracting instead of adding keeps huge values from wrapping: with total 100, offset 90 and
    // size 20, 20 exceeds the remaining 10 and the region is refused. An empty region at the very
    // end passes.
    return offset <= total && size <= total - offset;
}

struct ReaderOver {
    ReaderOver(Allocator &allocator, const u8 *data, u32 size)
        : stream(SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(data, size), allocator)),
          reader(allocator, stream)
    {}
    // Must stay declared before reader, which is constructed from it.
    SharedRef<InputStream> stream;
    StreamReader reader;
};

// The selector of the layer table, every bound checked as it is walked.
const char *read_layer_table(const u8 *blob, u32 size, ShaderSelector &selector)
{
    const u64 table = word(blob, 12), layers = word(blob, 16), base = word(blob, 20);
    u64 at = table;
    // A layer takes at least 8 bytes, so 800 bytes hold at most 100 layers. Refusing here keeps a
    // damaged count from reaching resize.
    if (layers > size / 8)
        return format_message("%llu layers cannot fit", (unsigned long long)layers);
    selector.layers.resize(u32(layers));
    for (ShaderLayerDesc &layer : selector.layers) {
        if (!region_inside(at, 8, size))
            return "the layer table runs past the blob";
        layer.layer_name = word(blob, at);
        const u64 count = word(blob, at + 4);
        at += 8;
        // The check above left at no greater than size, so the subtraction cannot wrap. Passing
        // this covers the 8 bytes of every candidate in the layer, which the inner loop then reads
        // unchecked.
        if (count > (size - at) / 8)
            return format_message("layer %s: %llu candidates run past the blob",
                                  format_id32(IdString32::from_id(layer.layer_name)), (unsigned long long)count);
        layer.candidates.resize(u32(count));
        for (ShaderCandidateDesc &candidate : layer.candidates) {
            candidate.template_name = word(blob, at);
            const u32 offset = word(blob, at + 4);
            at += 8;
            // All ones means no condition: the array stays empty, and an empty condition always
            // holds.
            if (offset == 0xffffffffu)
                continue;
            // Condition offsets count from base, not from the start of the blob; the sum is 64-bit
            // and cannot wrap.
            const u64 start = base + offset;
            if (!region_inside(start, EXPRESSION_HEADER_SIZE, size))
                return format_message("a condition at %llu lies outside the blob", (unsigned long long)start);
            // The length comes from the expression itself, so its header has to be inside the blob
            // first, and the full length is checked again before the copy.
            const u64 bytes = expression_size(blob + start);
            if (!region_inside(start, bytes, size))
                return format_message("a condition of %llu bytes at %llu runs past the blob",
                                      (unsigned long long)bytes, (unsigned long long)start);
            candidate.condition.resize(u32(bytes));
            std::memcpy(candidate.condition.data(), blob + start, bytes);
        }
    }
    return nullptr;
}

// Travels to the renderer thread as raw bytes, so it may hold only plain pointers and values, and
// what they point at must live until the callback has run. The defaults are read only when add is
// set.
struct BlobCallback {
    ShaderManager *manager;
    RenderDevice *device;
    ShaderResource *shader;
    const u8 *defaults;
    u64 defaults_size;
    bool add;
};

RenderResourceContext *acquire_context(void *device)
{
    return static_cast<RenderDevice *>(device)->new_resource_context();
}

void release_context(void *device, RenderResourceContext *context)
{
    if (!context)
        return;
    RenderDevice &d = *static_cast<RenderDevice *>(device);
    d.execute_resource_contexts(1, &context, 0);
    d.release_resource_context(context);
}

// release_context has already executed the work on this same thread, so nothing is left to wait
// for.
void no_flush(void *) {}

// Renderer thread: the device is used directly, the thread's own commands being the ones that would flush.
void run_on_renderer(void *data)
{
    BlobCallback call;
    std::memcpy(&call, data, sizeof(call));
    ShaderResource &s = *call.shader;
    if (call.add) {
        const ShaderResourceCallbacks callbacks{call.device, acquire_context, release_context, no_flush};
        const ShaderLibraryDefaults defaults{call.defaults, call.defaults_size};
        call.manager->add_shaders(s.selectors.data(), s.selectors.size(), s.templates.data(), s.templates.size(),
                                  &defaults, callbacks);
        return;
    }
    RenderResourceContext *context = call.device->new_resource_context();
    // The desc array is the key under which add_shaders registered the library, so the same
    // pointer has to be passed here. The context is released only after the removals that record
    // into it.
    if (!s.templates.empty())
        call.manager->remove_templates(s.templates.data(), s.templates.size(), context);
    call.manager->remove_shader(s.shader_name);
    release_context(call.device, context);
}

void post_and_wait(RenderInterface &ri, const BlobCallback &call)
{
    static_assert(sizeof(BlobCallback) <= CALLBACK_DATA_SIZE, "the payload is copied whole");
    // A call that was not accepted leaves nothing to wait for.
    if (ri.run_callback(run_on_renderer, &call, sizeof(call)))
        ri.finish();
}

} // namespace shader_resource_detail

namespace srd = shader_resource_detail;

// The resource keeps pointing into blob, which must therefore outlive it. On failure the result is
// null, out_error holds the reason and the blob is still the caller's to free.
ShaderResource *read_shader_blob(Allocator &allocator, const u8 *blob, u32 size, u64 resource_name,
                                 const char *&out_error)
{
    (void)resource_name;
    out_error = nullptr;
    if (size < SHADER_BLOB_HEADER_WORDS * 4) {
        out_error = "the blob is shorter than its header";
        return nullptr;
    }
    const u32 defaults = srd::word(blob, 24), configs = srd::word(blob, 28), config_count = srd::word(blob, 32);
    // The defaults block ends where the configuration list begins, so this order keeps the later
    // size subtraction from wrapping. The count is widened before multiplying: 0x20000000 entries
    // of 8 bytes would give 0 in 32 bits.
    if (defaults > configs || configs > size)
        out_error = "the defaults block lies outside the blob";
    else if (u64(config_count) * 8 > size - configs)
        out_error = "the render-configuration list runs past the blob";
    else if (!srd::region_inside(srd::word(blob, 36), srd::word(blob, 40), size))
        out_error = "the templates region lies outside the blob";
    else if (!srd::region_inside(srd::word(blob, 44), srd::word(blob, 48), size))
        out_error = "the program-lists region lies outside the blob";
    if (out_error)
        return nullptr;

    ShaderResource *shader = allocator.make_new<ShaderResource>(allocator);
    shader->blob = blob;
    shader->size = size;
    shader->shader_name = srd::word(blob, 8);
    shader->program_lists = allocator.make_new<ShaderProgramLists>(allocator);
    shader->selectors.resize(1);
    shader->selectors[0].name = shader->shader_name;
    out_error = srd::read_layer_table(blob, size, shader->selectors[0]);
    if (!out_error) {
        srd::ReaderOver templates(allocator, blob + srd::word(blob, 36), srd::word(blob, 40));
        if (read_shader_templates(templates.reader, shader->templates, out_error)) {
            srd::ReaderOver programs(allocator, blob + srd::word(blob, 44), srd::word(blob, 48));
            if (read_shader_program_lists(programs.reader, shader->program_lists->lists, out_error))
                out_error = check_shader_records(shader->templates, shader->selectors, shader->program_lists->lists,
                                                 resource_name);
        }
        // Template i takes program list i by address, so the lists must not be resized from here
        // on.
        if (!out_error)
            for (u32 i = 0; i < shader->templates.size(); ++i)
                shader->templates[i].programs = &shader->program_lists->lists[i];
    }
    if (out_error) {
        destroy_shader_resource(shader);
        return nullptr;
    }
    return shader;
}

bool shader_blob_applies(const ShaderResource &shader, const RenderInterface *render_interface)
{
    if (!render_interface || !render_interface->has_device() || !render_interface->shader_manager())
        return false;
    // The blob lists 64-bit ids of the render configurations it was built for; an empty list
    // matches none.
    const u64 running = IdString64(render_interface->render_config_name()).id;
    const u32 list = srd::word(shader.blob, 28), count = srd::word(shader.blob, 32);
    for (u32 i = 0; i < count; ++i) {
        u64 id;
        std::memcpy(&id, shader.blob + list + u64(i) * 8, 8);
        if (id == running)
            return true;
    }
    return false;
}

void prepare_shader_blob(ShaderResource &shader, RenderInterface *render_interface)
{
    if (shader.added || !shader_blob_applies(shader, render_interface))
        return;
    const ShaderPassFlags *flags = render_globals_initialized() ? &render_globals_shader_pass_flags() : nullptr;
    // The keys are written into the descs before the manager receives them, while this thread is
    // still the one using them.
    for (ShaderTemplateDesc &desc : shader.templates)
        compute_pass_keys(desc, render_interface->layer_configs(), flags);
    const u32 defaults = srd::word(shader.blob, 24), configs = srd::word(shader.blob, 28);
    const srd::BlobCallback call{render_interface->shader_manager(), &render_interface->active_device(), &shader,
                                 shader.blob + defaults, configs - defaults, true};
    srd::post_and_wait(*render_interface, call);
    shader.added = true;
}

// Has to run before the resource is destroyed, since the manager holds pointers to its descs.
// Clearing added lets a later prepare_shader_blob register it again.
void remove_shader_blob(ShaderResource &shader, RenderInterface *render_interface)
{
    // Only what was added goes; a render interface without a device never had it.
    if (!shader.added || !render_interface || !render_interface->shader_manager())
        return;
    const srd::BlobCallback call{render_interface->shader_manager(), &render_interface->active_device(), &shader,
                                 nullptr, 0, false};
    srd::post_and_wait(*render_interface, call);
    shader.added = false;
}

void destroy_shader_resource(ShaderResource *shader)
{
    if (!shader)
        return;
    // Fetched up front because the shader holding this pointer is itself deleted last.
    Allocator &allocator = *shader->allocator;
    if (shader->owns_blob)
        allocator.deallocate(const_cast<u8 *>(shader->blob));
    allocator.make_delete(shader->program_lists);
    allocator.make_delete(shader);
}

void *shader_resource_load(void *, u64 name, StreamReader &reader, Allocator &allocator, void *)
{
    const u64 size = reader.size();
    const char *why = nullptr;
    if (size > 0xffffffffull)
        why = "larger than 4 GiB";
    u8 *blob = nullptr;
    if (!why) {
        // An empty file still gets one byte, so a null pointer means only a failed allocation and
        // the empty blob is reported as shorter than its header.
        MemoryBlock block = allocator.allocate(size ? size : 1, 16);
        blob = static_cast<u8 *>(block.pointer);
        if (!blob)
            return nullptr;
        reader.read_bytes(blob, u32(size));
        if (reader.failed())
            why = "unreadable";
    }
    ShaderResource *shader = why ? nullptr : read_shader_blob(allocator, blob, u32(size), name, why);
    if (!shader) {
        log_error(srd::CATEGORY, format_message("shader `%s` is damaged: %s", format_id64(IdString64::from_id(name)),
                                                why));
        if (blob)
            allocator.deallocate(blob);
        return nullptr;
    }
    // Ownership passes only after a successful parse; until then the failure path above frees the
    // blob.
    shader->owns_blob = true;
    return shader;
}

void shader_resource_bring_in(void *user_data, void *resource)
{
    if (resource)
        prepare_shader_blob(*static_cast<ShaderResource *>(resource),
                            user_data ? *static_cast<RenderInterface **>(user_data) : nullptr);
}

void shader_resource_unload(void *user_data, void *resource, Allocator &, void *)
{
    if (!resource)
        return;
    // user_data is the address of a pointer, read at each call, so the render interface may be set
    // or cleared after the callbacks were given it.
    RenderInterface *ri = user_data ? *static_cast<RenderInterface **>(user_data) : nullptr;
    ShaderResource *shader = static_cast<ShaderResource *>(resource);
    remove_shader_blob(*shader, ri);
    destroy_shader_resource(shader);
}

} // namespace ironfern
