// Single compiled shaders: the "shader" resource, and the shader blob a material resource may carry. A blob holds its
// own templates and program lists (the shader library's encodings), one shader selector (named by header word 2)
// as a layer table with candidate conditions, a defaults block and the ids of the render configurations it was
// compiled for. It applies when that list holds the IdString64 of the render interface's compatibility string and
// the render interface has a device; then its templates and selector are added to the shader manager on the
// renderer thread (a posted callback and a fence wait) and removed the same way when the resource goes. Whether it
// was added is remembered, so exactly what was added is removed, whatever the compatibility string became.
//
// Blob header (13 u32, offsets from the blob's first byte): 0-1 not read, 2 shader name, 3 layer table offset,
// 4 layer count, 5 condition base offset, 6 defaults offset, 7 render-configuration list offset, 8 its count,
// 9-10 templates region offset and size, 11-12 program-lists region offset and size. Layer table: per layer
// {u32 name, u32 n, n x {u32 template name, i32 condition offset (-1: none)}}. Defaults run from word 6 to word 7.
//
// Blobs come from bundles and mods: every offset, count, condition and record is checked against the blob before
// it is used (the library reader's rules for the records); a blob that fails is refused with its resource's name.
// Threads: the load callback reads and checks on the loader thread; bringing in (which adds) and unloading (which
// removes) run on the main thread, the one poster of render commands, and wait for the renderer.
#pragma once

#include "foundation/array.h"
#include "render/shader_library.h"

namespace ironfern {

class RenderInterface;

inline constexpr u64 SHADER_RESOURCE_TYPE = 0xcce8d5b5f5ae333full; // IdString64 of "shader"
inline constexpr u32 SHADER_BLOB_HEADER_WORDS = 13;

struct ShaderResource {
    explicit ShaderResource(Allocator &allocator) : templates(allocator), selectors(allocator), allocator(&allocator) {}

    const u8 *blob = nullptr;
    u32 size = 0;
    bool owns_blob = false; // a "shader" resource's own copy; a material's blob lives in the material's block
    bool added = false;     // its templates and selector went to the shader manager at load
    u32 shader_name = 0;
    Array<ShaderTemplateDesc> templates;
    Array<ShaderSelector> selectors; // the one selector built from the layer table
    ShaderProgramLists *program_lists = nullptr;
    Allocator *allocator;
};

// A ShaderResource over blob (not copied; it must outlive the result): the header, layer table, conditions,
// defaults, render-configuration list and regions checked and read. Null with out_error when any check fails.
ShaderResource *read_shader_blob(Allocator &allocator, const u8 *blob, u32 size, u64 resource_name,
                                 const char *&out_error);
// Whether the blob applies to the render interface (null: never).
bool shader_blob_applies(const ShaderResource &shader, const RenderInterface *render_interface);
// Links the programs, computes the pass keys against the render interface's layer configs and adds the selector
// and templates on the renderer thread when the blob applies; marks it added.
void prepare_shader_blob(ShaderResource &shader, RenderInterface *render_interface);
// Removes what prepare added (nothing when it added nothing), on the renderer thread.
void remove_shader_blob(ShaderResource &shader, RenderInterface *render_interface);
// Frees the records (and the blob when owned).
void destroy_shader_resource(ShaderResource *shader);

// The "shader" type's callbacks; user data: the address of the render interface pointer (null: no render interface).
// Load reads and checks; bring-in adds the blob when it applies; unload removes what was added and frees.
void *shader_resource_load(void *user_data, u64 name, StreamReader &reader, Allocator &allocator,
                           void *render_context);
void shader_resource_bring_in(void *user_data, void *resource);
void shader_resource_unload(void *user_data, void *resource, Allocator &allocator, void *render_context);

} // namespace ironfern
