#include "render/viewport_template.h"

#include "foundation/id_string.h"

namespace ironfern {

ViewportTemplate::ViewportTemplate(Allocator &allocator)
    : m_allocator("ViewportTemplate", allocator, 1), m_resources(m_allocator)
{
}

ViewportTemplate::~ViewportTemplate() { m_resources.clear(); }

void ViewportTemplate::parse(ConstConfigValue entry, ResourceManager *manager, RenderResourceContext *context)
{
    ConstConfigValue resources = entry.member("resources");
    if (resources.is_array())
        m_resources.parse_resources(resources, manager, context, nullptr);
    layer_config = IdString32(entry.member("layer_config").string_value()).id;
    output_render_target = IdString32(entry.member("output_rt").string_value()).id;
    output_destination = IdString32(entry.member("output_dst").string_value()).id;
}

} // namespace ironfern
