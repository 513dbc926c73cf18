// A world's GUIs, as the engine has them before GUI drawing exists: no GUI is ever made, so update draws nothing and
// every request answers none. Made and destroyed by its world from the world's allocator; main thread. The GUI
// subsystem that replaces this keeps these names. A test or tool may lend another GuiWorld to answer the requests
// (lend; null takes them back); a lent one is not owned and must outlive the lending.
#pragma once

#include "foundation/id_string.h"
#include "foundation/instance_counter.h"
#include "foundation/math_types.h"

namespace ironfern {

class JobManager;
class RenderWorldProxy;
class ResourceManager;
class VideoPlayer;
struct Gui;

// A GUI drawn over the screen: its corner and scale in screen units, and how it is drawn and docked.
struct ScreenGuiSettings {
    f32 position[2] = {0, 0};
    f32 scale[2] = {1, 1};
    bool immediate = false;
    bool dock_right = false;
    bool dock_top = false;
};

// A GUI placed in the world: its pose and size in metres, and how it is drawn.
struct WorldGuiSettings {
    Matrix4x4 pose = Matrix4x4::identity();
    f32 width = 0;
    f32 height = 0;
    bool immediate = false;
    bool shadow_caster = false;
};

class GuiWorld : public InstanceCounter<GuiWorld> {
public:
    GuiWorld(RenderWorldProxy &, ResourceManager *, JobManager &) {}
    virtual ~GuiWorld() = default;
    void update(f32, f32) {}
    // materials: material_count names of "material" resources, in the order given; null when there are none.
    virtual Gui *create_screen_gui(const ScreenGuiSettings &settings, const u64 *materials, u32 material_count)
    {
        return m_lent ? m_lent->create_screen_gui(settings, materials, material_count) : nullptr;
    }
    virtual Gui *create_world_gui(const WorldGuiSettings &settings, const u64 *materials, u32 material_count)
    {
        return m_lent ? m_lent->create_world_gui(settings, materials, material_count) : nullptr;
    }
    // A GUI this world did not make is ignored.
    virtual void destroy_gui(Gui *gui)
    {
        if (m_lent)
            m_lent->destroy_gui(gui);
    }
    virtual Gui *gui_by_id(i32 id) { return m_lent ? m_lent->gui_by_id(id) : nullptr; }
    // A player of the "video" resource, appended to the world's players; null while the engine plays no video.
    virtual VideoPlayer *create_video_player(IdString64 video)
    {
        return m_lent ? m_lent->create_video_player(video) : nullptr;
    }
    // Removed from the players, the others keeping their order; one this world did not make is ignored.
    virtual void destroy_video_player(VideoPlayer *player)
    {
        if (m_lent)
            m_lent->destroy_video_player(player);
    }
    void lend(GuiWorld *lent) { m_lent = lent; }

protected:
    // For a double lent to a world's GUI world.
    GuiWorld() = default;

private:
    GuiWorld *m_lent = nullptr;
};

} // namespace ironfern
