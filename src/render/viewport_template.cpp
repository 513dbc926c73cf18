/*
 * Turns one viewport entry of the configuration into the values a viewport starts from. Declared
 * resources go into the template's own set, and the three name strings are kept only as 32-bit
 * hashes, with 0 standing for none.
 */
#include "render/viewport_template.h"

#include "foundation/id_string.h"
#include "foundation/log.h"

namespace ironfern {

namespace viewport_template_detail {

// The IdString32 of a string member; a missing or non-string member would hash an empty text into a name that
// matches nothing, so it is 0 and reported.
u32 name_member(ConstConfigValue entry, const char *key, const char *viewport)
{
    ConstConfigValue value = entry.member(key);
    if (value.blob_type() == ConfigBlobType::String)
        return IdString32(value.string_value()).id;
    log_warning("Viewport", format_message("Viewport `%s` has no string \"%s\"; none is used",
                                           viewport ? viewport : "?", key));
    return 0;
}

} // namespace viewport_template_detail

// m_allocator is declared before m_resources, so it is built first and destroyed last; swapping
// the two members would leave the set with an allocator that is not yet alive.
ViewportTemplate::ViewportTemplate(Allocator &allocator)
    : m_allocator("ViewportTemplate", allocator, 1), m_resources(m_allocator)
{
}

ViewportTemplate::ViewportTemplate(Allocator &allocator, const ViewportTemplate &source)
    : layer_config(source.layer_config), output_render_target(source.output_render_target),
      output_destination(source.output_destination), m_allocator("ViewportTemplate", allocator, 1),
      m_resources(m_allocator)
{
    for (u32 i = 0; i < 4; ++i)
        rect[i] = source.rect[i];
}

ViewportTemplate::~ViewportTemplate() { m_resources.clear(); }

void ViewportTemplate::parse(ConstConfigValue entry, ResourceManager *manager, RenderResourceContext *context,
                             const char *name)
{
    // Without an array here the set is left as it was, and the names below are still read.
    ConstConfigValue resources = entry.member("resources");
    if (resources.is_array())
        m_resources.parse_resources(resources, manager, context, nullptr);
    // Each name is read on its own: a missing one warns and becomes 0 without stopping the others.
    layer_config = viewport_template_detail::name_member(entry, "layer_config", name);
    output_render_target = viewport_template_detail::name_member(entry, "output_rt", name);
    output_destination = viewport_template_detail::name_member(entry, "output_dst", name);
}

} // namespace ironfern
