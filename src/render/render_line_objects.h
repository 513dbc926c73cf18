// The render side of a LineObjectManager (and the render world's own debug line drawer): the lines of every line
// object dispatched to it, kept as one array of 16-byte vertices {f32 x, y, z; u32 colour}, two per line, drawn with
// one line-list draw through the manager's shader. Each dispatched object owns one range of the array, in the order
// of its first dispatch: dispatching it again with as many lines overwrites the range in place, with another count
// the range is taken out (later ranges move down) and the lines appended at the end, with none it goes.
//
// Screen-space lines are in pixels of the camera's viewport, x to the right and z up (y is ignored); others are in
// world space, drawn with the camera's view and projection.
//
// Render-side line objects (create_line_object) are the render world's own debug drawing: their lines are put in the
// array by update_line_objects, which the render world calls before drawing. Their ids are counted from 0 like a
// manager's, so a drawer serves either a manager or its own line objects, never both.
//
// Threads: built on the main thread (by the proxy, from the render allocator), used only on the renderer thread
// after its create message (render may be called from one render job of a view at a time). The vertex array is
// handed to the device by pointer when drawing: it must not change until the view's contexts were executed.
#pragma once

#include "foundation/array.h"
#include "foundation/math_types.h"
#include "render/render_object.h"
#include "render/render_resource_context.h"
#include "render/shader_instance.h"
#include "render/vertex_channel.h"

namespace ironfern {

class LineObjectManager;
class RenderCamera;
class RenderContext;
class RenderDevice;
class RenderResourceSet;
class ShaderManager;
class ShaderVariableBlock;
struct DrawRecord;
struct LineObject;

class RenderLineObjects final : public RenderObject {
public:
    static constexpr u32 VERTEX_SIZE = 16;
    static constexpr u32 NO_VERTEX_BUFFER = 0x05ffffffu;
    static constexpr u32 NO_VERTEX_DESCRIPTION = 0x09ffffffu;

    struct Range {
        u32 id;
        u32 first_vertex;
        u32 end_vertex;
    };

    // The manager's shader (bound through shaders when given and the shader is registered; unbound, nothing is
    // drawn), screen space and sort depth.
    RenderLineObjects(Allocator &allocator, const LineObjectManager &manager, ShaderManager *shaders);
    // The render world's drawer: the default line shader.
    RenderLineObjects(Allocator &allocator, bool screen_space, f32 sort_depth, ShaderManager *shaders);
    // Frees the render-side line objects, the draw record and the shader binding; GPU resources must have been
    // released before.
    ~RenderLineObjects() override;

    // The vertex buffer and vertex description (recorded into context when given) and the draw record.
    void create_resources(RenderResourceContext *context) override;
    void release_resources(RenderResourceContext *context) override;
    // Sub-operation 0: a line message (set_lines); others are ignored.
    void apply(u32 sub_operation, const void *payload) override;

    // n line records of 28 bytes (any alignment) for the object id.
    void set_lines(u32 id, u32 n, const void *lines);

    LineObject *create_line_object();
    // Its range goes as well; an object not made here is ignored.
    void destroy_line_object(LineObject *line_object);
    // set_lines of every render-side line object with its current lines.
    void update_line_objects();

    // Records the vertex buffer's update and one line-list draw into context for the pass of the context's layer;
    // nothing without lines or without a pass. device, resources and variables may be null.
    void render(RenderContext &context, const RenderCamera &camera, RenderDevice *device,
                const RenderResourceSet *resources, const ShaderVariableBlock *variables);

    u32 vertex_count() const { return m_vertices.size() / VERTEX_SIZE; }
    const Array<char> &vertices() const { return m_vertices; }
    const Array<Range> &ranges() const { return m_ranges; }
    const DrawRecord *draw_record() const { return m_draw_record; }
    const VertexBufferDescription &vertex_buffer() const { return m_vertex_buffer; }
    const VertexDeclaration &vertex_description() const { return m_vertex_description; }
    // The instance the shader manager bound (one binding per render layer index).
    ShaderInstance &shader() { return m_shader; }
    bool screen_space() const { return m_screen_space; }
    f32 sort_depth() const { return m_sort_depth; }

    // World, view and projection that put screen-space pixels of a width × height viewport into clip space: (x, y, z)
    // lands at (2x/w − 1, 2z/h − 1).
    static void screen_space_matrices(f32 width, f32 height, Matrix4x4 &world, Matrix4x4 &view,
                                      Matrix4x4 &projection);

private:
    void init(u32 shader_name, ShaderManager *shaders);
    // The vertex counts of the buffer description and the draw record follow the array.
    void sync_counts();

    Allocator *m_allocator;
    ShaderInstance m_shader;
    DrawRecord *m_draw_record = nullptr;
    VertexBufferDescription m_vertex_buffer;
    VertexDeclaration m_vertex_description;
    Array<char> m_vertices;
    Array<Range> m_ranges;
    Array<LineObject *> m_line_objects;
    u32 m_next_id = 0;
    f32 m_sort_depth;
    bool m_screen_space;
};

} // namespace ironfern
