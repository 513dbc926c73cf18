// A world's debug lines: the built-in line objects its systems draw into, and the line objects scripts make,
// each recorded with the manager that made it so that only this world's objects are dispatched or destroyed.
#include "world/world.h"

#include "foundation/log.h"
#include "physics/physics_world.h"
#include "render/line_object_manager.h"
#include "render/render_world_proxy.h"

namespace ironfern {

LineObject *World::create_line_object(bool flag)
{
    LineObjectManager *manager = m_line_managers[flag ? SECOND_LINES : DEFAULT_LINES];
    if (!manager)
        return nullptr;
    LineObject *line_object = manager->create_line_object();
    m_line_object_owners.get_or_insert(u64(reinterpret_cast<uintptr_t>(line_object))) = manager;
    return line_object;
}

LineObjectManager *World::line_object_owner(const LineObject *line_object, const char *operation) const
{
    const u32 slot = m_line_object_owners.find(u64(reinterpret_cast<uintptr_t>(line_object)));
    if (slot == m_line_object_owners.END) {
        log_warning("World", format_message("%s: the line object was not made by this world; ignored", operation));
        return nullptr;
    }
    return m_line_object_owners.value(slot);
}

void World::destroy_line_object(LineObject *line_object)
{
    LineObjectManager *manager = line_object_owner(line_object, "destroy_line_object");
    if (!manager)
        return;
    m_line_object_owners.remove(u64(reinterpret_cast<uintptr_t>(line_object)));
    manager->destroy_line_object(line_object);
}

void World::dispatch_line_object(LineObject *line_object)
{
    LineObjectManager *manager = line_object_owner(line_object, "dispatch_line_object");
    if (manager)
        manager->dispatch(*m_render_world, *line_object);
}

void World::clear_permanent_lines()
{
    if (m_permanent_lines)
        m_permanent_lines->clear_lines();
}

void World::update_debug_lines()
{
    if (!is_render_enabled() || !m_frame_lines)
        return;
    m_line_managers[DEFAULT_LINES]->dispatch(*m_render_world, *m_frame_lines);
    m_line_managers[DEFAULT_LINES]->dispatch(*m_render_world, *m_permanent_lines);
    m_line_managers[OVERLAY_LINES]->dispatch(*m_render_world, *m_overlay_frame_lines);
    // What physics drew in this frame's step and queries.
    if (m_physics_world)
        m_physics_world->draw_debug_lines(*m_render_world);
    m_frame_lines->clear_lines();
    m_overlay_frame_lines->clear_lines();
}

} // namespace ironfern
