/*
 * Runs the data tool as a separate program on small game trees written to a temporary directory,
 * then compares the bundles and database files it leaves with bytes built in memory by the writers
 * or by the tool's own compile functions. Bundles are found by the hex id of their package,
 * database files by the hash of their content, so a name that resolves already says much about the
 * bytes. Later sources are overwritten or added in the same tree to provoke a failed build, which
 * makes the order of steps within a test matter. Two further tests stay in this process: one
 * compares the tool's list of resource types with the engine's registrations, the other drives the
 * build progress with a hand-set clock.
 */
#include "application/resource_type_registrations.h"
#include "build_progress.h"
#include "foundation/id_string.h"
#include "known_resource_types.h"
#include "plugin/localizer.h"
#include "support/run_program.h"
#include "support/temp_directory.h"
#include "writers/bundle_writer.h"
#include "writers/exploded_database_writer.h"
#include "writers/strings_writer.h"
#include "writers/texture_writer.h"
#include "sound/sound_bank_resource.h"
#include "sound_source.h"
#include "texture_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ironfern::test {
namespace {

// Turns text into the byte vector the writers take; embedded zero bytes survive, since the copy
// goes by the string's length and not by a terminator.
std::vector<u8> bytes_of(const std::string &text)
{
    return std::vector<u8>(text.begin(), text.end());
}

// Gives the 64-bit id under which types and resource names are stored, so that expected records
// can be written with readable names.
u64 id(const char *text)
{
    return IdString64(text).id;
}

// Resources read from their files piece by piece must come out as the writers' library writes them from memory:
// sizes around the read piece and the 64 KiB block, and one record split across many blocks.
TEST(DataToolOutput, StreamedResourcesMatchTheWritersBytes)
{
    // The temporary directory holds both the game tree and the outputs, so the paths given to the
    // tool and to dir.read must agree.
    TempDirectory dir;
    dir.make_directory("game");
    dir.write("game/settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n");
    const std::string script = "return 1\n";
    dir.write("game/boot.lua", script);
    // The size is 3 * 1048576 + 12345 = 3158073 bytes, so the last piece is a short one; a reader
    // that handled whole pieces only would lose the 12345 bytes at the end.
    const std::string big = patterned_bytes((3u << 20) + 12345, 5); // three read pieces and a part
    // Exactly 65536 bytes, the edge where a record's content fills one block's worth with nothing
    // over. The different second argument is there to keep its bytes distinct from those of the
    // big file.
    const std::string block = patterned_bytes(0x10000, 6);
    dir.write("game/big.texture", big);
    dir.write("game/block.data", block);
    // A source of no bytes must still give a record in the bundle, with an empty body.
    dir.write("game/empty.data", "");
    dir.write("game/boot.package", "big.texture\nboot.lua\nblock.data\nempty.data\n");
    RunResult result = run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "bundles"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;

    // The compiled script is an eight-byte header and then the text. For "return 1\n" the header
    // is 9 followed by seven zeros; the length is written into a single byte, so this holds only
    // for scripts shorter than 256 bytes.
    std::vector<u8> compiled_script = {u8(script.size()), 0, 0, 0, 0, 0, 0, 0};
    compiled_script.insert(compiled_script.end(), script.begin(), script.end());
    // The resources are added in the order in which boot.package lists them, because the whole
    // bundle is compared and not record by record.
    BundleWriter expected;
    expected.resource(id("texture"), id("big"), bytes_of(big))
        .resource(id("lua"), id("boot"), compiled_script)
        .resource(id("data"), id("block"), bytes_of(block))
        .resource(id("data"), id("empty"), {});
    // The bundle's file name is the package's id as 16 hex digits, padded with zeros on the left;
    // with the terminator that needs 17 of the 32 characters.
    char name[32];
    std::snprintf(name, sizeof(name), "%016llx", (unsigned long long)id("boot"));
    const std::string written = dir.read(std::string("bundles/") + name);
    const std::vector<u8> wanted = expected.bundle();
    // The sizes must be checked first and stop the test when they differ: std::equal below walks
    // the length of wanted and would run past the end of a shorter written file.
    ASSERT_EQ(written.size(), wanted.size());
    EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), reinterpret_cast<const u8 *>(written.data())));

    // The same sources go into the other layout, where a resource is a file of its own. Its
    // content is stored as it is, so the source bytes give both the file's name and what it must
    // hold.
    result = run_program({DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "database"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const std::string *content : {&big, &block})
        EXPECT_EQ(dir.read("database/" + database_data_file_name(database_content_hash(bytes_of(*content)))), *content);
    // Nothing half-written is left behind.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir / "database"))
        EXPECT_EQ(entry.path().string().find("incoming"), std::string::npos) << entry.path();
}

// A texture whose sidecar streams its larger mips: the resource and its stream data land in both layouts (the
// database's stream file named by its hash, the bundle's ".stream" companion) as the writers write them; a second
// source of one texture fails the build, and a sidecar without a texture is skipped with a warning.
TEST(DataToolOutput, AStreamingTextureWritesItsStreamDataInBothLayouts)
{
    TempDirectory dir;
    dir.make_directory("game");
    dir.make_directory("game/textures");
    dir.write("game/settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n");
    dir.write("game/boot.lua", "return 1\n");
    // An 8 by 8 image with four mips, of 8, 4, 2 and 1 pixels a side. The count in a DDS header is
    // to be heeded only when its bit in the flags is set, hence the two assignments together.
    test::DdsHeaderFields fields = test::dds_bgra_fields(8, 8);
    fields.mip_count = 4;
    fields.flags |= 0x20000;
    // The levels take 256, 64, 16 and 4 bytes at four bytes a pixel, and are filled with 1, 2, 3
    // and 4, so a level stored in the wrong place shows up as wrong bytes.
    std::vector<u8> pixels;
    for (u32 level = 0, side = 8; level < 4; ++level, side /= 2)
        pixels.insert(pixels.end(), u64(side) * side * 4, u8(level + 1));
    const std::vector<u8> file = test::write_dds_file(fields, pixels);
    dir.write("game/textures/wall.dds", std::string(file.begin(), file.end()));
    // Two of the four mips stay in the resource (2 by 2 and 1 by 1), which leaves 256 + 64 = 320
    // bytes to stream; the inspection below must report that number.
    const std::string settings = "mips_in_resource = 2\n";
    dir.write("game/textures/wall.texture_settings", settings);
    // There is no texture source named lost, so this sidecar has nothing to apply to; the build
    // must still succeed.
    dir.write("game/textures/lost.texture_settings", "mips_in_resource = 1\n");
    dir.write("game/boot.package", "boot.lua\ntextures/wall.texture\n");
    // The vector goes in holding the DDS file and comes out holding the compiled resource, while
    // stream is filled from empty. The tool's output is thus held against the same compile
    // function called directly.
    std::vector<u8> resource = file, stream;
    ASSERT_TRUE(data_tool::compile_texture_source("textures/wall.dds", "dds", resource,
                                                  "textures/wall.texture_settings", &settings, stream));
    // An empty stream would make the comparisons of stream data below pass without testing
    // anything.
    ASSERT_FALSE(stream.empty());

    RunResult result = run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "bundles"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("warning: \"textures/lost.texture_settings\" skipped"), std::string::npos)
        << result.err;
    BundleWriter expected;
    // The leading 9 is the length of the nine script bytes that follow the header. The texture's
    // record is given its stream data too, which the writer collects for the companion file.
    expected.resource(id("lua"), id("boot"), {9, 0, 0, 0, 0, 0, 0, 0, 'r', 'e', 't', 'u', 'r', 'n', ' ', '1', '\n'})
        .resource(id("texture"), id("textures/wall"), resource, stream);
    char name[32];
    std::snprintf(name, sizeof(name), "%016llx", (unsigned long long)id("boot"));
    const std::vector<u8> bundle = expected.bundle();
    EXPECT_EQ(dir.read(std::string("bundles/") + name), std::string(bundle.begin(), bundle.end()));
    EXPECT_EQ(dir.read(std::string("bundles/") + name + ".stream"),
              std::string(expected.stream_file().begin(), expected.stream_file().end()));

    // In the database the stream data is a file by itself, so hashing the stream alone must lead
    // to it.
    result = run_program({DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "database"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(dir.read("database/" + database_data_file_name(database_content_hash(stream))),
              std::string(stream.begin(), stream.end()));
    result = run_program({DATA_TOOL_PATH, "inspect", dir / "database"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("2 larger mips stream from 320 bytes of stream data"), std::string::npos) << result.out;

    // From here the tree holds wall.dds and wall.texture, two sources for one resource name. This
    // has to come after the good builds, and the output goes to a new directory so that nothing
    // from them is reused.
    dir.write("game/textures/wall.texture", "raw");
    result = run_program({DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "again"}, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("data_tool: textures/wall.texture: the texture \"textures/wall\" also comes from "
                              "\"wall.dds\"; remove one"),
              std::string::npos)
        << result.err;
}

// A bank whose ".ogg" streams: its stream data lands in both layouts as the source compiles it, the inspection shows
// each streamed sound's range of it, and a mod, whose bundle holds no stream data, refuses the bank.
TEST(DataToolOutput, AStreamedSoundWritesItsStreamDataInBothLayoutsAndNoMod)
{
    TempDirectory dir;
    dir.make_directory("game");
    dir.make_directory("game/sounds");
    dir.write("game/settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n");
    dir.write("game/boot.lua", "return 1\n");
    // A file that cannot be opened reads as an empty string here, which the assertion after the
    // read turns into a clear stop.
    std::ifstream in(std::string(SAMPLE_SOUNDS) + "/wind.ogg", std::ios::binary);
    const std::string ogg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(ogg.empty());
    dir.write("game/sounds/wind.ogg", ogg);
    const std::string source = "sounds = [{ file = \"sounds/wind.ogg\" stream = true }]\n";
    dir.write("game/sounds/all.sonella_bank", source);
    dir.write("game/boot.package", "boot.lua\nsounds/all.sonella_bank\n");
    // The bank starts as the source text and is replaced by the compiled record. The game
    // directory is passed because the source names its sound by a path relative to it.
    std::vector<u8> bank = bytes_of(source), stream;
    ASSERT_TRUE(data_tool::compile_sound_bank_source("sounds/all.sonella_bank", dir / "game", bank, nullptr, &stream));
    ASSERT_FALSE(stream.empty());
    // What does not stream stays in the record, so the two parts add up to the whole ogg file.
    // With a single streamed sound in the bank its range starts at 0 and ends at the size of the
    // stream.
    const u32 head = u32(ogg.size() - stream.size());
    char range[160];
    std::snprintf(range, sizeof range,
                  "%u bytes in the record, streamed from bytes 0 to %zu of %zu bytes of stream data\n", head,
                  stream.size(), stream.size());

    RunResult result = run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "bundles"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    BundleWriter expected;
    expected.resource(id("lua"), id("boot"), {9, 0, 0, 0, 0, 0, 0, 0, 'r', 'e', 't', 'u', 'r', 'n', ' ', '1', '\n'})
        .resource(SoundBankResource::RESOURCE_TYPE, id("sounds/all"), bank, stream);
    char name[32];
    std::snprintf(name, sizeof(name), "%016llx", (unsigned long long)id("boot"));
    const std::vector<u8> bundle = expected.bundle();
    EXPECT_EQ(dir.read(std::string("bundles/") + name), std::string(bundle.begin(), bundle.end()));
    EXPECT_EQ(dir.read(std::string("bundles/") + name + ".stream"),
              std::string(expected.stream_file().begin(), expected.stream_file().end()));
    // The same range text is looked for in the inspection of both layouts, so the line must not
    // depend on where the stream data is kept.
    result = run_program({DATA_TOOL_PATH, "inspect", dir / "bundles"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find(range), std::string::npos) << result.out;

    result = run_program({DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "database"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(dir.read("database/" + database_data_file_name(database_content_hash(stream))),
              std::string(stream.begin(), stream.end()));
    result = run_program({DATA_TOOL_PATH, "inspect", dir / "database"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("sound sounds/wind: Vorbis, 1 channels, 8000 Hz, 12000 frames, "), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(range), std::string::npos) << result.out;

    // The unchanged streaming bank is what makes the mod build fail; the mod file is only added
    // now, after the bundle and database builds have passed.
    dir.write("game/game.mod", "a mod with a streamed sound\n");
    result = run_program({DATA_TOOL_PATH, "build", "--mod", dir / "game", dir / "game.mod_bundle"}, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("data_tool: sonella_bank \"sounds/all\": a mod bundle holds no stream data; keep every "
                              "sound resident (no stream = true)"),
              std::string::npos)
        << result.err;
}

// A ".strings" source becomes the table the engine's Localizer reads; mistakes name the file and the entry.
TEST(DataToolOutput, StringsSourcesBecomeWhatTheLocalizerReads)
{
    TempDirectory dir;
    dir.make_directory("game");
    dir.write("game/settings.ini", "boot_package = \"boot\"\nboot_script = \"boot\"\n");
    dir.write("game/boot.lua", "return 1\n");
    dir.write("game/menu.strings", "en = { start = \"Start\" quit = \"Quit\" }\nfr = { start = \"Jouer\" }\n");
    dir.write("game/boot.package", "boot.lua\nmenu.strings\n");
    RunResult result = run_program({DATA_TOOL_PATH, "build", "--database", dir / "game", dir / "out"}, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The expected table is written in memory and only its hash is used to find the file: a tool
    // that compiled the source to other bytes would have stored them under another name.
    const std::string compiled =
        dir.read("out/" + database_data_file_name(database_content_hash(write_strings_resource(
                              {{"en", {{"start", "Start"}, {"quit", "Quit"}}}, {"fr", {{"start", "Jouer"}}}}))));
    ASSERT_FALSE(compiled.empty());
    // The language is state of the Localizer shared by the whole process, so it must be set before
    // a lookup, and it stays at "en" when this test ends.
    Localizer::set_language("fr");
    EXPECT_STREQ(Localizer::lookup(compiled.data(), IdString32("start").id), "Jouer");
    // French has no "quit", and the lookup answers null; it does not fall back to the English
    // text.
    EXPECT_EQ(Localizer::lookup(compiled.data(), IdString32("quit").id), nullptr);
    Localizer::set_language("en");
    EXPECT_STREQ(Localizer::lookup(compiled.data(), IdString32("quit").id), "Quit");

    // Two faults in one source: both must be reported in a single run, so the compiler has to go
    // on to the next language after the first mistake.
    dir.write("game/menu.strings", "en = { start = 3 }\nfr = \"Jouer\"\n");
    result = run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "out2"}, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("menu.strings: \"start\" of language \"en\" is not a text"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("menu.strings: language \"fr\" is not an object"), std::string::npos) << result.err;

    // Valid as data but an array at the top, so there are no languages to go through and one
    // message covers the whole file.
    dir.write("game/menu.strings", "[ { en = \"Start\" } ]");
    result = run_program({DATA_TOOL_PATH, "build", "--bundles", dir / "game", dir / "out3"}, dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("menu.strings: not an object of languages"), std::string::npos) << result.err;
}

// The two lists are compared with their order, so adding an engine type means adding it at the
// same position in the tool's list.
TEST(DataToolOutput, KnownTypesAreTheEnginesRegisteredTypes)
{
    std::vector<std::string> engine, tool;
    // Registrations without a name are passed over; the tool's list has no count and is read up to
    // its closing null pointer.
    for (u32 i = 0; i < RESOURCE_TYPE_COUNT; ++i)
        if (const char *name = resource_type_registrations()[i].name)
            engine.push_back(name);
    for (const char *const *name = data_tool::ENGINE_RESOURCE_TYPES; *name; ++name)
        tool.push_back(*name);
    EXPECT_EQ(tool, engine);
    EXPECT_TRUE(data_tool::is_known_source_type("ini"));
    EXPECT_TRUE(data_tool::is_known_source_type("mod"));
    EXPECT_FALSE(data_tool::is_known_source_type("txt"));
    EXPECT_FALSE(data_tool::is_known_source_type("Lua")); // types are compared after lower-casing, by the scan
}

// The clock of the progress test, in seconds. It lives outside the test so that the lambdas, which
// capture nothing, can read it.
f64 g_now = 0;

// Starting at 10, the line at 11.25 comes 1.25 s after the start. At 11.5 only 0.25 s have passed
// since that line, so nothing is written, and at 12.5 it is 1.25 s again. The closing line appears
// only if an earlier one did.
TEST(DataToolOutput, ProgressSpeaksOnlyOnLongBuildsAtMostOnceASecond)
{
    TempDirectory dir;
    const std::string path = dir / "progress.txt";
    {
        std::FILE *out = std::fopen(path.c_str(), "w");
        g_now = 10;
        // Three files and 3 MB are announced, but only 1 + 1 + 0.5 MB are added, so the last line
        // shows that it reports what was counted and not what was planned.
        data_tool::BuildProgress progress(
            3, 3u << 20, [] { return g_now; }, out);
        progress.add_bytes(1u << 20);
        progress.file_done();
        g_now = 10.5;
        progress.add_bytes(1u << 20);
        g_now = 11.25;
        progress.add_bytes(1u << 19); // one second since the start: a line
        g_now = 11.5;
        progress.file_done();
        g_now = 12.5;
        progress.file_done(); // another second: a line
        progress.finish();
        // Closing the file flushes the lines to disk; it must happen before the text is read back.
        std::fclose(out);
    }
    EXPECT_EQ(dir.read("progress.txt"), "data_tool: 1 of 3 files, 2.5 of 3.0 MB, 1.2 s\n"
                                        "data_tool: 3 of 3 files, 2.5 of 3.0 MB, 2.5 s\n"
                                        "data_tool: 3 files, 2.5 MB in 2.5 s\n");
    {
        // Opening for writing empties the file, so the lines of the long build cannot be mistaken
        // for output of this one. The clock stands still at 12.5 throughout, hence a build of no
        // duration that must stay silent even in finish.
        std::FILE *out = std::fopen(path.c_str(), "w");
        data_tool::BuildProgress quick(
            1, 10, [] { return g_now; }, out);
        quick.add_bytes(10);
        quick.file_done();
        quick.finish();
        std::fclose(out);
    }
    EXPECT_EQ(dir.read("progress.txt"), "");
}

} // namespace
} // namespace ironfern::test
