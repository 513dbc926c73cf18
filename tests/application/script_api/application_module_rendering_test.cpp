// The Application module's rendering functions over a booted game: the mesh export's OBJ text (two units, 16- and
// 32-bit indices, units that are gone, paths that cannot be written), and with rendering on the viewports of a world,
// render settings and capabilities, back-buffer sizes and the deprecated display-mode list.
#include "foundation/compiled_settings.h"
#include "foundation/config_value.h"
#include "platform/window/headless_window_backend.h"
#include "render/render_resource_context.h"
#include "render/render_globals.h"
#include "render/render_interface.h"
#include "render/render_variable.h"
#include "render/viewport.h"
#include "unit_script_fixture.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ironfern::application_test {
namespace application_module_rendering_test {

// Drives each Application call from a Lua chunk and then checks the result from C++, by reading
// the file it wrote, the engine object behind a value or the warnings it raised. The export tests
// boot packed unit resources with rendering off. The fixture tests boot with rendering on over a
// headless window backend, which has to be installed before the boot and has to outlive the app.
// Script values are kept in Lua globals, so one chunk can use what an earlier chunk of the same
// test made.
const IdString64 QUAD("units/quad");
const IdString64 TRIANGLE("units/triangle");

// A unit whose root node carries one mesh of that geometry (geometry numbers count from 1).
test::UnitResourceDesc meshed(const test::UnitGeometryDesc &geometry)
{
    test::UnitResourceDesc unit = test::scene_graph_only_unit();
    unit.geometries.push_back(geometry);
    // The mesh refers to its geometry by number, and 1 is the geometry pushed on the line above.
    unit.meshes.push_back({IdString32("body").id, 0, 1, 0, 1, {-1, -1, -1, 1, 1, 1, 2}});
    return unit;
}

// Vertices (v, v % 2, 0): a quad of four with 32-bit indices and a triangle of three with 16-bit ones.
std::vector<ApplicationFixture::BootResource> export_units()
{
    test::UnitGeometryDesc quad = test::make_triangle_geometry(4, {0, 1, 2, 2, 1, 3});
    // Switches the quad to 32-bit indices. The index bytes the helper made have to be dropped with
    // it, or they would be read at the wrong width.
    quad.index_format = 1;
    quad.index_data.clear();
    // Writes each index as four bytes, lowest first: 3 becomes 3, 0, 0, 0. The six indices fill 24
    // bytes.
    for (u32 i : {0u, 1u, 2u, 2u, 1u, 3u})
        for (u32 b = 0; b < 4; ++b)
            quad.index_data.push_back(u8(i >> (8 * b)));
    const test::UnitGeometryDesc triangle = test::make_triangle_geometry(3, {0, 1, 2});
    return {{UnitResource::RESOURCE_TYPE, QUAD.id, test::write_unit_resource(meshed(quad)).bytes},
            {UnitResource::RESOURCE_TYPE, TRIANGLE.id, test::write_unit_resource(meshed(triangle)).bytes}};
}

std::string read_file(const std::string &path)
{
    // Binary mode keeps line ends and image bytes as they are on disk. A file that cannot be
    // opened gives an empty string, so a missing export fails the comparison with the expected
    // text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string scratch_path(const char *name)
{
    const std::string path = ::testing::TempDir() + "/ironfern_export_" + name;
    // Removes what an earlier run may have left, so a file found later was written by this test.
    // The result is ignored because usually there is nothing to remove.
    std::remove(path.c_str());
    return path;
}

TEST(ApplicationRendering, ExportWritesEveryVertexThenEveryFaceOffsetByTheMeshesBefore)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, export_units());
    const std::string path = scratch_path("two.obj");
    // The names q, t and gone are globals on purpose, since the export runs in a later chunk. The
    // variable gone still holds its value after the unit behind it is destroyed.
    ASSERT_EQ(s.run("w = Application.new_world() q = World.spawn_unit(w, 'units/quad', Vector3(10, 0, 0)) "
                    "t = World.spawn_unit(w, 'units/triangle', Vector3(0, 0, 5)) "
                    "gone = World.spawn_unit(w, 'units/triangle') World.destroy_unit(w, gone) "
                    "return Unit.num_meshes(q), Unit.num_meshes(t)"),
              "1,1");
    EXPECT_EQ(s.run("Application.export_mesh_geometry('" + path + "', {q, gone, t})"), "");
    // Positions are in world space: the quad's vertex 3 is (3, 1, 0) and its unit stands at x =
    // 10, which gives "13 1 0". OBJ counts vertices from 1 over the whole file, so the triangle's
    // index 0 becomes 0 + 4 + 1 = 5 after the quad's four vertices.
    const char *const expected = "v 10 0 0\nv 11 1 0\nv 12 0 0\nv 13 1 0\n"
                                 "v 0 0 5\nv 1 1 5\nv 2 0 5\n"
                                 "f 1 2 3\nf 3 2 4\nf 5 6 7\n";
    // The destroyed unit sits between the other two in the list. Had its three vertices been
    // counted, the last face would read 8 9 10.
    EXPECT_EQ(read_file(path), expected) << "the unit that is gone is skipped";

    // One unit alone; writing again replaces the file.
    EXPECT_EQ(s.run("Application.export_mesh_geometry('" + path + "', t)"), "");
    // With no mesh before it, the same triangle is numbered from 1 again.
    EXPECT_EQ(read_file(path), "v 0 0 5\nv 1 1 5\nv 2 0 5\nf 1 2 3\n");
    std::remove(path.c_str());
}

TEST(ApplicationRendering, AnExportThatCannotBeWrittenLeavesNoFile)
{
    UnitScript s;
    s.boot_units(EMPTY_BOOT_SCRIPT, false, export_units());
    s.run("w = Application.new_world() t = World.spawn_unit(w, 'units/triangle')");
    const std::string missing_directory = ::testing::TempDir() + "/ironfern_no_such_directory/out.obj";
    struct Case {
        std::string path;
        const char *warning;
    };
    // The drive path is unescaped twice, by C++ and then by Lua, so four backslashes here are one
    // in the path the function receives.
    const Case cases[] = {
        {missing_directory, "out.obj"},
        {"", "the path is empty"},
        {"C:\\\\games\\\\out.obj", "names a drive"},
    };
    for (const Case &c : cases) {
        // Made anew for each case, so the count of one below belongs to that path alone.
        Warnings warnings("Application");
        // The empty result shows that a failed export returns nothing and raises no script error;
        // the warning is the only sign of it.
        EXPECT_EQ(s.run("Application.export_mesh_geometry('" + c.path + "', t)"), "");
        ASSERT_EQ(warnings.texts.size(), 1u) << c.path;
        EXPECT_NE(warnings.texts[0].find(c.warning), std::string::npos) << warnings.texts[0];
    }
    EXPECT_FALSE(std::filesystem::exists(missing_directory));
    // Output under the name with the ".partial" suffix must not be left behind either.
    EXPECT_FALSE(std::filesystem::exists(missing_directory + ".partial"));
}

class ApplicationRenderingOn : public ::testing::Test {
protected:
    ApplicationRenderingOn() : backend(*default_allocator())
    {
        // Has to come before the boot, because the app starts with rendering on and needs a window
        // backend by then.
        set_window_backend(&backend);
        s.rendering = true;
        s.boot_units();
        s.run("w = Application.new_world()");
        // The test game names no render configuration: the viewport templates of an empty one, and settings and
        // a capability declared here with their kinds (a variable keeps its kind, and an array its length).
        RenderInterface &ri = *s.app->render_interface();
        ri.load_viewports(ri.render_config_root());
        render_settings().add(IdString32("test_number").id).set_float(0.0f);
        const f32 zeros[3] = {0, 0, 0};
        render_settings().add(IdString32("test_vector").id).set_float_array(zeros, 3);
        render_settings().add(IdString32("test_text").id).set_string("low");
        render_caps().add(IdString32("test_cap").id).set_bool(false);
    }
    ~ApplicationRenderingOn() override
    {
        // The app is destroyed here, while the backend is still installed. Left to the member
        // destructors, it would go only after the backend had been unset.
        s.app.reset();
        set_window_backend(nullptr);
    }

    // Declared before s, so it is built first and destroyed last.
    HeadlessWindowBackend backend;
    UnitScript s;
};

TEST_F(ApplicationRenderingOn, ViewportsComeFromTheRenderConfigurationsTemplates)
{
    ASSERT_EQ(s.run("v = Application.create_viewport(w, 'ironfern_debug') return type(v)"), "userdata");
    {
        Warnings warnings("Lua");
        EXPECT_EQ(s.run("return Application.create_viewport(w, 'no_such_viewport')"), "nil");
        ASSERT_EQ(warnings.texts.size(), 1u);
        EXPECT_NE(warnings.texts[0].find("no viewport"), std::string::npos) << warnings.texts[0];
    }
    // Fetches the global directly because run only gives back text. The userdata's address is
    // taken as the Viewport itself, with no pointer inside to follow.
    lua_getglobal(s.state, "v");
    auto *viewport = static_cast<Viewport *>(lua_touserdata(s.state, -1));
    // Popping does not end the value's life, since the global v still refers to it.
    lua_pop(s.state, 1);
    ASSERT_NE(viewport, nullptr);
    // The tag confirms that the cast above landed on a Viewport before the other fields are
    // trusted.
    EXPECT_EQ(viewport->tag, Viewport::TAG);
    EXPECT_EQ(viewport->layer_config, IdString32("ironfern_debug").id);
    EXPECT_GE(viewport->handle, 0) << "registered with the world's render side";
    EXPECT_EQ(s.run("Application.destroy_viewport(w, v)"), "");
}

TEST_F(ApplicationRenderingOn, RenderSettingsTakeNumbersVectorsAndTexts)
{
    EXPECT_EQ(s.run("Application.set_render_setting('test_number', 2.5) return Application.render_setting('test_number')"),
              "2.5");
    // Three numbers match the length of three that the fixture declared for this variable.
    EXPECT_EQ(s.run("Application.set_render_setting('test_vector', 1, 2, 3) "
                    "return Application.render_setting('test_vector')"),
              "1,2,3");
    EXPECT_EQ(s.run("Application.set_render_setting('test_text', 'high') "
                    "return Application.render_setting('test_text'), Application.render_config('settings', 'test_text')"),
              "high,high");
    EXPECT_EQ(s.run("return Application.render_config('settings', 'test_vector'), Application.render_setting('none')"),
              "nil,nil")
        << "a vector is no single value";
    // The capabilities: any section but "settings" reads them; one that does not exist is false.
    RenderInterface &ri = *s.app->render_interface();
    // The text is converted to the declared kind, so "true" turns the boolean capability on.
    ri.set_render_variable_text(0, "test_cap", "true");
    EXPECT_EQ(s.run("return Application.render_config('caps', 'test_cap'), Application.render_config('x', 'test_cap'), "
                    "Application.render_config('settings', 'test_cap')"),
              "true,true,nil");
    // Gives one result per name, in the order asked.
    EXPECT_EQ(s.run("return Application.render_caps('test_cap', 'no_cap')"), "true,false");
}

TEST_F(ApplicationRenderingOn, SizesAreSwapChainZerosUnlessAWindowIsGiven)
{
    u32 width = 0, height = 0;
    // The expected size is read from the render interface, so the test does not depend on what the
    // headless backend reports.
    s.app->render_interface()->window_resolution(0, width, height);
    const std::string expected = std::to_string(width) + "," + std::to_string(height);
    EXPECT_EQ(s.run("return Application.resolution()"), expected);
    // Neither an empty table here nor the number 7 below is a window, so both fall back to swap
    // chain zero.
    EXPECT_EQ(s.run("return Application.resolution({})"), expected);
    EXPECT_EQ(s.run("return Application.back_buffer_size(7)"), expected);
    EXPECT_EQ(s.run("return type(Application.enum_display_modes())"), "table");
    EXPECT_EQ(s.run("Application.set_max_frame_stacking(1)"), "");
}

TEST_F(ApplicationRenderingOn, ARenderTargetIsSavedAsADdsOfItsSizeAndAnUnknownNameWritesNothing)
{
    // A global render target of 8 x 4 pixels, made on the device.
    RenderInterface &ri = *s.app->render_interface();
    ConfigValue root(*default_allocator());
    ConfigValue &target = root.member("global_resources").append_element();
    target.member("type").set_string("render_target");
    target.member("name").set_string("capture");
    target.member("width").set_number(8);
    target.member("height").set_number(4);
    target.member("format").set_string("R8G8B8A8");
    // The blob is memory from the default allocator that this test owns; it is given back on the
    // last line.
    const ConfigBlob blob = config_to_blob(*default_allocator(), root);
    RenderResourceContext *creating = ri.new_resource_context();
    // Loading only fills the resource context. The flush and the finish after it have to run
    // before the save, which reads the target back from the device.
    ri.load_global_resources(ConstConfigValue::root(blob.blob), nullptr, creating);
    ri.flush_resource_context(creating);
    ri.finish();
    const u32 w = 8, h = 4;
    const std::string path = scratch_path("capture.dds");
    EXPECT_EQ(s.run("Application.save_render_target('capture', '" + path + "')"), "");
    const std::string bytes = read_file(path);
    // A DDS file starts with a 4-byte magic and a 124-byte header, 128 bytes before any pixel.
    ASSERT_GE(bytes.size(), 128u);
    EXPECT_EQ(bytes.substr(0, 4), "DDS ");
    u32 height, width;
    // The height is at byte 12 and the width at byte 16. They are copied out because the string's
    // bytes need not be aligned for a u32.
    std::memcpy(&height, bytes.data() + 12, 4);
    std::memcpy(&width, bytes.data() + 16, 4);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    // For 8 x 4 pixels of four bytes this is 128 + 128 = 256. It is a lower bound, so a longer
    // header is accepted too.
    EXPECT_GE(bytes.size(), 128u + u64(w) * h * 4) << "every pixel of the read-back";
    std::remove(path.c_str());

    Warnings warnings("Application");
    const std::string other = scratch_path("none.dds");
    EXPECT_EQ(s.run("Application.save_render_target('no_such_target', '" + other + "')"), "");
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_NE(warnings.texts[0].find("no global render target"), std::string::npos) << warnings.texts[0];
    EXPECT_FALSE(std::filesystem::exists(other));
    // The target is released through a context of its own and the device is finished before the
    // fixture tears the app down.
    RenderResourceContext *releasing = ri.new_resource_context();
    ri.global_resources().release_all(*releasing);
    ri.flush_resource_context(releasing);
    ri.finish();
    default_allocator()->deallocate(blob.blob);
}

} // namespace application_module_rendering_test
} // namespace ironfern::application_test
