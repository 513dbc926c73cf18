// Physics in game data: the actors of unit sources (every shape kind, OBJ meshes and PNG height fields cooked by the
// data tool) read back with the engine's unit reader and made into the physics layer's meshes; a box dropped on a
// compiled height field rests at the sampled height; the physics properties source read back with the engine's
// loader; and every refused source or file named by file, line and key before anything is cooked.
#include "physics_properties_source.h"
#include "unit_physics_source.h"
#include "unit_source.h"

#include "foundation/id_string.h"
#include "foundation/job_manager.h"
#include "foundation/memory.h"
#include "foundation/thread_pool.h"
#include "foundation/thread_registry.h"
#include "physics/actor_template.h"
#include "physics/physics_properties.h"
#include "physics/physics_properties_loader.h"
#include "physics/simulated_physics_sdk.h"
#include "platform/physx/px_geometry.h"
#include "render/render_world_proxy.h"
#include "render/unit_resource.h"
#include "resource/memory_input_stream.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "scene/unit_manager.h"
#include "world/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>
#include <png.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace unit_physics_source_test {

// The result is both input and output of a compile call: source text before it, compiled bytes
// after it succeeds.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

// Shape geometry is kept as 32-bit words whose meaning depends on the shape type. For sizes and
// scales the word holds the bits of a float, so 0x3f800000 becomes 1.0; an ordinary conversion
// would give a number above a billion.
f32 as_float(u32 word)
{
    return std::bit_cast<f32>(word);
}

// A PNG of the given samples, row by row: 16-bit grey, or 8-bit grey when eight_bit.
std::string png_file(u32 width, u32 height, const std::vector<u16> &samples, bool eight_bit = false)
{
    png_image image;
    // libpng's simplified interface requires the struct to be zeroed and its version set before it
    // is used.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    // The linear format takes 16-bit samples and, with the conversion argument of the write calls
    // at 0, stores them as 16-bit. The grey format takes one byte per sample.
    image.format = eight_bit ? PNG_FORMAT_GRAY : PNG_FORMAT_LINEAR_Y;
    // Declared outside the condition because pixels points into it until the second write is done.
    // Narrowing keeps only the low byte, so samples for an 8-bit image should be below 256.
    std::vector<u8> bytes;
    if (eight_bit)
        for (u16 s : samples)
            bytes.push_back(u8(s));
    const void *pixels = eight_bit ? static_cast<const void *>(bytes.data()) : samples.data();
    png_alloc_size_t size = 0;
    // A null destination makes libpng only report the size needed, which the second call then
    // fills. The stride of 0 means rows follow each other without padding, so samples must hold
    // width times height values.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr));
    std::string file(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, pixels, 0, nullptr));
    // The second call sets size to the bytes it really wrote, and the string is cut to match.
    file.resize(size);
    return file;
}

// A tetrahedron's four corners and faces, with a quad face fanned into two triangles.
const char TETRAHEDRON_OBJ[] = "# a tetrahedron\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n"
                               "f 1 3 2\nf 1 2 4\nf -4/1/1 -1/2/2 -2/3/3\nf 2 3 4\n";

// Files of a source tree by path.
ReadSourceFile files_of(const std::map<std::string, std::string> &files)
{
    // The map is captured by value, so the returned function stays usable after the caller's map
    // is gone; several callers pass a temporary. An unknown path returns false and leaves out as
    // it was.
    return [files](const std::string &path, std::string &out) {
        auto found = files.find(path);
        if (found == files.end())
            return false;
        out = found->second;
        return true;
    };
}

// A compiled unit as the engine reads it.
struct ReadUnit {
    // Takes its allocator from the caller so that a test can count what the unit leaves behind.
    // Inside the initialisers the name allocator means the parameter, so the stream can use it
    // although the member of that name is set later.
    ReadUnit(const std::vector<u8> &bytes, Allocator &allocator)
        : stream(SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()),
                                               allocator)),
          reader(allocator, stream), allocator(allocator), unit(allocator.make_new<UnitResource>(allocator))
    {
        const char *error = nullptr;
        ok = unit->read(reader, error);
        // GoogleTest's fatal assertions can't be used in a constructor, so a failed read is only
        // recorded here, with the reader's own message. Tests assert ok again before they go on.
        EXPECT_TRUE(ok) << (error ? error : "");
    }
    ~ReadUnit() { allocator.make_delete(unit); }
    SharedRef<InputStream> stream;
    StreamReader reader;
    // Held by reference for the destructor, so the allocator must outlive this object.
    Allocator &allocator;
    UnitResource *unit;
    bool ok = false;
};

// Follows two actors from source to physics: the first has the simple shapes and every optional
// key, the second the three shapes that are cooked from files and mostly defaults. The cooked ones
// are then made into PhysX objects and measured.
TEST(UnitPhysicsSource, ActorsAndEveryShapeKindReadBackThroughTheEngineAndBecomeMeshes)
{
    std::vector<u8> bytes = bytes_of(R"(
        nodes = [ { name = "root" } { name = "lid", parent = "root", position = [0, 0, 1] } ]
        actors = [
            { name = "body", node = "lid", template = "crate", mass = 20, spawn = false,
              events = { contact_begin = "hit", trigger_leave = "gone" },
              shapes = [
                  { type = "box", size = [1, 2, 3], material = "wood", template = "solid", position = [0, 0, 1] }
                  { type = "sphere", size = [0.5], rotation = [0, 0, 0.70710678, 0.70710678] }
                  { type = "capsule", size = [0.5, 2] }
              ] }
            { name = "rock",
              shapes = [
                  { type = "convex", obj = "units/rock.obj", material = "stone" }
                  { type = "mesh", obj = "units/rock.obj" }
                  { type = "height_field", png = "units/hill.png", row_scale = 2, column_scale = 3,
                    height_scale = 0.5, position = [1, 2, 3] }
              ] }
        ]
    )");
    const std::map<std::string, std::string> files = {{"units/rock.obj", TETRAHEDRON_OBJ},
                                                      {"units/hill.png", png_file(3, 2, {0, 2, 4, 6, 8, 65535})}};
    ASSERT_TRUE(compile_unit_source("units/rock.unit", bytes, nullptr, files_of(files)));
    // Stands outside the inner scope so that its total can be read after the unit, the SDK and the
    // threads have all gone.
    ProxyAllocator allocator{"unit_physics_source_test", *default_allocator(), 1};
    {
        ReadUnit read(bytes, allocator);
        ASSERT_TRUE(read.ok);
        ASSERT_EQ(read.unit->actors.size(), 2u);
        const UnitActorTemplate &body = *read.unit->actors[0];
        EXPECT_EQ(body.name, IdString32("body").id);
        EXPECT_EQ(body.actor_template, IdString32("crate").id);
        // The actor names its node, and the compiled form holds the index, 1 for lid.
        EXPECT_EQ(body.node, 1u);
        // The mass given on the actor lands in settings_override, as a plain float.
        EXPECT_EQ(body.settings_override, 20.0f);
        // spawn = false arrives as enabled 0. The second actor leaves the key out and gets 1.
        EXPECT_EQ(body.enabled, 0);
        // The five events have fixed places: contact_begin is the first and trigger_leave the
        // last. An event not named in the source holds 0xffffffff, not zero, so that no event can
        // be told from a real id.
        const u32 events[5] = {IdString32("hit").id, 0xffffffffu, 0xffffffffu, 0xffffffffu, IdString32("gone").id};
        EXPECT_EQ(std::memcmp(body.actor_values, events, sizeof(events)), 0);
        ASSERT_EQ(body.shapes.size(), 3u);
        // The stored type numbers don't follow the order of the source: sphere is 0, box 1,
        // capsule 2, mesh 3, convex 4 and height field 5.
        EXPECT_EQ(body.shapes[0].type, 1u);
        EXPECT_EQ(body.shapes[0].material, IdString32("wood").id);
        EXPECT_EQ(body.shapes[0].shape_template, IdString32("solid").id);
        for (u32 k = 0; k < 3; ++k)
            EXPECT_EQ(as_float(body.shapes[0].geometry[k]), f32(k + 1));
        // Element 14 of a pose is its z translation, from position = [0, 0, 1].
        EXPECT_EQ(body.shapes[0].local_pose.m[14], 1.0f);
        EXPECT_EQ(body.shapes[1].type, 0u);
        EXPECT_EQ(as_float(body.shapes[1].geometry[0]), 0.5f);
        // A quarter turn round z takes x to y.
        EXPECT_NEAR(body.shapes[1].local_pose.m[1], 1.0f, 1e-6f);
        EXPECT_EQ(body.shapes[2].type, 2u);
        // A capsule stores its radius first and then the length of its cylinder, which doesn't
        // include the round ends.
        EXPECT_EQ(as_float(body.shapes[2].geometry[0]), 0.5f);
        EXPECT_EQ(as_float(body.shapes[2].geometry[1]), 2.0f);

        const UnitActorTemplate &rock = *read.unit->actors[1];
        // An actor without a template holds id 0, and so does a shape without one.
        EXPECT_EQ(rock.actor_template, 0u);
        EXPECT_EQ(rock.node, 0u);
        EXPECT_EQ(rock.enabled, 1);
        EXPECT_EQ(std::memcmp(rock.actor_values, events + 1, 4), 0) << "no events: every id is none";
        ASSERT_EQ(rock.shapes.size(), 3u);
        EXPECT_EQ(rock.shapes[0].type, 4u);
        EXPECT_EQ(rock.shapes[0].material, IdString32("stone").id);
        EXPECT_EQ(rock.shapes[0].shape_template, 0u);
        EXPECT_EQ(rock.shapes[1].type, 3u);
        // The three scales are stored as height, row, column, from geometry word 2 on, whatever
        // order the source gives them in.
        const UnitShapeTemplate &field = rock.shapes[2];
        EXPECT_EQ(field.type, 5u);
        EXPECT_EQ(as_float(field.geometry[2]), 0.5f);
        EXPECT_EQ(as_float(field.geometry[3]), 2.0f);
        EXPECT_EQ(as_float(field.geometry[4]), 3.0f);
        // Heights run along the unit's z, rows along y, columns along x; the shape stands at (1, 2, 3).
        const std::vector<f32> turned = {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 2, 3, 1};
        // PhysX lays a height field with rows along its x, heights along y and columns along z.
        // The first three rows of the expected matrix send those to the unit's y, z and x. This is
        // a cyclic swap of axes, which is a real rotation and not a mirroring, so the faces keep
        // their side.
        for (u32 k = 0; k < 16; ++k)
            EXPECT_NEAR(field.local_pose.m[k], turned[k], 1e-6f) << k;

        // The threads get a separate allocator, which keeps their memory out of the total checked
        // at the end. Each object below is built from the ones before it, so they are destroyed in
        // reverse, the SDK first.
        ProxyAllocator thread_allocator{"unit_physics_source_test_threads", *default_allocator(), 1};
        ThreadRegistry threads{thread_allocator, "main"};
        ThreadPool pool{thread_allocator, 1, threads, 0};
        JobManager job_manager{thread_allocator, pool};
        SimulatedPhysicsSdk sdk{job_manager, PhysicsSdkConfig{}};
        // Fills physics_object in the shapes that need cooked data. Until this call the unit holds
        // only bytes.
        read.unit->create_physics_meshes(sdk);
        for (u32 k = 0; k < 3; ++k)
            EXPECT_NE(rock.shapes[k].physics_object, nullptr) << "shape " << k;
        // Which class physics_object points to follows from the shape's type number alone: 4 is a
        // convex mesh, 3 a triangle mesh and 5 a height field. A cast that doesn't match the type
        // would compile all the same.
        auto *hull = static_cast<PxConvexMesh *>(rock.shapes[0].physics_object);
        auto *mesh = static_cast<PxTriangleMesh *>(rock.shapes[1].physics_object);
        auto *heights = static_cast<PxHeightField *>(rock.shapes[2].physics_object);
        // The checks above don't stop the test, so a missing object could still be null here.
        // Skipping the block, and not leaving the test, lets the release below run in that case
        // too.
        if (hull && mesh && heights) {
            EXPECT_EQ(hull->getNbVertices(), 4u);
            // Four faces, the third given by negative numbers: four triangles over four vertices.
            EXPECT_EQ(mesh->getNbVertices(), 4u);
            // In the third face the corners -4, -1 and -2 count back from the fourth vertex and
            // mean 1, 4 and 3. The texture and normal numbers after the slashes play no part.
            EXPECT_EQ(mesh->getNbTriangles(), 4u);
            // The image is 3 wide and 2 high: its height gives the rows and its width the columns.
            EXPECT_EQ(heights->getNbRows(), 2u);
            EXPECT_EQ(heights->getNbColumns(), 3u);
            // Grey values halved: the last sample, 65535, is 32767.
            EXPECT_EQ(heights->getHeight(1.0f, 2.0f), 32767.0f);
            // Row 0, column 1 is the second sample, grey 2, halved to 1. Reading rows and columns
            // the wrong way round would give the fourth sample, 6, and so 3.
            EXPECT_EQ(heights->getHeight(0.0f, 1.0f), 1.0f);
        }
        // Must run while the SDK still exists. The SDK is declared after the unit and is therefore
        // destroyed before it, so the unit's destructor would be too late.
        read.unit->release_physics_meshes(sdk);
    }
    // Everything the unit took, cooked data included, has to be back by now.
    EXPECT_EQ(allocator.total_allocated(), 0u);
}

// A world with physics in which compiled units spawn, their meshes made by the SDK as a bring-in makes them.
class CompiledUnitWorld {
public:
    // The body runs after all the members are built. The unit manager and the global physics
    // properties are set up before the world is made and before any unit spawns, since an actor
    // finds its template, here crate, through the global properties.
    CompiledUnitWorld()
    {
        create_unit_manager();
        ActorTemplate dynamic;
        // Flag 0x01 makes the actor dynamic, so that gravity moves it.
        dynamic.flags = 0x01;
        properties.actor_templates.push_back({IdString32("crate").id, dynamic});
        // The global keeps a pointer to a member of this object, which is why the destructor has
        // to clear it.
        set_global_physics_properties(&properties);
        WorldConfig config;
        // Matches the 1/60 second frames that the drop test passes to update.
        config.step_frequency = 60;
        config.max_substeps = 4;
        world = default_allocator()->make_new<World>(manager.get(), job_manager, proxy, nullptr, &sdk, nullptr, nullptr,
                                                     nullptr, config, nullptr, nullptr, nullptr);
    }
    // The order matters. The world goes first, because its units still use the physics meshes;
    // then the meshes are released while the SDK is alive; then the resources that held them are
    // freed. The global pointer is cleared before properties is destroyed, and the unit manager
    // goes last.
    ~CompiledUnitWorld()
    {
        default_allocator()->make_delete(world);
        for (auto &read : units)
            read->unit->release_physics_meshes(sdk);
        units.clear();
        set_global_physics_properties(nullptr);
        destroy_unit_manager();
    }
    // Reads the compiled bytes, makes the physics meshes and places the unit at (x, y, z). The
    // meshes must be made before the spawn, which builds actors from them. The resource stays in
    // units until the destructor, so it outlives the spawned unit, which belongs to the world and
    // isn't freed by the caller.
    Unit *spawn(const std::vector<u8> &bytes, f32 x, f32 y, f32 z)
    {
        units.push_back(std::make_unique<ReadUnit>(bytes, resource_allocator));
        UnitResource *resource = units.back()->unit;
        resource->name = IdString64("units/compiled").id;
        resource->create_physics_meshes(sdk);
        Matrix4x4 pose = Matrix4x4::identity();
        // Elements 12 to 14 hold the translation; the rest stays the identity.
        pose.m[12] = x, pose.m[13] = y, pose.m[14] = z;
        return world->spawn_unit_from_resource(resource, IdString64(), pose, 0, nullptr, false, IdString64());
    }

    // From here the order of the members is the order of construction: the registry, the pool and
    // the job manager each use the ones above, and the SDK needs the job manager. Destruction runs
    // the other way, so a member must not be moved above one it is built from.
    ProxyAllocator thread_allocator{"unit_physics_source_world_threads", *default_allocator(), 1};
    ThreadRegistry threads{thread_allocator, "main"};
    ThreadPool pool{thread_allocator, 1, threads, 0};
    JobManager job_manager{thread_allocator, pool};
    ResourceLoader loader{threads, nullptr};
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(loader);
    SimulatedPhysicsSdk sdk{job_manager, PhysicsSdkConfig{}};
    RenderWorldProxy proxy;
    // Declared before units, so that it is still there when the last ReadUnit gives its memory
    // back.
    ProxyAllocator resource_allocator{"unit_physics_source_world_resources", *default_allocator(), 1};
    PhysicsProperties properties{*default_allocator()};
    // Held through pointers so that a ReadUnit keeps its address when the vector grows, as spawned
    // units go on using the resource inside it.
    std::vector<std::unique_ptr<ReadUnit>> units;
    // A raw pointer, because the world is made only in the constructor's body, after the unit
    // manager, and has to be deleted before everything else.
    World *world = nullptr;
};

// Takes the whole path from image to simulation. If the halving, the height scale or the turn of
// the field were wrong, the box would come to rest at another height or miss the field.
TEST(UnitPhysicsSource, ABoxDroppedOnAPngHeightFieldRestsAtTheSampledHeight)
{
    // A 5 x 5 field, one metre between samples, every sample 20000 (10000 once halved, 1 m at 0.0001) but a low
    // corner, which moves the field's height range without touching the middle where the box lands.
    std::vector<u16> samples(25, 20000);
    samples[0] = 0;
    std::vector<u8> ground = bytes_of(R"(
        nodes = [ { name = "root" } ]
        actors = [ { name = "hill", shapes = [ { type = "height_field", png = "hill.png", height_scale = 0.0001 } ] } ]
    )");
    // The box comes to rest with its centre 0.25 above the ground, so its size is given as half
    // extents: the box is half a metre wide. It takes the dynamic crate template, while the hill
    // names no template.
    std::vector<u8> box = bytes_of(R"(
        nodes = [ { name = "root" } ]
        actors = [ { name = "box", template = "crate", shapes = [ { type = "box", size = [0.25, 0.25, 0.25] } ] } ]
    )");
    ASSERT_TRUE(compile_unit_source("hill.unit", ground, nullptr, files_of({{"hill.png", png_file(5, 5, samples)}})));
    ASSERT_TRUE(compile_unit_source("box.unit", box));
    CompiledUnitWorld w;
    ASSERT_NE(w.spawn(ground, 0, 0, 0), nullptr);
    // The field spans 0 to 4 along x and y, so (2, 2) is its middle. At z = 3 the box starts with
    // its underside at 2.75, well clear of the surface at 1.
    Unit *dropped = w.spawn(box, 2, 2, 3);
    ASSERT_NE(dropped, nullptr);
    ASSERT_EQ(dropped->actors.size(), 1u);
    ASSERT_NE(dropped->actors[0], nullptr);
    // Starts at the spawn height, so it only changes if the box really moves down.
    f32 lowest = 3;
    // 180 frames are three seconds, which leaves time to fall and settle.
    for (u32 frame = 0; frame < 180; ++frame) {
        w.world->update(1.0f / 60, 1.0f / 60);
        lowest = std::min(lowest, dropped->scene_graph.world[0].m[14]);
    }
    EXPECT_LT(lowest, 2.0f) << "the box falls";
    // Surface and half extent add up: 20000 / 2 x 0.0001 = 1, plus 0.25 is 1.25. The two checks
    // after it show that the box has not slid sideways on the level middle.
    EXPECT_NEAR(dropped->scene_graph.world[0].m[14], 1.25f, 1e-3f);
    EXPECT_NEAR(dropped->scene_graph.world[0].m[12], 2.0f, 1e-2f);
    EXPECT_NEAR(dropped->scene_graph.world[0].m[13], 2.0f, 1e-2f);
}

// Used for the physics properties cases only, whose texts are plain literals. The unit cases below
// join strings and so need pairs of std::string that own their text.
struct Refused {
    const char *text;
    const char *message; // a part of stderr: file, line and key, then why
};

TEST(UnitPhysicsSource, RefusedActorsAndFilesNameTheFileTheLineAndTheKeyBeforeAnythingIsCooked)
{
    const std::string unit = "nodes = [{ name = \"root\" }]\nactors = [{ name = \"a\", shapes = [\n";
    // Writes a complete mesh shape and closes everything the prefix opened: the shape, the list of
    // shapes, the actor and the list of actors.
    auto obj_shape = [](const char *file) { return std::string("{ type = \"mesh\", obj = \"") + file + "\" }]}]"; };
    // Most cases sit just past a limit. In behind.obj, -4 counts back from three vertices to one
    // before the first; many.obj has 256 vertices where 255 is the most; far.obj has a coordinate
    // of 2e6 against a limit of 1e6; thin.png has a single row. A case that offends in the shape
    // itself names the shape, one with a bad value names the key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {unit + "{ type = \"capsule\", size = [0.5, 1, 2] }]}]",
         "bad.unit:3: actors[0].shapes[0].size: \"size\" is [radius, length of the cylinder]"},
        {unit + "{ type = \"box\", size = [1, 0, 1] }]}]",
         "bad.unit:3: actors[0].shapes[0].size: \"size\" is [x, y, z]"},
        {unit + "{ type = \"sphere\" }]}]", "bad.unit:3: actors[0].shapes[0]: \"size\" is [radius]"},
        {unit + obj_shape("zero.obj"),
         "bad.unit:3: actors[0].shapes[0].obj: \"zero.obj\" line 4: \"0\" is not a vertex number"},
        {unit + obj_shape("nan.obj"),
         "bad.unit:3: actors[0].shapes[0].obj: \"nan.obj\" line 2: a vertex is \"v x y z\""},
        {unit + obj_shape("past.obj"),
         "bad.unit:3: actors[0].shapes[0].obj: \"past.obj\" line 4: a face names a vertex the file has not given"},
        {unit + obj_shape("behind.obj"),
         "bad.unit:3: actors[0].shapes[0].obj: \"behind.obj\" line 4: a face names a vertex the file has not given"},
        {unit + obj_shape("line.obj"),
         "bad.unit:3: actors[0].shapes[0].obj: \"line.obj\" line 4: a polygon has 3 to 6"},
        {unit + obj_shape("far.obj"),
         "bad.unit:3: actors[0].shapes[0].obj: \"far.obj\" vertex 2 lies farther than 1e6"},
        {unit + obj_shape("points.obj"), "bad.unit:3: actors[0].shapes[0].obj: a mesh shape needs at least one face"},
        {unit + obj_shape("none.obj"), "bad.unit:3: actors[0].shapes[0].obj: no file \"none.obj\" in this source"},
        {unit + "{ type = \"convex\", obj = \"many.obj\" }]}]",
         "bad.unit:3: actors[0].shapes[0].obj: a convex shape is the hull of 4 to 255 vertices, not 256"},
        {unit + "{ type = \"height_field\", png = \"grey8.png\" }]}]",
         "bad.unit:3: actors[0].shapes[0].png: \"grey8.png\" is not a 16-bit greyscale image"},
        {unit + "{ type = \"height_field\", png = \"thin.png\" }]}]",
         "bad.unit:3: actors[0].shapes[0].png: \"thin.png\" is 4 x 1 pixels; a height field is 2 x 2"},
        {unit + "{ type = \"height_field\", png = \"zero.obj\" }]}]",
         "bad.unit:3: actors[0].shapes[0].png: \"zero.obj\" is not an image file"},
        {unit + "{ type = \"height_field\", png = \"grey16.png\",\n row_scale = 0 }]}]",
         "bad.unit:4: actors[0].shapes[0].row_scale: a finite number above 0"},
        {unit + "{ type = \"cone\" }]}]", "bad.unit:3: actors[0].shapes[0].type: \"cone\" is none of"},
        {unit + "{ type = \"box\", size = [1, 1, 1],\n obj = \"zero.obj\" }]}]",
         "bad.unit:4: actors[0].shapes[0].obj: only convex and mesh shapes are read from OBJ files"},
        {unit + "{ type = \"box\", size = [1, 1, 1],\n scale = [2, 2, 2] }]}]",
         "bad.unit:4: actors[0].shapes[0].scale: unknown key; a shape takes"},
        {"nodes = [{ name = \"root\" }]\nactors = [{ name = \"a\",\n node = \"lid\", shapes = [{ type = \"sphere\", "
         "size = [1] }] }]",
         "bad.unit:3: actors[0].node: no node named \"lid\""},
        {"nodes = [{ name = \"root\" }]\nactors = [{ name = \"a\", shapes = [] }]",
         "bad.unit:2: actors[0].shapes: an actor has 1 to 65536 shapes"},
        {"nodes = [{ name = \"root\" }]\nactors = [{ name = \"a\", shapes = [{ type = \"sphere\", size = [1] }] }\n"
         "{ name = \"a\", shapes = [{ type = \"sphere\", size = [1] }] }]",
         "bad.unit:3: actors[1].name: a second actor named \"a\""},
        {"nodes = [{ name = \"root\" }]\nactors = [{ name = \"a\",\n mass = -1, shapes = [{ type = \"sphere\", size = "
         "[1] }] }]",
         "bad.unit:3: actors[0].mass: a finite number of at least 0"},
        {"nodes = [{ name = \"root\" }]\nactors = [{ name = \"a\", shapes = [{ type = \"sphere\", size = [1] }],\n"
         "events = { contact_start = \"hit\" } }]",
         "bad.unit:3: actors[0].events.contact_start: unknown key; an actor's events take"},
    };
    std::string many = "";
    // Each vertex has a different x, so no two coincide and the count is 256 even if equal ones
    // were merged.
    for (u32 v = 0; v < 256; ++v)
        many += "v " + std::to_string(v) + " " + std::to_string(v % 7) + " " + std::to_string(v % 13) + "\n";
    // Names used in the cases but not listed here, like none.obj, are reported as not found.
    // grey16.png is a valid image, so its case can only fail on the row scale, and zero.obj also
    // serves as a file that is no image.
    const ReadSourceFile files = files_of({
        {"zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"},
        {"nan.obj", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n"},
        {"past.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"},
        {"behind.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -1 -2 -4\n"},
        {"line.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\n"},
        {"far.obj", "v 0 0 0\nv 2e6 0 0\nv 0 1 0\nf 1 2 3\n"},
        {"points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n"},
        {"many.obj", many},
        {"grey8.png", png_file(2, 2, {1, 2, 3, 4}, true)},
        {"thin.png", png_file(4, 1, {1, 2, 3, 4})},
        {"grey16.png", png_file(2, 2, {1, 2, 3, 4})},
    });
    for (const auto &[text, message] : cases) {
        std::vector<u8> bytes = bytes_of(text);
        testing::internal::CaptureStderr();
        // The third argument stays null as in the other calls; the last one supplies the OBJ and
        // PNG files.
        const bool compiled = compile_unit_source("bad.unit", bytes, nullptr, files);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << text;
        // Adds the source and all of the captured output to a failure, since the loop gives no
        // other sign of which case it was on.
        EXPECT_NE(err.find(message), std::string::npos) << text << "\nstderr: " << err;
    }
}

// Returns an object the caller owns and must give back through physics_properties_unload with the
// same allocator. The reader and its stream end with this function, so the properties can't depend
// on them afterwards.
PhysicsProperties *load_properties(const std::vector<u8> &bytes, Allocator &allocator)
{
    SharedRef<InputStream> memory =
        SharedRef<InputStream>::adopt(allocator.make_new<MemoryInputStream>(bytes.data(), bytes.size()), allocator);
    StreamReader reader(allocator, memory);
    return static_cast<PhysicsProperties *>(physics_properties_load(nullptr, 0x1234, reader, allocator, nullptr));
}

// One source fills every table, with some entries complete and others nearly empty so that
// defaults show. Values are asked for through the engine's lookups, and this also proves that the
// compiled order suits them.
TEST(PhysicsPropertiesSource, EveryTableReadsBackThroughTheEngineLoaderAndItsLookups)
{
    std::vector<u8> bytes = bytes_of(R"(
        collision_types = ["world", "props", "ghosts"]
        collision_filters = {
            props = { is = ["props"], collides_with = ["world", "props"] }
            ghosts = { is = ["ghosts"] }
        }
        materials = {
            ice = { dynamic_friction = 0.02, static_friction = 0.05, restitution = 0, density = 900,
                    friction_combine = "min", restitution_combine = "max" }
            wood = { density = 600 }
        }
        shape_templates = {
            solid = { collision_filter = "props", flags = ["ccd", "no_scene_query"] }
            sensor = { flags = ["trigger", "no_simulation", "no_contact_response"] }
        }
        actor_templates = {
            crate = { dynamic = true, mass = 20, inertia = [1, 2, 3], linear_damping = 0.5 }
            lift = { dynamic = true, kinematic = true, disable_gravity = true, disable_collision = true,
                     disable_contact_response = true, minimum_inertia_ratio = 0.2, angular_damping = 0.25 }
            wall = { }
        }
        surfaces = ["wood", "ice"]
        tire_types = [
            { name = "winter", friction = { ice = 0.5, wood = 0.9 } }
            { name = "road", friction = { wood = 1, ice = 0.1 } }
        ]
    )");
    ASSERT_TRUE(compile_physics_properties_source("global.physics_properties", bytes));
    ProxyAllocator allocator{"physics_properties_source_test", *default_allocator(), 1};
    PhysicsProperties *p = load_properties(bytes, allocator);
    ASSERT_NE(p, nullptr);
    // Named tables ascend by id, as the lookups halve them.
    for (u32 i = 1; i < p->materials.size(); ++i)
        EXPECT_LT(p->materials[i - 1].name, p->materials[i].name);
    // Strictly less, so this would also catch two entries with the same id, which a halving search
    // could confuse.
    for (u32 i = 1; i < p->actor_templates.size(); ++i)
        EXPECT_LT(p->actor_templates[i - 1].name, p->actor_templates[i].name);
    EXPECT_EQ(p->materials.size(), 2u);
    const PhysicsMaterial &ice = p->material_template(IdString32("ice").id);
    EXPECT_FLOAT_EQ(ice.dynamic_friction, 0.02f);
    EXPECT_FLOAT_EQ(ice.static_friction, 0.05f);
    EXPECT_EQ(ice.restitution, 0.0f);
    EXPECT_EQ(ice.density, 900.0f);
    // The combine modes are stored as numbers: "min" is 1 and "max" is 3.
    EXPECT_EQ(ice.friction_combine_mode, 1u);
    EXPECT_EQ(ice.restitution_combine_mode, 3u);
    // Wood gives only its density, so the friction of 0.1 and the restitution of 0.2 are the
    // compiler's defaults.
    const PhysicsMaterial &wood = p->material_template(IdString32("wood").id);
    EXPECT_FLOAT_EQ(wood.dynamic_friction, 0.1f);
    EXPECT_FLOAT_EQ(wood.restitution, 0.2f);
    EXPECT_EQ(wood.density, 600.0f);

    const ShapeTemplate &solid = p->shape_template(IdString32("solid").id);
    // Each flag is one bit and the list is joined together: two flags give 0x10 + 0x08 here, and
    // the three of the sensor give 0x20 + 0x04 + 0x01.
    EXPECT_EQ(solid.flags, 0x18u);
    // Collision types become bits by their place in collision_types: world is 1, props 2 and
    // ghosts 4. The filter is therefore 2, and it collides with world and props, 1 + 2 = 3.
    EXPECT_EQ(solid.filter.is, 2u);
    EXPECT_EQ(solid.filter.collides_with, 3u);
    const ShapeTemplate &sensor = p->shape_template(IdString32("sensor").id);
    EXPECT_EQ(sensor.flags, 0x25u);
    EXPECT_EQ(sensor.filter.is, 1u) << "no filter named: the default's";
    // The default filter counts as the first type and collides with the lowest 62 bits.
    EXPECT_EQ(sensor.filter.collides_with, 0x3fffffffffffffffull);
    const CollisionFilter *ghosts = p->find_collision_filter(IdString32("ghosts").id);
    ASSERT_NE(ghosts, nullptr);
    EXPECT_EQ(ghosts->is, 4u);
    // Leaving out collides_with in a named filter means it collides with nothing, unlike the
    // default filter above.
    EXPECT_EQ(ghosts->collides_with, 0u);

    const ActorTemplate &crate = p->actor_template(IdString32("crate").id);
    EXPECT_EQ(crate.flags, 0x01u);
    EXPECT_EQ(crate.mass, 20.0f);
    EXPECT_EQ(crate.inertia.y, 2.0f);
    EXPECT_FLOAT_EQ(crate.linear_damping, 0.5f);
    // Not given for the crate, so this is the default of 0.05.
    EXPECT_FLOAT_EQ(crate.angular_damping, 0.05f);
    const ActorTemplate &lift = p->actor_template(IdString32("lift").id);
    // The lift sets all five switches, one bit each from 0x01 to 0x10, which add up to 0x1f.
    EXPECT_EQ(lift.flags, 0x1fu);
    EXPECT_FLOAT_EQ(lift.minimum_inertia_ratio, 0.2f);
    EXPECT_FLOAT_EQ(lift.angular_damping, 0.25f);
    // An empty template is allowed and has no flags, so without dynamic = true an actor is not
    // dynamic.
    EXPECT_EQ(p->actor_template(IdString32("wall").id).flags, 0u);

    ASSERT_EQ(p->surface_materials.size(), 2u);
    // Surfaces are addressed by index and must keep the order of the source, unlike the named
    // tables, which are sorted by id.
    EXPECT_EQ(p->surface_material(0), IdString32("wood").id);
    EXPECT_EQ(p->surface_material(1), IdString32("ice").id);
    ASSERT_EQ(p->tire_types.size(), 2u);
    EXPECT_EQ(p->tire_type(0), IdString32("winter").id);
    EXPECT_EQ(p->tire_type_index(IdString32("road").id), 1u);
    u32 count = 0;
    const f32 *winter = p->find_tire_friction(IdString32("winter").id, &count);
    ASSERT_NE(winter, nullptr);
    ASSERT_EQ(count, 2u);
    // Frictions are stored in the order of surfaces, wood then ice, not in the order the tire type
    // lists them. The winter type gives ice first, yet its row is 0.9 for wood and then 0.5 for
    // ice.
    EXPECT_FLOAT_EQ(winter[0], 0.9f);
    EXPECT_FLOAT_EQ(winter[1], 0.5f);
    const f32 *road = p->find_tire_friction(IdString32("road").id, &count);
    ASSERT_NE(road, nullptr);
    // Index 1 is ice. The road type lists its surfaces in the other order from winter, and the
    // result is laid out alike.
    EXPECT_FLOAT_EQ(road[1], 0.1f);
    physics_properties_unload(nullptr, p, allocator, nullptr);
    // Covers the stream made for loading as well as the properties, as both came from this
    // allocator.
    EXPECT_EQ(allocator.total_allocated(), 0u);
}

TEST(PhysicsPropertiesSource, RefusedSourcesNameTheFileTheLineAndTheKey)
{
    // The tire cases define mud as a material and a surface first, so that the check on surfaces
    // passes and the one on friction is reached. An unknown surface is refused, and so is a
    // surface left without a friction value, which keeps every row as long as the list of
    // surfaces.
    const Refused cases[] = {
        {"materials = {\n ice = { density = -1 } }",
         "bad.physics_properties:2: materials.ice.density: a finite number"},
        {"materials = {\n ice = { friction_combine = \"sum\" } }",
         "bad.physics_properties:2: materials.ice.friction_combine: \"sum\" is none of"},
        {"materials = {\n ice = { grip = 1 } }", "bad.physics_properties:2: materials.ice.grip: unknown key"},
        {"materials = { ice = 3 }", "bad.physics_properties:1: materials.ice: a material is an object"},
        {"collision_filters = {\n a = { is = [\"props\"] } }",
         "bad.physics_properties:2: collision_filters.a.is[0]: no collision type \"props\" in collision_types"},
        {"collision_types = [\"a\", \"a\"]", "bad.physics_properties:1: collision_types[1]: \"a\" is listed twice"},
        {"shape_templates = {\n s = { collision_filter = \"none\" } }",
         "bad.physics_properties:2: shape_templates.s.collision_filter: no collision filter \"none\""},
        {"shape_templates = { s = {\n flags = [\"sticky\"] } }",
         "bad.physics_properties:2: shape_templates.s.flags[0]: \"sticky\" is none of"},
        {"actor_templates = { a = {\n kinematic = true } }",
         "bad.physics_properties:2: actor_templates.a.kinematic: a kinematic actor is a dynamic one too"},
        {"actor_templates = { a = {\n dynamic = 1 } }",
         "bad.physics_properties:2: actor_templates.a.dynamic: true or false"},
        {"actor_templates = { a = {\n inertia = [1, 2] } }",
         "bad.physics_properties:2: actor_templates.a.inertia: holds 3 numbers, not 2"},
        {"surfaces = [\"mud\"]", "bad.physics_properties:1: surfaces[0]: no material \"mud\" in materials"},
        {"materials = { mud = {} }\nsurfaces = [\"mud\"]\ntire_types = [{ name = \"t\",\n friction = { sand = 1 } }]",
         "bad.physics_properties:4: tire_types[0].friction.sand: no surface \"sand\" in surfaces"},
        {"materials = { mud = {} }\nsurfaces = [\"mud\"]\ntire_types = [{ name = \"t\",\n friction = { } }]",
         "bad.physics_properties:4: tire_types[0].friction: no friction for the surface \"mud\""},
        {"tire_types = [{ name = \"t\" }\n{ name = \"t\" }]",
         "bad.physics_properties:2: tire_types[1].name: \"t\" is given twice"},
        {"gravity = 9.8", "bad.physics_properties:1: gravity: unknown key; physics properties take"},
    };
    // A fresh vector for each case and a capture opened and closed within the round keep the cases
    // independent of each other.
    for (const Refused &c : cases) {
        std::vector<u8> bytes = bytes_of(c.text);
        testing::internal::CaptureStderr();
        const bool compiled = compile_physics_properties_source("bad.physics_properties", bytes);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(compiled) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\nstderr: " << err;
    }
}

} // namespace unit_physics_source_test
} // namespace ironfern::data_tool
