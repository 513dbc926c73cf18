#include "render/render_world.h"

#include "render/state_reflection_stream.h"

namespace ironfern {

RenderWorld::RenderWorld(Allocator &allocator)
    : lights(allocator), m_state_reflection_allocator("state_reflection", allocator, 1), m_streams(allocator),
      m_free_streams(allocator)
{}

RenderWorld::~RenderWorld()
{
    for (StateReflectionStream *stream : m_streams)
        m_state_reflection_allocator.make_delete(stream);
}

StateReflectionStream *RenderWorld::acquire_state_stream(u32 number, Allocator *frame_allocator)
{
    StateReflectionStream *stream;
    {
        ScopedCriticalSection guard(m_lock);
        if (!m_free_streams.empty()) {
            stream = m_free_streams.back();
            m_free_streams.pop_back();
        } else {
            stream = m_state_reflection_allocator.make_new<StateReflectionStream>(m_state_reflection_allocator);
            m_streams.push_back(stream);
        }
    }
    stream->frame_number = i32(number);
    stream->attach(frame_allocator);
    return stream;
}

void RenderWorld::release_state_stream(StateReflectionStream *stream)
{
    if (!stream)
        return;
    stream->reset();
    ScopedCriticalSection guard(m_lock);
    m_free_streams.push_back(stream);
}

u32 RenderWorld::streams_lent()
{
    ScopedCriticalSection guard(m_lock);
    return m_streams.size() - m_free_streams.size();
}

u32 RenderWorld::streams_made()
{
    ScopedCriticalSection guard(m_lock);
    return m_streams.size();
}

} // namespace ironfern
