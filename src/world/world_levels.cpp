// Loading and destroying a world's levels. A level of another world (or none) given to destroy_level is ignored
// with a warning: scripts and plug-ins can hand over any level.
#include "world/world.h"

#include "foundation/log.h"
#include "script/lua_environment.h"
#include "script/script_value.h"
#include "sound/sonella_world_interface.h"
#include "world/level.h"
#include "world/storyteller.h"
#include "world/world_storyteller.h"

namespace ironfern {

std::atomic<u64> World::s_levels_removed{0};
std::atomic<u64> World::s_render_stamps{0};

namespace world_levels_detail {

bool level_in_tree(const void *candidate, const Level *level)
{
    if (level == candidate)
        return true;
    for (u32 i = 0; i < level->nested_level_count(); ++i)
        if (level_in_tree(candidate, level->nested_level(i)))
            return true;
    return false;
}

} // namespace world_levels_detail

Level *World::find_level(const void *candidate) const
{
    for (Level *level : m_levels)
        if (world_levels_detail::level_in_tree(candidate, level))
            return const_cast<Level *>(static_cast<const Level *>(candidate));
    return nullptr;
}

Level *World::load_level(const void *level_resource, const Matrix4x4 &pose, u64 level_id)
{
    return load_level_with_object_sets(level_resource, pose, level_id, nullptr, nullptr);
}

Level *World::load_level_with_object_sets(const void *level_resource, const Matrix4x4 &pose, u64 level_id,
                                          const LevelObjectSets *selected, const LevelObjectSets *ignored)
{
    if (!level_resource) {
        log_error("Level", "Cannot load a level: no level resource was given");
        return nullptr;
    }
    if (!accepts_spawn("level", IdString64()))
        return nullptr;
    Level *level = m_allocator.make_new<Level>(m_allocator, level_resource, m_flow_context, *this, pose, level_id);
    m_levels.push_back(level);
    // A selection without an ignored set ignores nothing.
    level->load(selected, ignored);
    return level;
}

void World::destroy_level(Level *level)
{
    u32 position = m_levels.size();
    for (u32 i = 0; i < m_levels.size(); ++i)
        if (m_levels[i] == level)
            position = i;
    if (!level || position == m_levels.size()) {
        log_warning("Level", "destroy_level: the level is not one of this world's; ignored");
        return;
    }
    for (u32 j = position + 1; j < m_levels.size(); ++j)
        m_levels[j - 1] = m_levels[j];
    m_levels.pop_back();
    s_levels_removed.fetch_add(1, std::memory_order_relaxed);
    stop_level_tree_stories(level);
    remove_level_tree_flow_events(level);
    free_level(level);
    if (m_sound_world)
        m_sound_world->release_dead_unit_sources();
    // The render interface renders the world once more to flush the removed level's state changes; a world
    // without a render world has none to flush.
}

void World::free_level(Level *level)
{
    if (m_flow_run_depth == 0) {
        m_allocator.make_delete(level);
        return;
    }
    level->retire();
    m_retired_levels.push_back(level);
}

void World::remove_level_tree_flow_events(const Level *level)
{
    m_flow_events.remove_level(level);
    for (u32 i = 0; i < level->nested_level_count(); ++i)
        remove_level_tree_flow_events(level->nested_level(i));
}

// A nested level plays its stories as their owner; they read its resource and its flow as much as the top level's do.
void World::stop_level_tree_stories(const Level *level)
{
    if (!m_storyteller)
        return;
    m_storyteller->stop_all_of_owner(level);
    for (u32 i = 0; i < level->nested_level_count(); ++i)
        stop_level_tree_stories(level->nested_level(i));
}

void World::create_storyteller()
{
    if (!m_own_storyteller)
        m_own_storyteller = m_allocator.make_new<WorldStoryteller>(m_allocator, *this);
    m_storyteller = m_own_storyteller;
}

void World::destroy_storyteller()
{
    if (m_storyteller == m_own_storyteller)
        m_storyteller = nullptr;
    // A script may keep the storyteller's value past the world: it must reach nothing once the memory is reused.
    if (m_own_storyteller && m_lua_state && LuaEnvironment::is_live_state(m_lua_state))
        forget_object_userdata(m_lua_state, m_own_storyteller);
    m_allocator.make_delete(static_cast<WorldStoryteller *>(m_own_storyteller));
    m_own_storyteller = nullptr;
}

bool World::has_level_resource(const void *level_resource) const
{
    for (const Level *level : m_levels)
        if (level->resource() == level_resource)
            return true;
    return false;
}

void World::destroy_all_levels()
{
    Array<Level *> levels(m_allocator);
    levels.swap(m_levels);
    if (levels.size())
        s_levels_removed.fetch_add(1, std::memory_order_relaxed);
    for (Level *level : levels)
        m_allocator.make_delete(level);
    levels.set_capacity(0);
}

} // namespace ironfern
