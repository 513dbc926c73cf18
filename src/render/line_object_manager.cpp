/*
 * Keeps the line objects it has made in one array and turns an object's current lines into a
 * single message for the render side. dispatch needs the render handle that registration stores
 * and a proxy that is recording; otherwise it just counts the call. Once destroy_render_side has
 * cleared the handle, nothing is posted until a new one is set.
 */
#include "render/line_object_manager.h"

#include "render/message_list.h"
#include "render/render_object.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"

#include <cstring>

namespace ironfern {

LineObjectManager::LineObjectManager(Allocator &allocator, bool screen_space, f32 sort_depth, u32 shader_id)
    : m_allocator(&allocator), m_line_objects(allocator), m_screen_space(screen_space), m_sort_depth(sort_depth),
      m_shader(shader_id ? shader_id : DEFAULT_SHADER)
{}

LineObjectManager::~LineObjectManager()
{
    for (LineObject *line_object : m_line_objects)
        m_allocator->make_delete(line_object);
}

LineObject *LineObjectManager::create_line_object()
{
    // Ids count up and are not given back on destruction, so a new object does not take over the
    // id of a freed one.
    LineObject *line_object = m_allocator->make_new<LineObject>(*m_allocator, m_next_id++);
    m_line_objects.push_back(line_object);
    return line_object;
}

// The pointer is only compared until a match is found, so an unknown one gives false without being
// followed. The last entry then fills the gap, which changes the order of the array.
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

void LineObjectManager::dispatch(RenderWorldProxy &proxy, const LineObject &line_object)
{
    ++m_dispatches;
    if (m_render_handle == NO_RENDER_HANDLE || !proxy.recording())
        return;
    MessageList &list = proxy.current_stream()->update_lists[0];
    if (!list.allocator)
        return;
    const u32 n = line_object.lines.size();
    // Two lines need 12 + 2 × 28 = 68 bytes; an empty object still posts its 12.
    MessageHeader *message = list.append(RENDER_OBJECT_TYPE_LINE_OBJECTS, m_render_handle, SET_LINES,
                                         LINE_MESSAGE_HEADER + n * LINE_RECORD_SIZE);
    char *data = message_payload(message) + MESSAGE_PAYLOAD_HEADER;
    // The offset counts from the payload start, so it includes the type id and handle: 8 + 12 =
    // 20.
    const u32 header[3] = {line_object.id, n, LINE_MESSAGE_LINES_OFFSET};
    std::memcpy(data, header, sizeof header);
    char *out = data + sizeof header;
    for (const Line &line : line_object.lines) {
        std::memcpy(out, &line.from, 12);
        std::memcpy(out + 12, &line.to, 12);
        std::memcpy(out + 24, &line.colour, 4);
        out += LINE_RECORD_SIZE;
    }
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
