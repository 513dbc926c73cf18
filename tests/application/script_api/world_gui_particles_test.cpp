// The World module's GUI and particle functions: what they hand the world's GUI and particle worlds (recording
// doubles lent to them) from the options and arguments a script gives, and nil or nothing from the engine's own
// GUI and particle worlds, which make no GUI and start no effect.
#include "gui/gui_world.h"
#include "gui/video_player.h"
#include "particles/particle_world.h"
#include "unit_script_fixture.h"

#include <memory>
#include <vector>

namespace ironfern::application_test {
namespace world_gui_particles_test {

// Holds copies of the settings and the material ids, so a test can read them after the creating
// call has returned and its arguments are gone.
struct ScreenCall {
    ScreenGuiSettings settings;
    std::vector<u64> materials;
};

class RecordingPlayer : public VideoPlayer {
public:
    // The flag starts out false, so a true seen by a test can only have come from a call to this
    // method.
    void set_loop(bool value) override { loop = value; }
    u64 video = 0;
    bool loop = false;
};

// Keeps what the script module passes on and answers with made-up Gui pointers, the addresses of
// its own vectors. They are good for comparing and for being non-null, and must not be
// dereferenced.
class RecordingGuis : public GuiWorld {
public:
    VideoPlayer *create_video_player(IdString64 video) override
    {
        // Players are held by pointer, so the addresses given to the script stay valid when the
        // vector grows.
        players.push_back(std::make_unique<RecordingPlayer>());
        players.back()->video = video.id;
        return players.back().get();
    }
    // Only notes the request. The player stays alive in players, so its address can still be
    // compared afterwards.
    void destroy_video_player(VideoPlayer *player) override { destroyed_players.push_back(player); }
    std::vector<std::unique_ptr<RecordingPlayer>> players;
    std::vector<VideoPlayer *> destroyed_players;
    Gui *create_screen_gui(const ScreenGuiSettings &settings, const u64 *materials, u32 count) override
    {
        screens.push_back({settings, std::vector<u64>(materials, materials + count)});
        return reinterpret_cast<Gui *>(&screens);
    }
    Gui *create_world_gui(const WorldGuiSettings &settings, const u64 *materials, u32 count) override
    {
        worlds.push_back(settings);
        world_materials.push_back(std::vector<u64>(materials, materials + count));
        // A different address from the one screen GUIs get, so the two kinds can be told apart
        // when script values are compared.
        return reinterpret_cast<Gui *>(&worlds);
    }
    void destroy_gui(Gui *gui) override { destroyed.push_back(gui); }
    // Knows the id 7 alone, and answers it with the screen GUI address; other ids give null.
    Gui *gui_by_id(i32 id) override { return id == 7 ? reinterpret_cast<Gui *>(&screens) : nullptr; }
    std::vector<ScreenCall> screens;
    std::vector<WorldGuiSettings> worlds;
    std::vector<std::vector<u64>> world_materials;
    std::vector<Gui *> destroyed;
};

// One recorded link. The graph is kept as a pointer to check its identity, and x is the x
// translation of the local pose, element 12 of the matrix.
struct LinkCall {
    u32 id, node, policy;
    const SceneGraph *graph;
    f32 x;
};

class RecordingParticles : public ParticleWorld {
public:
    u32 create_particles(IdString64 effect, const Matrix4x4 &pose) override
    {
        // The pose is recorded before the effect is judged, so a request for an unknown effect is
        // counted too.
        poses.push_back(pose);
        return effect == IdString64("fx/smoke") ? 5 : NO_EFFECT;
    }
    void link_particles(u32 id, const SceneGraph &graph, u32 node, const Matrix4x4 &local, u32 policy) override
    {
        links.push_back({id, node, policy, &graph, local.m[12]});
    }
    i32 find_variable(IdString64 effect, u32 name) override
    {
        // Indices start at 0 here and -1 means not found, while the script sees them moved up by
        // one.
        return effect == IdString64("fx/smoke") && name == IdString32("colour").id ? 0 : -1;
    }
    void set_variable(u32 id, u32 index, const Vector3 &value) override
    {
        // The numbers are turned into floats so that a whole call fits in one vector and can be
        // compared in a single step.
        variables.push_back({f32(id), f32(index), value.x});
    }
    std::vector<Matrix4x4> poses;
    std::vector<LinkCall> links;
    std::vector<std::vector<f32>> variables;
};

class GuiParticleScript : public UnitScript {
public:
    // Has to run before anything else: it boots the game, makes the world held by the global w and
    // lends it both doubles. The world only borrows them.
    void start()
    {
        boot_units();
        run("w = Application.new_world()");
        World *w = world("w");
        w->gui_world()->lend(&guis);
        w->particle_world()->lend(&particles);
    }
    ~GuiParticleScript()
    {
        // The doubles are members of this class and are destroyed before the base class, which
        // still holds the application and its world. Taking them back here keeps the world from
        // using dead objects. The check on app covers an object that was never booted.
        if (World *w = app ? world("w") : nullptr) {
            w->gui_world()->lend(nullptr);
            w->particle_world()->lend(nullptr);
        }
    }
    RecordingGuis guis;
    RecordingParticles particles;
};

TEST(WorldGuis, ScreenGuiOptionsReadInOrder)
{
    GuiParticleScript s;
    s.start();
    const u64 a = IdString64("materials/a").id, b = IdString64("materials/b").id;
    struct Case {
        const char *arguments; // after the world
        f32 x, y, sx, sy;
        bool immediate, dock_right, dock_top;
        std::vector<u64> materials;
        // Number of "Lua" warnings expected. Naming two materials gives one warning though both
        // are kept in order, while an unknown word such as 'bogus' is passed over silently.
        u32 warnings;
    } cases[] = {
        {"", 0, 0, 1, 1, false, false, false, {}, 0},
        {", 10, 20", 10, 20, 1, 1, false, false, false, {}, 0},
        {", 'material', 'materials/a', 'immediate', 'material', 'materials/b'",
         0,
         0,
         1,
         1,
         true,
         false,
         false,
         {a, b},
         1},
        {", 3, 4, 'dock_top', 'bogus', 'scale', 2, 5, 'dock_right'", 3, 4, 2, 5, false, true, true, {}, 0},
        {", 'Scale', 'immediate', {}, 'dock_top'", 0, 0, 1, 1, true, false, true, {}, 0},
        // A lone number is an option, not a position.
        {", 9", 0, 0, 1, 1, false, false, false, {}, 0},
    };
    for (const Case &c : cases) {
        // Emptied for each case, so that exactly one call is expected and screens[0] belongs to
        // the current arguments.
        s.guis.screens.clear();
        Warnings warnings("Lua");
        EXPECT_EQ(s.run(std::string("return type(World.create_screen_gui(w") + c.arguments + "))"), "userdata")
            << c.arguments;
        ASSERT_EQ(s.guis.screens.size(), 1u) << c.arguments;
        const ScreenCall &call = s.guis.screens[0];
        EXPECT_EQ(call.settings.position[0], c.x) << c.arguments;
        EXPECT_EQ(call.settings.position[1], c.y) << c.arguments;
        EXPECT_EQ(call.settings.scale[0], c.sx) << c.arguments;
        EXPECT_EQ(call.settings.scale[1], c.sy) << c.arguments;
        EXPECT_EQ(call.settings.immediate, c.immediate) << c.arguments;
        EXPECT_EQ(call.settings.dock_right, c.dock_right) << c.arguments;
        EXPECT_EQ(call.settings.dock_top, c.dock_top) << c.arguments;
        EXPECT_EQ(call.materials, c.materials) << c.arguments;
        EXPECT_EQ(warnings.texts.size(), c.warnings) << c.arguments;
    }
}

TEST(WorldGuis, WorldGuiOptionsDestroyAndLookUp)
{
    GuiParticleScript s;
    s.start();
    Warnings warnings("Lua");
    // Pose, width and height are read by position and the rest as options in any order. The
    // unknown word 'odd' does not stop the reading: the options after it still take effect.
    s.run("g = World.create_world_gui(w, Matrix4x4.from_translation(Vector3(1, 2, 3)), 4, 5, 'shadow_caster', "
          "'material', 'materials/a', 'odd', 'immediate', 'material', 'materials/b')");
    ASSERT_EQ(s.guis.worlds.size(), 1u);
    const WorldGuiSettings &settings = s.guis.worlds[0];
    EXPECT_EQ(settings.pose.m[13], 2.0f);
    EXPECT_EQ(settings.width, 4.0f);
    EXPECT_EQ(settings.height, 5.0f);
    EXPECT_TRUE(settings.immediate);
    EXPECT_TRUE(settings.shadow_caster);
    EXPECT_EQ(s.guis.world_materials[0],
              (std::vector<u64>{IdString64("materials/a").id, IdString64("materials/b").id}));
    EXPECT_EQ(warnings.texts.size(), 1u);
    // A position is not accepted as a pose. The function then returns no value at all, not nil,
    // which is why the values are counted with select.
    EXPECT_EQ(s.run("return select('#', World.create_world_gui(w, Vector3(1, 2, 3), 4, 5))"), "0") << "no pose, no GUI";
    EXPECT_EQ(s.guis.worlds.size(), 1u);
    // The number 5 is no GUI and is dropped before it reaches the GUI world, so one destruction is
    // recorded for the two calls.
    s.run("World.destroy_gui(w, g) World.destroy_gui(w, 5)");
    EXPECT_EQ(s.guis.destroyed.size(), 1u);
    // Id 7 gives the screen address and g holds the world one, so they differ. Id 8 gives a null
    // pointer, which still arrives as userdata: a script cannot detect a missing GUI by comparing
    // with nil.
    EXPECT_EQ(s.run("return type(World.get_gui_by_id(w, 7)), World.get_gui_by_id(w, 7) == g, "
                    "type(World.get_gui_by_id(w, 8))"),
              "userdata,false,userdata");
}

TEST(WorldGuis, VideoPlayersLoopUnlessToldAndAreForgottenWhenDestroyed)
{
    GuiParticleScript s;
    s.start();
    // The three calls differ in the loop argument: left out, false, and an explicit nil. Only the
    // one that leaves it out loops, so a nil that is written counts as given and as false.
    EXPECT_EQ(s.run("a = World.create_video_player(w, 'videos/intro') b = World.create_video_player(w, "
                    "ironfern.IdString64('videos/intro'), false) c = World.create_video_player(w, 'videos/intro', nil) "
                    "return type(a), a ~= b"),
              "userdata,true");
    ASSERT_EQ(s.guis.players.size(), 3u);
    EXPECT_EQ(s.guis.players[0]->video, IdString64("videos/intro").id);
    EXPECT_TRUE(s.guis.players[0]->loop);
    EXPECT_FALSE(s.guis.players[1]->loop);
    EXPECT_FALSE(s.guis.players[2]->loop);
    Warnings warnings("Lua");
    // The first call reaches the GUI world. The second names a player already forgotten and the
    // third a number; each of these is refused with a warning.
    s.run("World.destroy_video_player(w, a) World.destroy_video_player(w, a) World.destroy_video_player(w, 5)");
    EXPECT_EQ(s.guis.destroyed_players, (std::vector<VideoPlayer *>{s.guis.players[0].get()}));
    EXPECT_EQ(warnings.texts.size(), 2u);
}

TEST(WorldParticles, LinkPoliciesVariablesAndPoses)
{
    GuiParticleScript s;
    s.start();
    // The arguments after the effect are position, rotation and scale, and nil keeps the
    // rotation's place. An effect that does not start returns no value, hence the count of 0.
    EXPECT_EQ(s.run("u = World.spawn_unit(w, 'units/crate') "
                    "return World.create_particles(w, 'fx/smoke', Vector3(1, 2, 3), nil, Vector3(2, 2, 2)), "
                    "select('#', World.create_particles(w, 'fx/none', Vector3(0, 0, 0)))"),
              "5,0");
    ASSERT_EQ(s.particles.poses.size(), 2u);
    EXPECT_EQ(s.particles.poses[0].m[0], 2.0f);
    EXPECT_EQ(s.particles.poses[0].m[14], 3.0f);
    // Policy names are matched exactly, including case and length. Anything else, an empty string
    // and nil among them, falls back to 0, the same as 'destroy'.
    struct Case {
        const char *policy;
        u32 expected;
    } cases[] = {{"'destroy'", 0}, {"'stop'", 1},    {"'unlink'", 2}, {"''", 0},
                 {"'Stop'", 0},    {"'stopped'", 0}, {"nil", 0}};
    for (const Case &c : cases) {
        s.particles.links.clear();
        s.run(std::string("World.link_particles(w, 5, u, 2, Matrix4x4.from_translation(Vector3(4, 0, 0)), ") +
              c.policy + ")");
        ASSERT_EQ(s.particles.links.size(), 1u) << c.policy;
        EXPECT_EQ(s.particles.links[0].policy, c.expected) << c.policy;
        // Script node indices start at 1, so node 2 of the crate arrives as index 1.
        EXPECT_EQ(s.particles.links[0].node, 1u) << c.policy;
        EXPECT_EQ(s.particles.links[0].x, 4.0f) << c.policy;
        EXPECT_EQ(s.particles.links[0].graph, &s.unit("u")->scene_graph) << c.policy;
    }
    // A unit destroyed since, and a node outside its graph, link nothing.
    s.particles.links.clear();
    s.run("local m = Matrix4x4.from_translation(Vector3(4, 0, 0)) World.link_particles(w, 5, u, 9, m, 'stop') "
          "World.destroy_unit(w, u) World.link_particles(w, 5, u, 1, m, 'stop')");
    EXPECT_TRUE(s.particles.links.empty());

    // The double's index 0 becomes 1 in the script and its -1 becomes 0, so 0 stands for a
    // variable that was not found.
    EXPECT_EQ(s.run("return World.find_particles_variable(w, 'fx/smoke', 'colour'), "
                    "World.find_particles_variable(w, 'fx/smoke', 'size')"),
              "1,0");
    s.run(
        "World.set_particles_variable(w, 5, World.find_particles_variable(w, 'fx/smoke', 'colour'), Vector3(7, 0, 0)) "
        "World.set_particles_variable(w, 5, 0, Vector3(8, 0, 0))");
    // Script index 1 arrives as 0 again with x = 7. The second call uses 0, the not-found value,
    // and is dropped, so no 8 is recorded.
    EXPECT_EQ(s.particles.variables, (std::vector<std::vector<f32>>{{5, 0, 7}}));
}

TEST(WorldParticles, TheEnginesOwnWorldsMakeNoGuiAndStartNoEffect)
{
    UnitScript s;
    s.boot_units();
    // Nothing is lent here, so the engine's own worlds answer. The three GUI functions return nil,
    // whereas create_particles returns no value and has to be counted.
    EXPECT_EQ(s.run("w = Application.new_world() u = World.spawn_unit(w, 'units/crate') "
                    "return World.create_screen_gui(w), World.create_world_gui(w, Matrix4x4.identity(), 1, 1), "
                    "World.create_video_player(w, 'videos/intro'), "
                    "select('#', World.create_particles(w, 'fx/smoke', Vector3(1, 2, 3))), "
                    "World.are_particles_playing(w, 0), World.find_particles_variable(w, 'fx/smoke', 'colour')"),
              "nil,nil,nil,0,false,0");
    // None of these calls may raise an error, although effect 0 was never started and u is a unit
    // and no GUI. The missing GUI again arrives as something other than nil.
    EXPECT_EQ(s.run("World.destroy_particles(w, 0) World.stop_spawning_particles(w, 0) "
                    "World.move_particles(w, 0, Vector3(1, 2, 3)) World.set_particles_collision_filter(w, 'x') "
                    "World.link_particles(w, 0, u, 1, Matrix4x4.identity(), 'stop') "
                    "World.set_particles_variable(w, 0, 1, Vector3(1, 2, 3)) World.destroy_gui(w, u) "
                    "return World.get_gui_by_id(w, 1) ~= nil"),
              "true");
}

} // namespace world_gui_particles_test
} // namespace ironfern::application_test
