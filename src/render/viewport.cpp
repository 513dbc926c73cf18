/*
 * Starts a viewport from its template's values and passes later rectangle changes to the render
 * side as messages.
 */
#include "render/viewport.h"

#include "render/message_list.h"
#include "render/render_object.h"
#include "render/state_reflection_stream.h"
#include "render/viewport_template.h"

#include <cstring>

namespace ironfern {

Viewport::Viewport(Allocator &backing, const ViewportTemplate &source)
    : allocator("Viewport", backing), layer_config(source.layer_config),
      output_render_target(source.output_render_target), output_destination(source.output_destination),
      viewport_template(&source), data(allocator)
{
    std::memcpy(rect, source.rect, sizeof rect);
}

Viewport::~Viewport()
{
    // A script that still holds the userdata must not take the freed memory for a viewport.
    tag = 0;
}

void Viewport::set_rect(f32 x, f32 y, f32 width, f32 height)
{
    rect[0] = x;
    rect[1] = y;
    rect[2] = width;
    rect[3] = height;
    // The rectangle is already stored here, so a viewport with no handle or no current record
    // keeps the new value and just posts nothing.
    if (handle == -1 || !stream_link || !*stream_link)
        return;
    MessageList &list = (*stream_link)->update_lists[0];
    if (!list.allocator)
        return;
    // The rectangle travels by value behind the payload header, so a later set_rect cannot alter a
    // message already posted.
    MessageHeader *message = list.append(RENDER_OBJECT_TYPE_VIEWPORT, u32(handle), SET_RECT, sizeof rect);
    std::memcpy(message_payload(message) + MESSAGE_PAYLOAD_HEADER, rect, sizeof rect);
}

} // namespace ironfern
