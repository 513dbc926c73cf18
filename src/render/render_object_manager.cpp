/*
 * Hands out consecutive type ids for render-object kinds from one process-wide counter.
 * register_kinds restarts the counter and fills the engine table, and register_kind then continues
 * from where the counter stands. A count of 0 doubles as the sign that nothing is numbered yet, so
 * register_kinds has to run first. The table and the counter have no lock.
 */
#include "render/render_object_manager.h"

namespace ironfern {

namespace render_object_manager_detail {
u32 g_engine_ids[RenderObjectManager::ENGINE_KIND_COUNT] = {
    RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED,
    RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED,
    RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED,
    RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED,
    RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED, RenderObjectManager::UNNUMBERED,
    RenderObjectManager::UNNUMBERED};
u32 g_count = 0;
} // namespace render_object_manager_detail

namespace romd = render_object_manager_detail;

void RenderObjectManager::register_kinds()
{
    // The order of RenderObjectTypeId is the numbering order: the messages already carry those values.
    romd::g_count = 0;
    // After the loop the counter stands at 16, so the first later register_kind returns 16.
    for (u32 kind = 0; kind < ENGINE_KIND_COUNT; ++kind)
        romd::g_engine_ids[kind] = romd::g_count++;
}

u32 RenderObjectManager::register_kind()
{
    // Without this test an early caller would get id 0, which register_kinds later gives to the
    // first engine kind.
    if (romd::g_count == 0)
        return UNNUMBERED;
    return romd::g_count++;
}

u32 RenderObjectManager::type_id(RenderObjectTypeId kind)
{
    return u32(kind) < ENGINE_KIND_COUNT ? romd::g_engine_ids[kind] : UNNUMBERED;
}

u32 RenderObjectManager::kind_count() { return romd::g_count; }

} // namespace ironfern
