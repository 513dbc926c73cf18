// Renderable type sources: variables in order with their defaults and properties by name or id compile to what the
// writer writes and the engine's check takes; a faulty value fails the build naming the file, the line and the key.
#include "renderable_type_source.h"

#include "foundation/id_string.h"
#include "render/renderable_type.h"
#include "writers/renderable_type_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::data_tool {
namespace renderable_type_source_test {

std::vector<u8> bytes_of(const std::string &text) { return std::vector<u8>(text.begin(), text.end()); }
u32 id32(const char *name) { return IdString32(name).id; }
// Gives the bit pattern of a float, since the defaults are stored as 32-bit words whatever their
// type. The copy avoids reading a float through a pointer to another type.
u32 bits(f32 f)
{
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The failing cases below edit this text and expect fixed line numbers, so adding or moving a line
// means changing their messages too. The name glow appears twice on purpose: a repeated variable
// name is accepted, and each entry keeps its own kind and destination.
const char *const LAMP = "variables = [\n"
                         "  { name = \"type\", kind = \"copy\", words = 2, destination = 0, default = \"spot\" }\n"
                         "  { name = \"glow\", kind = \"colour_temperature\", destination = 3, default = 4000 }\n"
                         "  { name = \"on\", kind = \"copy\", destination = 6, default = true }\n"
                         "  { name = \"glow\", kind = \"none\", destination = 0 }\n"
                         "]\n"
                         "properties = [\n"
                         "  { id = \"b194c39a\", offset = 0 }\n"
                         "  { name = \"extra\", offset = 28 }\n"
                         "  { id = \"ad3d0d7e\" }\n"
                         "]\n";

TEST(RenderableTypeSource, VariablesDefaultsAndPropertiesCompileToTheWritersBytes)
{
    std::vector<u8> bytes = bytes_of(LAMP);
    ASSERT_TRUE(compile_renderable_type_source("lights/lamp.renderable_type", bytes));
    const u64 spot = IdString64("spot").id;
    test::RenderableTypeDesc expected;
    // The defaults share one list of words. The string becomes a 64-bit id stored low word first,
    // the number 4000 is stored as float bits and true as 1, which makes 2 + 1 + 1 = 4 words.
    expected.defaults = {u32(spot), u32(spot >> 32), bits(4000), 1};
    // Each row is the name, the kind, the place of the first default word, the number of words
    // copied and the destination. Type starts at word 0 and takes two, so glow's default is at 2
    // and on's at 3. The last variable has no default and gets 255 for its place. The kinds count
    // as copy 0, colour_temperature 1 and none 2.
    expected.variables = {{id32("type"), 0, 0, 2, 0},
                          {id32("glow"), 1, 2, 0, 3},
                          {id32("on"), 0, 3, 1, 6},
                          {id32("glow"), 2, 255, 0, 0}};
    // A property given by id keeps that number as it is, while a name is hashed. The last one has
    // no offset in the source, which is stored with all bits set.
    expected.properties = {{0xb194c39au, 0}, {id32("extra"), 28}, {0xad3d0d7eu, 0xffffffffu}};
    expected.data_size = 32; // "extra" (a property the light does not read) reaches byte 29
    EXPECT_EQ(bytes, test::write_renderable_type(expected));
    // The engine's own check runs over the same bytes, so the writer and the compiler cannot
    // merely agree with each other on a layout that the engine refuses.
    EXPECT_TRUE(check_renderable_type(bytes.data(), bytes.size(), "lamp"));
}

TEST(RenderableTypeSource, AFaultyValueFailsTheBuildNamingFileLineAndKey)
{
    // A case is an edit of LAMP: the text in from is replaced by to, and what labels the case in a
    // failure.
    struct Case {
        const char *what;
        std::string from, to;
        const char *message;
    };
    const Case cases[] = {
        {"an unknown kind", "\"colour_temperature\"", "\"glare\"",
         "lamp.renderable_type:3: variables[1].kind: \"glare\" is not a kind (copy, colour_temperature, none)"},
        {"a default of the wrong width", "default = \"spot\"", "default = [1, 2, 3]",
         "lamp.renderable_type:2: variables[0].default: gives 3 words; the variable reads 2"},
        {"a destination out of range", "destination = 6", "destination = 20000",
         "lamp.renderable_type:4: variables[2].destination: not a whole number from 0 to 16383"},
        {"a short id", "\"ad3d0d7e\"", "\"ad3d\"", "lamp.renderable_type:10: properties[2].id: \"ad3d\" is not an id"},
        {"a property with both", "{ id = \"ad3d0d7e\" }", "{ id = \"ad3d0d7e\" name = \"x\" }",
         "lamp.renderable_type:10: properties[2]: a property has a name or an id"},
        {"a data block too small", "variables = [", "data_size = 8\nvariables = [",
         "lamp.renderable_type:1: data_size: 8 bytes; the variables and properties reach 29"},
        {"an unknown key", "destination = 6", "destinaton = 6", "lamp.renderable_type:4: variables[2].destinaton"},
    };
    for (const Case &c : cases) {
        std::string text = LAMP;
        const size_t at = text.find(c.from);
        // Stops the test if LAMP no longer contains the text to replace. Without it a case could
        // not make its edit, as replace throws when the position is past the end.
        ASSERT_NE(at, std::string::npos) << c.what;
        // Changes the first occurrence, so from must be text whose first match is the intended
        // one.
        text.replace(at, c.from.size(), c.to);
        std::vector<u8> bytes = bytes_of(text);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(compile_renderable_type_source("lamp.renderable_type", bytes)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

} // namespace renderable_type_source_test
} // namespace ironfern::data_tool
