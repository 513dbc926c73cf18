// The small modules around the application: CommandWindow on a pseudo-terminal installed as the process console,
// DisplayAdapter over the render interface's adapter list, DLC over the process's scanner, and BakedLighting's
// handling of dead units and released worlds and of a second map.
#include "application/command_window.h"
#include "os/console.h"
#include "platform/window/sdl_window_backend.h"
#include "platform/window/headless_window_backend.h"
#include "render/baked_lighting.h"
#include "render/baked_lighting_resource.h"
#include "render/render_interface.h"
#include "support/pseudo_terminal.h"
#include "support/wait_until.h"
#include "writers/baked_lighting_writer.h"
#include "unit_script_fixture.h"

namespace ironfern::application_test {
namespace {

// Boots an application per test, runs Lua snippets in it and compares their results, joined with
// commas into one text, with the C++ state behind them. Where a snippet returns select('#', f()),
// an expected 0 means that f returned no value at all, which is not the same as returning nil. The
// console, the command window and the window backend belong to the whole process, so a test that
// needs one installs it before the boot and takes it away only after the application is gone.
class ConsoleScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_terminal.ok());
        ASSERT_TRUE(m_terminal.disable_output_processing());
        m_console = new Console(m_terminal.slave(), m_terminal.slave());
        set_process_console(m_console);
        ASSERT_NE(create_command_window(true), nullptr);
        s.boot();
        run("CommandWindow.update()"); // the terminal now delivers characters as they are typed
    }
    void TearDown() override
    {
        // Undoes SetUp backwards: the application goes before the command window its scripts use,
        // and the process pointer is cleared before the console it points to is deleted. The
        // fixture owns the console.
        s.app.reset();
        destroy_command_window();
        set_process_console(nullptr);
        delete m_console;
    }
    std::string run(const std::string &code) { return s.run("local CommandWindow = ironfern.CommandWindow\n" + code); }
    // Updates until the console holds count characters (typing reaches the terminal asynchronously).
    void update_until(u32 count)
    {
        // Each try runs the script's own update, because that is what brings typed characters into
        // the command window. Running out of time fails the test but does not stop it.
        EXPECT_TRUE(test::wait_until([&] {
            run("CommandWindow.update()");
            return command_window()->input_count() >= count;
        })) << "have " << command_window()->input_count() << ", want " << count;
    }

    test::PseudoTerminal m_terminal;
    Console *m_console = nullptr;
    AppScript s;
};

TEST_F(ConsoleScript, ALineIsReadOnceAfterEnterAndBackspaceEditsIt)
{
    m_terminal.type("wordx");
    update_until(5);
    EXPECT_EQ(run("return select('#', CommandWindow.read_line())"), "0") << "no Enter yet";
    // 0x7f is the byte a terminal commonly sends for Backspace.
    m_terminal.type("\x7f");
    update_until(4);
    m_terminal.type("\r");
    update_until(5);
    EXPECT_EQ(run("return CommandWindow.read_line()"), "word");
    EXPECT_EQ(run("return select('#', CommandWindow.read_line())"), "0") << "read once";
    m_terminal.type("\r");
    // Enter counts as a held character, so the wait is for 1 although no text was typed.
    update_until(1);
    EXPECT_EQ(run("return select('#', CommandWindow.read_line())"), "0") << "an empty line is nothing";
}

TEST_F(ConsoleScript, PrintWritesItsValuesOnOneTabSeparatedLine)
{
    testing::internal::CaptureStdout();
    // The table's text is returned by the same snippet because tostring gives a table's address,
    // which the test cannot know beforehand.
    const std::string table_text = run("local t = {}\nCommandWindow.print('text', 2.5, IdString64('crate'))\n"
                                       "CommandWindow.print(nil, true, 7, t)\nreturn tostring(t)");
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string id_text = format_id64(IdString64("crate"));
    // Splits the output after the first newline. If there is none, npos + 1 wraps to 0, the first
    // part is empty and this assertion ends the test before the second part is taken.
    ASSERT_EQ(printed.substr(0, printed.find('\n') + 1), "text\t2.5\t" + id_text + "\n");
    EXPECT_EQ(printed.substr(printed.find('\n') + 1), "nil\ttrue\t7\t" + table_text + "\n") << "what tostring gives";
}

TEST(CommandWindowModule, WithoutAConsoleNothingHappensAndNothingIsRead)
{
    ASSERT_EQ(command_window(), nullptr);
    AppScript s;
    s.boot();
    EXPECT_EQ(s.run("local C = ironfern.CommandWindow\nC.open('t')\nC.update()\nC.close()\n"
                    "return select('#', C.read_line())"),
              "0");
}

TEST(DisplayAdapterModule, ReadsTheAdapterListByScriptIndexAndReturnsNothingOutOfRange)
{
    WindowBackend *backend = create_sdl_window_backend(*default_allocator(), "dummy");
    set_window_backend(backend);
    {
        AppScript s;
        s.rendering = true;
        s.boot();
        const DisplayAdapterList &list = s.app->render_interface()->display_adapters();
        // These three guard the [0] lookups below; an output is itself the list of its modes. C++
        // index 0 is index 1 in the script.
        ASSERT_GT(list.size(), 0u);
        ASSERT_GT(list[0].outputs.size(), 0u);
        ASSERT_GT(list[0].outputs[0].size(), 0u);
        const DisplayResolution first = list[0].outputs[0][0];
        const std::string code = "local D = ironfern.DisplayAdapter\n";
        EXPECT_EQ(s.run(code + "return D.num_adapters(), D.num_outputs(1), D.num_modes(1, 1), D.name(1)"),
                  std::to_string(list.size()) + "," + std::to_string(list[0].outputs.size()) + "," +
                      std::to_string(list[0].outputs[0].size()) + "," + list[0].name.c_str());
        EXPECT_EQ(s.run(code + "return D.mode(1, 1, 1)"),
                  std::to_string(first.width) + "," + std::to_string(first.height));
        const std::string n = std::to_string(list.size() + 1);
        EXPECT_EQ(s.run(code + "return select('#', D.num_outputs(0)), select('#', D.num_outputs(" + n +
                        ")), select('#', D.name(-1)), select('#', D.num_modes(1, 99)), select('#', D.mode(1, 1, 0))"),
                  "0,0,0,0,0");
    }
    set_window_backend(nullptr);
    default_allocator()->make_delete(backend);
}

TEST(DisplayAdapterModule, WithRenderingOffThereAreNoAdapters)
{
    AppScript s;
    s.boot();
    // The two zeros differ: num_adapters returns the number 0, num_outputs returns nothing.
    EXPECT_EQ(s.run("local D = ironfern.DisplayAdapter\nreturn D.num_adapters(), select('#', D.num_outputs(1))"),
              "0,0");
}

// Builds a descriptor file: four 0xef bytes, then each text as a 32-bit length in host byte order
// and its bytes without a terminator. For "first" and "dlc/first" that is 4 + (4 + 5) + (4 + 9) =
// 26 bytes; an empty name still takes its 4 length bytes.
std::string descriptor(const std::string &name, const std::string &package)
{
    std::string bytes(4, '\xef');
    const auto append_text = [&](const std::string &text) {
        const u32 size = u32(text.size());
        bytes.append(reinterpret_cast<const char *>(&size), 4);
        bytes += text;
    };
    append_text(name);
    append_text(package);
    return bytes;
}

TEST(DlcModule, ScanResultIsTheCurrentListThenTheRecordsFound)
{
    AppScript s;
    s.fixture.directory.make_directory("dlc");
    s.fixture.directory.write("dlc/0000000000000001", descriptor("first", "dlc/first"));
    s.fixture.directory.write("dlc/0000000000000002", descriptor("", "dlc/second"));
    s.boot();
    // Before the first scan the list is empty and scan_done is already true.
    EXPECT_EQ(s.run("local DLC = ironfern.DLC\nreturn #DLC.scan_result(), DLC.scan_done()"), "0,true");
    ASSERT_EQ(s.run("ironfern.DLC.scan_for_dlc()\nreturn type(ironfern.DLC.scan_result())"), "table")
        << "a list while the scan runs";
    EXPECT_TRUE(test::wait_until([&] { return s.run("return ironfern.DLC.scan_done()") == "true"; }));
    // The texts are sorted so that the order in which the scan meets the files does not matter;
    // '=' sorts before 'f', which puts the record with the empty name first.
    std::string found = s.run("local list = ironfern.DLC.scan_result()\nlocal texts = {}\n"
                              "for i, e in ipairs(list) do texts[i] = e.name .. '=' .. e.package end\n"
                              "table.sort(texts)\nreturn #list, unpack(texts)");
    EXPECT_EQ(found, "2,=dlc/second,first=dlc/first");
}

TEST(BakedLightingModule, DeadUnitsAndReleasedWorldsChangeNothing)
{
    UnitScript s;
    s.boot_units();
    EXPECT_EQ(s.run("local B = ironfern.BakedLighting\nw = Application.new_world()\n"
                    "u = World.spawn_unit(w, 'units/crate')\nB.add_unit(w, u)\nB.map(w, 'lighting/yard')\n"
                    "B.map(w, IdString64('lighting/other'))\nB.remove_unit(w, u)\nWorld.destroy_unit(w, u)\n"
                    "B.add_unit(w, u)\nB.remove_unit(w, u)\nB.unmap(w)\n"
                    "return B.is_loaded('lighting/yard'), Unit.alive(u)"),
              "false,false");
    // Listens only from here on, so the three warnings are those of add_unit, map and unmap on the
    // released world; the returned 1 shows that none of them raised.
    Warnings warnings("Lua");
    EXPECT_EQ(s.run("local B = ironfern.BakedLighting\nApplication.release_world(w)\nB.add_unit(w, u)\n"
                    "B.map(w, 'lighting/yard')\nB.unmap(w)\nreturn 1"),
              "1");
    EXPECT_EQ(warnings.texts.size(), 3u) << "each call names the released world";
}

TEST(BakedLightingModule, MappingTwiceLeavesTheSecondResourceMapped)
{
    HeadlessWindowBackend backend(*default_allocator());
    set_window_backend(&backend);
    {
        UnitScript s;
        s.rendering = true;
        const std::vector<u8> empty = test::write_baked_lighting({});
        s.boot_units(EMPTY_BOOT_SCRIPT, false,
                     {{BAKED_LIGHTING_RESOURCE_TYPE, IdString64("lighting/yard").id, empty},
                      {BAKED_LIGHTING_RESOURCE_TYPE, IdString64("lighting/other").id, empty}});
        // Loaded and mapped are separate states: both resources stay loaded, but the world has
        // only the last one mapped.
        EXPECT_EQ(s.run("local B = ironfern.BakedLighting\nw = Application.new_world()\nB.map(w, 'lighting/yard')\n"
                        "B.map(w, 'lighting/other')\nreturn B.is_loaded('lighting/yard'), B.is_loaded('lighting/other')"),
                  "true,true");
        World *w = s.world("w");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->baked_lighting()->mapped_resource(), IdString64("lighting/other").id);
        s.run("ironfern.BakedLighting.unmap(w)");
        EXPECT_EQ(w->baked_lighting()->mapped_resource(), 0u);
        s.app.reset();
    }
    set_window_backend(nullptr);
}

} // namespace
} // namespace ironfern::application_test
