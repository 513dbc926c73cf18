// Makes, owns and frees line objects and draws them through one line shader. Each world has three. The manager
// keeps what its render side (RenderLineObjects) is built from: whether the lines are in screen space (pixels), the
// depth their draw is sorted at, and the shader's IdString32 (0 stands for the default line shader). A world that
// renders registers its managers with its RenderWorldProxy, which gives each a render handle and builds the render
// side. dispatch posts the object's current lines (a line message, sub-operation 0, to update list 0 of the
// proxy's current record); the render side keeps them until the object is dispatched again, so an object is
// dispatched empty to take its lines away. Main thread only. An object the manager did not make is left alone
// (false).
//
// Line message, after the type id and handle: u32 line object id, u32 line count n, u32 offset of the lines from
// the payload start (20), then n 28-byte line records {f32 from x, y, z; f32 to x, y, z; u32 colour 0xAARRGGBB}.
#pragma once

#include "foundation/array.h"
#include "physics/line_objects.h"
#include "scene/line_object.h"

namespace ironfern {

class RenderWorldProxy;

class LineObjectManager final : public LineObjects {
public:
    static constexpr u32 DEFAULT_SHADER = 0xabf2374bu;
    static constexpr u32 NO_RENDER_HANDLE = 0xffffffffu;
    static constexpr u32 SET_LINES = 0;
    static constexpr u32 LINE_RECORD_SIZE = 28;
    // Id, count and offset after the type id and handle.
    static constexpr u32 LINE_MESSAGE_HEADER = 12;
    static constexpr u32 LINE_MESSAGE_LINES_OFFSET = 20;

    LineObjectManager(Allocator &allocator, bool screen_space, f32 sort_depth, u32 shader_id);
    // Frees every line object still made by it.
    ~LineObjectManager();
    LineObjectManager(const LineObjectManager &) = delete;
    LineObjectManager &operator=(const LineObjectManager &) = delete;

    LineObject *create_line_object() override;
    bool destroy_line_object(LineObject *line_object) override;
    // Posts the object's lines to the proxy's current state-reflection record; nothing while the proxy does not
    // record or before the manager is registered.
    void dispatch(RenderWorldProxy &proxy, const LineObject &line_object) override;
    // Destroys the render side when it has one.
    void destroy_render_side(RenderWorldProxy &proxy);

    bool owns(const LineObject *line_object) const;
    bool screen_space() const { return m_screen_space; }
    f32 sort_depth() const { return m_sort_depth; }
    u32 shader() const { return m_shader; }
    u32 render_handle() const { return m_render_handle; }
    // Set by the proxy's registration.
    void set_render_handle(u32 handle) { m_render_handle = handle; }
    u32 line_object_count() const { return m_line_objects.size(); }
    // Dispatches asked for, posted or not.
    u32 dispatch_count() const { return m_dispatches; }

private:
    Allocator *m_allocator;
    u32 m_render_handle = NO_RENDER_HANDLE;
    Array<LineObject *> m_line_objects;
    u32 m_next_id = 0;
    bool m_screen_space;
    f32 m_sort_depth;
    u32 m_shader;
    u32 m_dispatches = 0;
};

} // namespace ironfern
