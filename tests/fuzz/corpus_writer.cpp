// Writes the seed inputs of every fuzz target into tests/fuzz/corpus/<target>/seed_<n>, made with the writers'
// library and the engine's own encoders, so each target starts from inputs that reach deep into its reader.
// Inputs that once found a fault are kept beside them by hand (named found_<what>) and are never rewritten here.
//   fuzz_corpus_writer tests/fuzz/corpus
#include "foundation/array.h"
#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/expression_compiler.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "foundation/property_blob.h"
#include "script/lua_resource_loader.h"
#include "script/script_serializer.h"
#include "render/pixel_format.h"
#include "support/level_fixture.h"
#include "support/shader_library_fixture.h"
#include "writers/sbc1_writer.h"
#include "support/unit_resource_fixture.h"
#include "support/scene_resource_fixture.h"
#include "writers/animation_curves_writer.h"
#include "writers/bundle_writer.h"
#include "writers/compressed_stream_writer.h"
#include "writers/entity_writer.h"
#include "writers/entity_flow_block_writer.h"
#include "writers/flow_writer.h"
#include "writers/flow_node_types.h"
#include "writers/math_expression_writer.h"
#include "writers/script_node_writer.h"
#include "writers/exploded_database_writer.h"
#include "writers/mod_writer.h"
#include "writers/navigation_mesh_writer.h"
#include "writers/animation_writer.h"
#include "writers/physics_properties_writer.h"
#include "writers/physx_collection_writer.h"
#include "writers/physx_cooked_writer.h"
#include "writers/save_record_writer.h"
#include "sound/vorbis_fixtures.h"
#include "writers/sound_bank_writer.h"
#include "writers/sound_master_writer.h"
#include "writers/state_machine_writer.h"
#include "writers/texture_writer.h"
#include "writers/ies_writer.h"
#include "writers/renderable_type_writer.h"
#include "hlsl_stage.h"
#include "writers/baked_lighting_writer.h"
#include "writers/shading_environment_writer.h"
#include "writers/unit_physics_data_writer.h"
#include "writers/unit_resource_writer.h"
#include "unit_source.h"
#include "shader_compiler/shader_compiler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <string>
#include <vector>

namespace corpus_writer {

using namespace ironfern;
using Bytes = std::vector<u8>;

// Set by main from its argument before write_all runs, and read by seeds for each path. It needs
// no trailing slash, since seeds puts one between it and the target's name.
std::string g_root;
// Goes to false at the first failure and is not set back. A failure does not stop the run: the
// remaining seeds are still written, and main turns the flag into exit code 1 at the end.
bool g_ok = true;

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The left side is taken by value, so in a chain such as a + b + c the growing temporary is moved
// along and only the right sides are copied. Bytes is just a std::vector, so this operator is
// found by plain name lookup from inside this namespace; code outside it would not see it.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Puts one leading byte in front of an input: tagged(1, {5, 6}) gives {1, 5, 6}. What the byte
// means is settled by each target, so the same number can stand for different things: 1 goes
// before a compressed bundle for bundle_reader, but before a package listing for resource_package.
Bytes tagged(u8 first, const Bytes &rest) { return Bytes{first} + rest; }

// Four bytes, newline, two at signs, newline, that part the pieces of an input made of several
// files. The pieces are joined as they are, without escaping, so a piece that itself held these
// four bytes would look like two.
const Bytes SEPARATOR = bytes_of("\n@@\n");

// Numbers the files from 1 by their place in the list, so the first input becomes seed_1.
// Inserting an input in the middle therefore shifts the contents of the later files, and since
// nothing here deletes a file, a shortened list leaves the old higher numbers behind. A target's
// inputs have to come in one call: a second call with the same name would start over at seed_1 and
// overwrite the first.
void seeds(const char *target, const std::vector<Bytes> &inputs)
{
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string path = g_root + "/" + target + "/seed_" + std::to_string(i + 1);
        std::string error = test::write_file_in_place(path, inputs[i]);
        // An empty string means the write succeeded. After an error the loop goes on, so one bad
        // path does not hide errors in the others.
        if (!error.empty()) {
            std::fprintf(stderr, "fuzz_corpus_writer: %s\n", error.c_str());
            g_ok = false;
        }
    }
}

// Repeatable filler that is partly easy and partly hard to compress: runs of 300 bytes alternate
// between the letters a to g repeated and pseudo-random bytes. Bytes 0 to 299 are letters, 300 to
// 599 noise, 600 to 899 letters again. A request for 300 bytes or fewer therefore gives letters
// alone, as for the DDS files below.
Bytes mixed(size_t n)
{
    Bytes out(n);
    u32 x = 12345;
    for (size_t i = 0; i < n; ++i) {
        // The generator steps on letter bytes too, so byte i depends on i alone and a shorter
        // result is a prefix of a longer one. The arithmetic is on u32 and wraps by definition.
        // The fixed start value keeps the files identical from run to run.
        x = x * 1103515245 + 12345;
        // Bits 16 to 23 are taken because the low bits of this kind of generator repeat after very
        // short periods; its lowest bit merely alternates.
        out[i] = (i / 300) % 2 ? u8(x >> 16) : u8('a' + i % 7);
    }
    return out;
}

u64 id(const char *name) { return IdString64(name).id; }
u32 id32(const char *name) { return IdString32(name).id; }

// The first word counts the source bytes alone, and no terminating zero is added behind them. For
// print('hello') the word is 14 and the whole resource is 8 + 14 = 22 bytes.
Bytes lua_resource(const std::string &source)
{
    Bytes out;
    test::append_u32(out, u32(source.size()));
    test::append_u32(out, 0);
    return out + bytes_of(source);
}

// Runs a chunk that returns one table and serializes that table from the state's stack. The table
// mixes a list part (1 to 5), a far integer key (10), a text key and two levels of nesting. No
// standard library is opened, because the chunk is just a table constructor.
Bytes script_data()
{
    lua_State *state = luaL_newstate();
    luaL_dostring(state, "return { 1, 2.5, 'three', true, { x = -4, y = { 'deep' } }, [10] = false, name = 'n' }");
    u32 size = 0;
    void *written = serialize_script_value(state, *default_allocator(), size);
    Bytes out;
    // The serializer returns null on failure; then the result stays empty, the failure is noted
    // and an empty seed is still written. On success the buffer came from the default allocator
    // and belongs to this function, so it is copied out first and then given back.
    if (written) {
        out.assign(static_cast<u8 *>(written), static_cast<u8 *>(written) + size);
        default_allocator()->deallocate(written);
    } else {
        g_ok = false;
    }
    lua_close(state);
    return out;
}

// A template's own buffer (variable count, data size byte, five-word variables) and a library defaults block; the
// second places a variable past the image and claims more default entries than the block holds.
Bytes shader_template_data(bool broken)
{
    const u32 world = ironfern::IdString32("world").id;
    // The fourth word is the variable's place in the data image. In the broken form the last
    // variable starts at 400 instead of 192, directly behind the one that ends at 128 + 64 = 192.
    const std::vector<std::array<u32, 5>> variables = {
        {3, 1, 0x10, 0, 16}, {8, 3, 0x11, 16, 16}, {4, 1, 0x12, 64, 64}, {4, 1, world, 128, 64},
        {2, 1, 0x13, broken ? 400u : 192u, 12}};
    // The braces choose the list constructor, so this is two bytes, 5 and 48, and not five copies
    // of 48.
    Bytes out{u8(variables.size()), 48};
    // Each variable is five words, copied as its 20 raw bytes in the machine's own byte order, so
    // the five take 100 bytes after the two leading ones.
    for (const auto &v : variables)
        out.insert(out.end(), reinterpret_cast<const u8 *>(v.data()), reinterpret_cast<const u8 *>(v.data()) + 20);
    // Where the floats start, counted from the start of the defaults block: two words (8 bytes),
    // four zero words (16) and two entries of three words (24) make 48, which is also the size of
    // head below. The three parts have to be kept in step with head if either changes.
    const u32 values = 8 + 16 + 2 * 12;
    // An entry is a variable's name, a count of floats and their offset: 0x10 has four floats at
    // 48, and 0x11 has one at 48 + 16 = 64. Both names are among the variables above. The broken
    // form claims 1000 entries while the same two follow.
    const std::vector<u32> head = {1, broken ? 1000u : 2u, 0, 0, 0, 0, 0x10, 4, values, 0x11, 1, values + 16};
    const std::vector<f32> floats = {1, 2, 3, 4, 0.5f};
    out.insert(out.end(), reinterpret_cast<const u8 *>(head.data()), reinterpret_cast<const u8 *>(head.data()) + 48);
    out.insert(out.end(), reinterpret_cast<const u8 *>(floats.data()),
               reinterpret_cast<const u8 *>(floats.data()) + 20);
    return out;
}

// Builds a tree three tables deep: the root holds a number (11), a text (12) and a table (13);
// that table holds a number (21) and a table (22), which holds a number (31). The blob owns its
// bytes, so they are copied before it goes out of scope.
Bytes property_blob()
{
    PropertyBlob blob(*default_allocator());
    const u32 one = 1, two = 2;
    const char text[] = "camera";
    // The arguments are the parent, the key, the value's type, its size and the bytes. For the
    // text on the next line sizeof(text) is 7, so the terminating zero is stored with the six
    // letters.
    blob.set(PropertyBlob::ROOT, 11, 2, 4, &one);
    blob.set(PropertyBlob::ROOT, 12, 3, sizeof(text), text);
    // The returned number names the new table, and it is the parent passed for the entries 21 and
    // 22; reset_u32 on that table then gives the parent of 31 in the same way.
    u32 table = blob.reset_u32(PropertyBlob::ROOT, 13);
    blob.set(table, 21, 2, 4, &two);
    u32 inner = blob.reset_u32(table, 22);
    blob.set(inner, 31, 2, 4, &one);
    return Bytes(blob.bytes(), blob.bytes() + blob.size());
}

// Compiles a condition to its binary form. Status 0 is success; on any other status the failure is
// noted and whatever is in the array is returned, so the seed is still written and main reports
// the failed run.
Bytes expression_blob(const char *text)
{
    Array<u8> out(*default_allocator());
    if (compile(out, text).status != 0)
        g_ok = false;
    return Bytes(out.data(), out.data() + out.size());
}

// {0, L, K, languages, keys, offsets row by row, texts}.
Bytes strings_resource()
{
    const std::vector<u32> languages = {IdString32("en").id, IdString32("fr").id};
    // The language ids and the key ids are both written in ascending order. The texts below are
    // not moved along with a swap: the first row goes with the lower language id and the first
    // column with the lower key id, whichever names those are.
    std::vector<u32> keys = {IdString32("menu_start").id, IdString32("menu_quit").id};
    if (keys[0] > keys[1])
        std::swap(keys[0], keys[1]);
    std::vector<u32> sorted_languages = languages;
    if (sorted_languages[0] > sorted_languages[1])
        std::swap(sorted_languages[0], sorted_languages[1]);
    const char *texts[] = {"Start", "Quit", "Commencer", ""};
    // Three head words, two languages, two keys and four offsets, 11 words in all, so the first
    // text starts at byte 44.
    const u32 table_words = 3 + 2 + 2 + 4;
    Bytes out;
    test::append_u32(out, 0);
    test::append_u32(out, 2);
    test::append_u32(out, 2);
    for (u32 l : sorted_languages)
        test::append_u32(out, l);
    for (u32 k : keys)
        test::append_u32(out, k);
    // Offsets count from the start of the resource and run ahead of the texts, which are gathered
    // apart and appended later. Start lies at 44 and takes 6 bytes with its zero, Quit at 50 takes
    // 5, and Commencer at 55 takes 10, which ends the texts at 65.
    u32 offset = table_words * 4;
    Bytes text_bytes;
    for (const char *t : texts) {
        // The last pair has no text: offset 0.
        test::append_u32(out, *t ? offset : 0);
        if (*t) {
            // Bytes{0} is a list of one zero byte, the text's terminator. The offset below has to
            // grow by the length plus one to count it as well.
            text_bytes = text_bytes + bytes_of(t) + Bytes{0};
            offset += u32(std::string(t).size() + 1);
        }
    }
    out = out + text_bytes;
    // Rounds the resource up to a multiple of four bytes: the 65 bytes above become 68.
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

// One DDS file of each layout the reader takes: levels, blocks, a cube, a volume, masks and FourCC codes.
std::vector<Bytes> dds_files()
{
    // The sizes passed to mixed below are the exact payloads. For this 4 by 4 image of 4 bytes a
    // texel with three levels, that is 64 + 16 + 4 = 84 bytes. A change to a size or a mip count
    // here needs the matching sum changed there.
    test::DdsHeaderFields bgra = test::dds_bgra_fields(4, 4);
    bgra.mip_count = 3;
    // BC1 stores each 4 by 4 block in 8 bytes: 8 by 8 texels are four blocks (32 bytes), and the
    // second level is one block (8 bytes).
    test::DdsHeaderFields dxt1;
    dxt1.width = dxt1.height = 8;
    dxt1.mip_count = 2;
    dxt1.fourcc = test::dds_fourcc("DXT1");
    test::DdsHeaderFields cube = test::dds_bgra_fields(2, 2);
    cube.mip_count = 2;
    // The cube-map bit 0x200 together with the six face bits from 0x400 to 0x8000. Each face has
    // its own levels of 16 + 4 = 20 bytes, hence 6 * 20 bytes of payload.
    cube.caps2 = 0xfe00;
    test::DdsHeaderFields volume;
    volume.width = volume.height = 4;
    volume.depth = 2;
    volume.mip_count = 2;
    // The DDS bit for a volume. Its payload is 8 bytes a texel: two slices of 4 * 4 * 8 = 128
    // bytes, then one slice of 2 * 2 * 8 = 32, because the depth halves with each level as well.
    volume.caps2 = 0x200000;
    // This format is named by a plain number in the field where the BC1 file above has four
    // letters.
    volume.fourcc = 113;
    test::DdsHeaderFields two_channels;
    two_channels.width = 3;
    two_channels.height = 2;
    two_channels.bit_count = 32;
    two_channels.red_mask = two_channels.green_mask = 0xffff;
    return {test::write_dds_file(bgra, mixed(64 + 16 + 4)), test::write_dds_file(dxt1, mixed(32 + 8)),
            test::write_dds_file(cube, mixed(6 * 20)), test::write_dds_file(volume, mixed(2 * 128 + 32)),
            test::write_dds_file(two_channels, mixed(24))};
}

// Compiled streamable textures (header and base mips; the fuzz target makes the stream data): RGBA with most mips
// streamed, BC1 with its blocks, one whose mips outgrow the staging buffer, and a non-square one.
std::vector<Bytes> streamable_textures()
{
    // Makes a complete chain of levels down to 1 by 1 and returns only the resource part of what
    // the writer gives. The third argument goes to the writer as it is.
    const auto files = [](test::DdsHeaderFields fields, PixelFormat format, u32 base) {
        std::vector<std::vector<u8>> levels;
        // Runs while either side still has a bit left after the shift, and the other side is held
        // at 1 for the surface size. For 32 by 8 that gives 32x8, 16x4, 8x2, 4x1, 2x1 and 1x1, six
        // levels; stopping when the shorter side reached zero would lose the last two.
        for (u32 k = 0; (fields.width >> k) || (fields.height >> k); ++k)
            levels.push_back(mixed(u32(pixel_format_surface_size(format, std::max(1u, fields.width >> k),
                                                                  std::max(1u, fields.height >> k)))));
        return test::write_streamable_texture(fields, levels, base).resource;
    };
    test::DdsHeaderFields dxt1;
    dxt1.width = dxt1.height = 64;
    dxt1.fourcc = test::dds_fourcc("DXT1");
    return {files(test::dds_bgra_fields(64, 64), PIXEL_FORMAT_R8G8B8A8, 3), files(dxt1, PIXEL_FORMAT_BC1, 2),
            files(test::dds_bgra_fields(512, 512), PIXEL_FORMAT_R8G8B8A8, 4),
            files(test::dds_bgra_fields(32, 8), PIXEL_FORMAT_R8G8B8A8, 2)};
}

// A settings list as the render-state blocks' fuzz target reads it: u32 count, then 13-byte settings.
Bytes settings_list(const std::vector<std::array<u32, 4>> &settings)
{
    // The words are written low byte first and the second field is cut to one byte, so a setting
    // takes 4 + 1 + 4 + 4 = 13 bytes. For example {3, 1, 0xfffffff4, 0x10} becomes 03 00 00 00,
    // 01, f4 ff ff ff, 10 00 00 00.
    Bytes out;
    auto word = [&](u32 v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(u8(v >> (8 * i)));
    };
    word(u32(settings.size()));
    for (const std::array<u32, 4> &s : settings) {
        word(s[0]);
        out.push_back(u8(s[1]));
        word(s[2]);
        word(s[3]);
    }
    return out;
}

// Config text compiled the way the data tool compiles render configurations.
Bytes config_blob(const std::string &text)
{
    // The tree is made an empty object before the text is parsed into it, so an empty text still
    // gives a valid blob; the render-configuration seeds use that.
    ConfigValue tree(*default_allocator());
    tree.set_object(0);
    // The parser's result is true on an error. The function then returns no bytes at all, which is
    // why the code that damages a render configuration checks the size first.
    if (config_text_parse(text.c_str(), u32(text.size()), tree)) {
        g_ok = false;
        return {};
    }
    // The blob is a separate allocation that the caller has to give back. The bytes are copied to
    // the result before it is freed.
    ConfigBlob blob = config_to_blob(*default_allocator(), tree);
    const u8 *bytes = static_cast<const u8 *>(blob.blob);
    Bytes out(bytes, bytes + blob.size);
    default_allocator()->deallocate(blob.blob);
    return out;
}

// Read alone (first byte even) or against the target's shared objects (odd): materials 1 and 2, convex mesh 3,
// triangle mesh 4, height field 5.
void physx_collection_seeds()
{
    using namespace test;
    // This collection defines material 6 itself and takes materials 1 and 2 and the meshes 3, 4
    // and 5 from the shared objects, so it has to be tagged 1 below. The last argument of each
    // shape helper is a material id, and the mesh helper has the mesh id before it.
    PhysxCollectionWriter own;
    own.material(6, 0.2f, 0.2f, 0.3f, 1, 2);
    CollectionActor body;
    body.dynamic = true;
    // The first four numbers are a unit quaternion: 0.6 * 0.6 + 0.8 * 0.8 = 1. PhysX refuses a
    // pose whose rotation is far from unit length.
    body.pose = {{0.0f, 0.0f, 0.6f, 0.8f}, {1.0f, 2.0f, 3.0f}};
    body.mass = 2000.0f;
    // The capsule starts as a sphere shape and is then given another geometry and a second value,
    // which a sphere has no use for. This keeps the remaining fields at the helper's defaults.
    CollectionShape capsule = collection_sphere_shape(13, 0.5f, 2);
    capsule.geometry = COLLECTION_CAPSULE;
    capsule.values[1] = 1.0f;
    capsule.simulation_filter[1] = 0x40000000;
    body.shapes = {collection_sphere_shape(11, 0.5f, 1), collection_box_shape(12, {0.5f, 1.0f, 1.5f}, 6), capsule};
    own.actor(10, body);
    CollectionActor ground;
    CollectionShape plane = collection_sphere_shape(21, 0.0f, 6);
    plane.geometry = COLLECTION_PLANE;
    // Three materials on one shape, its own one and two shared ones, so both kinds of lookup
    // happen within a single list.
    plane.materials = {6, 1, 2};
    CollectionShape trigger = collection_sphere_shape(22, 2.0f, 2);
    trigger.flags = 4;
    CollectionShape heights = collection_mesh_shape(23, COLLECTION_HEIGHTS, 5, 1);
    heights.values[0] = 0.5f;
    ground.shapes = {plane, trigger, heights};
    own.actor(20, ground);
    // A copy of body, so it keeps the pose and mass set above; only the flags and the shapes are
    // replaced. The copy is taken after body is complete and does not change the actor already
    // written as 10.
    CollectionActor pusher = body;
    pusher.body_flags = 1;
    pusher.shapes = {collection_mesh_shape(41, COLLECTION_TRIANGLES, 4, 2),
                     collection_mesh_shape(42, COLLECTION_CONVEX, 3, 1)};
    own.actor(40, pusher);

    // Tagged 0, so nothing is shared here: the collection has to define material 1, which the box
    // below uses, and it brings its own convex mesh under id 3.
    PhysxCollectionWriter alone;
    alone.material(1, 0.5f, 0.5f, 0.1f);
    CollectionActor kinematic = body;
    kinematic.body_flags = 1 | 4;
    kinematic.shapes = {collection_box_shape(31, {1.0f, 1.0f, 1.0f}, 1)};
    alone.actor(30, kinematic);
    alone.mesh(COLLECTION_CONVEX_MESH, 3, write_cooked_convex_mesh(box_corners(PxVec3(1.0f))));
    // A joint record written raw as 68 zero bytes, not through the joint writer that the
    // collection after it uses.
    PhysxCollectionWriter joint;
    joint.material(1, 0.5f, 0.5f, 0.1f);
    joint.record(COLLECTION_JOINT, 40, Bytes(68));
    // A spherical joint from body 10 to the world and a D6 between bodies 10 and 30.
    PhysxCollectionWriter joints;
    joints.material(1, 0.5f, 0.5f, 0.1f);
    joints.actor(10, kinematic);
    joints.actor(30, body);
    // The second actor is left unset, which ties body 10 to the world. The values mix plain
    // integers with floats, and collection_bits puts a float's bit pattern into an integer word.
    CollectionJoint ball;
    ball.type = 256;
    ball.actors[0] = 10;
    ball.frames[1].position[2] = 5.0f;
    ball.values = {0, collection_bits(0.5f), 0, 0, collection_bits(0.01f), collection_bits(0.5f),
                   collection_bits(0.25f), 2};
    joints.joint(50, ball);
    CollectionJoint d6;
    d6.type = 261;
    d6.actors[0] = 10;
    d6.actors[1] = 30;
    // The D6 values are one flat list of words whose meaning comes from their place alone: 6
    // integers here, 20 floats, 6 groups of four words, and 13 floats at the end, 63 words in all.
    // Leaving one out would shift those behind it.
    d6.values = {2, 1, 0, 0, 0, 2};
    for (f32 v : {0.0f, 0.0f, 7.0f, 8.0f, 0.01f, 2.5f, 0.0f, 0.0f, 9.0f, 0.0f, 0.1f, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f,
                  0.0f, 0.1f, 0.5f, 0.75f})
        d6.values.push_back(collection_bits(v));
    // One group for each of six drives: three floats and an integer word, which is 1 in the last
    // group and 0 in the other five.
    for (u32 d = 0; d < 6; ++d) {
        for (f32 v : {5000.0f, 40.0f, 1e6f})
            d6.values.push_back(collection_bits(v));
        d6.values.push_back(d == 5 ? 1u : 0u);
    }
    for (f32 v : {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 3.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.25f})
        d6.values.push_back(collection_bits(v));
    joints.joint(51, d6);
    seeds("physx_collection", {tagged(1, own.bytes()), tagged(0, alone.bytes()), tagged(0, joint.bytes()),
                               tagged(0, joints.bytes())});
}

// The script nodes behind a node of type 0 that the external 1 reaches: LuaFunctions by global, by table and by
// chunk with inputs, outputs and events, a LuaCallFunction and a LuaChunk with arguments, and a WorldCallback.
Bytes script_flow()
{
    using test::flow_reference;
    test::FlowDesc flow;
    test::FlowNodeDesc start;
    start.type = 0;
    // One output event with six targets. A reference gives the target's index in flow.nodes and
    // then one of its event inputs, so the order of the list assigned to flow.nodes below has to
    // match these numbers: 1 is by_name, 2 by_table, 3 by_chunk, 4 call, 5 chunk and 6 callback.
    start.output_events = {{flow_reference(1, 0), flow_reference(2, 1), flow_reference(3, 0), flow_reference(4, 0),
                            flow_reference(5, 0), flow_reference(6, 0)}};
    test::LuaFunctionNodeDesc function;
    function.cache = 40;
    function.area = 76;
    const test::LuaFunctionReference global(0, "f"), in_table(1, "T", "f"),
        chunk_text(2, "return function(inputs) return { n = 2 } end");
    function.functions = {global, in_table, chunk_text};
    // The second number is an offset into the instance data. The third input is marked as
    // unconnected, so its value has no place there.
    function.inputs = {{5, 84, "x"}, {7, 88, "s"}, {1, test::FLOW_WRITER_UNCONNECTED, "u"}};
    function.outputs = {{5, 220, "n"}, {8, 224, "k"}, {4, 240, "v"}};
    function.events = {"out", "Out", "more"};
    function.event_targets = {{}, {flow_reference(0, 1)}, {}};
    test::FlowNodeDesc by_name = test::lua_function_node(function);
    // One description serves for three nodes. The functions change between the calls, and the last
    // node gets another cache offset, while the inputs, outputs and events carry over. Each node
    // has to be built before the next change.
    function.functions = {in_table, global};
    test::FlowNodeDesc by_table = test::lua_function_node(function);
    function.functions = {chunk_text};
    function.cache = 64;
    test::FlowNodeDesc by_chunk = test::lua_function_node(function);
    test::LuaCallArguments arguments;
    // Argument 1 is left out between 0 and 2, so the list has a gap. The offsets 84 and 88 are
    // those of the first two inputs of the function nodes, so the nodes share this data.
    arguments[0] = {5, 84};
    arguments[2] = {7, 88};
    test::FlowNodeDesc call = test::lua_call_function_node("T", "f", arguments);
    test::FlowNodeDesc chunk = test::lua_chunk_node("local a = ... return a", 252, arguments);
    test::FlowNodeDesc callback = test::world_callback_node(256, "on_unit");
    flow.nodes = {start, by_name, by_table, by_chunk, call, chunk, callback};
    flow.externals = {{1, flow_reference(0, 0)}};
    // 260 bytes end exactly behind the highest word used, the callback's unit at 256.
    flow.instance_template.assign(260, 0);
    const Bytes cache = test::lua_function_cache(3);
    std::memcpy(flow.instance_template.data() + 40, cache.data(), cache.size());
    // The value of Lua's LUA_NOREF, placed at 252, the offset given to the chunk node above: the
    // chunk starts without a registry reference.
    const i32 unresolved = -2;
    std::memcpy(flow.instance_template.data() + 252, &unresolved, 4);
    const u32 unit = 1;
    std::memcpy(flow.instance_template.data() + 256, &unit, 4);
    return test::write_flow(flow).bytes;
}

// The value nodes: a math expression with two variables (its static block and its state block in the instance data)
// fed by a vector chain's length and a random float, converters to text and to resource names, and a no-op that
// pulls them all.
Bytes value_node_flow()
{
    using test::flow_reference;
    test::FlowDesc flow;
    // Nodes are appended in the order of the calls, and the references use the resulting indices,
    // which the numbers behind the calls repeat. Inserting a call in the middle means renumbering
    // both.
    auto node = [&](u32 type, std::vector<u32> slots, std::vector<u32> inputs = {}) {
        test::FlowNodeDesc n;
        n.type = type;
        n.slots = std::move(slots);
        n.inputs = std::move(inputs);
        flow.nodes.push_back(n);
    };
    // Stands in place of an event number in a reference and marks an input that is pulled for its
    // value, not triggered.
    const u32 pulled = 0xffff;
    // The slots chain the nodes through the instance data: this one writes a vector at 64, node 1
    // reads it and writes 76, node 2 turns that into 88, and node 3 leaves a float at 100, the
    // first slot of the expression node. A vector takes 12 bytes, so 40, 52, 64, 76 and 88 follow
    // without gaps.
    node(0x5f4db633u, {40, 52, 64});                              // 0 Vector3Add
    node(0xd3e93c9fu, {64, 40, 76}, {flow_reference(0, pulled)}); // 1 Vector3Cross
    node(0x6d0eba8bu, {76, 88}, {flow_reference(1, pulled)});     // 2 Vector3Normalize
    node(0x0fadfa08u, {88, 100}, {flow_reference(2, pulled)});    // 3 Vector3Length
    node(0x2525ca66u, {104, 108, 112});                           // 4 FloatRandom
    node(0x5a263391u, {100, 112, test::FLOW_WRITER_UNCONNECTED, 104, 116, 120},
         {flow_reference(3, pulled), flow_reference(4, pulled)});                  // 5 MathExpression
    // From here on the data are texts of 132 bytes, one word and then 128 characters: the text at
    // 128 ends at 260, where the resource name begins, and the text at 276 ends at 408, where the
    // quaternion begins.
    node(0x361a1831u, {116, 128}, {flow_reference(5, pulled)});                    // 6 FloatToString
    node(0x34c6c7a5u, {128, 260}, {flow_reference(6, pulled)});                    // 7 StringToResourceName
    node(0xdc343bb9u, {260, 276}, {flow_reference(7, pulled)});                    // 8 ResourceNameToString
    node(0x22eccaa2u, {408, 424});                                                 // 9 QuaternionToString
    node(0xe57faf5fu, {}, {flow_reference(8, pulled), flow_reference(9, pulled)}); // 10 NoOpC
    test::MathExpressionDesc expression;
    expression.variables = 2;
    // Expressions are written in postfix order: "a 2 *" is a times 2, and "v1 out1 max sin" is the
    // sine of the larger of v1 and out1. They use a, b and d but not c, and the third of the
    // node's four input slots is the one left unconnected.
    expression.initialize = {{"v0", "0"}, {"v1", "a 2 *"}};
    expression.function = {{"v0", "v0 1 +"}, {"out1", "a b * v0 + d random"}, {"out2", "v1 out1 max sin"}};
    std::string error;
    // 560 is where the expression's state block lies in the instance data. It is written into the
    // static block here and has to agree with the size of the template below. It also lies behind
    // the last text, which ends at 424 + 132 = 556.
    test::write_math_expression_block(expression, 560, flow.nodes[5].static_block, error);
    flow.nodes[5].output_events = {{}};
    flow.externals = {{IdString32("set").id, flow_reference(5, 0)}};
    // The output reads the text at 276. Its last field triggers node 10 first, which pulls node 8
    // and, through it, the whole chain back to node 0.
    flow.outputs = {{IdString32("text").id, 276, 7, i32(flow_reference(10, 0))}};
    // The state block is 72 bytes and 8 more for each variable, so with two variables the data
    // ends at 560 + 72 + 16 = 648. Another variable needs this sum raised.
    flow.instance_template.assign(560 + 72 + 8 * 2, 0);
    return test::write_flow(flow).bytes;
}

// Variables, loops, comparisons, fan-out, texts, timed nodes and a sub-flow node whose interface lists (input ids,
// ports, push and pull entries) lie in its static block after the 56 bytes.
Bytes control_flow()
{
    using test::flow_reference;
    const u32 X = test::FLOW_WRITER_UNCONNECTED;
    // Outputs are given as a count, and the lists start out empty. The assignments to
    // output_events below replace them whole, so they have to keep the same number of lists: eight
    // for nodes 7 and 8, two for nodes 0, 3 and 5.
    auto node = [](u32 type, std::vector<u32> slots, u32 outputs, std::vector<u8> block = {}) {
        test::FlowNodeDesc n;
        n.type = type;
        n.slots = std::move(slots);
        n.static_block = std::move(block);
        n.output_events.resize(outputs);
        return n;
    };
    auto words = [](std::vector<u32> values) {
        std::vector<u8> out(4 * values.size());
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    };
    // Data: start 40, end 44, step 48, index 52, name 56, scope 188, got 192, condition 196, count 200, once 204,
    // flip 208, id 212, random 228, text 232, length 364, equal 368, copy 372, running 504, ticks 508, delta 512,
    // sum 516, id got 520, sub-flow flag 536.
    test::FlowDesc flow;
    // The numbers behind the entries are the indices that references, the sub-flow list and the
    // name node[17].static rely on, so a new node belongs at the end.
    flow.nodes = {
        node(0x521907a3u, {40, 44, 48, 52}, 2),      // 0 ForLoop
        node(0xbd83a1f4u, {52, 56, 188}, 1),         // 1 SetFloatVariable
        node(0x62b62e7du, {56, 188, 192}, 0),        // 2 GetFloatVariable
        node(0x41504a39u, {196, 200}, 2),            // 3 WhileLoop
        node(0xb56750fbu, {204}, 1),                 // 4 Once
        node(0xd255501eu, {208}, 2),                 // 5 FlipFlop
        node(0x5430ebb9u, {}, 2, words({7, 56, 8, 212})), // 6 CompareValues
        node(0x5b2a1db5u, {}, 8),                    // 7 Sequence
        node(0x0edd0297u, {228}, 8),                 // 8 RandomEvent
        node(0xd032c65eu, {56, 232, 232}, 0),        // 9 StringConcat
        node(0xae840f23u, {232, 56}, 1),             // 10 Print
        node(0x04dae591u, {56, 364}, 0),             // 11 StringLength
        node(0xa6213f2bu, {56, 232, 368}, 0),        // 12 StringEquals
        node(0xfa0953c9u, {56, 372}, 0),             // 13 StringCopy
        node(0x6d78e5dbu, {40}, 1),                  // 14 Delay
        node(0xb3fe33c6u, {40, 44, 504, 508}, 1),    // 15 Timer
        node(0x6f06703eu, {512}, 0),                 // 16 DeltaTime
        node(0xed646d20u, {}, 2),                    // 17 SubFlow
        node(0xebba5371u, {196}, 2),                 // 18 Branch
        node(0x09adf004u, {40, X}, 5),               // 19 CompareFloats
        node(0x8b479e77u, {40, 44, 516}, 1),         // 20 FloatAccumulator
        node(0x600d33a1u, {}, 0),                    // 21 NoOpA
        node(0x2547de9cu, {232, 56, 188}, 1),        // 22 SetStringVariable
        node(0x512573f2u, {56, 188, 520}, 0),        // 23 GetIdVariable
    };
    // Follows the ways through the graph: the loop's first output sets the variable, and its
    // second reads it back and enters the while loop. From there control passes through node 4 or
    // the flip-flop, which leads on to the comparison or to the sequence, and the sequence fans
    // out to most of the rest.
    flow.nodes[0].output_events = {{flow_reference(1, 0)}, {flow_reference(2, 0xffff), flow_reference(3, 0)}};
    flow.nodes[1].inputs = {flow_reference(16, 0xffff)};
    flow.nodes[3].output_events = {{flow_reference(4, 0)}, {flow_reference(5, 0)}};
    flow.nodes[5].output_events = {{flow_reference(6, 0)}, {flow_reference(7, 0)}};
    flow.nodes[7].output_events = {{flow_reference(8, 0)}, {}, {flow_reference(10, 0)}, {}, {}, {},
                                   {flow_reference(17, 0)}, {flow_reference(22, 0)}};
    flow.nodes[8].output_events = {{flow_reference(14, 0)}, {flow_reference(15, 1)}, {flow_reference(20, 2)}, {},
                                   {}, {}, {}, {flow_reference(19, 0)}};
    flow.nodes[10].inputs = {flow_reference(9, 0xffff)};
    flow.externals = {{1, flow_reference(0, 0)}, {2, flow_reference(3, 0)}, {3, flow_reference(17, 1)},
                      {4, flow_reference(17, 2)}, {5, flow_reference(15, 2)}};
    // Output 10 reads offset 192 after node 2 has fetched the variable, and output 11 reads 364
    // after node 11 has measured the text. The last field of each names the node that computes the
    // value.
    flow.outputs = {{10, 192, 5, i32(flow_reference(2, 0))}, {11, 364, 5, i32(flow_reference(11, 0))}};
    flow.subflows = {17};
    // The last field is the sub-flow flag at 536, four bytes long.
    flow.instance_template.assign(540, 0);
    auto put = [&](u32 offset, const void *value, u32 size) {
        std::memcpy(flow.instance_template.data() + offset, value, size);
    };
    // The start value at 40 stays zero from the assignment above, so the loop is set to run from 0
    // to 2 in steps of 1.
    const f32 end = 2.0f, step = 1.0f;
    const i32 scope = 2, none = -1;
    const u32 on = 1;
    put(44, &end, 4);
    put(48, &step, 4);
    // A text is a leading word and then its characters, so the name at 56 gets its letters at 60.
    // The word stays zero, and the zero-filled template also ends the text, which is copied
    // without a terminator. The text at 232 is filled at 236 in the same way.
    put(60, "count", 5);
    put(188, &scope, 4);
    put(228, &none, 4);
    put(236, "door", 4);
    put(536, &on, 4);
    // The sub-flow node's block, its lists placed after the 56 bytes once the block's offset is known.
    std::vector<u8> block = test::flow_subflow_prefix(IdString64("flows/inner").id, std::vector<u8>(36 + 64, 0));
    flow.nodes[17].static_block = block;
    // The lists are named by their offsets in the finished resource, which are not known until it
    // has been laid out. So the flow is written once to learn where the block lies, the block is
    // patched, and the flow is written again. The block already has its final size of 120 bytes in
    // the first pass, so the second one puts it at the same place.
    const u32 at = test::write_flow(flow).offsets.at("node[17].static");
    // Sixteen words in four lists: two input ids at 56, two ports at 64, three push entries of
    // three words at 72, and one pull entry at 108, which ends the block at 120. The second push
    // entry transfers a whole text of 132 bytes, and the third one has an unconnected source.
    const std::vector<u32> lists = {0xa1, 0xa2, 5, 7 | 0x10000, 10, 52, 4, 11, 232, 132, 12, X, 4, 10, 516, 4};
    std::memcpy(block.data() + 56, lists.data(), 4 * lists.size());
    // The flag's offset in the instance data, then a count and an offset for each of the four
    // lists. These words fill bytes 20 to 55 of the block, directly in front of the lists.
    const u32 interface[9] = {536, 2, at + 56, 2, at + 64, 3, at + 72, 1, at + 108};
    std::memcpy(block.data() + 20, interface, sizeof interface);
    flow.nodes[17].static_block = block;
    return test::write_flow(flow).bytes;
}

// Animation, story and sound nodes: a state-machine event, variable and constraint target, a blend, both simple-
// animation nodes, a story whose marker table lies partly past the data, a sound-scape source, an event raised by
// its name (which names its own entry point) and a sound event with its setters, each reached by an external event.
Bytes animation_flow()
{
    using test::flow_reference;
    auto node = [](u32 type, std::vector<u32> slots, std::vector<std::vector<u32>> outputs = {}) {
        test::FlowNodeDesc n;
        n.type = type;
        n.slots = std::move(slots);
        n.output_events = std::move(outputs);
        return n;
    };
    test::FlowDesc flow;
    // Built apart from the others because it needs a static block as well, and then placed as node
    // 6. The marker table is set at 392 while the instance data ends at 396, so no more than its
    // first four bytes lie inside.
    test::FlowNodeDesc story = node(0xa54dd4cau, {40, 44, 48, 180, 184, 188}, {{}, {}, {}, {}, {}});
    const u32 block[3] = {0, 3, 392};
    story.static_block.assign(reinterpret_cast<const u8 *>(block), reinterpret_cast<const u8 *>(block + 3));
    // Slots are shared on purpose across nodes: 48 is the text that nodes 0, 1, 2 and 8 read, and
    // the playing node at 280 is used by nodes 9, 10 and 11.
    flow.nodes = {node(0xb3d820f5u, {192, 48}, {{}}),
                  node(0x6f0963d1u, {192, 48, 196, 208}, {{}}),
                  node(0xd484c492u, {192, 48, 224}),
                  node(0x09ac4ea0u, {228, 40, 44, 244, 192, 248}, {{}, {}, {}, {}}),
                  node(0x7153cf0du, {40, 44, 252, 192, 228, 256, 244}, {{}}),
                  node(0xb8ccf691u, {40, 44, 252, 192, 228, 244}, {{}, {}}),
                  story,
                  node(0x23991e09u, {260}),
                  node(0x043ee85du, {48}),
                  node(0x0ef6b141u, {228, 192, 264, 196, 280}, {{}, {}, {flow_reference(10, 0)}}),
                  node(0x6ef5681fu, {280, 44, 284}),
                  node(0x61a8e479u, {280, 228, 284})};
    flow.externals = {{1, flow_reference(0, 0)}, {2, flow_reference(3, 0)}, {3, flow_reference(4, 0)},
                      {4, flow_reference(5, 1)}, {5, flow_reference(6, 0)}, {6, flow_reference(6, 2)},
                      {7, flow_reference(7, 1)}, {IdString32("jump").id, flow_reference(8, 0)},
                      {8, flow_reference(9, 0)}, {9, flow_reference(11, 0)}};
    flow.instance_template.assign(396, 0);
    // The text at 48 has its letters from 52 on. They have to spell the name hashed in the
    // externals above, since that entry leads to node 8, the node that raises the event: raising
    // it comes back to the same node.
    std::memcpy(flow.instance_template.data() + 52, "jump", 4);
    std::memcpy(flow.instance_template.data() + 232, "anims/wave", 10);
    const f32 minus_one = -1.0f, thirty = 30.0f;
    std::memcpy(flow.instance_template.data() + 188, &minus_one, 4);
    std::memcpy(flow.instance_template.data() + 280, &minus_one, 4);
    std::memcpy(flow.instance_template.data() + 40, &thirty, 4);
    const i32 source = 2;
    std::memcpy(flow.instance_template.data() + 260, &source, 4);
    return test::write_flow(flow).bytes;
}

// The camera, light, material and particle nodes: one node of each type, its slots laid over one shared area (slot
// i at 40 + 16 i, room for a string behind the last), each reached by an external event of its own.
Bytes render_node_flow()
{
    using test::flow_reference;
    // Takes the types from this name to the end of the table, so the seed depends on the table's
    // order, and a type added at its end joins by itself. Were the name not found, the flow would
    // have no nodes and no failure would be noted.
    const char *const first = "GetCameraFarRange";
    const std::vector<test::FlowNodeType> &types = test::flow_node_types();
    test::FlowDesc flow;
    bool on = false;
    for (const test::FlowNodeType &type : types) {
        on = on || type.name == first;
        if (!on)
            continue;
        test::FlowNodeDesc node;
        node.type = type.id;
        for (u32 i = 0; i < type.inputs.size() + type.outputs.size(); ++i)
            node.slots.push_back(40 + 16 * i);
        node.output_events.assign(type.output_events.size(), {});
        // The external comes before the node is appended, so flow.nodes.size() is still this
        // node's own index. Ids start at 1: the first node is reached by external 1 as reference
        // (0, 0).
        flow.externals.push_back({u32(flow.nodes.size()) + 1, flow_reference(u32(flow.nodes.size()), 0)});
        flow.nodes.push_back(node);
    }
    // 40 + 16 * 8 + 132 = 300 bytes: even a ninth slot, at 168, can hold a whole text of 132
    // bytes. A type with more slots than that would reach past the data.
    flow.instance_template.assign(40 + 16 * 8 + 132, 0);
    flow.instance_template[40] = 1; // a hashed name
    return test::write_flow(flow).bytes;
}

// A flow of every table: pulled inputs, slots, static blocks, output events, externals sharing an id, stored and
// computed outputs, a refresh list, a sub-flow node and listeners; one with nothing but its template; one whose
// event fans out in a cycle.
std::vector<Bytes> flow_resources()
{
    using test::flow_reference;
    // The nodes are a, b and sub, with the indices 0, 1 and 2 that the references and the sub-flow
    // list below use. Two externals share the name "open", so one event enters the graph at two
    // places.
    test::FlowDesc full;
    test::FlowNodeDesc a, b, sub;
    a.type = 0;
    a.inputs = {flow_reference(1, 0xffff)};
    a.slots = {40, 44, test::FLOW_WRITER_UNCONNECTED};
    // Five bytes, a length that is not a multiple of four, so what follows the block does not
    // begin where the block ends if it has to be aligned.
    a.static_block = {1, 2, 3, 4, 5};
    a.output_events = {{flow_reference(1, 0)}, {flow_reference(1, 1), flow_reference(0, 2)}, {}, {}};
    b.type = 1;
    b.slots = {48};
    b.output_events = {{}, {}, {}, {}};
    sub.type = 2;
    sub.static_block = test::flow_subflow_prefix(IdString64("flows/inner").id, {9, 9, 9, 9});
    sub.output_events = {{}};
    full.nodes = {a, b, sub};
    full.externals = {{IdString32("open").id, flow_reference(0, 0)}, {IdString32("open").id, flow_reference(1, 3)},
                      {IdString32("close").id, flow_reference(1, 1)}};
    // The last field decides how an output gets its value: -1 reads the stored one, while a
    // reference names a node to run first, here node 1 for output 9.
    full.outputs = {{7, 52, 5, -1}, {9, 48, 4, i32(flow_reference(1, 0))}, {11, 56, 7, -1}};
    full.refresh = {flow_reference(1, 0xffff)};
    full.subflows = {2};
    full.listeners[0] = {1};
    full.instance_template.assign(200, 0);
    test::FlowDesc empty;
    test::FlowDesc cycle;
    test::FlowNodeDesc loop;
    loop.type = 3;
    // The node's one event leads back to the node itself twice, so a reader that followed it
    // without a limit would not finish, and its pending work would double with each round.
    loop.output_events = {{flow_reference(0, 0), flow_reference(0, 0)}};
    cycle.nodes = {loop};
    cycle.externals = {{1, flow_reference(0, 0)}};
    // The engine's entry points and helpers: a switchable event registered through input events 0 and 2, unit and
    // entity events, a gate between them, a level-wide event and a sub-flow output.
    test::FlowDesc engine;
    test::FlowNodeDesc external, spawned, entity, gate, levels, raise;
    external.type = 0x00f5ff38u;
    external.slots = {40};
    external.output_events = {{flow_reference(3, 0)}, {}, {flow_reference(3, 3)}};
    spawned.type = 0xc72f6848u;
    spawned.slots = {44};
    spawned.output_events = {{flow_reference(3, 1), flow_reference(4, 0)}};
    entity.type = 0x78a6e1b1u;
    entity.slots = {48};
    entity.output_events = {{flow_reference(5, 0)}};
    gate.type = 0x251c333fu;
    gate.slots = {52};
    gate.output_events = {{flow_reference(0, 1)}};
    levels.type = 0x8c1f3269u;
    levels.slots = {56};
    raise.type = 0xa382090au;
    raise.slots = {60};
    engine.nodes = {external, spawned, entity, gate, levels, raise};
    // Three of the entries are keyed by the type number of the node they lead to, and "other" by
    // the hash of its name. The node at index 0 is entered by two of the four, through its input
    // events 0 and 2.
    engine.externals = {{0x00f5ff38u, flow_reference(0, 0)}, {IdString32("other").id, flow_reference(0, 2)},
                        {0xc72f6848u, flow_reference(1, 0)}, {0x78a6e1b1u, flow_reference(2, 0)}};
    engine.outputs = {{IdString32("spawned").id, 44, 1, i32(flow_reference(1, 0))}};
    engine.instance_template.assign(64, 0);
    // Input listeners and nodes and the application nodes: a button, an axis and a touch listener, touch values, the
    // simulated panel, the window resolution, platform, time and quit, and a level-loaded event in two level lists.
    test::FlowDesc input;
    auto node = [](u32 type, std::vector<u32> slots, std::vector<std::vector<u32>> outputs = {}) {
        test::FlowNodeDesc n;
        n.type = type;
        n.slots = std::move(slots);
        n.output_events = std::move(outputs);
        return n;
    };
    input.nodes = {
        node(0x0163c882u, {40, 44, 48, 52}, {{flow_reference(3, 0)}, {}, {flow_reference(8, 0)}}),
        node(0xd1041674u, {56, 60, 64, 68}, {{flow_reference(2, 1)}}),
        node(0, {80, 84},
             {{flow_reference(3, 0)}, {}, {flow_reference(4, 0)}, {flow_reference(5, 0)}, {flow_reference(12, 0)}}),
        node(0x83828928u, {80, 88}),
        node(0xb76f0fbbu, {80, 84, 96}),
        node(0x2107acdau, {80, 84, 108}),
        node(0x0fddab7bu, {240, 244}),
        node(0x52d375a4u, {248}),
        node(0x666ffde8u, {44}),
        node(0xd45348e4u, {380}, {{flow_reference(6, 0)}}),
        node(0xe4ef1c15u, {384}, {{}}),
        node(0xddc0b7beu, {388}),
        node(0xcdf8cf65u, {80, 84, 392}),
    };
    // Each list holds node indices for one kind of listener: a button (0), an axis (1) and a touch
    // (2). Node 9 stands in two lists, and both externals below lead to it too, so one node is
    // reached in four ways.
    input.listeners[0] = {0};
    input.listeners[1] = {1};
    input.listeners[2] = {2};
    input.listeners[3] = {9};
    input.listeners[4] = {9};
    input.externals = {{0xd45348e4u, flow_reference(9, 0)}, {0xaa8126c1u, flow_reference(9, 0)}};
    input.instance_template.assign(396, 0);
    const auto put = [&input](u32 offset, u32 value) {
        std::memcpy(input.instance_template.data() + offset, &value, 4);
    };
    put(40, 0x413d83f1u); // the keyboard, any key
    put(56, 0x4d967a4au); // the first pad's "left" axis
    // Slot 64 of the axis node holds the hashed name of the axis, in line with the pad's device
    // number put at 56.
    put(64, IdString32("left").id);
    // The contact is stored as a float: 0x40400000 is the bit pattern of 3.0.
    put(84, 0x40400000u); // contact 3
    put(384, 1);
    // Entity nodes: a property getter and setter, a pose writer, an entity-flow node with key lists, an id map and
    // value transfers, and a spawn node with its four words; node 6 holds the interfaces' tables.
    test::FlowDesc entities;
    entities.nodes = {node(0xfda2e56au, {40, 44, 60, 192}, {}), node(0x0a73131au, {40, 44, 60, 192}, {{}}),
                    node(0xb420e4ddu, {40, 196}, {{}}), node(0xebe6e7dcu, {40}, {{flow_reference(1, 0)}, {}}),
                    node(0x78e4576du, {44, 208}, {{flow_reference(2, 0)}, {}, {}, {}}), node(0xa90f4f17u, {40, 212}, {}),
                    node(0x0b0b00ffu, {}, {})};
    entities.externals = {{0x78a6e1b1u, flow_reference(3, 0)}, {IdString32("go").id, flow_reference(4, 4)}};
    entities.instance_template.assign(216, 0);
    // The keys 0xa1 and 0xb2 tie the parts together. 0xa1 has one input, two outputs and a map
    // from the ids 7 and 9 to 70 and 90; 0xb2 has an input and an empty map. The second push entry
    // has 0xffffffff for its offset, so it has no place in the instance data.
    test::EntityFlowBlockDesc block;
    block.inputs = {{0xa1, 7}, {0xb2, 8}};
    block.outputs = {{0xa1, 9}, {0xa1, 10}};
    block.id_maps = {{0xa1, {7, 9}, {70, 90}}, {0xb2, {}, {}}};
    block.pushes = {{11, 192, 4}, {12, 0xffffffffu, 4}};
    block.pulls = {{13, 196, 12}};
    // Both resources come from the same seven nodes. The second argument names the node that gets
    // the interface, first the entity-flow node 3 and then the spawn node 4, and the last one
    // names node 6, which holds the tables for both.
    const test::FlowWritten with_flow = test::write_entity_flow(entities, 3, {}, block, 6);
    const test::FlowWritten with_spawn =
        test::write_entity_flow(entities, 4, test::spawn_entity_prefix(2, 3, 1, 3), block, 6);
    // Unit nodes: a spawn node whose interface names port tables (one past the data), a unit flow, a link with node
    // names, a unit data setter and getter, a node move, each reached by an external event and pulled.
    test::FlowDesc units;
    test::FlowNodeDesc spawn = node(0x120e97e5u, {40, 56, 68, 84}, {{flow_reference(1, 0)}, {}, {}});
    // Pairs of a count and an offset. The last pair has two entries at 0xfffffff0, where adding 16
    // already wraps a 32-bit sum to 0, so a bounds check that adds first would be passed by
    // mistake.
    const u32 interface[8] = {1, 0x6c, 3, 0x70, 1, 0x0c, 2, 0xfffffff0u};
    spawn.static_block.assign(reinterpret_cast<const u8 *>(interface), reinterpret_cast<const u8 *>(interface + 8));
    test::FlowNodeDesc link = node(0x2071aa30u, {88, 92}, {{}, {}});
    link.static_block = {1, 0x10, 0, 0, 0, 0, 0, 0};
    units.nodes = {spawn,
                   node(0x7eb36735u, {88}, {{flow_reference(0, 0)}}),
                   link,
                   node(0x22cacf36u, {88, 96, 240}, {{}}),
                   node(0xe433d094u, {88, 96, 240}),
                   node(0x18fe10eau, {88, 40, 56, 68, 92}, {{}})};
    units.externals = {{1, flow_reference(0, 1)}, {2, flow_reference(1, 0)}, {3, flow_reference(2, 1)},
                       {4, flow_reference(3, 0)}, {5, flow_reference(5, 0)}};
    units.instance_template.assign(380, 0);
    units.instance_template[40] = 1; // a hashed name
    // Physics nodes: actor actions and a query, a mover query, a ray and two event types, reached by external events
    // and pulled; the record and the level's actor reach the event types only as the owners pass them.
    test::FlowDesc physics;
    physics.nodes = {node(0x171240f3u, {40, 48, 56, 68}, {{flow_reference(1, 0)}}),
                     node(0x3ff64993u, {40, 48, 56, 68, 72}, {{}}),
                     node(0x6bb3dd1fu, {48, 84}),
                     node(0x3da04615u, {40, 48, 96, 100, 104}),
                     node(0x3b0dc043u, {108, 112, 244, 256, 268, 272, 276, 288, 292, 304, 312}, {{}}),
                     node(0xecacaaf1u, {48, 320, 328, 332, 344, 356, 360}, {{flow_reference(0, 0)}, {}, {}}),
                     node(0xb78d5aa4u, {40, 48, 372}, {{}, {}})};
    physics.externals = {{1, flow_reference(0, 0)}, {2, flow_reference(4, 0)}, {3, flow_reference(5, 2)},
                         {4, flow_reference(6, 1)}};
    physics.instance_template.assign(384, 0);
    // The order here fixes the file numbers, from seed_1 for the full flow to seed_14 for the
    // render nodes. A new flow belongs at the end, so that the existing files keep their contents.
    return {test::write_flow(full).bytes, test::write_flow(empty).bytes, test::write_flow(cycle).bytes,
            test::write_flow(engine).bytes, test::write_flow(input).bytes, script_flow(), value_node_flow(),
            control_flow(), with_flow.bytes, with_spawn.bytes, test::write_flow(units).bytes,
            animation_flow(), test::write_flow(physics).bytes, render_node_flow()};
}

void navigation_mesh_seeds()
{
    Bytes backwards = test::write_navigation_mesh(test::navigation_grid(2, 2));
    const i32 escape = -1; // node 1 escaping to itself
    // Byte 252 of the mesh: 12 bytes of head, 24 for each of the grid's four cells, 12 for each of
    // its nine corners, then the 20-byte record of node 0, and 16 bytes into node 1. Another grid
    // size needs this sum worked out again.
    std::memcpy(backwards.data() + 12 + 24 * 4 + 12 * 9 + 20 + 16, &escape, 4);
    seeds("navigation_mesh", {test::write_navigation_mesh(test::navigation_grid(4, 3)),
                              test::write_navigation_mesh(test::navigation_hexagon_corridor(3)),
                              test::write_navigation_mesh(test::navigation_grid(1, 1)),
                              test::write_navigation_mesh({}), backwards});
}

// A master with a node of each type, a conditional switch and a modulation chain, and banks with resident PCM and
// streamed Vorbis and PCM sounds; the first byte chooses the reader.
void sound_resource_seeds()
{
    // Nodes refer to one another by their index in master.nodes: sound is 0, random 1, delay 2,
    // choice 3 and sustain 4. The children, the intro and the actions of the events below rely on
    // that order.
    test::SoundMasterDescription master;
    master.buses = {{1, -3.0f, 0.0f, 0.0f, SOUND_NONE}, {2, 0.0f, 10.0f, 0.0f, 0}};
    master.curves = {{{{0.0f, 1.0f}, {0.5f, 0.4f}, {1.0f, 0.0f}}}};
    test::SoundMasterDescription::Node sound;
    sound.bus = 1;
    sound.first_modulation = 0;
    test::SoundMasterDescription::Node random;
    random.type = SOUND_NODE_RANDOM;
    random.random_children = {{0, 1.0f}, {2, 2.0f}};
    test::SoundMasterDescription::Node delay;
    delay.type = SOUND_NODE_DELAY;
    delay.delay = 0.5f;
    test::SoundMasterDescription::Node choice;
    choice.type = SOUND_NODE_SWITCH;
    // The first child is taken under conditions, parameter 7 below 2 together with parameter 8
    // unlike 0, and has an empty second group beside them. The second child has no conditions.
    choice.switch_children = {{0, true, {{{{7, SOUND_LESS, 2.0f}, {8, SOUND_NOT_EQUAL, 0.0f}}, {}}}}, {1, false, {}}};
    test::SoundMasterDescription::Node sustain;
    sustain.type = SOUND_NODE_SUSTAIN;
    sustain.intro = 2;
    sustain.loop_child = 0;
    master.nodes = {sound, random, delay, choice, sustain};
    master.events = {{0x500, 4, 0, 30.0f, {{SOUND_ACTION_PLAY, 0.0f, 4, 1, 0}, {SOUND_ACTION_RELEASE, 1.0f, 4, 0, 0}}},
                     {0x200, 1, 1, 1e30f, {{SOUND_ACTION_PLAY, 0.0f, 3, 0, 0}}}};
    master.environments = {{9, {}}};
    // The first field is the index of the next modulation. The sound starts at 0, goes on to 1 and
    // ends there at SOUND_NONE.
    master.modulations = {{1, SOUND_DISTANCE_PARAMETER, SOUND_MODULATION_VOLUME, 10.0f, {{0, 0}, {1, -20}}, true},
                          {SOUND_NONE, 7, SOUND_MODULATION_PITCH, 4.0f, {{0, -100}, {1, 100}}, false}};
    test::SoundBankSoundDescription tone;
    tone.sound_id = 0x1234;
    tone.format = test::pcm_sound_format(1, 8000, 16);
    tone.data = {1, 2, 3, 4};
    // Two frames of one 16-bit channel are exactly the four bytes of data.
    tone.frame_count = 2;
    test::SoundBankSoundDescription loop;
    loop.sound_id = 0x5678;
    loop.format = test::vorbis_sound_format(2, 44100);
    // Just the four letters that open an Ogg page with nothing behind them, so the sound has a
    // Vorbis format but no stream that could be decoded.
    loop.data = {'O', 'g', 'g', 'S'};
    loop.streamed = true;

    // Playback: a mode-1 random node over two sounds, a sustain with a sound intro and outro whose loop is a random
    // of a sound and a delay, and events that play, delay, pause, resume, stop and release them.
    test::SoundMasterDescription playback;
    playback.buses = {{1, 0.0f, 0.0f, 0.0f, SOUND_NONE}};
    playback.curves = {{{{0.0f, 1.0f}, {1.0f, 0.0f}}}};
    // Copied from the sound of the first master, whose bus 1 and modulation 0 do not exist here:
    // this master has a single bus and no modulations, so both have to be reset.
    test::SoundMasterDescription::Node looping = sound;
    looping.bus = 0;
    looping.first_modulation = SOUND_NONE;
    looping.sound_id = 0x1234;
    looping.loop = 1;
    test::SoundMasterDescription::Node once = looping;
    once.loop = 0;
    test::SoundMasterDescription::Node alternate;
    alternate.type = SOUND_NODE_RANDOM;
    alternate.mode = 1;
    alternate.random_children = {{0, 1.0f}, {1, 1.0f}};
    test::SoundMasterDescription::Node gap = delay;
    gap.delay = 0.05f;
    test::SoundMasterDescription::Node body;
    body.type = SOUND_NODE_RANDOM;
    // Children by index again, in the order of playback.nodes: looping is 0, once 1, alternate 2,
    // gap 3, body 4 and engine 5. The loop of the engine is therefore body, which picks between
    // once and gap.
    body.random_children = {{1, 3.0f}, {3, 1.0f}};
    test::SoundMasterDescription::Node engine;
    engine.type = SOUND_NODE_SUSTAIN;
    engine.intro = 1;
    engine.loop_child = 4;
    engine.outro = 1;
    const f32 times[10] = {0.05f, 0.0f, 0.05f, 0.02f, 0.05f, 0.0f, 0.05f, 0.1f, 0.2f, 0.01f};
    // Copies all ten floats at once, so sustain_times has to hold at least that many.
    std::memcpy(engine.sustain_times, times, sizeof times);
    playback.nodes = {looping, once, alternate, gap, body, engine};
    f32 fade = 0.1f;
    u32 fade_bits;
    // The pause and resume actions carry their fade time in an integer field, so the float is
    // passed as its bit pattern. A plain conversion would turn 0.1 into 0.
    std::memcpy(&fade_bits, &fade, 4);
    playback.events = {{0x10, 2, 0, 1e30f, {{SOUND_ACTION_PLAY, 0.0f, 5, 1, 1}, {SOUND_ACTION_RELEASE, 0.4f, 5, 0, 0}}},
                       {0x20, 3, 1, 15.0f, {{SOUND_ACTION_PLAY, 0.0f, 2, 0, 0}, {SOUND_ACTION_PLAY, 0.2f, 0, 1, 0}}},
                       {0x30, 8, 0, 1e30f,
                        {{SOUND_ACTION_PAUSE, 0.0f, 0, fade_bits, 0}, {SOUND_ACTION_RESUME, 0.3f, 0, fade_bits, 0},
                         {SOUND_ACTION_STOP, 0.6f, 2, 0, 0}}}};
    // A bank as the data tool writes a streamed Ogg: the header pages in the record, the rest in the stream file;
    // and a streamed PCM sound with no resident part.
    test::SoundBankSoundDescription wind;
    wind.sound_id = 0x9abc;
    wind.format = test::vorbis_sound_format(1, 8000);
    wind.data.assign(vorbis_fixtures::short_ogg, vorbis_fixtures::short_ogg + vorbis_fixtures::short_ogg_len);
    wind.frame_count = 400;
    wind.streamed = true;
    // The size of the Ogg header pages is worked out from the data itself, so the split between
    // the record and the stream file stays right if the fixture is replaced. It has to come after
    // wind.data is filled.
    wind.resident_bytes = test::ogg_vorbis_header_bytes(wind.data.data(), wind.data.size());
    test::SoundBankSoundDescription music = tone;
    music.sound_id = 0xdef0;
    music.streamed = true;
    seeds("sound_resources", {tagged(0, test::write_sound_master(master)),
                              tagged(1, test::write_sound_bank({tone, loop}).bank),
                              tagged(0, test::write_sound_master(playback)),
                              tagged(1, test::write_sound_bank({wind, tone, music}).bank)});
}

// Writes the seeds of each target with one call to seeds. The blocks are independent apart from a
// few shared values (stream_data, bundle, the level without units, the shader containers), which
// have to be made before their later users.
void write_all()
{
    seeds("flow_resource", flow_resources());
    navigation_mesh_seeds();
    sound_resource_seeds();
    physx_collection_seeds();
    // Covers both spellings the parser takes, settings with loose commas, comments and raw texts,
    // and plain JSON. The third input has a list at its root. The last begins with a byte order
    // mark and has a number with a leading zero and 1e-400, which is too small for a double.
    seeds("config_text",
          {bytes_of("// settings\nboot_package = \"boot\"\nwin32 = { renderer = { screen_resolution = [1280 720] "
                    "vsync = true aspect_ratio = 1.7777 } }\n/* block */ list = [1, -2.5e3, \"x\", null, false, "
                    "{a = []}]\ntext = \"\"\"raw \\n \"quoted\" \"\"\"\nescaped = \"tab\\t\\u00e9\\u20ac\\\"\"\n"),
           bytes_of("{\"a\": 1, \"b\": [true, false], \"c\": {\"d\": \"e\"}}"),
           bytes_of("[1 2 3 [4 5] {x = 0.1}]"), bytes_of("\xef\xbb\xbf" "key,with = 01 x = 1e-400")});

    // 70000 bytes reach past 64 KiB, and the alternating runs of mixed give both stretches that
    // shrink and stretches that do not. The save record below uses the first 3000 of the same
    // bytes.
    const Bytes stream_data = mixed(70000);
    seeds("compressed_stream", {tagged(1, test::write_compressed_stream(stream_data.data(), stream_data.size())),
                                tagged(1, test::write_compressed_stream("short", 5)),
                                tagged(0, bytes_of("data compressed by the target itself"))});

    seeds("save_record", {tagged(1, test::write_save_record(stream_data.data(), 3000)),
                          tagged(1, test::write_save_record("", 0)), tagged(0, bytes_of("raw save bytes"))});

    // Twelve samples for the field of 3 by 4 written below, with heights that rise in steps of 7
    // from -30 to 47, so the field is not flat.
    std::vector<PxHeightFieldSample> field_samples(12);
    for (size_t i = 0; i < field_samples.size(); ++i)
        field_samples[i].height = static_cast<PxI16>(i * 7 - 30);
    // The fourth input is a convex mesh whose four corners all lie in the plane z = 0, so it has
    // no volume. The last is the triangle mesh of the second one with an empty list of materials.
    seeds("physx_cooked",
          {tagged(0, test::write_cooked_convex_mesh(test::box_corners({1, 2, 0.5f}))),
           tagged(1, test::write_cooked_triangle_mesh({{-5, -5, 0}, {5, -5, 0}, {-5, 5, 0}, {5, 5, 0}},
                                                      {0, 1, 2, 2, 1, 3}, {0, 1})),
           tagged(2, test::write_cooked_height_field(3, 4, field_samples, -1.0f, 0.0f)),
           tagged(0, test::write_cooked_convex_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}})),
           tagged(1, test::write_cooked_triangle_mesh({{-5, -5, 0}, {5, -5, 0}, {-5, 5, 0}, {5, 5, 0}},
                                                      {0, 1, 2, 2, 1, 3}, {}, true))});

    // Two resources, one with stream data, an entry marked missing and an overridden flag. The
    // bundle is used again for the package inside the exploded database and for resource_package.
    test::BundleWriter bundle;
    bundle.resource(id("data"), id("one"), bytes_of("first resource"), bytes_of("its stream data"))
        .resource(id("lua"), id("boot_script"), lua_resource("print('hello')"))
        .missing(id("data"), id("gone"))
        .flag_override(id("data"), id("one"), id("other"), 1);
    seeds("bundle_reader", {tagged(1, bundle.bundle()), tagged(0, bundle.decoded())});

    test::ExplodedDatabaseWriter database;
    database.resource(id("data"), id("one"), bytes_of("one"));
    database.resource(id("lua"), id("boot"), bytes_of("two"), bytes_of("stream"));
    database.resource(id("package"), id("boot"), bundle.listing());
    std::vector<test::DatabaseIndexEntry> sorted = database.entries();
    // Orders the index by type and then by name within a type. The comparison is strict, as
    // std::sort requires: two equal entries are not less than each other either way round.
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return a.type_id != b.type_id ? a.type_id < b.type_id : a.name_id < b.name_id;
    });
    seeds("exploded_database", {test::write_database_index(sorted, 7), test::write_database_index({}, 0)});

    seeds("script_data_reader", {script_data()});

    // Steps of 16 bytes: op, slot, format, kind, width and height (u16 each), slices, mips, bind, usage, CPU access,
    // samples, mip and slice to read.
    auto step = [](u8 op, u8 slot, u8 format, u8 kind, u16 width, u16 height, u8 slices, u8 mips, u8 bind = 0,
                   u8 usage = 0, u8 cpu = 0, u8 samples = 1, u8 mip = 0, u8 slice = 0) {
        // Sixteen bytes, with width and height low byte first. step(0, 0, 0, 0, 64, 32, 1, 3) is
        // 00 00 00 00, 40 00 20 00, 01 03 00 00, 00 01 00 00; the single 01 in the last group is
        // the default of one sample.
        return Bytes{op,    slot,        format, kind,  u8(width), u8(width >> 8), u8(height), u8(height >> 8),
                     slices, mips,       bind,   usage, cpu,       samples,        mip,        slice};
    };
    seeds("render_target",
          {step(0, 0, 0, 0, 64, 32, 1, 3) + step(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1) +
               step(2, 0, 1, 0, 0x80, 0x07, 0, 0, 0, 0, 0, 0, 1) + step(3, 0, 7, 0, 0, 0, 0, 0) +
               step(4, 0, 0, 0, 0, 0, 0, 0) + step(4, 0, 1, 0, 0, 0, 0, 0) + step(5, 0, 0, 0, 0, 0, 0, 0),
           step(0, 1, 10, 0, 16, 16, 1, 2) + step(0, 2, 0, 2, 8, 8, 6, 1, 2 | 8) + step(1, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                                      0, 0, 0, 5) +
               step(0, 3, 12, 0, 64, 32, 1, 1) + step(0, 4, 0, 1, 8, 8, 4, 2) + step(0, 5, 0, 0, 16, 16, 1, 1, 0, 0,
                                                                                     0, 4) +
               step(1, 5, 0, 0, 0, 0, 0, 0) + step(0, 6, 0, 0, 8, 8, 1, 2, 0, 1, 1) + step(1, 6, 0, 0, 0, 0, 0, 0) +
               step(0, 7, 0, 0, 8, 8, 1, 1, 4 | 8) + step(0, 0x81, 0, 0, 8, 8, 1, 1)});

    // Packets of {kind, flags, payload size, payload}: targets, viewports, scissors and a clear, then updates of the
    // buffers the harness makes, stream output, a callback, and the same with counts, indices and offsets out of
    // range.
    auto packet = [](u8 kind, u8 flags, const Bytes &payload) {
        // The size is one byte, so a payload has to stay below 256 bytes. A longer one would be
        // recorded modulo 256 and its rest taken for further packets. The longest here is the
        // callback's 136 bytes.
        return Bytes{kind, flags, u8(payload.size())} + payload;
    };
    auto words = [](std::initializer_list<u32> values) {
        Bytes out;
        for (u32 v : values)
            for (int i = 0; i < 4; ++i)
                out.push_back(u8(v >> (8 * i)));
        return out;
    };
    // One viewport, found 8 bytes into the payload, directly behind the count and the offset:
    // position 0, 0, a size of 0.5 by 0.5 (0x3f000000) and a depth range from 0 to 1 (0x3f800000).
    const Bytes half_viewport = words({1, 8, 0, 0, 0x3f000000, 0x3f000000, 0, 0x3f800000});
    const Bytes half_rect = words({1, 8, 0, 0, 0x3f000000, 0x3f000000});
    // Handles hold their kind in the top byte: 0x05000002 is the vertex buffer and 0x07000003 the
    // raw buffer that the harness creates. In the flags 1 starts a new entry, 0x11 does so with
    // sort key 1 and 0x21 with sort key 2, and 8 moves the payload past the packet. A render job
    // is 22 words, so its handles begin at byte 88, and two of them end it at 96; the job that
    // claims 40 handles runs past that end.
    seeds("context_packets",
          {packet(11, 1, words({0, 0, 0, 0, 0, 0, 1})) + packet(12, 0, words({1, 0, 0, 0, 0})) +
               packet(13, 0, half_viewport) + packet(14, 0, half_rect) + packet(15, 0, words({7})) +
               packet(11, 1, words({1, 0, 2, 0, 0, 0, 0})),
           packet(7, 1, words({0x05000002, 0, 0, 64, 16, 2, 0, 0, 0, 0, 8, 16, 52, 1, 2, 3, 4})) +
               packet(9, 0, words({0x07000003, 256, 8, 0, 0, 0, 1, 0, 0, 8, 44, 5, 6})) +
               packet(4, 0, words({0x07000003, 8, 8, 0, 0, 0, 1, 0, 40, 0, 9, 9})) +
               packet(0, 1, words({0x05000002, 0, 0, 64, 16, 2, 0, 0, 0, 0, 0, 0})) +
               packet(24, 2, words({1, 0x05000002, 16})) + packet(24, 0, words({1, 0x05000002, 16})) +
               packet(18, 0, words({2})) + packet(22, 0, words({2})) + packet(19, 0, words({0x01000000})) +
               packet(20, 4, Bytes(136, 0)) + packet(23, 6, {}),
           packet(11, 1, words({8, 0, 0, 0, 0, 0, 0})) + packet(11, 0, words({0, 0, 0, 0, 0, 9, 0})) +
               packet(12, 0, words({1, 0, 0, 0, 7})) + packet(13, 0, words({7, 8, 0, 0, 0, 0})) +
               packet(14, 0, words({0xffffffffu, 8})) + packet(24, 0, words({4, 0x05000002, 0})) +
               packet(4, 0, words({0x07000003, 4000, 0, 0, 0, 0, 0, 0, 40})) +
               packet(3, 0, words({0, 0, 0, 0, 0, 0, 0, 0, 0x10000000, 40})) + packet(19, 0, words({0x05000002})) +
               packet(11, 8, words({0, 0, 0, 0, 0, 0, 0})) + packet(200, 1, words({1, 2, 3})),
           // Render jobs: {primitive type, base vertex, primitives, first index, vertices, instances, winding,
           // groups x3, 4 words, handle count, handle offset, size, constants offset, shader, template (2 words)},
           // then handles: a drawing job with the vertex buffer and declaration, one with its handles past its
           // end, a compute job of pass 2, and one whose pass is missing.
           packet(11, 1, words({0, 0, 0, 0, 0, 0, 1})) +
               packet(17, 0x11, words({0, 0, 1, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 88, 96, 0, 0x0a000004, 0, 0, 0,
                                    0x05000002, 0x09000005})) +
               packet(17, 0x11, words({1, 0, 4, 0, 8, 2, 1, 0, 0, 0, 0, 0, 0, 0, 40, 88, 96, 200, 0x0a000004, 0, 0, 0,
                                    0x05000002, 0x09000005})) +
               packet(17, 0x21, words({0, 0, 0, 0, 0, 1, 0, 2, 3, 4, 0, 0, 0, 0, 0, 88, 88, 0, 0x0a000004, 0, 0, 0})) +
               packet(17, 0x11, words({0, 0, 1, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 88, 88, 0, 0x0a000009, 0, 0, 0}))});

    // A listing names resources without their contents, which follow as separate pieces parted by
    // SEPARATOR. Those pieces stand for loose files, while the bundles above carry their resources
    // inside.
    test::BundleWriter listing;
    listing.resource(id("data"), id("one"), {}).resource(id("lua"), id("boot_script"), {}).missing(id("data"), id("x"));
    seeds("resource_package",
          {tagged(0, bundle.decoded() + SEPARATOR + bundle.stream_file()),
           tagged(2, bundle.bundle() + SEPARATOR + bundle.stream_file()),
           tagged(1, listing.listing() + SEPARATOR + lua_resource("return { value = 1 }") + SEPARATOR +
                         bytes_of("data bytes") + SEPARATOR + bytes_of("stream bytes"))});

    // Two texts, each behind its length and without a terminator, then five more bytes that
    // neither length covers. The second descriptor below has an empty name, so its length is 0 and
    // the package's length follows at once.
    auto descriptor = [](const std::string &name, const std::string &package) {
        Bytes out;
        test::append_u32(out, 0xdeadbeef);
        test::append_u32(out, u32(name.size()));
        out = out + bytes_of(name);
        test::append_u32(out, u32(package.size()));
        return out + bytes_of(package) + bytes_of("extra");
    };
    seeds("dlc_descriptor", {descriptor("Expansion", "dlc_package") + SEPARATOR + descriptor("", "p") + SEPARATOR +
                             descriptor("hidden", "x")});

    // The same bundle is written under two leading bytes, 1 and 3, so it is read in two ways. The
    // third input replaces the description with five raw bytes.
    test::ModWriter mod;
    mod.description("A mod that says hello")
        .resource(id("lua"), id("greeting"), lua_resource("return 'hello'"))
        .package(id("greeting"), {{id("lua"), id("greeting")}, {id("data"), id("one")}});
    seeds("mod_bundle", {tagged(1, mod.bundle()), tagged(3, mod.bundle()),
                         tagged(1, test::ModWriter().raw_description(bytes_of("short")).bundle())});

    seeds("change_list", {test::write_change_list({"scripts/boot.lua", "units/box.unit", "noextension"}) +
                              SEPARATOR + test::write_change_list({}) + SEPARATOR +
                              test::write_change_list({"a.B"})});

    // A string of one zero byte. It has to be made with a count, because a literal "\0" would be
    // taken as a C string and turn into an empty one, and the parts would run together.
    const std::string nul(1, '\0');
    // Five settings texts parted by zero bytes. Three of them pull in others through INCLUDE, once
    // with a list of names and twice with a single one.
    seeds("settings_loader",
          {bytes_of("INCLUDE = [\"a\" \"b\"]\nboot_package = \"boot\"\nwin32 = { renderer = { screen_resolution = "
                    "[1280 720] adapter_index = 1 } user_settings = \"%APPDATA%/game/user_settings.ini\" }\n" +
                    nul + "INCLUDE = \"c\"\nphysx = { step_frequency = 30 win32 = { max_substeps = 2 } }\n" + nul +
                    "render_config = \"core/rendering/renderer\"\nautoload = true\n" + nul +
                    "INCLUDE = \"settings\"\nerror_levels = { missing_resource = \"warning\" }\n" + nul +
                    "win32 = { window_name = \"editor\" }\n")});

    seeds("user_settings", {bytes_of("screen_resolution = [\n\t1920\n\t1080\n]\nadapter_index = 0\nvsync = true\n"
                                     "fullscreen = false\naspect_ratio = 1.6\n")});

    // MappedFolders has the number 5 among its texts, so a reader that expects texts has to deal
    // with an entry of another type.
    seeds("toolchain_configuration",
          {bytes_of("SourceRepositoryPath = \"/repo\"\nProjectIndex = 1\nProjects = [ { SourceDirectory = \"x\" "
                    "DataDirectoryBase = \"y\" } { SourceDirectory = \"/game\" DataDirectoryBase = \"/game\" "
                    "MappedFolders = [\"/shared/core\" \"/shared/extra\" 5] } ]\n")});

    // Arguments parted by zero bytes, with none after the last. In the first line a second --port
    // stands behind a bare --, where the usual convention takes what follows as plain arguments.
    seeds("command_line",
          {bytes_of("--data-dir" + nul + "data" + nul + "--port" + nul + "14001" + nul + "--rect" + nul + "1" + nul +
                    "2" + nul + "640" + nul + "480" + nul + "--lua" + nul + "x=1" + nul + "--" + nul + "--port" +
                    nul + "9"),
           bytes_of("-ini" + nul + "settings" + nul + "--bundle-dir" + nul + "b" + nul + "--compile" + nul +
                    "--map" + nul + "core" + nul + "/core" + nul + "--secret" + nul + "s" + nul + "--host" + nul +
                    "127.0.0.1")});

    // Texts to compile are tagged 0; the last input is already compiled and tagged 1, so it goes
    // to the reader of the binary form.
    seeds("condition_expression",
          {tagged(0, bytes_of("render_setting(ssao) && !render_cap(low_end) || 3 >= 2e1")),
           tagged(0, bytes_of("f(1, 2, g(3), true, false, -4, x, y) != 0")),
           tagged(1, expression_blob("a(b) && (c || !d(1, 2)) && 5 < 7"))});

    seeds("shader_template_data", {shader_template_data(false), shader_template_data(true)});

    seeds("property_blob", {property_blob()});

    seeds("strings_resource", {strings_resource()});
    // Every value type, keys with padding between them, an empty slot and a record of one key.
    std::vector<f32> matrix_keys[2];
    // A key is 21 floats: the time k, sixteen of a matrix whose last row moves it to (k, 2, 3),
    // and four more for the second track.
    for (u32 k = 0; k < 2; ++k)
        matrix_keys[k] = {f32(k), 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, f32(k), 2, 3, 1, 0, 0, 0.5f, 0.5f};
    // In the lamp's record the ten floats are a time and then 2, 3 and 4 values for the types 1, 2
    // and 3. The -1 between them is the empty slot and takes none.
    seeds("animation_curves_resource",
          {test::write_animation_curves_resource({{"door", "angle", {0}, {{0, 0}, {1, 90}, {2, 45}}},
                                                  {"door", "pose", {4, 5}, {matrix_keys[0], matrix_keys[1]}, 8},
                                                  {"lamp", "misc", {1, 2, -1, 3}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}}),
           test::write_animation_curves_resource({})});
    const Bytes render_config = config_blob(
        "render_settings = {scale = 1 taa = true name = \"x\" size = [1 2 3 4]}\n"
        "win_caps = {feature_level = \"\"}\nshader_pass_flags = [\"a\" \"b\"]\n"
        "global_resources = [{type = \"render_target\" name = \"half\" depends_on = \"back_buffer\" "
        "w_scale = 0.5 h_scale = 0.5 format = \"R8G8B8A8\"}\n"
        "{type = \"static_branch\" render_settings = {taa = true} pass = [{type = \"buffer\" name = \"b\"}]}]\n"
        "layer_configs = {main = [{name = \"opaque\" render_targets = \"half\" clear_flags = \"SURFACE|DEPTH\"}\n"
        "{extension_insertion_point = \"late\"}]}\npresent = [{name = \"p\"}]\n"
        "resource_generators = {g = {modifiers = [{type = \"fence\" name = \"f\" operation = \"signal\" "
        "queue = \"compute\"}]}}\nviewports = {main = {layer_config = \"main\" output_rt = \"back_buffer\" "
        "resources = [{type = \"buffer\" name = \"v\"}]}}\nlookup_tables = [\"g\"]\n"
        "append = {render_settings = {extra = 2}}\ninsert_at = {late = {layers = [{name = \"inserted\"}]}}\n");
    Bytes damaged = render_config;
    // Flips the top bit of the middle byte. The check also covers a configuration that failed to
    // compile: config_blob returns no bytes then, and there would be no byte to change.
    if (damaged.size() > 16)
        damaged[damaged.size() / 2] ^= 0x80; // a record or text somewhere in the middle points elsewhere
    seeds("render_config_blob", {render_config, config_blob(""), damaged});
    seeds("read_dds", dds_files());
    seeds("texture_streaming_header", streamable_textures());

    // The full level with its own unit and its volume units taken out. It is used again for
    // level_load, where it gets its own leading byte.
    test::LevelDesc without_units = test::full_level();
    without_units.level_unit.clear();
    without_units.volume_units.clear();
    seeds("level_resource", {test::write_level(test::full_level()).bytes, test::write_level(without_units).bytes,
                             test::write_level(test::LevelDesc{}).bytes});

    {
        // A list, a single material, and a single material with a shader blob whose candidate has a condition.
        test::SingleMaterialDesc m;
        m.shader_name = IdString32("lit").id;
        m.textures = {{IdString32("diffuse").id, IdString64("textures/rock").id}};
        m.pairs = {{1, 2}};
        m.variables = {{0, 1, IdString32("gloss").id, 0, 0}, {10, 2, IdString32("points").id, 4, 0}};
        // 28 bytes: gloss takes the first four, and the two points start at offset 4 and take 12
        // bytes each.
        m.values = Bytes(28, 1);
        test::MaterialResourceDesc list;
        list.single = false;
        list.material_data = test::write_material_list_data({{5, m}, {9, m}});
        test::MaterialResourceDesc single;
        single.material_data = test::write_single_material_data(m);
        test::ShaderBlobDesc blob;
        blob.shader_name = IdString32("fuzz").id;
        // Two candidates name the same template in one layer, the first under a condition that is
        // constantly true and the second with no condition.
        blob.layers = {{IdString32("default").id, {{IdString32("t").id, expression_blob("1")}, {IdString32("t").id, {}}}}};
        blob.render_configs = {IdString64("cfg").id};
        test::LibraryTemplateDesc t;
        t.name = IdString32("t").id;
        blob.templates = {t};
        // Program lists go with the templates by index, so there is one list for the one template,
        // and it is empty.
        blob.program_lists = {{}};
        test::MaterialResourceDesc with_blob = single;
        // The flag and the bytes have to be set together: the flag says that a blob follows the
        // material data.
        with_blob.has_shader_blob = true;
        with_blob.shader_blob = test::write_shader_blob(blob);
        seeds("material_resource", {test::write_material_resource(list), test::write_material_resource(single),
                                    test::write_material_resource(with_blob)});
        test::ShaderBlobDesc rich;
        const test::ShaderLibraryDesc library = test::rich_shader_library();
        rich.shader_name = IdString32("rich").id;
        // The layers name their templates through the library's own entries, so the names match
        // the templates copied in below even if the fixture renames them.
        rich.layers = {{IdString32("opaque").id, {{library.templates[0].name, expression_blob("1")}}},
                       {IdString32("transparent").id, {{library.templates[1].name, {}}}}};
        rich.render_configs = {IdString64("cfg").id, IdString64("other").id};
        rich.templates = library.templates;
        rich.program_lists = library.program_lists;
        seeds("shader_resource", {test::write_shader_blob(blob), test::write_shader_blob(rich)});
    }

    // Every part of the format; one template alone; nothing at all.
    test::ShaderLibraryDesc one_template = test::rich_shader_library();
    one_template.templates.pop_back();
    // Removed together with its template, so that both lists keep the same length.
    one_template.program_lists.pop_back();
    one_template.selectors.clear();
    seeds("shader_library", {test::write_shader_library(test::rich_shader_library()),
                             test::write_shader_library(one_template), test::write_shader_library({})});
    seeds("shader_library_group", {test::write_shader_library_group({1, 0x9e5c3cc74575aeb5ull}, 72),
                                   test::write_shader_library_group({}, 0)});
    // The mode byte, then the level: everything, then sets selected and ignored with the background units, then
    // the level without embedded units, then everything again in a world with a simulation (trigger actors).
    std::vector<u8> full_everything = test::write_level(test::full_level()).bytes;
    // The copies are taken before any leading byte is inserted. Taken afterwards, they would carry
    // the 0 of the first input in front of their own byte.
    std::vector<u8> full_filtered = full_everything;
    std::vector<u8> full_simulated = full_everything;
    full_everything.insert(full_everything.begin(), u8(0));
    full_filtered.insert(full_filtered.begin(), u8(7));
    // The leading bytes work as sets of bits: 7 is 4 + 2 + 1 and 9 is 8 + 1. Of these inputs this
    // alone has the 8, for the simulation, and the three with a sound system, 17 and twice 16, are
    // those that have the 16.
    full_simulated.insert(full_simulated.begin(), u8(9));
    std::vector<u8> plain = test::write_level(without_units).bytes;
    plain.insert(plain.begin(), u8(4));
    // With a sound system: the scape's group, then blocks that must add none (a count past the block, a shape
    // the scape does not know).
    std::vector<u8> with_sound = test::write_level(test::full_level()).bytes;
    with_sound.insert(with_sound.begin(), u8(17));
    test::LevelWritten long_count = test::write_level(test::full_level());
    // The field is found by its name in the level as it was written, so it is changed before the
    // leading byte goes in front and moves everything by one. The count becomes about 16.8
    // million, far more than any block here holds.
    test::corrupt_level_u32(long_count, "sound_scape.count", 0x01000000u);
    test::LevelWritten odd_shape = test::write_level(test::full_level());
    test::corrupt_level_u32(odd_shape, "sound_scape[1].shape", 5);
    long_count.bytes.insert(long_count.bytes.begin(), u8(16));
    odd_shape.bytes.insert(odd_shape.bytes.begin(), u8(16));
    seeds("level_load",
          {full_everything, full_filtered, plain, full_simulated, with_sound, long_count.bytes, odd_shape.bytes});

    // Pass list, sampler list, stream-output entries (count, then start, components, slot), bytecode.
    const Bytes one_entry = {2, 0, 4, 0, 0, 3, 0};
    // The parts are joined without separators, so each list has to announce its own length; the
    // bytecode has none because it is last and takes the rest. The second input sends its entry to
    // slot 200, while Direct3D 11 has four stream-output slots.
    seeds("render_state_blocks",
          {settings_list({{0, 0, 3, 0}, {3, 1, 0xfffffff4u, 0x10}, {11, 0, 5, 0}, {14, 0, 0x1ff, 0}, {24, 1, 7, 0x11},
                          {29, 1, 1, 0x12}, {39, 0, 5, 0}, {63, 0, 1, 0}, {71, 0, 2, 0}, {103, 0, 0x3e800000u, 0},
                          {110, 0, 1, 0}}) +
               settings_list({{0, 0, 0x15, 0}, {7, 1, 0x7fc00123u, 0x13}, {13, 0, 1, 0}, {14, 0, 3, 0}}) + one_entry +
               test::sbc1_bytecode(ShaderStage::geometry, "particles_gs"),
           settings_list({{0, 0, 9, 0}, {12, 1, 0, 0x20}, {30, 0, 1, 0}, {38, 0, 40, 0}, {200, 1, 1, 1}}) +
               settings_list({{1, 0, 77, 0}, {16, 0, 1, 0}}) + Bytes{1, 0, 4, 200} +
               test::sbc1_bytecode(ShaderStage::pixel, "lit_ps"),
           settings_list({}) + settings_list({}) + Bytes{0} + bytes_of("opaque bytecode")});
    // Shader passes: data image, bindings, stage slot lists, samplers, vertex declaration.
    auto image = [](std::vector<std::pair<u32, u32>> words) {
        // Places words in a zeroed image of 64 bytes, low byte first, so {24, 3} sets byte 24 to
        // 3. Offsets are not checked and have to be at most 60. The words at 24 and 28 in the
        // first input below are those its bindings 3 and 5 point at.
        Bytes out(64, 0);
        for (auto [at, value] : words)
            for (int i = 0; i < 4; ++i)
                out[at + i] = u8(value >> (8 * i));
        return out;
    };
    auto declaration = [](std::vector<std::array<u32, 5>> channels, u32 count) {
        // A word at the start, sixteen channels of 20 bytes, and the count at 4 + 16 * 20 = 324,
        // which makes 328 bytes. More than sixteen channels would be written over the count.
        Bytes out(328, 0);
        auto put = [&](u32 at, u32 v) {
            for (int i = 0; i < 4; ++i)
                out[at + i] = u8(v >> (8 * i));
        };
        for (size_t i = 0; i < channels.size(); ++i)
            for (u32 f = 0; f < 5; ++f)
                put(u32(4 + 20 * i + 4 * f), channels[i][f]);
        // The count is given apart from the channels, so it can be false: the second input below
        // claims 300 channels where there are three.
        put(324, count);
        return out;
    };
    // Drops the four-byte count that settings_list writes, because this input has one-byte counts
    // in front of its lists. settings_list writes that count even for no settings, so there are at
    // least four bytes to skip.
    auto unprefixed = [](const Bytes &list) { return Bytes(list.begin() + 4, list.end()); };
    // The last input is an empty file, which the replay test hands to the target as a null pointer
    // and a size of zero.
    seeds("shader_pass",
          {image({{0, 0x04ffffff}, {8, 32}, {24, 0x00000003}, {28, 0x07ffffff}}) +
               Bytes{4, 0, 0, 3, 24, 5, 28, 1, 0} + // bindings
               Bytes{2, 0, 32, 0, 0, 3, 16, 0, 9} + // constant buffers (one past the count)
               Bytes{3, 1, 1, 0, 2, 1, 200, 0, 3, 2} + // resources (one at register 200)
               Bytes{1, 2, 1} + Bytes{2, 1, 0, 2, 1} + // UAVs, sampler slots
               Bytes{2, 1, 1} + unprefixed(settings_list({{13, 0, 1, 0}})) + Bytes{2, 1} +
               unprefixed(settings_list({{15, 1, 0, 7}})) +
               declaration({{0, 2, 0, 0, 0}, {4, 1, 1, 0, 1}}, 2),
           image({}) + Bytes{1, 1, 60} + Bytes{1, 0, 0xff, 0xff, 0} + Bytes{0, 0, 0, 0} +
               declaration({{9, 0, 0, 0, 0}, {0, 40, 0, 17, 0}, {0, 7, 0, 0, 0}}, 300),
           Bytes{}});
    // Entity picks (count bytes), then the component data.
    const Bytes mesh_one = test::mesh_instance(id("scenes/cliff"), 0x55, 0x10106, {}, 0x700,
                                               {{id("materials/rock"), 0x100}, {id("materials/moss"), 0x101}});
    const Bytes mesh_two = test::mesh_instance(id("scenes/cliff"), 0x56, 0x2, {-1, -1, -1, 1, 1, 1, 2}, 0, {});
    // The first byte counts the picks, the picks follow, and the rest is component data: {2, 0x04,
    // 0x09} gives two picks for two instances. The last input has three picks but two instances,
    // both the same.
    seeds("mesh_spawn", {Bytes{2, 0x04, 0x09} + mesh_one + mesh_two, Bytes{1, 0x00} + mesh_two,
                         Bytes{3, 0x00, 0x04, 0x00} + mesh_one + mesh_one});
    const Bytes block = test::PropertyBlockWriter()
                            .number(0x11, 0.5f)
                            .text(0x12, "overcast")
                            .floats(0x13, {1, 2, 3})
                            .boolean(0x14, true)
                            .bytes();
    const Bytes sky = test::data_instance({id32("shading_environment"), 0x51}, block);
    const Bytes bare = test::data_instance({}, test::PropertyBlockWriter().bytes());
    test::ActorPoseDesc tilted;
    tilted.scale[1] = 2.0f;
    tilted.position[2] = 1.0f;
    // The shape of kind 3 names a resource and has no numbers, while the others have numbers and
    // no resource. The name 0xc1 is used by two shapes, and two have no name at all.
    const Bytes actor_one = test::actor_instance(
        0xa1, 3.0f, tilted, 0x701,
        {{0, 0xb1, 0xc1, {}, {0.5f}, 0, 0}, {1, 0xb1, 0xc2, tilted, {1, 2, 3}, 0, 0},
         {3, 0xb1, 0xc1, {}, {}, id("scenes/rock"), 9}, {2, 0, 0, {}, {0.5f, 1}, 0, 0}, {6, 0, 0, {}, {0, 1, 0}, 0, 0}});
    const Bytes actor_two = test::actor_instance(0xa2, 0.0f, {}, 0, {});
    seeds("actor_spawn", {Bytes{2, 0x04, 0x09} + actor_one + actor_two, Bytes{1, 0x00} + actor_two,
                          Bytes{3, 0x00, 0x04, 0x00} + actor_one + actor_one + actor_two});
    const Bytes machine = test::animation_state_machine_instance(id("state_machines/walk"), id("bones/human"));
    seeds("animation_spawn",
          {Bytes{2, 0x04, 0x09} + machine + machine, Bytes{1, 0x00} + test::animation_blender_instance(id("bones/human")),
           Bytes{3, 0x00, 0x04, 0x00} + machine + machine + machine});
    seeds("render_data_spawn", {Bytes{2, 0x04, 0x05} + sky + bare, Bytes{1, 0x00} + sky,
                                Bytes{3, 0x00, 0x00, 0x01} + sky + sky + bare});

    test::PhysicsPropertiesDesc properties;
    properties.materials = {{1, 0.5f, 0.6f, 0.1f, 900.0f, 1, 7}, {0x80000000u}};
    properties.shape_templates = {{2, 0x20, 3, 4}, {0xfffffff0u, 0x09}};
    properties.actor_templates = {{3, 0x13, 5.0f}};
    // The masks of the second filter use bits 63 and 62, which would be lost if they passed
    // through 32 bits.
    properties.collision_filters = {{4, 1, 2}, {5, 0x8000000000000000ull, 0x4000000000000000ull}};
    properties.surface_materials = {0x11, 0x12};
    // 0x21 stands twice in the list, and its friction table below is empty, while 0x20 has two
    // values.
    properties.tire_types = {0x21, 0x20, 0x21};
    properties.tire_friction_tables = {{0x20, {1.0f, 0.5f}}, {0x21, {}}};
    seeds("physics_properties", {test::write_physics_properties(properties), test::write_physics_properties({})});

    // A machine with every kind of record, the empty one, and a blend state with a guarded handler.
    test::StateMachineStateDesc walk;
    walk.kind = 0;
    walk.clips = {0xa1, 0xa2};
    walk.clip_weights = {0.5f, 1.0f};
    walk.handlers = {{0x10, 0, 0}, {0x20, 0, 1}};
    walk.transitions = {{1, 0.3f, 1, 0}};
    walk.guards = {{2, {{0, 1.0f, 2.0f, 1, 0}, {0xffffffffu, 2.0f, 3.0f, 0, 1}}}};
    walk.timed_events = {{0.0f, 0x30, 3}, {0.5f, 0x31, 0}};
    // One list of code holds two expressions, each closed by an end mark: the constant 1.0 at
    // index 0, and variable 0 combined with 2.0 at index 2. Other records refer to an expression
    // by the index where it starts.
    walk.code = {test::expression_constant(1.0f), test::EXPRESSION_END, test::expression_variable(0),
                 test::expression_constant(2.0f), test::expression_operator(2), test::EXPRESSION_END};
    walk.blend_set = 0;
    walk.modifiers = {0, 1};
    test::StateMachineStateDesc mix;
    mix.kind = 2;
    mix.clips = {0xb1, 0xb2};
    mix.weight_expressions = {0, 2};
    // The weight expressions 0 and 2 above are positions in exactly this code, so the blend state
    // needs the same list.
    mix.code = walk.code;
    test::StateMachineStateDesc fall;
    fall.kind = 4;
    fall.ragdoll_set = 0;
    test::StateMachineDesc machine_desc;
    // The second number is the state in which a layer starts: the first layer begins in walk, and
    // 0xffffffff in the second names no state.
    machine_desc.layers = {{{walk, {}, fall}, 0}, {{mix}, 0xffffffffu}};
    machine_desc.event_names = {0x10, 0x20};
    machine_desc.variable_names = {0x51};
    machine_desc.variable_defaults = {0.25f};
    machine_desc.blend_sets = {{1.0f, 0.5f}};
    machine_desc.constraint_target_names = {0x61};
    machine_desc.constraint_target_positions = {{1.0f, 2.0f, 3.0f}};
    machine_desc.modifier_data = test::write_pose_modifiers({{1, 0, 0, 1}, {0, 0, 0}});
    machine_desc.ragdoll_sets = {{{0x71}, {0x72}}};
    test::StateMachineDesc mix_only;
    mix_only.layers = {{{mix}, 0}};
    // The blend state's code reads variable 0, so this machine has to declare it as well, although
    // it keeps nothing else from the larger one.
    mix_only.variable_names = {0x51};
    mix_only.variable_defaults = {1.0f};
    seeds("state_machine_resource", {test::write_state_machine(machine_desc), test::write_state_machine({}),
                                     test::write_state_machine(mix_only)});
    // A clip with every kind of stream record (a bone beyond 1023 included) and events, and a bare one.
    test::AnimationClipDesc clip = test::animation_clip(1030, 2.0f);
    clip.bones[0] = {{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}, true, true, true};
    clip.curve_keys = {4, 9};
    clip.events = {{0.5f, 9}, {1.5f, 10}};
    clip.position_keys = {{0, 0.5f, {1, 0, 0}, true}, {0, 1.0f, {2, 0, 0}, true}, {1029, 1.5f, {1, 0, 0}, true},
                          {1, 0.5f, {1, 0, 0}}};
    // Both rotations are unit quaternions, 0.36 + 0.64 = 1, and turn opposite ways about the same
    // axis.
    clip.rotation_keys = {{1025, 0.5f, {0, 0, 0.6f, 0.8f}, true}, {0, 0.5f, {0, 0, -0.6f, -0.8f}}};
    clip.scale_keys = {{3, 0.5f, {2, 2, 2}, true}, {4, 2.0f, {2, 2, 2}}};
    clip.curve_key_values = {{1, 0.5f, 1.0f}, {1, 1.5f, -1.0f}};
    seeds("animation_clip", {test::write_animation_clip(clip), test::write_animation_clip(test::animation_clip(2, 1.0f))});

    test::UnitPhysicsDataDesc physics;
    physics.shared_collection = {1, 2, 3, 4, 5};
    physics.own_collection = {6, 7, 8};
    test::UnitPhysicsActorDesc door;
    door.name = 0xd00;
    door.joints = {1, 0};
    // Starts as a copy of door and therefore has to clear the joints, or it would claim the same
    // two. The list below then holds door twice, so two actors share one name.
    test::UnitPhysicsActorDesc lid = door;
    lid.name = 0x11d;
    lid.joints = {};
    physics.actors = {door, lid, door};
    physics.joints = {{{}, 40}, {{}, 41}};
    physics.shapes = {{0, 0, 100, 6}, {0, 1, 101, 1}, {1, 0, 102, 4}, {2, 3, 103, 2}};
    // The overrides name shapes by their ids, 101 and 102, which are the second and third entries
    // above.
    physics.shape_overrides = {{101, 0x5e}, {102, 0}};
    physics.material_overrides = {{1, 0x3a7}};
    seeds("unit_physics_data",
          {test::write_unit_physics_data(physics), test::write_unit_physics_data({}), Bytes(127, 0)});

    // A four-wheeled car the physics reading accepts, a tank without a steer table, the fixture's own description
    // (an unknown type) and an N-wheeled vehicle.
    test::UnitResourceDesc car = test::scene_graph_only_unit();
    test::UnitVehicleDesc vehicle;
    vehicle.header = {0x5eed0001u, 0xac7002u, 0x80590bc6u, 0x8bc32987u};
    vehicle.a_pairs = {{0xc0000002u, 1}};
    vehicle.list = {0xc0800000u, 0, 0x40800000u, 0x40000000u};
    // The steer table as pairs of float bits: (0, 0.75), (5, 0.75) and (30, 0.125), so the
    // steering weakens towards the high end. The tank below has this table emptied.
    vehicle.pairs = {{0, 0x3f400000u}, {0x40a00000u, 0x3f400000u}, {0x41f00000u, 0x3e000000u}};
    test::UnitVehiclePartDesc wheel;
    wheel.first = 0xd0000000u;
    wheel.pairs = {{0xc0000003u, 3}};
    wheel.flag = 1;
    wheel.list = {0, 0x3f800000u, 0x3dcccccdu, 0x3f800000u, 0x3f800000u, 0x3f800000u};
    // The drive line's figures: engine (peak torque, maximum speed, three damping rates), a limited-slip 4W
    // differential with its splits and biases, final ratio and switch time, clutch and Ackermann accuracy, a tire
    // load filter; each wheel's mass, radius factor, brake, handbrake, steer and damping, tire stiffnesses and its
    // suspension (compression, droop, spring, damper, travel straight down).
    const auto f = [](float v) {
        u32 w;
        std::memcpy(&w, &v, 4);
        return w;
    };
    vehicle.b = {f(500.0f), f(600.0f), f(0.15f), f(2.0f), f(0.35f)};
    // The first word is the kind of differential. The splits of 0.45, 0.5 and 0.5 lie between 0
    // and 1 and the three biases of 1.3 are not below 1, which PhysX demands before it accepts the
    // drive data.
    vehicle.c = {0, f(0.45f), f(0.5f), f(0.5f), f(1.3f), f(1.3f), f(1.3f)};
    vehicle.words_1 = {f(4.0f), f(0.5f)};
    vehicle.words_2 = {f(10.0f), f(1.0f)};
    vehicle.f_flag = 1;
    vehicle.f = {0, f(0.23f), f(3.0f), f(3.0f)};
    wheel.words = {0, 0, 0, 0, f(20.0f), 0, f(1.0f), 0, 0, 0, f(1500.0f)};
    wheel.after_flag = {f(4000.0f), f(0.6f), f(0.25f)};
    wheel.block = {0, f(2.0f), f(17.9f), f(1000.0f), 0, 0, f(-0.3f)};
    wheel.tail = {f(0.3f), f(0.1f), f(35000.0f), f(4500.0f), 0, 0, 0, 0, 0, 0, f(-1.0f), 0, 0, f(-0.3f)};
    // Four copies of the wheel, so it has to be complete at this point. The same goes for vehicle,
    // which is copied into car on the next line; the tank and the six-wheeled one start as copies
    // of car.
    vehicle.parts = {wheel, wheel, wheel, wheel};
    car.vehicles = {vehicle};
    test::UnitResourceDesc tank = car;
    tank.vehicles[0].header[2] = 0x48e5839cu;
    tank.vehicles[0].pairs.clear();
    // An N-wheeled vehicle driving its rear pair of six wheels.
    test::UnitResourceDesc six = car;
    six.vehicles[0].header[2] = 0x8e3079d9u;
    six.vehicles[0].parts = {wheel, wheel, wheel, wheel, wheel, wheel};
    // The wheel they are copied from has its flag set, so it has to be cleared for the first four
    // and kept for wheels 4 and 5.
    for (u32 i = 0; i < 6; ++i)
        six.vehicles[0].parts[i].flag = i >= 4 ? 1 : 0;
    // A unit with meshes in object sets (visibility groups), an actor and a cloth table naming two cloths, after
    // the target's two leading bytes (no override, node 1).
    test::UnitResourceDesc dressed = test::scene_graph_only_unit();
    dressed.geometries.push_back(test::make_triangle_geometry(3, {0, 1, 2}));
    dressed.meshes = {{0x2001, 0, 1, 0, 1, {}}, {0x2002, 1, 1, 0, 1, {}}};
    dressed.visibility_groups = {{id32("A"), {0}}, {id32("B"), {1}}};
    // The groups go in by ascending hash, which need not be the order of their letters. The whole
    // entries are swapped, so each group keeps its own mesh.
    if (dressed.visibility_groups[0].name > dressed.visibility_groups[1].name)
        std::swap(dressed.visibility_groups[0], dressed.visibility_groups[1]);
    dressed.actors = test::full_unit().actors;
    // Six words and then the names: a count of 2, the offset 24 where the names begin, and two
    // pairs of a name's place and a mesh, (0, 0x2001) and (5, 0x2002). The first name takes five
    // bytes with its zero, so the second starts at 5. The mesh numbers are those of
    // dressed.meshes.
    dressed.cloth_data = {2, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0, 0, 5, 0, 0, 0, 2, 0x20, 0, 0,
                          'c', 'a', 'p', 'e', 0, 'h', 'o', 'o', 'd', 0};
    Bytes dressed_input = {0, 1};
    const Bytes dressed_unit = test::write_unit_resource(dressed).bytes;
    dressed_input.insert(dressed_input.end(), dressed_unit.begin(), dressed_unit.end());
    seeds("unit_spawn", {dressed_input});

    seeds("vehicle_description", {test::write_unit_resource(car).bytes, test::write_unit_resource(tank).bytes,
                                  test::write_unit_resource(test::full_unit()).bytes,
                                  test::write_unit_resource(six).bytes});

    // A unit whose mesh the data tool compiled from its source: geometry, batches and material slots.
    Bytes mesh_unit = bytes_of(R"(nodes = [{ name = "root" }]
meshes = [{ name = "m", positions = [0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0], normals = [0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1],
            uvs = [0, 0, 1, 0, 0, 1, 1, 1], indices = [0, 1, 2, 2, 1, 3], materials = ["materials/m"] }]
)");
    // The text is compiled in place: mesh_unit holds the source before the call and the compiled
    // unit after it. The path is a name for the source; the text itself does not come from a file.
    if (!data_tool::compile_unit_source("units/m.unit", mesh_unit))
        g_ok = false;
    seeds("unit_resource", {mesh_unit});

    std::vector<u16> row(256);
    // The values are half floats: 0x3c00 is 1.0, and 255 steps of 8 lead down to 0x3408, about
    // 0.25. The angles below are 60 and 90 degrees in radians.
    for (u32 i = 0; i < 256; ++i)
        row[i] = u16(0x3c00 - i * 8);
    seeds("ies_resource", {test::write_ies_profile(1.0471976f, row), test::write_ies_profile(1.5707964f, {0x3c00, 0}),
                           test::write_ies_profile_raw({0, 0.5f, 16, 9}, {1, 2, 3, 4, 5, 6, 7, 8}, 16)});

    const std::vector<test::BakedUnitDesc> baked = {
        {11, {{0x1001, 7, {{0x2001, 2, 0x3001}}, {{0x2002, 0.5f, 2.0f}}}, {0x1002, 9, {}, {{0x2003, 1.0f, -1.0f}}}}},
        {12, {{0x1001, 5, {{0x2001, 0, 0x3002}, {0x2004, 1, 0x3003}}, {}}}},
    };
    Bytes cut = test::write_baked_lighting(baked);
    // Drops the last five bytes, so the counts and records in front still promise more than the
    // file holds. The lighting written above is longer than that; with fewer than five bytes the
    // subtraction would wrap.
    cut.resize(cut.size() - 5);
    seeds("baked_lighting", {test::write_baked_lighting(baked), test::write_baked_lighting({}), cut});

    test::SceneResourceDesc bare_scene;
    bare_scene.nodes.resize(1);
    seeds("scene_resource",
          {test::write_scene_resource(test::full_scene()).bytes, test::write_scene_resource(bare_scene).bytes});

    test::ShadingEnvironmentDesc shading;
    shading.material = 0x4001;
    shading.variables = {{0, 1, 0x5001, 0}, {2, 1, 0x5002, 4}, {10, 1, 0x5003, 16}, {5, 2, 0x5004, 32}};
    // 40 bytes cover the variables above, the last of which starts at 32. Setting byte 3 to 0x3f
    // makes the first float 0x3f000000, which is 0.5 in little-endian order. Both sets use the
    // same values and differ in their names and weights.
    Bytes values(40, 0);
    values[3] = 0x3f;
    shading.sets = {{0x1000, values, {1, 0, 1, 0.5f}}, {0xf2760503, values, {1, 1, 1, 1}}};
    shading.material_bindings = {{0x6001, 0x7001, 0}};
    shading.shader_bindings = {{0, 0, 0x8001}, {2, 0, 0x8002}, {3, 0, 0x8003}};
    Bytes shading_cut = test::write_shading_environment(shading);
    shading_cut.resize(shading_cut.size() - 7);
    seeds("shading_environment", {test::write_shading_environment(shading), test::write_shading_environment({}),
                                  shading_cut});

    test::ShadingMappingDesc mapping;
    mapping.variables = {{0, 1, 0x5001}, {2, 1, 0x5002}, {9, 4, 0x5003}};
    mapping.resources = {0x8002};
    mapping.entries = {{0, 0, {0x9001, 0, 0, 0}}, {2, 1, {0x9002, 0x9003, 0, 0}}, {4, 2, {0x9004, 0x9005, 0, 0}},
                       {3, 0, {0x9006, 0, 0, 0}}, {5, 2, {0x9007, 0, 0, 0}}};
    Bytes mapping_cut = test::write_shading_environment_mapping(mapping);
    mapping_cut.resize(mapping_cut.size() - 9);
    seeds("shading_environment_mapping",
          {test::write_shading_environment_mapping(mapping), test::write_shading_environment_mapping({}), mapping_cut});

    // A light type as the data tool writes one, one with a temperature and a default, and one whose variable count
    // reaches past its bytes.
    test::RenderableTypeDesc light;
    light.data_size = 64;
    // The bit patterns of 6.0 and 6500.0. Range and temperature refer to them by the indices 0 and
    // 1 in their third field, where the variables without a default have 255.
    light.defaults = {0x40c00000u, 0x45cb2000u};
    light.variables = {{IdString32("type").id, 0, 255, 2, 0}, {IdString32("range").id, 0, 0, 2, 2},
                       {IdString32("temperature").id, 1, 1, 0, 11}, {IdString32("intensity").id, 0, 255, 1, 4}};
    // Offsets in bytes, where the last field of a variable counts words: range at word 2 is 8,
    // intensity at word 4 is 16, and temperature at word 11 is 44. The last property has no place
    // and is marked with 0xffffffff.
    light.properties = {{0xb194c39au, 0}, {0x63e2d915u, 8}, {0xabd4d74bu, 16}, {0xa7591bd5u, 44},
                        {0x4ba99c06u, 24}, {0xad3d0d7eu, 0xffffffffu}};
    test::RenderableTypeDesc broken = light;
    // Replaces the count the writer would take from the list: the file claims 1000 variables and
    // holds four.
    broken.variable_count = 1000;
    seeds("renderable_type", {test::write_renderable_type(light), test::write_renderable_type({}),
                              test::write_renderable_type(broken)});

    // Vulkan shader containers from the shader compiler: signatures and a constant buffer, a texture with its
    // sampler, a compute shader's UAV, and one cut inside its words.
    const char *vertex = "cbuffer c : register(b2) { float4x4 m; };\n"
                         "struct O { float4 p : SV_Position; float2 uv : TEXCOORD1; };\n"
                         "O main(float3 p : POSITION, float2 uv : TEXCOORD1) { O o; o.p = mul(m, float4(p, 1)); "
                         "o.uv = uv; return o; }\n";
    const char *pixel = "Texture2D t : register(t5); SamplerState s : register(s3);\n"
                        "float4 main(float4 p : SV_Position, float2 uv : TEXCOORD1) : SV_Target { "
                        "return t.Sample(s, uv); }\n";
    const char *compute = "RWStructuredBuffer<uint> o : register(u1);\n"
                          "[numthreads(8, 1, 1)] void main(uint3 i : SV_DispatchThreadID) { o[i.x] = i.x; }\n";
    std::vector<Bytes> containers;
    // The order fixes the indices used below: 0 is the vertex shader, which is cut short, 1 the
    // pixel shader and 2 the compute shader, which go into the cache entries. After a failed
    // compile the container is still appended, so the indices hold.
    for (const auto &[source, stage] : {std::pair{vertex, ShaderStage::vertex}, std::pair{pixel, ShaderStage::pixel},
                                        std::pair{compute, ShaderStage::compute}}) {
        tools::ShaderCompileResult made = tools::compile_hlsl_shader(source, "seed.hlsl", stage, "main");
        if (!made.ok) {
            std::fprintf(stderr, "fuzz_corpus_writer: %s\n", made.error.c_str());
            g_ok = false;
        }
        containers.push_back(made.container);
    }
    Bytes container_cut = containers[0];
    // The size is checked because a failed compile can leave the first container without enough
    // bytes, and size() - 10 would then wrap to a huge number.
    container_cut.resize(container_cut.size() > 10 ? container_cut.size() - 10 : 0);
    containers.push_back(container_cut);
    seeds("shader_container", containers);

    // The data tool's kept HLSL results: one with two includes, one with none, and one whose container is cut.
    const data_tool::HlslCacheEntry kept{{{"shaders/lighting.hlsli", 0x1234}, {"shaders/common.hlsli", 7}},
                                         containers[1]};
    const data_tool::HlslCacheEntry no_includes{{}, containers[2]};
    seeds("hlsl_cache_entry", {data_tool::write_hlsl_cache_entry(kept), data_tool::write_hlsl_cache_entry(no_includes),
                               data_tool::write_hlsl_cache_entry({{}, container_cut})});
}

} // namespace corpus_writer

// Returns 2 for wrong arguments, 1 if anything failed on the way and 0 otherwise, so a build step
// can rely on the result.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_corpus_writer <corpus folder>\n");
        return 2;
    }
    // Has to come before write_all, since the script data, blobs and configurations take their
    // memory from the default allocator. Everything made there is local to the functions below, so
    // it has been given back by the time memory_shutdown runs.
    ironfern::memory_startup();
    corpus_writer::g_root = argv[1];
    corpus_writer::write_all();
    ironfern::memory_shutdown();
    return corpus_writer::g_ok ? 0 : 1;
}
