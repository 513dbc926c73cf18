// The Camera script module over a booted game: a unit's camera projects a point straight ahead to the middle of the
// screen and a depth of 0 back to its position, the projection setters reach the camera's eye blocks, pose writers
// take effect at the owner's update (and a unit that does not own the camera is not queued), script data, and the
// values that are no camera.
#include "render/camera.h"
#include "render/camera_projection.h"
#include "render/render_interface.h"
#include "unit_script_fixture.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace ironfern::application_test {
namespace camera_module_test {

const IdString64 EYE("units/eye");

// A root and a child node at its origin carrying a perspective camera: near 0.1, far 100, eye 1 a field of view of
// 1 radian, eye 2 one of 0.5.
std::vector<ApplicationFixture::BootResource> eye_unit()
{
    test::UnitResourceDesc unit = chain_unit(2, 2, 0.0f);
    test::UnitCameraDesc camera;
    camera.node = 1;
    camera.name = IdString32("view").id;
    camera.near_range = 0.1f;
    camera.far_range = 100.0f;
    camera.projection_type = CAMERA_PROJECTION_PERSPECTIVE;
    camera.eyes[0] = 1.0f;
    camera.eyes[7] = 0.5f;
    unit.cameras = {camera};
    return {{UnitResource::RESOURCE_TYPE, EYE.id, test::write_unit_resource(unit).bytes}};
}

const char *const SPAWN = "C = ironfern.Camera Vector2 = ironfern.Vector2 w = Application.new_world() "
                          "u = World.spawn_unit(w, 'units/eye', Vector3(1, 2, 3)) c = Unit.camera(u, 'view') ";

class CameraScript : public UnitScript {
public:
    void boot_eye()
    {
        boot_units(EMPTY_BOOT_SCRIPT, false, eye_unit());
        ASSERT_EQ(run(std::string(SPAWN) + "return C.node(c)"), "2");
        camera = unit("u")->cameras[0];
    }

    Camera *camera = nullptr;
};

TEST(CameraModule, APointStraightAheadLandsMidScreenAndDepthZeroGivesThePosition)
{
    CameraScript s;
    s.boot_eye();
    EXPECT_EQ(s.run("local p, depth = C.world_to_screen(c, Vector3(1, 12, 3), Vector2(1280, 720)) "
                    "return p.x, p.y, p.z, depth > 0 and depth < 1"),
              "640,360,0,true");
    EXPECT_EQ(s.run("return Vector3.to_string(C.screen_to_world(c, Vector3(5, 700, 0), 0, nil, Vector2(1280, 720)))"),
              "(1, 2, 3)");
    EXPECT_EQ(s.run("local p = C.screen_to_world(c, Vector3(640, 360, 0), 10, nil, Vector2(1280, 720)) "
                    "return math.floor(p.x * 1000 + 0.5), math.floor(p.y * 1000 + 0.5), math.floor(p.z * 1000 + 0.5)"),
              "1000,12000,3000")
        << "the middle of the screen is straight ahead";
    EXPECT_EQ(s.run("return C.inside_frustum(c, Vector3(1, 12, 3)) > 0, C.inside_frustum(c, Vector3(1, -12, 3)) < 0"),
              "true,true");
}

// The common call (a camera and a point, answered in place) gives the camera's own answer for swap chain 0's size,
// bit for bit, as the call that names that size does: ahead, in the camera's plane, behind, -0, far off, infinite
// and NaN (its depth a NaN pushed the usual way).
TEST(CameraModule, TheCommonCallAnswersAsTheCameraDoesForTheFirstChainsSize)
{
    CameraScript s;
    s.boot_eye();
    u32 w = 0, h = 0;
    s.app->render_interface()->window_resolution(0, w, h);
    const f32 inf = INFINITY, nan = NAN;
    struct Case {
        const char *lua;
        f32 point[3];
    };
    const Case cases[] = {
        {"1, 12, 3", {1, 12, 3}},        {"1, 2, 3", {1, 2, 3}},
        {"4, -5, 6", {4, -5, 6}},        {"-0.0, -0.0, -0.0", {-0.0f, -0.0f, -0.0f}},
        {"1e30, 12, 3", {1e30f, 12, 3}}, {"math.huge, 0, 1", {inf, 0, 1}},
        {"0/0, 1, 2", {nan, 1, 2}},
    };
    const auto text = [](f32 x) {
        char out[40];
        std::snprintf(out, sizeof out, "%.17g", f64(x));
        return x != x ? std::string("nan") : std::string(out);
    };
    // Each result as text, all bits shown (any NaN as "nan").
    const auto call = [&s](const char *point, const std::string &arguments) {
        return s.run("local f = function(x) if x ~= x then return 'nan' end return string.format('%.17g', x) end "
                     "local p, d = C.world_to_screen(c, Vector3(" +
                     std::string(point) + ")" + arguments + ") return f(p.x), f(p.y), f(p.z), f(d)");
    };
    const std::string size = ", Vector2(" + std::to_string(w) + ", " + std::to_string(h) + ")";
    for (const Case &c : cases) {
        f32 screen[3], depth = 0.0f;
        s.camera->world_to_screen(c.point, f32(w), f32(h), screen, &depth);
        const std::string expected =
            text(screen[0]) + "," + text(screen[1]) + "," + text(screen[2]) + "," + text(depth);
        EXPECT_EQ(call(c.lua, ""), expected) << c.lua;
        EXPECT_EQ(call(c.lua, size), expected) << c.lua << " with the size given";
    }
}

TEST(CameraModule, ProjectionSettersReachTheEyeBlocks)
{
    CameraScript s;
    s.boot_eye();
    Camera &camera = *s.camera;
    EXPECT_EQ(s.run("return C.near_range(c), C.far_range(c), C.mode(c) == C.MONO, "
                    "C.projection_type(c) == C.PERSPECTIVE, C.vertical_fov(c), C.vertical_fov(c, 2)"),
              "0.10000000149011612,100,true,true,1,0.5")
        << "eye 2 of a MONO camera reads the second block all the same";

    s.run("C.set_frustum_half_angles(c, 1, 1, 1, 1)");
    EXPECT_EQ(camera.eyes[0].kind, PROJECTION_NEAR_SCALED_EXTENTS);
    f32 extents[4];
    projection_extents(camera.properties(), camera.eyes[0], 16.0f / 9.0f, extents);
    const f32 expected[4] = {-0.1f, 0.1f, -0.1f, 0.1f};
    for (u32 i = 0; i < 4; ++i)
        EXPECT_NEAR(extents[i], expected[i], 1e-6f) << i;

    s.run("C.set_frustum(c, -1, 2, -3, 4, 2) C.set_vertical_fov(c, 0.75) C.set_near_range(c, 0.5) "
          "C.set_mode(c, C.STEREO) C.set_projection_type(c, C.ORTHOGRAPHIC)");
    EXPECT_EQ(camera.eyes[1].kind, PROJECTION_EXTENTS);
    EXPECT_EQ(camera.eyes[1].frustum[1], 2.0f);
    EXPECT_EQ(camera.eyes[1].frustum[2], -3.0f);
    EXPECT_EQ(camera.eyes[0].kind, PROJECTION_FIELD_OF_VIEW);
    EXPECT_EQ(camera.eyes[0].vertical_fov, 0.75f);
    EXPECT_EQ(camera.near_range, 0.5f);
    EXPECT_EQ(camera.mode, CAMERA_MODE_STEREO);
    EXPECT_EQ(camera.projection_type, CAMERA_PROJECTION_ORTHOGRAPHIC);

    struct Case {
        const char *call;
        const char *warning;
    };
    const Case cases[] = {
        {"C.vertical_fov(c, 3)", "Camera.vertical_fov: argument 2 is no eye (1 or 2); nothing done"},
        {"C.set_frustum(c, 1, 2, 3, 4, 0)", "Camera.set_frustum: argument 6 is no eye (1 or 2); nothing done"},
        {"C.set_mode(c, 7)", "Camera.set_mode: the mode is neither MONO nor STEREO; nothing done"},
        {"C.near_range(u)", "Camera.near_range: argument 1 is a "},
        {"C.world_pose(nil)", "Camera.world_pose: argument 1 is a nil, not a camera"},
        {"C.world_to_screen(u, Vector3(1, 12, 3))", "Camera.world_to_screen: argument 1 is a Unit, not a camera"},
        {"C.world_to_screen(Vector3(1, 2, 3), Vector3(1, 12, 3))",
         "Camera.world_to_screen: argument 1 is a Vector3, not a camera"},
        {"C.world_to_screen(c, ironfern.Vector4(1, 12, 3, 1))",
         "Camera.world_to_screen: argument 2 is a Vector4, not a Vector3; nothing done"},
        {"C.world_to_screen(c, 5)", "Camera.world_to_screen: argument 2 is a number, not a Vector3; nothing done"},
    };
    for (const Case &c : cases) {
        Warnings warnings("Lua");
        EXPECT_EQ(s.run(std::string("return select('#', ") + c.call + ")"), "0") << c.call;
        ASSERT_EQ(warnings.texts.size(), 1u) << c.call;
        EXPECT_EQ(warnings.texts[0].rfind(c.warning, 0), 0u) << warnings.texts[0];
    }
    EXPECT_EQ(camera.mode, CAMERA_MODE_STEREO);
}

TEST(CameraModule, PoseWritersTakeEffectAtTheOwnersUpdateAndDataIsKept)
{
    CameraScript s;
    s.boot_eye();
    EXPECT_EQ(s.run("C.set_local_position(c, u, Vector3(0, 0, 5)) "
                    "return Vector3.to_string(C.local_position(c)), Vector3.to_string(C.world_position(c))"),
              "(0, 0, 5),(1, 2, 3)")
        << "the world position waits for the update";
    EXPECT_EQ(s.run("World.update(w, 0) return Vector3.to_string(C.world_position(c))"), "(1, 2, 8)");

    EXPECT_EQ(s.run("C.set_local_pose(c, u, Matrix4x4.identity()) World.update(w, 0) "
                    "return Vector3.to_string(C.world_position(c)), Vector3.to_string(C.local_position(c))"),
              "(1, 2, 3),(0, 0, 0)");
    // A unit that is gone still lets the pose be written; nothing is queued for it.
    EXPECT_EQ(s.run("local gone = World.spawn_unit(w, 'units/crate') World.destroy_unit(w, gone) "
                    "C.set_local_position(c, gone, Vector3(0, 0, 9)) return Vector3.to_string(C.local_position(c))"),
              "(0, 0, 9)");

    EXPECT_EQ(s.run("C.set_data(c, 'a', 'b', 4) return C.get_data(c, 'a', 'b'), C.has_data(c, 'a'), "
                    "C.has_data(c, 'z')"),
              "4,true,false");
}

// Application.render_world takes the camera's node as the world's render pose; nil leaves the last one, and a value
// that is no camera is left out with a warning.
TEST(CameraModule, RenderWorldTakesTheCamerasPose)
{
    CameraScript s;
    s.boot_eye();
    World &world = s.unit("u")->world();
    s.run("Application.render_world(w, c, nil, nil)");
    const Matrix4x4 pose = s.camera->world_pose();
    EXPECT_EQ(std::memcmp(world.camera_pose()->m, pose.m, sizeof pose.m), 0);
    EXPECT_EQ(world.camera_pose()->m[12], 1.0f);
    EXPECT_EQ(world.camera_pose()->m[14], 3.0f);
    s.run("Unit.set_local_position(u, Unit.node(u, 'root'), Vector3(7, 8, 9)) World.update(w, 0.01)");
    s.run("Application.render_world(w, nil, nil, nil)");
    EXPECT_EQ(world.camera_pose()->m[12], 1.0f) << "nil keeps the last pose";
    Warnings warnings("Lua");
    s.run("Application.render_world(w, u, nil, nil)");
    EXPECT_EQ(world.camera_pose()->m[12], 1.0f);
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_NE(warnings.texts[0].find("Application.render_world: argument 2"), std::string::npos);
    s.run("Application.render_world(w, c, nil, nil)");
    EXPECT_EQ(world.camera_pose()->m[12], 7.0f) << "the moved camera's pose";
}

} // namespace camera_module_test
} // namespace ironfern::application_test
