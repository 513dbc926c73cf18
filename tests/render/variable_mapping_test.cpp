// Template variable mappings: which variables become automatic entries and which plain declarations, default images
// from a library's defaults block, the positions of a variable in a block, and the by-name setters on an image and
// on a bound instance, including writes that library data or scripts would push past a variable.
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/shader_instance.h"
#include "render/shader_manager.h"
#include "render/shader_template.h"
#include "render/variable_mapping.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

namespace ironfern {
namespace variable_mapping_test {

using test::TestAllocator;

// Variables, bindings and shaders are known by the 32-bit hash of their name, so the tests hash
// names the same way before comparing or looking them up.
u32 id(const char *name)
{
    return IdString32(name).id;
}

// Given directly as a hash, so it goes into a desc without id(). An integer variable of this name
// becomes the AUTOMATIC_OBJECT_FLAG entry.
constexpr u32 FLAG_NAME = 0x5535c51f;

// A desc in code: bindings with their layouts, variables given as {type, count, name, offset, stride}.
struct Desc {
    explicit Desc(u32 data_size) : desc(*default_allocator()) { desc.layout.data_size = data_size; }
    // Adds a binding and a layout together, which keeps the layouts in the order of the constant
    // buffer bindings. The returned reference points into the layout array, and the next call may
    // move that array, so finish with one buffer before adding another.
    ConstantBufferLayout &buffer(const char *name, u32 kind, u32 slot, u32 base)
    {
        desc.layout.bindings.push_back({id(name), kind, slot});
        desc.constant_buffer_layouts.resize(desc.constant_buffer_layouts.size() + 1);
        desc.constant_buffer_layouts.back().base_offset = base;
        return desc.constant_buffer_layouts.back();
    }
    // A resource binding has no layout, so binding indices and layout indices drift apart as soon
    // as one is added.
    void resource(const char *name, u32 slot) { desc.layout.bindings.push_back({id(name), 3, slot}); }
    ShaderTemplateDesc desc;
};

// A ShaderTemplate wired up by hand, without a ShaderManager. It points at the caller's desc,
// which must outlive it, and at its own members, so it must not be copied or moved.
struct Template {
    explicit Template(const ShaderTemplateDesc &desc) : mapping(allocator)
    {
        t.desc = &desc;
        t.allocator = &allocator;
        t.mapping = &mapping;
    }
    // Building with null defaults frees the image of an earlier build; it has to happen while the
    // allocator still exists.
    ~Template() { build_default_values(t, nullptr); }
    TestAllocator allocator{"template"};
    VariableMapping mapping;
    ShaderTemplate t;
};

TEST(VariableMapping, AutomaticNamesBecomeEntriesAndTheRestIsDeclaredSorted)
{
    Desc d(1024);
    d.resource("diffuse", 8);
    // The base offset 64 is added to each variable's own offset, so world at 0 is expected at 64
    // and inv_world at 64 at 128.
    ConstantBufferLayout &own = d.buffer("object", BINDING_CONSTANT_BUFFER, 16, 64);
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("world"), 0, 64});
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("inv_world"), 64, 64});
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("view"), 128, 64});
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("inv_view"), 192, 64});
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("proj"), 256, 64});
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("last_world"), 320, 64});
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("world_view_proj"), 384, 64});
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("bounding_volume"), 448, 64});
    own.variables.push_back({SHADER_VARIABLE_INTEGER, 1, FLAG_NAME, 512, 4});
    own.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("tint"), 516, 16});
    own.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("gloss"), 532, 4});
    own.variables.push_back({SHADER_VARIABLE_SCALAR_ARRAY, 3, id("weights"), 544, 16});
    own.variables.push_back({SHADER_VARIABLE_VECTOR4, 7, id("not_an_array"), 584, 16}); // count forced to 1
    // Placed past the image by library data: left out.
    own.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("outside"), 1024 - 64 - 8, 16});
    // The same limit for an automatic name: the matrix would run from 992 to 1056, so no entry is
    // expected for it.
    own.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("view_proj"), 1024 - 64 - 32, 64});
    ConstantBufferLayout &shared = d.buffer("camera", BINDING_SHARED_CONSTANT_BUFFER, 40, 0);
    shared.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("world"), 0, 64}); // shared buffers add nothing
    shared.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("time"), 64, 4});
    // The second kind of constant buffer counts like the first, so world gets another entry at 600
    // and gloss another declaration at 664.
    ConstantBufferLayout &second = d.buffer("skin", BINDING_CONSTANT_BUFFER_2, 0, 600);
    second.variables.push_back({SHADER_VARIABLE_MATRIX4X4, 1, id("world"), 0, 64});
    second.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("gloss"), 64, 4});
    // The destinations are 600 + 68 + 4 * i, so 668 to 696 for the eight that are kept. They
    // overlap as matrices, which does not matter because only the recorded positions are checked.
    for (u32 i = 0; i < 9; ++i) // a ninth destination is dropped
        second.variables.push_back({SHADER_VARIABLE_MATRIX4X4_ARRAY, 4, id("bones"), 68 + 4 * i, 64});
    second.variables.push_back({SHADER_VARIABLE_MATRIX4X4_ARRAY, 4, id("last_bones"), 100, 64});

    Template tp(d.desc);
    build_mapping(tp.t);
    const VariableMapping &m = tp.mapping;

    const MappingEntry expected[] = {
        {8, MAPPING_RESOURCE, id("diffuse")},
        {64, MAPPING_JOB_MATRIX, JOB_WORLD},
        {128, MAPPING_JOB_INVERSE, JOB_WORLD},
        {192, MAPPING_JOB_MATRIX, JOB_VIEW},
        {256, MAPPING_JOB_INVERSE, JOB_VIEW},
        {320, MAPPING_JOB_MATRIX, JOB_PROJ},
        {384, MAPPING_JOB_MATRIX, JOB_LAST_WORLD},
        {448, MAPPING_COMPUTED, AUTOMATIC_WORLD_VIEW_PROJ},
        {512, MAPPING_COMPUTED, AUTOMATIC_BOUNDING_VOLUME},
        {576, MAPPING_COMPUTED, AUTOMATIC_OBJECT_FLAG},
        {600, MAPPING_JOB_MATRIX, JOB_WORLD},
    };
    // Asserted first because the loop indexes both lists side by side.
    ASSERT_EQ(m.entries().size(), std::size(expected));
    for (u32 i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.entries()[i].destination, expected[i].destination);
        EXPECT_EQ(m.entries()[i].mode, expected[i].mode);
        EXPECT_EQ(m.entries()[i].source, expected[i].source);
    }
    // Skinning destinations go to their lists, eight at most.
    for (u32 i = 0; i < 8; ++i) {
        // List 0 takes the bones destinations and list 1 those of last_bones, here a single one at
        // 600 + 100 = 700. Unused slots hold NONE.
        EXPECT_EQ(m.matrix_slots(0).offsets[i], 668 + 4 * i) << i;
        EXPECT_EQ(m.matrix_slots(1).offsets[i], i ? MatrixSlotList::NONE : 700u) << i;
    }

    // Plain variables by (type, name), absolute positions, stride in the fourth word.
    struct Plain {
        const char *name;
        u32 type, count, offset, stride;
    };
    // Offsets are absolute: gloss is at 64 + 532 = 596 in the first buffer and at 600 + 64 = 664
    // in the second.
    std::vector<Plain> plain = {{"gloss", SHADER_VARIABLE_SCALAR, 1, 596, 4},
                                {"gloss", SHADER_VARIABLE_SCALAR, 1, 664, 4},
                                {"tint", SHADER_VARIABLE_VECTOR4, 1, 580, 16},
                                {"not_an_array", SHADER_VARIABLE_VECTOR4, 1, 648, 16},
                                {"weights", SHADER_VARIABLE_SCALAR_ARRAY, 3, 608, 16}};
    // Names are ordered by hash, not by alphabet, so the expected list is sorted at run time. The
    // sort must be stable: the two gloss declarations compare equal and have to keep their
    // declaration order, 596 before 664.
    std::stable_sort(plain.begin(), plain.end(), [](const Plain &a, const Plain &b) {
        return a.type != b.type ? a.type < b.type : id(a.name) < id(b.name);
    });
    ASSERT_EQ(m.names().size(), plain.size());
    for (u32 i = 0; i < plain.size(); ++i) {
        SCOPED_TRACE(plain[i].name);
        EXPECT_EQ(m.names()[i], id(plain[i].name));
        EXPECT_EQ(m.declarations()[i].type, plain[i].type);
        EXPECT_EQ(m.declarations()[i].array_count, plain[i].count);
        EXPECT_EQ(m.declarations()[i].offset, plain[i].offset);
        EXPECT_EQ(m.declarations()[i].element_padding, plain[i].stride);
    }
    EXPECT_EQ(m.type_range(SHADER_VARIABLE_SCALAR).count, 2u);
    // The two gloss scalars sort before the vectors, so the first vector declaration has index 2.
    EXPECT_EQ(m.type_range(SHADER_VARIABLE_VECTOR4).first, 2u);
    // The result counts from the start of the type's range, not from the start of the whole list.
    // Names from shared buffers and variables outside the image give -1.
    EXPECT_EQ(m.find(SHADER_VARIABLE_SCALAR, id("gloss")), 0);
    EXPECT_EQ(m.find(SHADER_VARIABLE_SCALAR, id("time")), -1);
    EXPECT_EQ(m.find(SHADER_VARIABLE_VECTOR4, id("outside")), -1);

    // A rebuild starts over.
    d.desc.constant_buffer_layouts[0].variables.clear();
    // Layout 1 is the shared buffer, which adds nothing anyway. With 0 and 2 emptied, only the
    // resource entry can remain.
    d.desc.constant_buffer_layouts[2].variables.clear();
    build_mapping(tp.t);
    EXPECT_EQ(m.entries().size(), 1u);
    EXPECT_EQ(m.names().size(), 0u);
    EXPECT_EQ(m.matrix_slots(0).offsets[0], MatrixSlotList::NONE);
}

// The image has 320 bytes and a matrix takes 64. Eight matrices from 128 would need 512 bytes, but
// 320 - 128 = 192 leaves room for 3. A declared count of 0 still means one matrix, which from 256
// ends exactly at the image's end.
TEST(VariableMapping, PaletteDestinationsHoldTheirDeclaredCountCutToTheImage)
{
    Desc d(320);
    ConstantBufferLayout &own = d.buffer("skin", BINDING_CONSTANT_BUFFER, 0, 0);
    struct Case {
        const char *name;
        // The list is 0 for bones and 1 for last_bones; the slot counts the destinations within a
        // list in declaration order.
        u32 declared, offset, list, slot, count;
    };
    const Case cases[] = {
        {"bones", 4, 0, 0, 0, 4},        // as declared
        {"bones", 8, 128, 0, 1, 3},      // 192 bytes are left: three matrices
        {"last_bones", 0, 256, 1, 0, 1}, // a single matrix
    };
    for (const Case &c : cases)
        own.variables.push_back({SHADER_VARIABLE_MATRIX4X4_ARRAY, c.declared, id(c.name), c.offset, 64});
    Template tp(d.desc);
    build_mapping(tp.t);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(tp.mapping.matrix_slots(c.list).offsets[c.slot], c.offset);
        EXPECT_EQ(tp.mapping.matrix_slots(c.list).counts[c.slot], c.count);
    }
}

// Library defaults: u32 n, u32 m, n 16-byte records, m entries {name, components, value offset}, values.
std::vector<u8> defaults_block(const std::vector<std::array<u32, 3>> &entries, const std::vector<f32> &values)
{
    // Sized for the two counts, one 16-byte record and the entries. The record stays zero and is
    // there so that readers have to step over it to reach the entries at 24.
    std::vector<u8> b(8 + 16 + entries.size() * 12);
    const u32 head[2] = {1, u32(entries.size())};
    std::memcpy(b.data(), head, 8);
    // An empty vector may return a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (!entries.empty())
        std::memcpy(b.data() + 24, entries.data(), entries.size() * 12);
    // The values follow the last entry, at 24 + 12 * entries from the start of the block. Callers
    // work out the same number for their value offsets, which count from the block's start.
    const u64 at = b.size();
    b.resize(at + values.size() * 4);
    if (!values.empty())
        std::memcpy(b.data() + at, values.data(), values.size() * 4);
    return b;
}

TEST(VariableMapping, DefaultValuesLandAtEveryPositionAndBadEntriesAreSkipped)
{
    Desc d(256);
    d.resource("diffuse", 4);
    ConstantBufferLayout &a = d.buffer("a", BINDING_CONSTANT_BUFFER, 8, 64);
    a.size = 32;
    a.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("tint"), 0, 16});
    a.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("near_end"), 188, 4}); // 252: a 4-float value won't fit
    ConstantBufferLayout &b = d.buffer("b", BINDING_CONSTANT_BUFFER_2, 32, 128);
    b.size = 16;
    b.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("tint"), 0, 16});
    b.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("gloss"), 16, 4});
    Template tp(d.desc);

    // The 5 must match the number of entries below. The values then start at 84 and the block ends
    // at 104, so the offset values_at + 20 points just past it.
    const u32 values_at = 8 + 16 + 5 * 12;
    const std::vector<u8> block = defaults_block({{id("tint"), 4, values_at},
                                                  {id("gloss"), 1, values_at + 16},
                                                  {id("near_end"), 4, values_at},
                                                  {id("gloss"), 5, values_at},       // not 1 to 4 floats
                                                  {id("gloss"), 1, values_at + 20}}, // value past the block
                                                 {1, 2, 3, 4, 0.5f});
    const ShaderLibraryDefaults defaults{block.data(), block.size()};
    build_default_values(tp.t, &defaults);
    ASSERT_NE(tp.t.default_values, nullptr);
    const u8 *image = static_cast<const u8 *>(tp.t.default_values);
    // Copied with memcpy rather than read through a cast pointer, which would need suitable
    // alignment and break the aliasing rules.
    auto f32_at = [&](u32 at) {
        f32 v;
        std::memcpy(&v, image + at, 4);
        return v;
    };
    auto u32_at = [&](u32 at) {
        u32 v;
        std::memcpy(&v, image + at, 4);
        return v;
    };
    // The variable tint stands at the start of both buffers, so one entry has to fill both places;
    // the first and the last component are checked.
    for (u32 base : {64u, 128u}) {
        EXPECT_EQ(f32_at(base), 1.0f);
        EXPECT_EQ(f32_at(base + 12), 4.0f);
    }
    // The later gloss entries are bad, so the value from the good one must survive them.
    EXPECT_EQ(f32_at(144), 0.5f);
    // Four floats from 252 would end at 268 in an image of 256 bytes, so the whole entry is
    // dropped and not cut to the one float that fits.
    EXPECT_EQ(f32_at(252), 0.0f);
    // The resource slot has no entry in the block; this is the value the build itself puts there.
    EXPECT_EQ(u32_at(4), 0xffffffu);
    // The reference in slot 32 is filled from the layout of buffer b: its base offset 128 and its
    // size 16.
    ConstantBufferReference r;
    std::memcpy(&r, image + 32, sizeof r);
    EXPECT_EQ(r.handle, 0x04ffffffu);
    EXPECT_EQ(r.values, 128u);
    EXPECT_EQ(r.size, 16u);

    // A block whose entry count runs past its bytes stops at its end; without defaults the template has none.
    std::vector<u8> truncated = block;
    // Cuts the block to 40 bytes, four bytes into the second entry, while the header still claims
    // five. Only the building of an image is checked.
    truncated.resize(8 + 16 + 12 + 4);
    const ShaderLibraryDefaults short_block{truncated.data(), truncated.size()};
    build_default_values(tp.t, &short_block);
    ASSERT_NE(tp.t.default_values, nullptr);
    build_default_values(tp.t, nullptr);
    EXPECT_EQ(tp.t.default_values, nullptr);
}

TEST(VariableMapping, FindVariableLocationsAndFindBlock)
{
    Desc d(512);
    ConstantBufferLayout &a = d.buffer("a", BINDING_CONSTANT_BUFFER, 0, 64);
    a.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("x"), 4, 4});
    // Five places in each buffer make ten, more than the eight that a result can hold.
    for (u32 i = 0; i < 5; ++i)
        a.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("many"), 16 + i * 16, 16});
    ConstantBufferLayout &shared = d.buffer("s", BINDING_SHARED_CONSTANT_BUFFER, 24, 0);
    shared.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("only_shared"), 0, 4});
    ConstantBufferLayout &b = d.buffer("b", BINDING_CONSTANT_BUFFER_2, 48, 256);
    b.variables.push_back({SHADER_VARIABLE_SCALAR_ARRAY, 3, id("x"), 8, 16});
    for (u32 i = 0; i < 5; ++i)
        b.variables.push_back({SHADER_VARIABLE_VECTOR4, 1, id("many"), 64 + i * 16, 16});
    Template tp(d.desc);
    // Fresh references through the defaults of an empty block: the location words are the base offsets.
    const std::vector<u8> empty = defaults_block({}, {});
    const ShaderLibraryDefaults defaults{empty.data(), empty.size()};
    build_default_values(tp.t, &defaults);
    const ShaderDataBlock block{&d.desc.layout, tp.t.default_values, d.desc.constant_buffer_layouts.size(),
                                d.desc.constant_buffer_layouts.data()};

    struct Case {
        const char *name;
        std::vector<u32> positions;
        u16 type, count;
        i16 extra;
    };
    // The variable x is a scalar at 64 + 4 and an array at 256 + 8. Both positions are listed, but
    // type, count and stride come from the later one. For many, the second buffer adds only 320,
    // 336 and 352 before the eight places are used up. A name found only in a shared buffer counts
    // as absent.
    const Case cases[] = {
        {"x", {68, 264}, SHADER_VARIABLE_SCALAR_ARRAY, 3, 16},
        {"many", {80, 96, 112, 128, 144, 320, 336, 352}, SHADER_VARIABLE_VECTOR4, 1, 16},
        {"only_shared", {}, VariableLocations::NO_TYPE, 1, 0},
        {"absent", {}, VariableLocations::NO_TYPE, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VariableLocations found = find_variable_locations(block, id(c.name));
        for (u32 i = 0; i < 8; ++i)
            EXPECT_EQ(found.positions[i], i < c.positions.size() ? c.positions[i] : VariableLocations::NONE) << i;
        EXPECT_EQ(found.type, c.type);
        EXPECT_EQ(found.count, c.count);
        EXPECT_EQ(found.extra, c.extra);
    }
    // find_block answers the first binding of the name, whatever its kind.
    EXPECT_EQ(find_block(block, id("s")), static_cast<u8 *>(tp.t.default_values) + 24);
    EXPECT_EQ(find_block(block, id("b")), static_cast<u8 *>(tp.t.default_values) + 48);
    EXPECT_EQ(find_block(block, id("x")), nullptr);

    // A slot that does not lie in the image has no location word.
    Desc small(40);
    ConstantBufferLayout &l = small.buffer("a", BINDING_CONSTANT_BUFFER, 24, 0);
    l.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("x"), 0, 4});
    // The array is larger than the 40 bytes the layout declares, so the lookups must go by
    // data_size: a reference from slot 24 does not fit in it.
    u8 image[48] = {};
    const ShaderDataBlock cut{&small.desc.layout, image, 1, small.desc.constant_buffer_layouts.data()};
    EXPECT_EQ(find_variable_locations(cut, id("x")).type, VariableLocations::NO_TYPE);
    EXPECT_EQ(find_block(cut, id("a")), nullptr);
}

// One image with a sentinel word right behind every variable: a setter that writes past its variable shows there.
struct SetterImage {
    // The template stores only the address of the desc, so the variables can still be added in the
    // body, as long as that happens before build_mapping.
    SetterImage() : d(320), tp(d.desc)
    {
        ConstantBufferLayout &a = d.buffer("a", BINDING_CONSTANT_BUFFER, 0, 32);
        auto add = [&](u32 type, u32 count, const char *name, u32 offset, u32 stride) {
            a.variables.push_back({type, count, id(name), offset, stride});
        };
        add(SHADER_VARIABLE_SCALAR, 1, "v", 0, 4);
        add(SHADER_VARIABLE_VECTOR4, 1, "v", 8, 16); // same name, other type
        add(SHADER_VARIABLE_SCALAR, 1, "s2", 28, 4);
        add(SHADER_VARIABLE_MATRIX4X4, 1, "m", 36, 64);
        add(SHADER_VARIABLE_SCALAR_ARRAY, 3, "arr", 104, 16); // storage 36 bytes, not 48
        add(SHADER_VARIABLE_MATRIX4X4_ARRAY, 2, "bones_of_mine", 144, 64);
        // The add lambda must not be used from here on, because it refers to the first layout and
        // this call may move it.
        ConstantBufferLayout &b = d.buffer("b", BINDING_CONSTANT_BUFFER_2, 24, 0);
        b.variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("s2"), 20, 4}); // s2 again, at 20
        build_mapping(tp.t);
        // Every byte starts as 0xee, so a word nobody wrote reads 0xeeeeeeee. The buffer
        // references are not filled in either: the setters work from the mapping's absolute
        // offsets alone.
        std::memset(image, 0xee, sizeof image);
    }
    f32 at(u32 offset) const
    {
        f32 v;
        std::memcpy(&v, image + offset, 4);
        return v;
    }
    u32 word(u32 offset) const
    {
        u32 v;
        std::memcpy(&v, image + offset, 4);
        return v;
    }
    // Must come before the template, which takes the address of this desc during construction.
    Desc d;
    Template tp;
    alignas(16) u8 image[320];
};

TEST(VariableMapping, SettersWriteEveryDeclarationOfTheirTypeAndNothingBeyond)
{
    Matrix4x4 m{};
    // Each element holds its own index, which makes a transposed copy visible: the second stored
    // float is 4, not 1.
    for (u32 i = 0; i < 16; ++i)
        m.m[i] = f32(i);
    // One more matrix than bones_of_mine declares.
    const Matrix4x4 three[3] = {m, m, m};
    struct Case {
        const char *setter;
        std::function<void(const VariableMapping &, void *)> set;
        std::vector<std::pair<u32, f32>> written; // offset, value
        std::vector<u32> untouched;               // offsets still holding the fill
    };
    const f32 arr[4] = {1, 2, 3, 4};
    // Offsets are 32 plus the variable's own. The scalar v is at 32, while the vector of the same
    // name at 40 must stay as it was, and s2 is at 60 and again at 20. The matrix array has room
    // for two, from 176 to 304. The array arr starts at 136 with stride 16 and ends at 172, since
    // its last element takes just 4 bytes. set_scalar_element counts floats: index 8 is 136 + 32 =
    // 168, and index 9 falls outside.
    const Case cases[] = {
        {"set_scalar", [](const VariableMapping &mp, void *i) { set_scalar(mp, i, id("v"), 5); }, {{32, 5}}, {40}},
        {"set_scalar, two buffers",
         [](const VariableMapping &mp, void *i) { set_scalar(mp, i, id("s2"), 6); },
         {{60, 6}, {20, 6}},
         {64}},
        {"set_vector4",
         [](const VariableMapping &mp, void *i) {
             set_vector4(mp, i, id("v"), {1, 2, 3, 4});
         },
         {{40, 1}, {52, 4}},
         {32, 56}},
        {"set_integer of a scalar name",
         [](const VariableMapping &mp, void *i) { set_integer(mp, i, id("v"), 1); },
         {},
         {32, 40}},
        {"set_matrix4x4 transposes",
         [&](const VariableMapping &mp, void *i) { set_matrix4x4(mp, i, id("m"), m); },
         {{68, 0}, {68 + 4, 4}, {68 + 16, 1}, {68 + 60, 15}},
         {132}},
        {"set_matrix4x4_array: the declared count",
         [&](const VariableMapping &mp, void *i) { set_matrix4x4_array(mp, i, id("bones_of_mine"), three, 3); },
         {{176 + 4, 4}, {176 + 64 + 4, 4}},
         {304}},
        {"set_scalar_element",
         [](const VariableMapping &mp, void *i) { set_scalar_element(mp, i, id("s2"), 0, 7); },
         {{60, 7}, {20, 7}},
         {}},
        {"set_scalar_element past the storage",
         [](const VariableMapping &mp, void *i) { set_scalar_element(mp, i, id("s2"), 1, 7); },
         {},
         {64, 24}},
        {"set_scalar_element in an array's last element",
         [](const VariableMapping &mp, void *i) { set_scalar_element(mp, i, id("arr"), 8, 7); },
         {{136 + 32, 7}},
         {}},
        {"set_scalar_element past an array",
         [](const VariableMapping &mp, void *i) { set_scalar_element(mp, i, id("arr"), 9, 7); },
         {},
         {136 + 36}},
        {"set_array element by element",
         [&](const VariableMapping &mp, void *i) { set_array(mp, i, id("arr"), 4, 16, arr); },
         {{136, 1}, {152, 2}, {168, 3}},
         {140, 172}},
        {"set_array whole, cut at the last element",
         [&](const VariableMapping &mp, void *i) {
             // Source elements of 16 bytes match the stride of arr, so the gaps are copied along.
             // Only 36 of the 48 bytes fit: float 8 lands at 168 and float 9 would be at 172.
             f32 big[12];
             for (u32 k = 0; k < 12; ++k)
                 big[k] = f32(k);
             set_array(mp, i, id("arr"), 16, sizeof big, big);
         },
         {{136, 0}, {152, 4}, {168, 8}},
         {172}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setter);
        // A fresh image for each case, so no setter can pass on what an earlier one wrote.
        SetterImage s;
        c.set(s.tp.mapping, s.image);
        for (const auto &[offset, value] : c.written)
            EXPECT_EQ(s.at(offset), value) << offset;
        for (u32 offset : c.untouched)
            EXPECT_EQ(s.word(offset), 0xeeeeeeeeu) << offset;
    }
}

// Through an instance: every bound layer whose template declares the name, and get_vector3 reads the first.
TEST(VariableMapping, InstanceSettersReachEveryBoundLayerAndBlocksStartFromDefaults)
{
    TestAllocator allocator{"shaders"};
    ShaderManager manager(allocator, 0);
    Array<ShaderTemplateDesc> templates(*default_allocator());
    templates.resize(2);
    // Both templates have one buffer with base 32 and differ in where colour lies: at 32 in t_a
    // and at 48 in t_b.
    for (u32 i = 0; i < 2; ++i) {
        ShaderTemplateDesc &t = templates[i];
        t.name = id(i ? "t_b" : "t_a");
        t.layout.data_size = 64;
        t.layout.bindings.push_back({id("values"), BINDING_CONSTANT_BUFFER, 0});
        t.constant_buffer_layouts.resize(1);
        t.constant_buffer_layouts[0].base_offset = 32;
        t.constant_buffer_layouts[0].size = 32;
        t.constant_buffer_layouts[0].variables.push_back({SHADER_VARIABLE_VECTOR3, 1, id("colour"), i * 16, 16});
        t.constant_buffer_layouts[0].variables.push_back({SHADER_VARIABLE_SCALAR, 1, id("only_a"), 28, 4});
    }
    // Leaves only_a in the first template alone, so setting it has to pass over the second layer
    // without an error.
    templates[1].constant_buffer_layouts[0].variables.pop_back();
    Array<ShaderSelector> selectors(*default_allocator());
    selectors.resize(1);
    selectors[0].name = id("s");
    selectors[0].layers.resize(2);
    for (u32 i = 0; i < 2; ++i) {
        selectors[0].layers[i].layer_name = id(i ? "second" : "first");
        selectors[0].layers[i].candidates.resize(1);
        selectors[0].layers[i].candidates[0].template_name = templates[i].name;
    }
    const f32 values[3] = {0.25f, 0.5f, 0.75f};
    // A single entry, so its values start at 8 + 16 + 12 = 36.
    std::vector<u8> block = defaults_block({{id("colour"), 3, 8 + 16 + 12}}, {values[0], values[1], values[2]});
    const ShaderLibraryDefaults defaults{block.data(), block.size()};
    manager.add_shaders(selectors.data(), 1, templates.data(), 2, &defaults);

    ShaderInstance instance(*default_allocator());
    ASSERT_TRUE(manager.bind_shader(id("s"), instance));
    Vector3 v{};
    ASSERT_TRUE(instance.get_vector3(id("colour"), v));
    // Read before any setter has run, so the value can only come from the block's starting
    // contents.
    EXPECT_EQ(v.y, 0.5f) << "from the defaults";
    instance.set_vector3(id("colour"), {1, 2, 3});
    instance.set_scalar(id("only_a"), 9);
    for (u32 i = 0; i < 2; ++i) {
        const u8 *data = static_cast<const u8 *>(instance.layer(i)->block->data);
        f32 z;
        // The third component: 32 + 8 = 40 in the first layer and 48 + 8 = 56 in the second.
        std::memcpy(&z, data + 32 + i * 16 + 8, 4);
        EXPECT_EQ(z, 3.0f) << i;
    }
    f32 only_a;
    // The variable only_a lies at offset 28 from the base 32, so at 60.
    std::memcpy(&only_a, static_cast<const u8 *>(instance.layer(0)->block->data) + 60, 4);
    EXPECT_EQ(only_a, 9.0f);
    // The instance gives up its layers before the templates under them are built anew and later
    // removed.
    instance.release();

    // Loading the library again rebuilds mappings and defaults from the descs as they are now.
    templates[0].constant_buffer_layouts[0].variables[0].offset = 4;
    manager.add_shaders(selectors.data(), 1, templates.data(), 2, &defaults);
    const ShaderTemplate *a = manager.find_template(id("t_a"));
    ASSERT_NE(a, nullptr);
    const i32 at = a->mapping->find(SHADER_VARIABLE_VECTOR3, id("colour"));
    ASSERT_GE(at, 0);
    // The result of find is relative to the type's range, so the start of that range is added
    // before the declarations are indexed.
    EXPECT_EQ(a->mapping->declarations()[a->mapping->type_range(SHADER_VARIABLE_VECTOR3).first + u32(at)].offset, 36u);
    f32 y;
    std::memcpy(&y, static_cast<const u8 *>(a->default_values) + 36 + 4, 4);
    EXPECT_EQ(y, 0.5f);
    manager.remove_templates(templates.data(), 2);
    manager.remove_shaders(selectors.data(), 1);
}

} // namespace variable_mapping_test
} // namespace ironfern
