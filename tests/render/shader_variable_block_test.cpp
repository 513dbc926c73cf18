// Shader variable blocks: layouts and their carry-over, look-ups, setters, and the merge-then-copy of several
// source blocks. Blocks draw on a test allocator that fills new memory with a pattern and checks guard bytes, so
// unzeroed storage and copies past a variable's storage show.
#include "foundation/id_string.h"
#include "render/shader_variable_block.h"
#include "support/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ironfern {
namespace shader_variable_block_test {

using test::TestAllocator;

u32 id(const char *name) { return IdString32(name).id; }

// A missing variable fails the test and yields a zero value instead of reading through null. T has
// to match the stored size, since sizeof v bytes are copied without a check against the
// declaration.
template <class T> T read(const ShaderVariableBlock &block, u32 type, u32 name)
{
    const void *p = block.find_value(type, name);
    EXPECT_NE(p, nullptr);
    T v{};
    if (p)
        std::memcpy(&v, p, sizeof v);
    return v;
}

// Unlike read(), a missing variable gives zeros without a failure, so an expectation of zeros
// alone does not prove that the variable exists. The count is not checked against the declaration
// and must stay within its storage.
std::vector<f32> floats(const ShaderVariableBlock &block, u32 type, u32 name, u32 count)
{
    std::vector<f32> out(count);
    if (const void *p = block.find_value(type, name))
        std::memcpy(out.data(), p, count * 4);
    return out;
}

TEST(ShaderVariableBlock, LayoutSortsByTypeThenNameAndPlacesEachVariable)
{
    TestAllocator allocator;
    ShaderVariableBlock block(allocator);
    // Declared out of order; names chosen by their ids so A < B within no type matters here.
    block.add_variable({SHADER_VARIABLE_VECTOR3, 1, id("B")});
    // The three types differ, so the type alone decides the order here: scalar, vector3, matrix.
    block.add_variable({SHADER_VARIABLE_SCALAR, 1, id("A")});
    block.add_variable({SHADER_VARIABLE_MATRIX4X4, 1, id("M")});
    EXPECT_FALSE(block.finalized());
    block.finalize_layout();
    ASSERT_TRUE(block.finalized());
    ASSERT_EQ(block.names().size(), 3u);
    EXPECT_EQ(block.names()[0], id("A"));
    EXPECT_EQ(block.names()[1], id("B"));
    EXPECT_EQ(block.names()[2], id("M"));
    // Offsets are packed without gaps: the scalar takes bytes 0 to 3, the vector3 the 12 bytes
    // from 4 to 15, and the matrix 64 bytes from 16, which makes 80 in all.
    EXPECT_EQ(block.declarations()[0].offset, 0u);
    EXPECT_EQ(block.declarations()[1].offset, 4u);
    EXPECT_EQ(block.declarations()[2].offset, 16u);
    EXPECT_EQ(block.value_size(), 80u);
    // The range indexes the sorted tables: the vector3 stands at index 1, after the scalar. A type
    // without variables has count 0.
    EXPECT_EQ(block.type_range(SHADER_VARIABLE_VECTOR3).first, 1u);
    EXPECT_EQ(block.type_range(SHADER_VARIABLE_VECTOR3).count, 1u);
    EXPECT_EQ(block.type_range(SHADER_VARIABLE_INTEGER).count, 0u);
    // find() counts within the type, so the matrix is 0 although it is third in the whole table. A
    // name declared under another type gives -1.
    EXPECT_EQ(block.find(SHADER_VARIABLE_MATRIX4X4, id("M")), 0);
    EXPECT_EQ(block.find(SHADER_VARIABLE_SCALAR, id("M")), -1);
    // Within one type, unsigned name order; find_value stops early on it and must still find every name.
    ShaderVariableBlock many(allocator);
    // Two of the names have the top bit set. A signed comparison would sort 0x80000000 and
    // 0xffffffff before 1, and a search that stops early would then miss names.
    const u32 names[] = {0x80000000u, 5u, 0xffffffffu, 0x7fffffffu, 1u};
    for (u32 n : names)
        many.add_variable({SHADER_VARIABLE_INTEGER, 1, n});
    many.finalize_layout();
    for (u32 i = 1; i < 5; ++i)
        EXPECT_LT(many.names()[i - 1], many.names()[i]);
    for (u32 n : names)
        EXPECT_NE(many.find_value(SHADER_VARIABLE_INTEGER, n), nullptr) << n;
    // 3 falls between the stored names 1 and 5, so the search has to stop in the middle of the
    // range and not just at its end.
    EXPECT_EQ(many.find_value(SHADER_VARIABLE_INTEGER, 3u), nullptr);
}

TEST(ShaderVariableBlock, DeclarationRules)
{
    struct Case {
        const char *what;
        std::vector<ShaderVariableDeclaration> declared;
        u32 variables;
        u32 value_size;
        u32 count_of_first; // array count stored for the first declaration
    };
    // The sizes follow from type and count: a scalar and a vector4 take 4 + 16 = 20 bytes, three
    // matrices 3 * 64 = 192. A count on a type that is no array is reduced to 1, whereas an array
    // keeps its declared 0 and still gets storage for one element.
    const Case cases[] = {
        {"one name with two types is two variables",
         {{SHADER_VARIABLE_SCALAR, 1, id("A")}, {SHADER_VARIABLE_VECTOR4, 1, id("A")}},
         2, 20, 1},
        {"the same (name, type) twice is one", {{SHADER_VARIABLE_SCALAR, 1, id("A")}, {SHADER_VARIABLE_SCALAR, 1, id("A")}},
         1, 4, 1},
        {"a scalar of count 5 is one scalar", {{SHADER_VARIABLE_SCALAR, 5, id("A")}}, 1, 4, 1},
        {"a scalar_array of count 0 still has one element's storage", {{SHADER_VARIABLE_SCALAR_ARRAY, 0, id("A")}}, 1,
         4, 0},
        {"a matrix array of count 3", {{SHADER_VARIABLE_MATRIX4X4_ARRAY, 3, id("A")}}, 1, 192, 3},
        {"nothing declared", {}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        TestAllocator allocator;
        ShaderVariableBlock block(allocator);
        for (const ShaderVariableDeclaration &d : c.declared)
            block.add_variable(d);
        block.finalize_layout();
        EXPECT_EQ(block.names().size(), c.variables) << c.what;
        EXPECT_EQ(block.value_size(), c.value_size) << c.what;
        // With nothing declared there is no first declaration to look at.
        if (c.variables) {
            EXPECT_EQ(block.declarations()[0].array_count, c.count_of_first) << c.what;
        }
    }

    TestAllocator allocator;
    ShaderVariableBlock block(allocator);
    block.add_variable({SHADER_VARIABLE_SCALAR, 1, id("A")});
    block.add_resource(id("T"));
    block.finalize_layout();
    // Repeating a known variable or resource must not force a new layout. Only a really new name,
    // as added below, clears the flag, and then the layout has to be finalized again.
    block.add_variable({SHADER_VARIABLE_SCALAR, 1, id("A")});
    block.add_resource(id("T"));
    EXPECT_TRUE(block.finalized()) << "redeclaring changes nothing, not even the flag";
    block.add_variable({SHADER_VARIABLE_SCALAR, 1, id("other")});
    EXPECT_FALSE(block.finalized());

    // An unknown name yields a declaration of type none with count 0, so callers test the type and
    // need no separate look-up.
    const ShaderVariableDecl absent = block.declaration(id("absent"));
    EXPECT_EQ(absent.type, u32(SHADER_VARIABLE_NONE));
    EXPECT_EQ(absent.array_count, 0u);
    EXPECT_EQ(block.declaration(id("A")).type, u32(SHADER_VARIABLE_SCALAR));
}

TEST(ShaderVariableBlock, ValuesSurviveASecondFinalizeAndNewVariablesReadZero)
{
    TestAllocator allocator;
    ShaderVariableBlock block(allocator);
    block.add_variable({SHADER_VARIABLE_VECTOR4, 1, id("colour")});
    block.add_variable({SHADER_VARIABLE_MATRIX4X4_ARRAY, 2, id("bones")});
    block.finalize_layout();
    EXPECT_EQ(floats(block, SHADER_VARIABLE_VECTOR4, id("colour"), 4), (std::vector<f32>{0, 0, 0, 0}))
        << "fresh storage is zeroed";
    block.set_vector4_by_name(id("colour"), {1, 2, 3, 4});
    // Matrices are stored transposed, so element 3 of the second matrix ends up at float 12 of its
    // 16. In the flattened array that is 16 + 12 = 28, checked below.
    Matrix4x4 m[2] = {Matrix4x4::identity(), Matrix4x4::identity()};
    m[1].m[3] = 7; // row 0, column 3 -> stored at row 3, column 0
    EXPECT_EQ(block.set_matrix4x4_array_by_name(id("bones"), m, 2), 2u);

    // Variables of lower types move the others to new offsets.
    block.add_variable({SHADER_VARIABLE_SCALAR, 1, id("fresh")});
    block.add_variable({SHADER_VARIABLE_VECTOR2, 1, id("fresh")});
    block.finalize_layout();
    // The vector4 began at offset 0. The new scalar (4 bytes) and vector2 (8 bytes) sort before it
    // and push it to 12, so its value must be moved along and not left at the old offset.
    EXPECT_EQ(block.declarations()[block.type_range(SHADER_VARIABLE_VECTOR4).first].offset, 12u);
    EXPECT_EQ(floats(block, SHADER_VARIABLE_VECTOR4, id("colour"), 4), (std::vector<f32>{1, 2, 3, 4}));
    const std::vector<f32> bones = floats(block, SHADER_VARIABLE_MATRIX4X4_ARRAY, id("bones"), 32);
    EXPECT_EQ(bones[0], 1.0f);
    EXPECT_EQ(bones[16 + 12], 7.0f);
    // The two variables named "fresh" differ in type and have separate storage. Neither had a
    // value before, so both must read zero and not the allocator's fill pattern.
    EXPECT_EQ(read<f32>(block, SHADER_VARIABLE_SCALAR, id("fresh")), 0.0f);
    EXPECT_EQ(floats(block, SHADER_VARIABLE_VECTOR2, id("fresh"), 2), (std::vector<f32>{0, 0}));
    // The second finalize allocated a new value block, so this also shows that the first one was
    // given back.
    EXPECT_EQ(allocator.live_blocks(), 3u) << "names, declarations and one value block";
}

// Padding is data: neither a carry-over nor a copy between blocks reaches past either variable's storage, whatever
// the declared padding or the other side's count. The test allocator's guard bytes and ASan catch an overrun.
TEST(ShaderVariableBlock, CopiesStayInsideBothStorages)
{
    TestAllocator allocator;
    {
        ShaderVariableBlock padded(allocator);
        // The last field is the declared padding. It is larger than the storage of the scalar
        // array and must have no influence on the sizes or on the number of bytes copied.
        padded.add_variable({SHADER_VARIABLE_VECTOR4_ARRAY, 2, id("v"), SHADER_VARIABLE_NO_OFFSET, 48});
        padded.add_variable({SHADER_VARIABLE_SCALAR_ARRAY, 0, id("s"), SHADER_VARIABLE_NO_OFFSET, 12});
        padded.finalize_layout();
        const Vector4 two[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
        EXPECT_EQ(padded.set_vector4_array_by_name(id("v"), two, 2), 2u);
        // The index counts within the type, so 0 is the only scalar array. Its declared count is
        // 0, yet one element may be written.
        f32 *s = static_cast<f32 *>(padded.value_pointer(SHADER_VARIABLE_SCALAR_ARRAY, 0));
        *s = 9;
        // The new scalar sorts first and moves what follows, which makes the second finalize carry
        // the values to other offsets.
        padded.add_variable({SHADER_VARIABLE_SCALAR, 1, id("first")});
        padded.finalize_layout();
        // One scalar, one element for the array of count 0, and two vector4: 4 + 4 + 32 = 40
        // bytes, with the declared 48 and 12 left out.
        EXPECT_EQ(padded.value_size(), 4u + 4u + 32u);
        EXPECT_EQ(floats(padded, SHADER_VARIABLE_VECTOR4_ARRAY, id("v"), 8), (std::vector<f32>{1, 2, 3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(read<f32>(padded, SHADER_VARIABLE_SCALAR_ARRAY, id("s")), 9.0f);

        struct Case {
            const char *what;
            u32 from_count, to_count;
            std::vector<f32> expected; // the destination's vector4 elements, flattened
        };
        // The number of elements copied is the smaller of the two counts, with 0 taken as 1. From
        // 4 to 2 copies two elements; from 1 to 3 copies one and leaves the other two at the zeros
        // of the fresh storage.
        const Case cases[] = {
            {"a longer source fills the shorter destination", 4, 2, {1, 1, 1, 1, 2, 2, 2, 2}},
            {"a shorter source leaves the rest", 1, 3, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
            {"count 0 on either side is one element", 0, 2, {1, 1, 1, 1, 0, 0, 0, 0}},
            {"into count 0", 3, 0, {1, 1, 1, 1}},
        };
        for (const Case &c : cases) {
            ShaderVariableBlock from(allocator), to(allocator);
            from.add_variable({SHADER_VARIABLE_VECTOR4_ARRAY, c.from_count, id("v"), SHADER_VARIABLE_NO_OFFSET, 16});
            to.add_variable({SHADER_VARIABLE_VECTOR4_ARRAY, c.to_count, id("v"), SHADER_VARIABLE_NO_OFFSET, 16});
            from.finalize_layout();
            to.finalize_layout();
            f32 *source = static_cast<f32 *>(from.value_pointer(SHADER_VARIABLE_VECTOR4_ARRAY, 0));
            // Integer division gives all four floats of an element the same number, 1 for the
            // first and 2 for the second, so the result shows which elements arrived. The bound
            // repeats the rule that count 0 has one element to fill.
            for (u32 i = 0; i < (c.from_count ? c.from_count : 1) * 4; ++i)
                source[i] = f32(i / 4 + 1);
            to.copy_matching_values(from);
            EXPECT_EQ(floats(to, SHADER_VARIABLE_VECTOR4_ARRAY, id("v"), u32(c.expected.size())), c.expected)
                << c.what;
        }
    }
    // The blocks live in the inner scope, so by now each of them must have returned its storage.
    EXPECT_EQ(allocator.live_blocks(), 0u);
}

TEST(ShaderVariableBlock, Setters)
{
    TestAllocator allocator;
    ShaderVariableBlock block(allocator);
    const ShaderVariableDeclaration declared[] = {
        {SHADER_VARIABLE_SCALAR, 1, id("s")},          {SHADER_VARIABLE_VECTOR2, 1, id("v2")},
        {SHADER_VARIABLE_VECTOR3, 1, id("v3")},        {SHADER_VARIABLE_VECTOR4, 1, id("v4")},
        {SHADER_VARIABLE_MATRIX4X4, 1, id("m")},       {SHADER_VARIABLE_INTEGER, 1, id("i")},
        {SHADER_VARIABLE_WORD, 1, id("w")},            {SHADER_VARIABLE_BOOLEAN, 1, id("b")},
        {SHADER_VARIABLE_MATRIX4X4_ARRAY, 2, id("ma")}, {SHADER_VARIABLE_VECTOR4_ARRAY, 3, id("va")},
    };
    for (const ShaderVariableDeclaration &d : declared)
        block.add_variable(d);
    block.finalize_layout();

    Matrix4x4 moved = Matrix4x4::identity();
    // Elements 12 to 14 hold the translation in the engine's layout. Transposed, element 12 goes
    // to 3, 13 to 7 and 14 to 11, while the 1 at 15 stays in place.
    moved.m[12] = 12, moved.m[13] = 13, moved.m[14] = 14;
    block.set_matrix4x4_by_name(id("m"), moved);
    const std::vector<f32> m = floats(block, SHADER_VARIABLE_MATRIX4X4, id("m"), 16);
    EXPECT_EQ((std::vector<f32>{m[3], m[7], m[11], m[15]}), (std::vector<f32>{12, 13, 14, 1}))
        << "the translation lands in the last column";
    // Had the matrix been copied without the transpose, the 12 would still be here.
    EXPECT_EQ(m[12], 0.0f);
    // The setter by index has to overwrite the whole matrix: the 12 stored at float 3 by the
    // earlier call becomes 0 again.
    block.set_matrix4x4(block.find(SHADER_VARIABLE_MATRIX4X4, id("m")), Matrix4x4::identity());
    EXPECT_EQ(floats(block, SHADER_VARIABLE_MATRIX4X4, id("m"), 16)[3], 0.0f);

    block.set_scalar_by_name(id("s"), 1.5f);
    block.set_vector2_by_name(id("v2"), 1, 2);
    block.set_vector3_by_name(id("v3"), {1, 2, 3});
    // The index setters expect the position within the type, which is what find() returns, and not
    // an index into all declarations.
    block.set_vector4(block.find(SHADER_VARIABLE_VECTOR4, id("v4")), {1, 2, 3, 4});
    block.set_integer_by_name(id("i"), -3);
    block.set_word_by_name(id("w"), 0xdeadbeef);
    block.set_bool_by_name(id("b"), true);
    EXPECT_EQ(read<f32>(block, SHADER_VARIABLE_SCALAR, id("s")), 1.5f);
    EXPECT_EQ(floats(block, SHADER_VARIABLE_VECTOR2, id("v2"), 2), (std::vector<f32>{1, 2}));
    EXPECT_EQ(floats(block, SHADER_VARIABLE_VECTOR3, id("v3"), 3), (std::vector<f32>{1, 2, 3}));
    EXPECT_EQ(floats(block, SHADER_VARIABLE_VECTOR4, id("v4"), 4), (std::vector<f32>{1, 2, 3, 4}));
    EXPECT_EQ(read<i32>(block, SHADER_VARIABLE_INTEGER, id("i")), -3);
    EXPECT_EQ(read<u32>(block, SHADER_VARIABLE_WORD, id("w")), 0xdeadbeefu);
    // A boolean fills a full 32-bit word with 1 or 0, so it is read back as a u32.
    EXPECT_EQ(read<u32>(block, SHADER_VARIABLE_BOOLEAN, id("b")), 1u);
    block.set_bool_by_name(id("b"), false);
    EXPECT_EQ(read<u32>(block, SHADER_VARIABLE_BOOLEAN, id("b")), 0u);

    // By-name setters look only in their own type: "s" is no integer, so nothing changes.
    const std::vector<u8> before(block.values(), block.values() + block.value_size());
    block.set_integer_by_name(id("s"), 99);
    block.set_scalar_by_name(id("absent"), 2.0f);
    EXPECT_EQ(std::vector<u8>(block.values(), block.values() + block.value_size()), before);

    Matrix4x4 three[3] = {Matrix4x4::identity(), Matrix4x4::identity(), Matrix4x4::identity()};
    three[1].m[12] = 5;
    three[2].m[12] = 6; // past the declared count
    // The return value is the number of elements stored: three are offered, two are declared, and
    // the third is dropped. The 5 in the second matrix moves from element 12 to 3, hence float 16
    // + 3.
    EXPECT_EQ(block.set_matrix4x4_array_by_name(id("ma"), three, 3), 2u);
    EXPECT_EQ(floats(block, SHADER_VARIABLE_MATRIX4X4_ARRAY, id("ma"), 32)[16 + 3], 5.0f);
    EXPECT_EQ(block.set_matrix4x4_array_by_name(id("absent"), three, 3), 0u);
    const Vector4 one = {9, 9, 9, 9};
    // A shorter input writes only its own elements. The remaining two of "va" keep the zeros from
    // finalize_layout.
    EXPECT_EQ(block.set_vector4_array(0, &one, 1), 1u);
    EXPECT_EQ(floats(block, SHADER_VARIABLE_VECTOR4_ARRAY, id("va"), 12),
              (std::vector<f32>{9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(block.set_vector4_array_by_name(id("absent"), &one, 1), 0u);
}

TEST(ShaderVariableBlock, MergeFinalizeAndCopyInSourceOrderLetsTheLaterSourceWin)
{
    TestAllocator allocator;
    // The records' contents play no role; the checks below compare addresses. A set points at the
    // caller's records, so the array has to outlive the blocks that refer to it.
    const VolumeRecord volumes[2] = {};
    ShaderVariableBlock first(allocator), second(allocator), merged(allocator);
    first.add_variable({SHADER_VARIABLE_SCALAR, 1, id("shared")});
    first.add_variable({SHADER_VARIABLE_SCALAR, 1, id("only_first")});
    first.add_resource(id("T"));
    first.add_volume_set(id("probes"), volumes, 2);
    first.finalize_layout();
    first.set_scalar_by_name(id("shared"), 1);
    first.set_scalar_by_name(id("only_first"), 10);
    first.set_resource_by_name(id("T"), 5);

    second.add_variable({SHADER_VARIABLE_SCALAR, 1, id("shared")});
    // "shared" as an integer is a variable of its own beside the scalar. This is why the merged
    // block has three variables: the two scalars of the first source and this one.
    second.add_variable({SHADER_VARIABLE_INTEGER, 1, id("shared")});
    second.add_volume_set(id("probes"), volumes + 1, 1);
    second.finalize_layout();
    second.set_scalar_by_name(id("shared"), 2);
    second.set_integer_by_name(id("shared"), 3);

    // Merging brings over declarations without values. Both sources have to be merged before the
    // finalize, which gives the variables the storage that the copies write to.
    merged.merge_declarations(first);
    merged.merge_declarations(second);
    merged.finalize_layout();
    ASSERT_EQ(merged.names().size(), 3u);
    ASSERT_EQ(merged.resources().size(), 1u);
    EXPECT_EQ(merged.resources()[0].handle, SHADER_RESOURCE_NONE) << "the handle is not merged";
    // The copies run in source order, since each overwrites what it matches: "shared" is 1 after
    // this one and 2 after the next. "only_first" is absent from the second source and keeps its
    // 10.
    merged.copy_matching_values(first);
    EXPECT_EQ(merged.resources()[0].handle, 5u);
    merged.copy_matching_values(second);
    EXPECT_EQ(read<f32>(merged, SHADER_VARIABLE_SCALAR, id("shared")), 2.0f);
    EXPECT_EQ(read<f32>(merged, SHADER_VARIABLE_SCALAR, id("only_first")), 10.0f);
    EXPECT_EQ(read<i32>(merged, SHADER_VARIABLE_INTEGER, id("shared")), 3);
    EXPECT_EQ(merged.resources()[0].handle, 5u) << "the second source has no T";
    // Sets follow in source order; the first with a name wins.
    ASSERT_EQ(merged.volume_sets().size(), 2u);
    EXPECT_EQ(merged.find_volume_set(id("probes"))->records, volumes);
    EXPECT_EQ(merged.volume_sets()[1].records, volumes + 1);
    EXPECT_EQ(merged.find_volume_set(id("none")), nullptr);
}

} // namespace shader_variable_block_test
} // namespace ironfern
