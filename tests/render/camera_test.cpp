// Cameras on both sides: the projection builders, the render camera's frustum update (mono, stereo, bad viewport
// sizes) and slice corners, the game-side queries, and the camera messages from a registered camera through the
// render world to its RenderCamera; the present pass's camera.
#include "render/camera.h"

#include "foundation/thread_pool.h"
#include "foundation/threading_fixture.h"
#include "frame_flow_worlds.h"
#include "recording_render_device.h"
#include "render/render_camera.h"
#include "render/render_interface.h"
#include "render/render_world.h"
#include "render/render_world_proxy.h"
#include "render/state_reflection_stream.h"
#include "scene/matrix_product.h"
#include "scene/scene_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace ironfern {
namespace camera_test {

// Matrices here act on row vectors, so a translation sits in the last row, elements 12 to 14, and
// a point picks it up through its w of 1. The tests build camera poses, eye offsets and a
// post-projection transform from this.
Matrix4x4 translation(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = Matrix4x4::identity();
    m.m[12] = x, m.m[13] = y, m.m[14] = z;
    return m;
}

// A quarter turn about z (x becomes y) and a translation.
Matrix4x4 turned(f32 x, f32 y, f32 z)
{
    Matrix4x4 m{{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, x, y, z, 1}};
    return m;
}

// The vertical angle is in radians. Extents and shear stay 0, so the block describes a centred
// view only where the projection takes its size from the angle; the orthographic cameras in the
// exact-centre test set extents as well.
CameraProjection fov_block(f32 fov)
{
    return CameraProjection{fov, {0, 0, 0, 0}, {0, 0}, PROJECTION_FIELD_OF_VIEW};
}

// Compares all 16 elements with an absolute tolerance. EXPECT rather than ASSERT lets one run
// report each element that differs, which shows whether a row, a column or a single term is off.
void expect_matrix_near(const Matrix4x4 &a, const Matrix4x4 &b, f32 tolerance, const char *what)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << what << " element " << i;
}

TEST(CameraProjection, ExtentsAndMatricesFollowKindAndProjectionType)
{
    const CameraProjection scaled{0.0f, {-1, 1, -1, 1}, {0, 0}, PROJECTION_NEAR_SCALED_EXTENTS};
    struct Case {
        const char *name;
        u32 type;
        CameraProjection block;
        f32 expected[4];
    };
    // Extents are ordered low x, high x, low z, high z. With near 0.1, the near-scaled extents of
    // 1 become 0.1, and the aspect of 2 leaves them alone. The 90 degree angle gives 0.1 * tan(45
    // degrees) = 0.1 upwards and twice that sideways. The kind 7 matches no known kind and gives
    // four zeros, although its block holds an angle and extents.
    const Case cases[] = {
        {"perspective, extents times near", CAMERA_PROJECTION_PERSPECTIVE, scaled, {-0.1f, 0.1f, -0.1f, 0.1f}},
        {"orthographic takes extents whatever the kind", CAMERA_PROJECTION_ORTHOGRAPHIC, scaled, {-1, 1, -1, 1}},
        {"field of view of 90 degrees, aspect 2", CAMERA_PROJECTION_PERSPECTIVE, fov_block(1.5707964f),
         {-0.2f, 0.2f, -0.1f, 0.1f}},
        {"unknown kind", CAMERA_PROJECTION_PERSPECTIVE, CameraProjection{1.0f, {1, 2, 3, 4}, {0, 0}, 7}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        const CameraProperties properties{0.1f, 100.0f, CAMERA_MODE_MONO, c.type};
        f32 extents[4];
        projection_extents(properties, c.block, 2.0f, extents);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(extents[i], c.expected[i], 1e-6f) << c.name << " extent " << i;
    }

    // Perspective: the near plane maps to depth 0, the far plane to 1, the extents' corner to (1, 1).
    const CameraProperties perspective{0.1f, 100.0f, CAMERA_MODE_MONO, CAMERA_PROJECTION_PERSPECTIVE};
    const Matrix4x4 p = camera_projection(perspective, scaled, 1.0f);
    // View axes are x right, y forward and z up, so the second 0.1 is the distance ahead. At the
    // near distance the scaled extents are 0.1 too, which puts this point on the right and top
    // edges. Dividing by w is needed because a perspective w is not 1.
    const Vector4 near_corner = transform_point({0.1f, 0.1f, 0.1f, 1.0f}, p);
    EXPECT_NEAR(near_corner.x / near_corner.w, 1.0f, 1e-5f);
    EXPECT_NEAR(near_corner.y / near_corner.w, 1.0f, 1e-5f);
    EXPECT_NEAR(near_corner.z / near_corner.w, 0.0f, 1e-5f);
    const Vector4 far_point = transform_point({0.0f, 100.0f, 0.0f, 1.0f}, p);
    EXPECT_NEAR(far_point.z / far_point.w, 1.0f, 1e-5f);

    // Orthographic: the x scale is divided by the aspect.
    const CameraProperties ortho{0.0f, 10.0f, CAMERA_MODE_MONO, CAMERA_PROJECTION_ORTHOGRAPHIC};
    const CameraProjection wide{0.0f, {-10, 10, -10, 10}, {0, 0}, PROJECTION_EXTENTS};
    // No division by w here, since an orthographic w is 1. Sideways 20 / 10 / 2 = 1, upwards 10 /
    // 10 = 1, and depth (5 - 0) / (10 - 0) = 0.5 from the middle coordinate.
    const Vector4 clip = transform_point({20.0f, 5.0f, 10.0f, 1.0f}, camera_projection(ortho, wide, 2.0f));
    EXPECT_FLOAT_EQ(clip.x, 1.0f);
    EXPECT_FLOAT_EQ(clip.y, 1.0f);
    EXPECT_FLOAT_EQ(clip.z, 0.5f);
}

TEST(CameraProjection, TheStereoBlockCoversBothEyesWithoutShear)
{
    const CameraProperties properties{0.5f, 100.0f, CAMERA_MODE_STEREO, CAMERA_PROJECTION_PERSPECTIVE};
    CameraProjection blocks[2] = {{0.0f, {-1.0f, 0.5f, -0.5f, 0.25f}, {0.5f, 0.0f}, PROJECTION_EXTENTS},
                                  {0.0f, {-0.25f, 2.0f, -1.0f, 0.5f}, {0.0f, 0.0f}, PROJECTION_EXTENTS}};
    // The result is symmetric about the axis, so its low extents are the negated high ones. Eye 0
    // reaches |-0.5 * 0.5 - 1| = 1.25 on its wide side, less than eye 1's 2.25. The vertical shear
    // is 0, so the height is simply the largest of |-0.5|, 0.25, |-1| and 0.5, which is 1.
    const CameraProjection block = stereo_block(properties, blocks, 2, 1.0f);
    // C = max(|b s0 + l|, |t s0 + r|) over the eyes with eye 0's shear: eye 1 gives |0.25 + 2| = 2.25.
    EXPECT_FLOAT_EQ(block.frustum[1], 2.25f);
    EXPECT_FLOAT_EQ(block.frustum[0], -2.25f);
    EXPECT_FLOAT_EQ(block.frustum[3], 1.0f);
    EXPECT_FLOAT_EQ(block.frustum[2], -1.0f);
    EXPECT_EQ(block.kind, PROJECTION_EXTENTS);
    EXPECT_EQ(block.shear[0], 0.0f);
}

class CameraFrustum : public test::ThreadingTest {};

TEST_F(CameraFrustum, TheAspectComesFromTheViewportUnlessGivenAndABadSizeKeepsThePreviousFrustum)
{
    RenderCamera camera(CAMERA_PROJECTION_PERSPECTIVE, 1.0f, 100.0f, fov_block(1.0f), Matrix4x4::identity());
    // A negative aspect asks for width / height, here 1280 / 720. A NaN aspect two calls later is
    // treated the same way, while a positive one is taken as given.
    camera.update_frustum(1280, 720, -1);
    EXPECT_FLOAT_EQ(camera.aspect, 1.7777778f);
    camera.update_frustum(1280, 720, 2);
    EXPECT_FLOAT_EQ(camera.aspect, 2.0f);
    camera.update_frustum(1280, 720, NAN);
    EXPECT_FLOAT_EQ(camera.aspect, 1.7777778f);

    FrustumPlane before[6];
    // The last good call used the viewport's own aspect, so this snapshot and the aspect 1.7777778
    // are the state each bad call below must leave behind.
    std::memcpy(before, camera.planes, sizeof before);
    // An aspect of exactly 0 counts as bad, unlike a negative or NaN one, and a good aspect of 2
    // does not rescue a NaN height. All five entries go to the same camera, which is what makes
    // the single warning at the end meaningful.
    const f32 bad[][3] = {{0, 720, -1}, {1280, 0, -1}, {1280, 720, 0}, {INFINITY, 720, -1}, {1280, NAN, 2}};
    for (const auto &b : bad) {
        camera.update_frustum(b[0], b[1], b[2]);
        EXPECT_FLOAT_EQ(camera.aspect, 1.7777778f) << b[0] << " x " << b[1];
        EXPECT_EQ(std::memcmp(before, camera.planes, sizeof before), 0) << b[0] << " x " << b[1];
        // The byte comparison alone would also pass if the snapshot already held NaNs, so the
        // planes are checked to be finite as well.
        for (const FrustumPlane &p : camera.planes)
            EXPECT_TRUE(std::isfinite(p.nx) && std::isfinite(p.d));
    }
    EXPECT_EQ(warnings().size(), 1u) << "one warning per camera";
}

TEST_F(CameraFrustum, TheNearPlaneOfAnIdentityCameraIsItsNearRange)
{
    RenderCamera camera(CAMERA_PROJECTION_PERSPECTIVE, 1.0f, 100.0f, fov_block(1.5707964f), Matrix4x4::identity());
    camera.update_frustum(100, 100, -1);
    // Planes face inwards and a point is inside where n . p - d is positive. The near plane is (0,
    // 1, 0) with d = 1. The far plane faces back, (0, -1, 0) with d = -100: a point 50 ahead gives
    // -50 + 100 = 50.
    const FrustumPlane &near = camera.planes[0];
    EXPECT_NEAR(near.nx, 0.0f, 1e-6f);
    EXPECT_NEAR(near.ny, 1.0f, 1e-6f);
    EXPECT_NEAR(near.nz, 0.0f, 1e-6f);
    EXPECT_NEAR(near.d, 1.0f, 1e-5f);
    EXPECT_NEAR(camera.planes[1].ny, -1.0f, 1e-6f);
    EXPECT_NEAR(camera.planes[1].d, -100.0f, 1e-3f);
    // Mono: eye 0 is the camera.
    EXPECT_EQ(std::memcmp(camera.eyes[0].projection.m, camera.projection.m, 64), 0);
    EXPECT_EQ(camera.view_count(true), 1u);

    // The game-side camera must agree with the render-side planes for the same ranges and angle.
    // Half a unit ahead the near plane gives 0.5 - 1 = -0.5, which is the distance reported. At 50
    // ahead a 90 degree square view reaches 50 to each side, so x = 60 falls outside.
    Camera game(m_locked);
    game.near_range = 1.0f;
    game.far_range = 100.0f;
    game.eyes[0] = fov_block(1.5707964f);
    f32 distance = 0.0f;
    EXPECT_FALSE(game.inside_frustum({0.0f, 0.5f, 0.0f}, 100, 100, &distance));
    EXPECT_NEAR(distance, -0.5f, 1e-5f);
    EXPECT_TRUE(game.inside_frustum({0.0f, 50.0f, 0.0f}, 100, 100, &distance));
    EXPECT_GT(distance, 0.0f);
    EXPECT_FALSE(game.inside_frustum({60.0f, 50.0f, 0.0f}, 100, 100, &distance)) << "outside the right plane";
}

TEST_F(CameraFrustum, StereoEyesKeepTheirOwnMatricesAndTheCentreViewSitsBehindThem)
{
    // Different angles and a shear on eye 0 only make the two projections distinguishable, so
    // using one eye's block for both would show. The constructor takes eye 0's block; eye 1's
    // block and the stereo mode are set before the first frustum update.
    CameraProjection eye_blocks[2] = {fov_block(1.0f), fov_block(1.2f)};
    eye_blocks[0].shear[0] = 0.05f;
    RenderCamera camera(CAMERA_PROJECTION_PERSPECTIVE, 0.1f, 100.0f, eye_blocks[0], translation(1, 2, 3));
    camera.eye_blocks[1] = eye_blocks[1];
    camera.mode = CAMERA_MODE_STEREO;
    camera.eyes[0].local = translation(-0.03f, 0, 0);
    camera.eyes[1].local = translation(0.03f, 0, 0);
    camera.update_frustum(1000, 500, -1);

    const CameraProperties properties = camera.properties();
    for (int i = 0; i < 2; ++i) {
        // With row vectors the eye's offset comes first and the camera's pose second. Eye 0
        // therefore lands at x = 1 - 0.03 = 0.97. The aspect for both projections is 1000 / 500 =
        // 2.
        const Matrix4x4 world = matrix_product(camera.eyes[i].local, translation(1, 2, 3));
        expect_matrix_near(camera.eyes[i].world, world, 1e-6f, "eye pose");
        expect_matrix_near(camera.eyes[i].view, Matrix4x4::inverse(world), 1e-5f, "eye view");
        expect_matrix_near(camera.eyes[i].projection, camera_projection(properties, eye_blocks[i], 2.0f), 1e-6f,
                           "eye projection");
    }
    EXPECT_NE(camera.eyes[0].projection.m[0], camera.eyes[1].projection.m[0]);
    const Matrix4x4 centre = camera_projection(properties, stereo_block(properties, eye_blocks, 2, 2.0f), 2.0f);
    expect_matrix_near(camera.projection, centre, 1e-6f, "centre projection");
    // Half the eye distance is 0.03. Element 0 of the projection is depth over half width, so at
    // 0.03 * m[0] behind the eyes the centre view is already 0.03 wide to each side and its edges
    // pass through both eyes. Moving it less would cut off part of what an eye sees.
    EXPECT_NEAR(camera.pose.m[13], 2.0f - 0.03f * centre.m[0], 1e-5f) << "moved back along its forward axis";
    EXPECT_FLOAT_EQ(camera.pose.m[12], 1.0f);
    EXPECT_LT(camera.pose.m[13], camera.eyes[0].world.m[13]);
    // Asked for its stereo views the camera counts both eyes; asked with false it counts as one
    // view, and a mono camera gives 1 even for true.
    EXPECT_EQ(camera.view_count(true), 2u);
    EXPECT_EQ(camera.view_count(false), 1u);

    // The last-frame matrices are the ones stored, not the new ones.
    camera.store_last_frame();
    const Matrix4x4 last = camera.eyes[1].view;
    camera.eyes[1].local = translation(0.5f, 0, 0);
    camera.update_frustum(1000, 500, -1);
    EXPECT_EQ(std::memcmp(camera.eyes[1].last_view.m, last.m, 64), 0);
    EXPECT_NE(std::memcmp(camera.eyes[1].view.m, last.m, 64), 0);
}

TEST_F(CameraFrustum, SliceCornersLieAtNearPlusFromAndNearPlusTo)
{
    RenderCamera camera(CAMERA_PROJECTION_PERSPECTIVE, 1.0f, 101.0f, fov_block(1.5707964f), translation(5, 0, 0));
    camera.update_frustum(100, 100, -1);
    Vector3 view_corners[8], world_corners[8];
    // The two distances count from the near plane, not from the camera: with near at 1, 10 becomes
    // depth 11 and 30 becomes 31. Corners 0 to 3 lie on the closer face and 4 to 7 on the farther
    // one. The last argument selects view space or world space, which differ here only by the
    // camera's 5 along x.
    RenderCamera::slice_corners(view_corners, camera, 10.0f, 30.0f, false);
    RenderCamera::slice_corners(world_corners, camera, 10.0f, 30.0f, true);
    for (int i = 0; i < 8; ++i) {
        const f32 depth = i < 4 ? 11.0f : 31.0f;
        EXPECT_NEAR(view_corners[i].y, depth, 1e-3f) << i;
        // A 90 degree square frustum: |x| = |z| = depth.
        EXPECT_NEAR(std::fabs(view_corners[i].x), depth, 1e-3f) << i;
        EXPECT_NEAR(std::fabs(view_corners[i].z), depth, 1e-3f) << i;
        EXPECT_NEAR(world_corners[i].x, view_corners[i].x + 5.0f, 1e-3f) << i;
    }
    EXPECT_GT(view_corners[0].x, 0.0f) << "the first corner is at x1";
    EXPECT_LT(view_corners[1].x, 0.0f);
}

TEST_F(CameraFrustum, ScreenAndWorldRoundTripAndDepthZeroIsTheCameraPosition)
{
    SceneGraph graph(1, m_locked);
    graph.world[0] = turned(3, -2, 1);
    // Both modes run the same checks. The eyes share one block without shear, so a stereo camera
    // must still answer from its own pose and not from a view moved back behind the eyes.
    for (u32 mode : {CAMERA_MODE_MONO, CAMERA_MODE_STEREO}) {
        Camera camera(m_locked);
        camera.scene_graph = &graph;
        camera.near_range = 0.1f;
        camera.far_range = 1000.0f;
        camera.mode = mode;
        camera.eyes[0] = fov_block(1.0f);
        camera.eyes[1] = fov_block(1.0f);
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> side(-1.0f, 1.0f), ahead(2.0f, 10.0f);
        for (int i = 0; i < 50; ++i) {
            // In the camera's view: forward is world -x after the quarter turn.
            const f32 forward = ahead(random);
            // The sideways and upward offsets stay within 0.5 and 0.4 of the forward distance. The
            // angle of 1 radian allows tan(0.5), about 0.55, upwards and more sideways at this
            // aspect, so the points stay on screen, and at 2 to 10 ahead they lie between the near
            // and far planes.
            const Vector3 p{3.0f - forward, -2.0f + side(random) * forward * 0.5f, 1.0f + side(random) * forward * 0.4f};
            f32 depth = 0.0f;
            const Vector3 screen = camera.world_to_screen(p, 1280, 720, &depth);
            EXPECT_GT(depth, 0.0f);
            EXPECT_LT(depth, 1.0f);
            // The way back takes the straight-line distance from the camera along the pixel's ray,
            // not the forward distance or the depth value. For a point off the axis the two
            // differ, and passing the forward distance would end short of it.
            const f32 dx = p.x - 3.0f, dy = p.y + 2.0f, dz = p.z - 1.0f;
            const Vector3 q = camera.screen_to_world(screen, std::sqrt(dx * dx + dy * dy + dz * dz), 1280, 720);
            EXPECT_NEAR(q.x, p.x, 1e-4f) << mode << " " << i;
            EXPECT_NEAR(q.y, p.y, 1e-4f) << mode << " " << i;
            EXPECT_NEAR(q.z, p.z, 1e-4f) << mode << " " << i;
        }
        // At distance 0 the pixel does not matter, and the position has to come back exactly,
        // hence EXPECT_EQ.
        const Vector3 position = camera.screen_to_world({17.0f, 300.0f, 0.0f}, 0.0f, 1280, 720);
        EXPECT_EQ(position.x, 3.0f);
        EXPECT_EQ(position.y, -2.0f);
        EXPECT_EQ(position.z, 1.0f);
        // The screen centre looks straight ahead.
        const Vector3 ahead_point = camera.screen_to_world({640.0f, 360.0f, 0.0f}, 4.0f, 1280, 720);
        EXPECT_NEAR(ahead_point.x, -1.0f, 1e-5f);
        EXPECT_NEAR(ahead_point.y, -2.0f, 1e-5f);
    }
}

// A camera projects through matrices it keeps between calls: after each change (of the pose in the graph, of a field
// or of the viewport) its answer must be that of a camera that never projected before.
TEST_F(CameraFrustum, ProjectionFollowsEveryChangeBetweenCalls)
{
    SceneGraph graph(1, m_locked);
    graph.world[0] = turned(3, -2, 1);
    Camera camera(m_locked);
    camera.scene_graph = &graph;
    camera.near_range = 0.1f;
    camera.far_range = 1000.0f;
    camera.eyes[0] = fov_block(1.0f);
    struct Step {
        const char *name;
        void (*change)(Camera &camera, SceneGraph &graph, f32 &width);
    };
    // Steps add up; none is undone. The orthographic step therefore uses the extents set just
    // before it, and dropping the graph comes last because pose changes in it would have no effect
    // afterwards. Moving the pose in place changes one float behind the same pointer, so noticing
    // only a new graph or node would not be enough.
    const Step steps[] = {
        {"unchanged", [](Camera &, SceneGraph &, f32 &) {}},
        {"pose moved in place", [](Camera &, SceneGraph &g, f32 &) { g.world[0].m[13] = -1.5f; }},
        {"pose turned", [](Camera &, SceneGraph &g, f32 &) { g.world[0] = translation(3, -2, 1); }},
        {"field of view", [](Camera &c, SceneGraph &, f32 &) { c.set_vertical_fov(0.5f, 0); }},
        {"near range", [](Camera &c, SceneGraph &, f32 &) { c.near_range = 0.5f; }},
        {"far range", [](Camera &c, SceneGraph &, f32 &) { c.far_range = 20.0f; }},
        {"extents", [](Camera &c, SceneGraph &, f32 &) { c.set_frustum_extents(0, {-3, 2, -1, 4}); }},
        {"orthographic", [](Camera &c, SceneGraph &, f32 &) { c.projection_type = CAMERA_PROJECTION_ORTHOGRAPHIC; }},
        {"viewport", [](Camera &, SceneGraph &, f32 &w) { w = 640.0f; }},
        {"no graph", [](Camera &c, SceneGraph &, f32 &) { c.scene_graph = nullptr; }},
    };
    f32 width = 1280.0f;
    const Vector3 points[] = {{-2.0f, -1.0f, 1.5f}, {3.5f, 4.0f, 0.5f}};
    for (const Step &step : steps) {
        step.change(camera, graph, width);
        // A new camera for each step has no kept matrices to reuse. It copies what the projection
        // depends on: graph, node, properties and eye 0's block. Both cameras then do the same
        // arithmetic, so the results must be equal exactly.
        Camera fresh(m_locked);
        fresh.scene_graph = camera.scene_graph;
        fresh.node = camera.node;
        fresh.set_properties(camera.properties());
        fresh.eyes[0] = camera.eyes[0];
        for (const Vector3 &p : points) {
            f32 depth = 0.0f, fresh_depth = 0.0f;
            const Vector3 screen = camera.world_to_screen(p, width, 720, &depth);
            const Vector3 expected = fresh.world_to_screen(p, width, 720, &fresh_depth);
            EXPECT_EQ(screen.x, expected.x) << step.name;
            EXPECT_EQ(screen.y, expected.y) << step.name;
            // With a field of view, near and far cancel out of the screen position, so in those
            // two steps only the depth can reveal a stale matrix.
            EXPECT_EQ(depth, fresh_depth) << step.name;
        }
    }
}

// The projection in the row-vector steps it is defined by, one float operation at a time: the camera's answers
// must agree with these to a few ulps (any NaN for a NaN, infinities exactly), including a point in the camera's
// plane, one behind it, -0 and non-finite inputs.
TEST_F(CameraFrustum, WorldToScreenRoundsAsTheScalarStepsDo)
{
    SceneGraph graph(1, m_locked);
    graph.world[0] = turned(3, -2, 1);
    const f32 inf = INFINITY, nan = NAN;
    // Seen from (3, -2, 1) looking along -x, the first point is 5 ahead and the second 0.5 behind.
    // The third has x = 3 and so lies in the camera's plane, off its axis, and the fourth is 2
    // straight behind. The rest are negative zeros, a huge distance, an infinity and a NaN.
    const Vector3 points[] = {{-2.0f, -1.0f, 1.5f},  {3.5f, 4.0f, 0.5f},   {3.0f, -7.0f, 1.0f}, {5.0f, -2.0f, 1.0f},
                              {-0.0f, -0.0f, -0.0f}, {-1e30f, 2.0f, 3.0f}, {inf, 0.0f, 1.0f},   {nan, 1.0f, 2.0f}};
    for (u32 type : {CAMERA_PROJECTION_PERSPECTIVE, CAMERA_PROJECTION_ORTHOGRAPHIC}) {
        Camera camera(m_locked);
        camera.scene_graph = &graph;
        camera.near_range = 0.1f;
        camera.far_range = 1000.0f;
        camera.projection_type = type;
        camera.eyes[0] = fov_block(1.0f);
        const Matrix4x4 view = Matrix4x4::inverse(graph.world[0]);
        const Matrix4x4 projection = camera_projection(camera.properties(), camera.eyes[0], 1280.0f / 720.0f);
        for (const Vector3 &p : points) {
            Vector4 v = transform_point({p.x, p.y, p.z, 1.0f}, view);
            // Without the push a point in the camera's plane would have a perspective w of 0 and
            // be divided by it. Zero counts as ahead, so w becomes +1e-7. A NaN fails the
            // comparison and takes the negative push, which leaves it a NaN.
            v.y += v.y >= 0.0f ? 1e-7f : -1e-7f;
            const Vector4 c = transform_point(v, projection);
            // Clip -1, 0 and 1 become 0, 640 and 1280 pixels across. The vertical is mapped the
            // same way without a flip, so a larger clip y is a larger screen y.
            const f32 expected[3] = {(c.x / c.w + 1.0f) * 1280.0f * 0.5f, (c.y / c.w + 1.0f) * 720.0f * 0.5f,
                                     c.z / c.w};
            f32 depth = 0.0f;
            const Vector3 screen = camera.world_to_screen(p, 1280, 720, &depth);
            const f32 got[3] = {screen.x, screen.y, depth};
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE((std::isnan(got[i]) && std::isnan(expected[i])) || got[i] == expected[i] ||
                            std::fabs(got[i] - expected[i]) <= 1e-6f * std::fabs(expected[i]))
                    << type << " (" << p.x << ", " << p.y << ", " << p.z << ") " << i << ": " << got[i] << " "
                    << expected[i];
            EXPECT_EQ(screen.z, 0.0f);
        }
    }
}

// Random cameras (poses, fields of view, near and far ranges, viewports, both projection types) and points ahead,
// behind and in the camera's plane, against the two steps evaluated in double: view coordinates, the forward one
// pushed 1e-7 away from 0, then the projection. In the camera's plane the push is the whole forward distance, so
// the answer is only defined to a few ulps where the view's forward coordinate is itself exact: those points are
// seen by cameras turned a whole number of quarter turns about the up axis, at positions and offsets floats hold
// exactly.
TEST_F(CameraFrustum, WorldToScreenAgreesWithTheTwoStepsInDouble)
{
    std::mt19937 random(170);
    const auto uniform = [&random](f64 low, f64 high) { return std::uniform_real_distribution<f64>(low, high)(random); };
    const auto whole = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    SceneGraph graph(1, m_locked);
    for (int round = 0; round < 400; ++round) {
        // Every fourth round uses a quarter turn and whole-number positions, the only rounds that
        // also test a point in the camera's plane. An error of 1e-9 in the forward distance would
        // be 1 percent of the 1e-7 push there, and so 1 percent of the answer.
        const bool square = round % 4 == 0;
        // The pose's rows: right, forward and up in world space (a unit quaternion's turn), then the position.
        f64 q[4], length = 0.0;
        for (f64 &e : q) {
            e = uniform(-1.0, 1.0);
            length += e * e;
        }
        for (f64 &e : q)
            e /= std::sqrt(length);
        const f64 w = q[0], x = q[1], y = q[2], z = q[3];
        f64 rows[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
                          {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
                          {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
        if (square) {
            // About the up axis, which the camera's inverse keeps exact.
            const f64 turns[4][3][3] = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                        {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
                                        {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
                                        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
            std::memcpy(rows, turns[whole(0, 3)], sizeof rows);
        }
        Matrix4x4 &pose = graph.world[0];
        pose = Matrix4x4::identity();
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                pose.m[4 * r + c] = f32(rows[r][c]);
            pose.m[12 + r] = square ? f32(whole(-4, 4)) : f32(uniform(-10.0, 10.0));
        }
        Camera camera(m_locked);
        camera.scene_graph = &graph;
        camera.near_range = f32(uniform(0.1, 1.0));
        // Adding at least 10 to the near range keeps far beyond near, so the depth scale never
        // divides by 0.
        camera.far_range = camera.near_range + f32(uniform(10.0, 1000.0));
        const bool orthographic = round % 5 == 1;
        camera.projection_type = orthographic ? CAMERA_PROJECTION_ORTHOGRAPHIC : CAMERA_PROJECTION_PERSPECTIVE;
        camera.eyes[0] = fov_block(f32(uniform(0.3, 2.0)));
        if (orthographic)
            camera.set_frustum_extents(0, {-f32(uniform(1, 20)), f32(uniform(1, 20)), -f32(uniform(1, 20)),
                                           f32(uniform(1, 20))});
        const f32 width = f32(whole(320, 2560)), height = f32(whole(240, 1440));
        const Matrix4x4 projection = camera_projection(camera.properties(), camera.eyes[0], width / height);
        const Matrix4x4 inverse = Matrix4x4::inverse(pose);

        // View coordinates (right, forward, up) of each kind of point.
        f64 near = camera.near_range, far = camera.far_range;
        const f64 ahead = uniform(near, far);
        // One point of each kind: ahead between near and far, 0.5 to 50 behind, and in the
        // camera's plane. The in-plane offsets are 4 to 16 quarters with either sign, so 1 to 4
        // units: exact in a float and never 0.
        const f64 view_points[3][3] = {
            {uniform(-0.8, 0.8) * ahead, ahead, uniform(-0.8, 0.8) * ahead},
            {uniform(-20.0, 20.0), -uniform(0.5, 50.0), uniform(-20.0, 20.0)},
            {f64(whole(4, 16) * (whole(0, 1) ? 1 : -1)) * 0.25, 0.0, f64(whole(4, 16) * (whole(0, 1) ? 1 : -1)) * 0.25},
        };
        for (int kind = 0; kind < (square ? 3 : 2); ++kind) {
            const f64 *v = view_points[kind];
            f32 point[3];
            // View coordinates go to world space as a row vector times the pose's rows plus the
            // position. The sum is done in double and rounded to float once, so the point handed
            // to the camera carries as little error as possible.
            for (int c = 0; c < 3; ++c)
                point[c] = f32(v[0] * rows[0][c] + v[1] * rows[1][c] + v[2] * rows[2][c] + f64(pose.m[12 + c]));

            // The two steps, through the inverse the camera takes of its pose.
            f64 view[4] = {};
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 4; ++k)
                    view[c] += (k < 3 ? f64(point[k]) : 1.0) * f64(inverse.m[4 * k + c]);
            // Checks the premise of the in-plane case: if the forward coordinate were not exactly
            // 0, the comparison below would measure rounding of the pose and not the camera's
            // projection.
            if (kind == 2)
                EXPECT_EQ(view[1], 0.0) << "round " << round << ": the point is in the camera's plane";
            view[1] += view[1] >= 0.0 ? 1e-7 : -1e-7;
            f64 clip[4] = {};
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 4; ++k)
                    clip[c] += view[k] * f64(projection.m[4 * k + c]);
            const f64 expected[3] = {(clip[0] / clip[3] + 1.0) * width * 0.5, (clip[1] / clip[3] + 1.0) * height * 0.5,
                                     clip[2] / clip[3]};

            f32 got[3], depth = 0.0f;
            // This overload works on plain arrays. The third screen element is 0 and depth comes
            // through the pointer; once that is checked, the slot is reused for depth so that one
            // loop compares all three.
            camera.world_to_screen(point, width, height, got, &depth);
            EXPECT_EQ(got[2], 0.0f);
            got[2] = depth;
            // Relative to the value, or to the viewport's size (screen) and 1 (depth) near 0.
            const f64 scales[3] = {std::fmax(std::fabs(expected[0]), width), std::fmax(std::fabs(expected[1]), height),
                                   std::fmax(std::fabs(expected[2]), 1.0)};
            for (int i = 0; i < 3; ++i) {
                const f64 error = std::fabs(f64(got[i]) - expected[i]) / scales[i];
                EXPECT_LE(error, 1e-5) << "round " << round << " kind " << kind << " element " << i << ": " << got[i]
                                       << " against " << expected[i];
            }
        }
    }

    // Straight ahead of a camera that looks along +y, mid-screen exactly.
    graph.world[0] = translation(1, 2, 3);
    Camera camera(m_locked);
    camera.scene_graph = &graph;
    camera.near_range = 0.1f;
    camera.far_range = 100.0f;
    camera.eyes[0] = fov_block(1.0f);
    const f32 point[3] = {1, 12, 3};
    f32 screen[3];
    camera.world_to_screen(point, 1280, 720, screen, nullptr);
    EXPECT_EQ(screen[0], 640.0f);
    EXPECT_EQ(screen[1], 360.0f);
}

// A point straight ahead of a camera that only moved lands on the viewport's centre exactly, for any viewport, field
// of view or centred extents, perspective or orthographic, near the camera's plane or far from it. The positions are
// those whose inverse the camera takes exactly: powers of two, or fractions within a unit of the origin.
TEST_F(CameraFrustum, WorldToScreenPutsAPointStraightAheadOnTheCentreExactly)
{
    std::mt19937 random(172);
    const auto uniform = [&random](f32 low, f32 high) {
        return std::uniform_real_distribution<f32>(low, high)(random);
    };
    const f32 sizes[][2] = {{1280, 720}, {1279, 721}, {1920, 1080}, {333, 1000}, {3840, 2160}};
    SceneGraph graph(1, m_locked);
    for (int round = 0; round < 60; ++round) {
        const f32 width = sizes[round % 5][0], height = sizes[round % 5][1];
        // Odd rounds give a fraction between -1 and 1. Even rounds give a signed power of two
        // whose exponent is cut to a whole number, so a power of 9 yields magnitudes from 1 to
        // 256, and 6 yields 1 to 32.
        const auto place = [&](f32 power) {
            return round % 2 ? uniform(-1, 1) : std::ldexp(uniform(-1, 1) < 0 ? -1.0f : 1.0f, int(uniform(0, power)));
        };
        const f32 x = place(9), y = place(9), z = place(6);
        graph.world[0] = translation(x, y, z);
        const Matrix4x4 view = Matrix4x4::inverse(graph.world[0]);
        // A precondition of the test: the inverse must negate the position bit for bit, because
        // only then do x and z cancel to exactly 0 in the view. ASSERT stops here, as the exact
        // comparisons below would mean nothing otherwise.
        ASSERT_TRUE(view.m[12] == -x && view.m[13] == -y && view.m[14] == -z) << "round " << round;
        Camera camera(m_locked);
        camera.scene_graph = &graph;
        camera.near_range = 0.1f;
        camera.far_range = 1000.0f;
        camera.projection_type = round % 4 == 3 ? CAMERA_PROJECTION_ORTHOGRAPHIC : CAMERA_PROJECTION_PERSPECTIVE;
        camera.eyes[0] = fov_block(uniform(0.3f, 2.0f));
        // An orthographic projection ignores the field of view and needs extents. They are
        // mirrored about 0, since any imbalance would move the straight-ahead point off the
        // centre.
        if (round % 3 == 1 || camera.projection_type == CAMERA_PROJECTION_ORTHOGRAPHIC) {
            const f32 across = uniform(1, 20), up = uniform(1, 20);
            camera.set_frustum_extents(0, {-across, across, -up, up});
        }
        // Distances very near the plane, within the range, beyond the far range of 1000, and
        // behind. Only y changes, so whatever rounding y + ahead suffers affects the forward
        // distance alone and cannot move the point sideways or up.
        for (const f32 ahead : {uniform(1e-6f, 1.0f), uniform(1, 900), uniform(1e3f, 1e5f), -uniform(1, 100)}) {
            const f32 point[3] = {x, y + ahead, z};
            f32 screen[3];
            camera.world_to_screen(point, width, height, screen, nullptr);
            // Half of an odd size such as 1279 is 639.5, which a float holds exactly, so exact
            // equality is fair for those viewports too.
            EXPECT_EQ(screen[0], width * 0.5f) << "round " << round << " ahead " << ahead;
            EXPECT_EQ(screen[1], height * 0.5f) << "round " << round << " ahead " << ahead;
        }
    }
}

// Points far from the camera's plane skip the push, which rounds away there; near it (down to the plane itself) they
// take it. Either way the answer must be that of the product, push, division and offset to the centre done one float
// operation at a time through the matrices the camera makes (inverse pose times the projection in half viewports,
// rounded once from double).
TEST_F(CameraFrustum, WorldToScreenTakesThePushExactlyWhereItWouldShow)
{
    std::mt19937 random(171);
    const auto uniform = [&random](f32 low, f32 high) {
        return std::uniform_real_distribution<f32>(low, high)(random);
    };
    SceneGraph graph(1, m_locked);
    for (int round = 0; round < 40; ++round) {
        graph.world[0] = round % 2 ? turned(uniform(-50, 50), uniform(-50, 50), uniform(-5, 5))
                                   : translation(uniform(-50, 50), uniform(-50, 50), uniform(-5, 5));
        Camera camera(m_locked);
        camera.scene_graph = &graph;
        camera.near_range = 0.1f;
        camera.far_range = 1000.0f;
        camera.projection_type = round % 5 == 4 ? CAMERA_PROJECTION_ORTHOGRAPHIC : CAMERA_PROJECTION_PERSPECTIVE;
        camera.eyes[0] = fov_block(uniform(0.3f, 2.0f));
        if (round % 3 == 0)
            camera.set_frustum_extents(0, {-uniform(1, 20), uniform(1, 20), -uniform(1, 20), uniform(1, 20)});
        const Matrix4x4 view = Matrix4x4::inverse(graph.world[0]);
        Matrix4x4 projection = camera_projection(camera.properties(), camera.eyes[0], 1280.0f / 720.0f);
        // Scaling the x and y columns by half the viewport makes the division by w give pixels
        // from the centre directly. What remains is to add 640 and 360, in place of the offset by
        // 1 and the scaling done after the division.
        for (int row = 0; row < 4; ++row) {
            projection.m[4 * row] *= 640.0f;
            projection.m[4 * row + 1] *= 360.0f;
        }
        f32 m[16];
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 4; ++column) {
                // The product of two floats fits a double exactly, so the only rounding that
                // matters is the one to float at the end. Summing in float could change last bits,
                // and the comparison below is bit for bit.
                f64 sum = 0.0;
                for (int k = 0; k < 4; ++k)
                    sum += f64(view.m[4 * row + k]) * f64(projection.m[4 * k + column]);
                m[4 * row + column] = f32(sum);
            }
        const Matrix4x4 &pose = graph.world[0];
        for (int i = 0; i < 60; ++i) {
            // Forward distances from 1e-9 to 1e3 either side, and the plane itself.
            const f32 ahead = i == 0 ? 0.0f : (i % 2 ? 1.0f : -1.0f) * std::pow(10.0f, uniform(-9, 3));
            const f32 right = uniform(-30, 30), up = uniform(-30, 30);
            f32 p[3];
            for (int c = 0; c < 3; ++c)
                p[c] = right * pose.m[c] + ahead * pose.m[4 + c] + up * pose.m[8 + c] + pose.m[12 + c];
            // The side is taken from the rounded point and the view, not from the distance asked
            // for: next to a position near 50, a tiny distance is lost in rounding. The brackets
            // fix the order of the additions, which decides the last bits.
            const f32 forward = (p[0] * view.m[1] + p[1] * view.m[5]) + (p[2] * view.m[9] + view.m[13]);
            f32 pushed[4];
            for (int c = 0; c < 4; ++c) {
                const f32 product = (p[0] * m[c] + p[1] * m[4 + c]) + (p[2] * m[8 + c] + m[12 + c]);
                // Pushing the view's forward coordinate by 1e-7 adds 1e-7 times the projection's
                // forward row to each clip component. That lets the push be applied after the
                // combined product, without forming view coordinates first.
                const f32 nudge = 1e-7f * projection.m[4 + c];
                pushed[c] = forward >= 0.0f ? product + nudge : product - nudge;
            }
            const f32 expected[3] = {pushed[0] / pushed[3] + 640.0f, pushed[1] / pushed[3] + 360.0f,
                                     pushed[2] / pushed[3]};
            f32 got[3], depth = 0.0f;
            camera.world_to_screen(p, 1280, 720, got, &depth);
            got[2] = depth;
            for (int c = 0; c < 3; ++c)
                EXPECT_TRUE(std::memcmp(&got[c], &expected[c], 4) == 0 ||
                            (got[c] != got[c] && expected[c] != expected[c]))
                    << "round " << round << " point " << i << " element " << c << ": " << got[c] << " against "
                    << expected[c];
        }
    }
}

// The callback the interface setup asks for. It returns a recording device from the given
// allocator and has no use for the job manager or the user pointer.
RenderDevice *make_device(Allocator &allocator, JobManager *, void *)
{
    return allocator.make_new<test::RecordingRenderDevice>();
}

class CameraMessages : public test::ThreadingTest {
protected:
    RenderInterfaceSetup setup()
    {
        RenderInterfaceSetup s;
        s.rendering = true;
        s.thread_registry = &m_registry;
        s.thread_pool = &m_pool;
        s.create_device = make_device;
        return s;
    }

    // A member of the fixture outlives the locals of a test body, so the pool is still there when
    // the render interface that was given its address is destroyed.
    ThreadPool m_pool{m_locked, 0, m_registry, 0};
};

TEST_F(CameraMessages, ChangesOfARegisteredCameraReachItsRenderCamera)
{
    RenderInterface ri(setup());
    test::FrameWorlds worlds;
    test::FrameWorld *world = worlds.add(ri);
    RenderWorldProxy &proxy = world->render_world();
    RenderWorld &render_world = *ri.find_render_world(world);

    SceneGraph graph(2, m_locked);
    graph.world[0] = Matrix4x4::identity();
    // The camera is attached to node 1, five units behind node 0, so a render camera that followed
    // the wrong node would show y = 0 instead of -5.
    graph.world[1] = translation(0, -5, 0);
    proxy.create_scene_graph(graph);
    CameraTemplate description{};
    description.node = 1;
    description.near_range = 0.1f;
    description.far_range = 500.0f;
    description.projection_type = CAMERA_PROJECTION_PERSPECTIVE;
    description.eyes[0] = fov_block(1.0f);
    Camera camera(m_locked, description);
    camera.scene_graph = &graph;
    proxy.create_camera(camera);
    // Creation only queues messages. Rendering the world and finishing hands them to the render
    // side, so the same pair of calls comes before every look at what the render camera received.
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();

    auto *render_camera = static_cast<RenderCamera *>(render_world.object_by_handle(u32(camera.handle)));
    ASSERT_NE(render_camera, nullptr);
    ASSERT_EQ(render_camera->type_id, RENDER_OBJECT_TYPE_CAMERA);
    EXPECT_EQ(render_camera->node, 1);
    ASSERT_NE(render_camera->scene_graph, nullptr) << "resolved at creation";
    render_camera->update_frustum(1280, 720, -1);
    EXPECT_FLOAT_EQ(render_camera->pose.m[13], -5.0f) << "placed by its node";
    // Element 9 takes the up coordinate to clip y, which is the vertical scale 1 / tan(angle / 2).
    // It starts at about 1.83 for an angle of 1 and must change with the new one.
    const f32 before = render_camera->projection.m[9];

    // What an animation curve on the vertical field of view does, and the other messages.
    camera.set_vertical_fov(0.5f, 0);
    camera.set_far_range(250.0f);
    const Matrix4x4 post = translation(0.25f, 0, 0);
    camera.set_post_projection_transform(post);
    camera.set_local(translation(0.1f, 0, 0), 1);
    camera.set_local(translation(9, 9, 9), 5);
    EXPECT_EQ(warnings().size(), 1u) << "an eye index past 1 is refused on the game side";
    u32 sizes[8], operations[8], n = 0;
    // Read before the next render call, while the messages are still in the current stream. Five
    // setters were called but four messages are expected, in call order: the refused eye index
    // must leave nothing in the list. The limit of 8 keeps the loop within the arrays.
    for (MessageHeader *m = proxy.current_stream()->update_lists[0].first; m && n < 8; m = m->next, ++n)
        sizes[n] = m->size, operations[n] = m->operation;
    ASSERT_EQ(n, 4u);
    const u32 expected_sizes[] = {96, 48, 96, 100}, expected_operations[] = {1, 0, 2, 3};
    for (u32 i = 0; i < n; ++i) {
        EXPECT_EQ(sizes[i], expected_sizes[i]) << i;
        EXPECT_EQ(operations[i], expected_operations[i]) << i;
    }
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();

    EXPECT_EQ(render_world.ignored_messages, 0u);
    EXPECT_EQ(render_camera->far_range, 250.0f);
    EXPECT_EQ(render_camera->eye_blocks[0].vertical_fov, 0.5f);
    EXPECT_EQ(render_camera->eyes[1].local.m[12], 0.1f);
    EXPECT_EQ(render_camera->eyes[0].local.m[12], 0.0f) << "only eye 1 changed";
    render_camera->update_frustum(1280, 720, -1);
    EXPECT_NE(render_camera->projection.m[9], before);
    const CameraProperties properties{0.1f, 250.0f, CAMERA_MODE_MONO, CAMERA_PROJECTION_PERSPECTIVE};
    // The post transform comes after the projection, so its x translation adds 0.25 * w to clip x,
    // a shift of 0.25 after the division. It leaves the clip y column alone, which is why element
    // 9 can be checked below against 1 / tan(0.5 / 2), about 3.92.
    expect_matrix_near(render_camera->projection,
                       matrix_product(camera_projection(properties, fov_block(0.5f), 1280.0f / 720.0f), post), 1e-6f,
                       "projection with the new angle");
    EXPECT_NEAR(render_camera->projection.m[9], 1.0f / std::tan(0.25f), 1e-4f);

    // The camera goes before the scene graph it refers to. After one more frame the render world
    // must hold no objects, which shows that both were removed there and nothing else was left
    // behind.
    proxy.destroy_object(u32(camera.handle));
    proxy.destroy_object(graph.render_handle);
    ri.render_world(world, 0.0f, 0.0f, 0);
    ri.finish();
    EXPECT_EQ(render_world.object_count(), 0u);
    worlds.release_all(ri);
    ri.finish();
}

TEST(PresentCamera, ThePresentPassProjectsWithItsParameters)
{
    // Obtained without creating an interface or a device, and with its matrices already computed:
    // the test calls no frustum update. As a mono camera its eye 0 has the same projection, so at
    // 90 degrees and aspect 1 both scales are 1 / tan(45 degrees) = 1.
    const RenderCamera &camera = RenderInterface::present_camera();
    const CameraProperties properties{0.1f, 1000.0f, CAMERA_MODE_MONO, CAMERA_PROJECTION_PERSPECTIVE};
    const Matrix4x4 expected = camera_projection(properties, fov_block(1.5707964f), 1.0f);
    expect_matrix_near(camera.projection, expected, 1e-6f, "present projection");
    EXPECT_NEAR(camera.projection.m[0], 1.0f, 1e-5f) << "a quarter turn of view, square";
    EXPECT_NEAR(camera.eyes[0].projection.m[9], 1.0f, 1e-5f);
    EXPECT_FALSE(camera.is_stereo());
}

} // namespace camera_test
} // namespace ironfern
