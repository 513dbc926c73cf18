// Makes, owns and frees line objects and draws them through one line shader. Each world has three. The manager
// keeps the flag and value its render side reads, and the shader's IdString32 (0 stands for the default line
// shader). A world that renders registers its managers with its RenderWorldProxy, which gives each a render handle;
// the render side that would draw the lines does not exist yet, so dispatch posts nothing; it counts dispatches so
// callers can be checked. Main thread only. An object the manager did not make is left alone (false).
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

    LineObjectManager(Allocator &allocator, bool flag, f32 value, u32 shader_id);
    // Frees every line object still made by it.
    ~LineObjectManager();
    LineObjectManager(const LineObjectManager &) = delete;
    LineObjectManager &operator=(const LineObjectManager &) = delete;

    LineObject *create_line_object() override;
    bool destroy_line_object(LineObject *line_object) override;
    // Posts the object's lines to the proxy's current state-reflection record; nothing while the proxy is disabled.
    void dispatch(RenderWorldProxy &proxy, const LineObject &line_object) override;
    // Destroys the render side when it has one.
    void destroy_render_side(RenderWorldProxy &proxy);

    bool owns(const LineObject *line_object) const;
    bool flag() const { return m_flag; }
    f32 value() const { return m_value; }
    u32 shader() const { return m_shader; }
    u32 render_handle() const { return m_render_handle; }
    // Set by the proxy's registration.
    void set_render_handle(u32 handle) { m_render_handle = handle; }
    u32 line_object_count() const { return m_line_objects.size(); }
    u32 dispatch_count() const { return m_dispatches; }

private:
    Allocator *m_allocator;
    u32 m_render_handle = NO_RENDER_HANDLE;
    Array<LineObject *> m_line_objects;
    u32 m_next_id = 0;
    bool m_flag;
    f32 m_value;
    u32 m_shader;
    u32 m_dispatches = 0;
};

} // namespace ironfern
