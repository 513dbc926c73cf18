#include "render/line_object_manager.h"

#include "render/render_world_proxy.h"

namespace ironfern {

LineObjectManager::LineObjectManager(Allocator &allocator, bool flag, f32 value, u32 shader_id)
    : m_allocator(&allocator), m_line_objects(allocator), m_flag(flag), m_value(value),
      m_shader(shader_id ? shader_id : DEFAULT_SHADER)
{}

LineObjectManager::~LineObjectManager()
{
    for (LineObject *line_object : m_line_objects)
        m_allocator->make_delete(line_object);
}

LineObject *LineObjectManager::create_line_object()
{
    LineObject *line_object = m_allocator->make_new<LineObject>(*m_allocator, m_next_id++);
    m_line_objects.push_back(line_object);
    return line_object;
}

bool LineObjectManager::destroy_line_object(LineObject *line_object)
{
    for (u32 i = 0; i < m_line_objects.size(); ++i) {
        if (m_line_objects[i] != line_object)
            continue;
        m_line_objects[i] = m_line_objects.back();
        m_line_objects.pop_back();
        m_allocator->make_delete(line_object);
        return true;
    }
    return false;
}

void LineObjectManager::dispatch(RenderWorldProxy &proxy, const LineObject &)
{
    ++m_dispatches;
    // The render side that would draw the lines exists only with an enabled proxy.
    (void)proxy.rendering_enabled();
}

void LineObjectManager::destroy_render_side(RenderWorldProxy &proxy)
{
    if (m_render_handle == NO_RENDER_HANDLE)
        return;
    proxy.destroy_object(m_render_handle);
    m_render_handle = NO_RENDER_HANDLE;
}

bool LineObjectManager::owns(const LineObject *line_object) const
{
    for (const LineObject *made : m_line_objects)
        if (made == line_object)
            return true;
    return false;
}

} // namespace ironfern
