#include "foundation/config_value.h"
#include "support/config_dump.h"
#include "support/test_allocator.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace ironfern {
namespace config_value_test {

using test::config_dump;
using test::config_parse_exact;

// A tree read from text on a leak-checked allocator.
struct Tree {
    explicit Tree(test::TestAllocator &a, const char *text) : value(a)
    {
        EXPECT_EQ(config_parse_exact(text, value), "") << text;
    }
    ConfigValue value;
};

TEST(ConfigValue, SettersShapeTheirPayloads)
{
    test::TestAllocator a;
    ConfigValue v(a);
    EXPECT_TRUE(v.is_nil());
    EXPECT_EQ(v.allocator(), &a);

    const DynamicString &s = v.set_string("abc");
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s.capacity(), 10u);
    EXPECT_STREQ(v.c_str(), "abc");

    // A given length may hold NUL bytes; the payload still ends in one.
    v.set_string("a\0b", 3);
    EXPECT_EQ(v.string_length(), 3u);
    EXPECT_EQ(std::memcmp(v.c_str(), "a\0b\0", 4), 0);

    EXPECT_EQ(v.set_array(3).capacity(), 10u);
    u64 before = a.allocations();
    Array<ConfigValue> &empty = v.set_array(0);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(a.allocations(), before + 1) << "set_array(0) allocates the payload only";

    ConfigObject &object = v.set_object(16);
    EXPECT_EQ(object.bucket_count(), 16u);
    EXPECT_EQ(object.slot_count(), 22u);
    EXPECT_EQ(v.set_object(0).slot_count(), 0u);

    v.set_number(3);
    EXPECT_TRUE(v.is_number());
    EXPECT_EQ(v.number(), 3.0);
    v.set_bool(true);
    EXPECT_TRUE(v.bool_value());
    // Typed reads of another kind answer the empty form.
    EXPECT_EQ(v.number(), 0.0);
    EXPECT_STREQ(v.c_str(), "");
    EXPECT_EQ(v.array_size(), 0u);
}

TEST(ConfigValue, SetStringFromItsOwnText)
{
    test::TestAllocator a;
    ConfigValue v(a);
    v.set_string("hello world");
    v.set_string(v.c_str() + 6);
    EXPECT_STREQ(v.c_str(), "world");
}

TEST(ConfigValue, ReleaseKeepsTheAllocatorAndFreesEveryBlock)
{
    test::TestAllocator a;
    ConfigValue v(a);
    v.set_bool(true);
    v.release();
    EXPECT_TRUE(v.is_nil());
    EXPECT_EQ(v.allocator(), &a);

    Tree t(a, "a = [1 [2 3] {b = [\"x\" \"y\"]}] c = {d = {e = \"text\"}}");
    EXPECT_GT(a.live_blocks(), 0u);
    t.value.release();
    EXPECT_EQ(a.live_blocks(), 0u);
    EXPECT_EQ(t.value.allocator(), &a);
}

// Hands out malloc blocks and frees them all at once when destroyed, like scratch memory; counts deallocate calls.
class BulkTestAllocator : public Allocator {
public:
    BulkTestAllocator() : Allocator(nullptr) {}
    ~BulkTestAllocator() override
    {
        for (void *p : m_blocks)
            std::free(p);
    }
    MemoryBlock allocate(u64 size, u32 alignment) override
    {
        void *p = std::aligned_alloc(alignment < 16 ? 16 : alignment, (size + 15) / 16 * 16);
        m_blocks.push_back(p);
        return {p, 0};
    }
    u64 deallocate(void *p) override
    {
        deallocate_calls += p != nullptr;
        return 0;
    }
    u64 allocated_size(void *) override { return 0; }
    bool frees_in_bulk() override { return true; }

    u64 deallocate_calls = 0;

private:
    std::vector<void *> m_blocks;
};

TEST(ConfigValue, ReleaseOnScratchMemoryDoesNotWalkTheTree)
{
    BulkTestAllocator bulk;
    {
        ConfigValue v(bulk);
        EXPECT_EQ(config_parse_exact("a = [1 \"two\" {b = {c = \"d\"}}] e = \"f\"", v), "");
        u64 before = bulk.deallocate_calls; // the reader's own scratch text went back
        v.release();
        EXPECT_TRUE(v.is_nil());
        EXPECT_EQ(v.allocator(), &bulk);
        EXPECT_EQ(bulk.deallocate_calls, before) << "nothing below the root is visited";
        v.member("x").set_string("y");
    }
}

TEST(ConfigValue, StringsOnScratchMemoryKeepTheirTextAndCapacityThroughReplacement)
{
    // On memory that frees in bulk a string's text may share its payload's block: each length must still get the
    // capacity it gets elsewhere, keep its bytes, and be replaceable, by its own text too.
    const std::string lengths[] = {"", "a", "123456789", "1234567890", "12345678901", std::string(300, 'z'),
                                   std::string("nul\0inside", 10)};
    for (const std::string &text : lengths) {
        BulkTestAllocator bulk;
        test::TestAllocator heap;
        ConfigValue on_bulk(bulk);
        ConfigValue on_heap(heap);
        on_bulk.set_string(text.data(), u32(text.size()));
        on_heap.set_string(text.data(), u32(text.size()));
        ASSERT_EQ(std::string(on_bulk.c_str(), on_bulk.string_length()), text);
        EXPECT_EQ(on_bulk.string()->capacity(), on_heap.string()->capacity()) << text.size();
        EXPECT_EQ(on_bulk.c_str()[text.size()], '\0');
        // Replaced by a longer text taken from its own, then by a shorter one.
        std::string longer = text + text + "+";
        on_bulk.set_string(on_bulk.c_str(), u32(text.size()));
        std::string twice = std::string(on_bulk.c_str(), on_bulk.string_length()) + text + "+";
        on_bulk.set_string(twice.data(), u32(twice.size()));
        EXPECT_EQ(std::string(on_bulk.c_str(), on_bulk.string_length()), longer);
        on_bulk.set_string("x");
        EXPECT_STREQ(on_bulk.c_str(), "x");
    }
    // Strings read from text, beside each other in one tree, keep their own bytes when one of them is replaced.
    BulkTestAllocator bulk;
    ConfigValue v(bulk);
    ASSERT_EQ(config_parse_exact("a = \"first\" b = [\"\" \"second text, longer than the others\"] c = \"3\"", v),
              "");
    v.member("a").set_string("replaced by a text that needs more room than the first");
    EXPECT_EQ(config_dump(v), "{a:\"replaced by a text that needs more room than the first\",b:[\"\",\"second text, "
                              "longer than the others\"],c:\"3\"}");
}

TEST(ConfigValue, OperationsOfTheOtherKindReplaceTheValue)
{
    test::TestAllocator a;
    ConfigValue v(a);
    v.set_number(5);
    ConfigValue &m = v.member("a");
    EXPECT_TRUE(m.is_nil());
    EXPECT_EQ(config_dump(v), "{a:null}");

    v.element(4);
    EXPECT_EQ(config_dump(v), "[null,null,null,null,null]");
    v.append_element().set_number(1);
    EXPECT_EQ(v.array_size(), 6u);
    EXPECT_EQ(config_dump(v.element(5)), "1");
    // element() inside the size does not grow the array.
    v.element(2).set_bool(false);
    EXPECT_EQ(v.array_size(), 6u);

    EXPECT_EQ(v.find_member("a"), nullptr) << "not an object any more";
}

TEST(ConfigValue, ElementAtTheLastIndexDoesNotWrap)
{
    // 0xffffffff + 1 elements cannot be counted: the request ends the process like any refused allocation,
    // instead of resizing to 0 and writing past the block.
    EXPECT_DEATH(
        {
            test::TestAllocator a;
            ConfigValue v(a);
            v.element(0xffffffffu).set_number(1);
        },
        "");
}

TEST(ConfigValue, NullValueIsSharedNilWithoutAllocator)
{
    const ConfigValue &n = ConfigValue::null_value();
    EXPECT_TRUE(n.is_nil());
    EXPECT_EQ(n.allocator(), nullptr);
    EXPECT_EQ(&n, &ConfigValue::null_value());
}

TEST(ConfigValue, Merge)
{
    struct Case {
        const char *target;
        const char *source;
        const char *expected;
    };
    const Case cases[] = {
        // Nested objects merge member by member.
        {"a = {y = 2}", "a = {x = 1}", "{a:{x:1,y:2}}"},
        // Any other kind replaces, whatever was there.
        {"a = {y = 2}", "a = 1", "{a:1}"},
        {"a = 1", "a = {x = 1}", "{a:{x:1}}"},
        // Arrays are replaced, not concatenated.
        {"a = [1 2 3]", "a = [4]", "{a:[4]}"},
        // Deep merge keeps untouched branches.
        {"a = {b = {c = 1 d = 2} e = 3}", "a = {b = {c = 9}}", "{a:{b:{c:9,d:2},e:3}}"},
        // A non-object source changes nothing.
        {"a = 1", "[1 2]", "{a:1}"},
        // A non-object target becomes an object.
        {"[1 2]", "a = 1", "{a:1}"},
    };
    for (const Case &c : cases) {
        test::TestAllocator a;
        Tree target(a, c.target);
        Tree source(a, c.source);
        target.value.merge(source.value);
        EXPECT_EQ(config_dump(target.value), c.expected) << c.target << " <- " << c.source;
        EXPECT_EQ(config_dump(source.value), config_dump(Tree(a, c.source).value)) << "the source is unchanged";
    }
}

TEST(ConfigValue, MergeFromItselfOrInsideItself)
{
    test::TestAllocator a;
    // Twenty members in a: merging a into the root adds so many members that the root's map rehashes, which would
    // free the storage a lives in if the merge read from it while inserting.
    std::string text = "a = {";
    for (int i = 0; i < 20; ++i)
        text += "k" + std::to_string(i) + " = " + std::to_string(i) + " ";
    text += "} z = 1";
    Tree t(a, text.c_str());
    t.value.merge(*t.value.find_member("a"));
    EXPECT_EQ(t.value.object()->size(), 22u);
    EXPECT_EQ(config_dump(*t.value.find_member("k7")), "7");
    EXPECT_EQ(t.value.find_member("a")->object()->size(), 20u);

    std::string before = config_dump(t.value);
    t.value.merge(t.value);
    EXPECT_EQ(config_dump(t.value), before);
}

TEST(ConfigValue, AssignCopiesDeeplyAndKeepsSlotOrder)
{
    test::TestAllocator a;
    test::TestAllocator b;
    Tree source(a, "x = 1 y = {p = [1 \"two\" {q = true}]} z = \"s\" w = 2 v = 3");
    ConfigValue copy(b);
    copy.assign(source.value);
    EXPECT_EQ(config_dump(copy), config_dump(source.value));
    // The copy lives on its own allocator and iterates in the source's order.
    EXPECT_EQ(copy.allocator(), &b);
    EXPECT_EQ(copy.find_member("y")->allocator(), &b);
    std::string source_order, copy_order;
    for (const auto &e : *source.value.object())
        source_order += e.key.c_str();
    for (const auto &e : *copy.object())
        copy_order += e.key.c_str();
    EXPECT_EQ(copy_order, source_order);
    EXPECT_EQ(copy.object()->bucket_count(), source.value.object()->bucket_count());

    // Nothing is shared: releasing the source leaves the copy whole.
    source.value.release();
    EXPECT_EQ(config_dump(copy), "{v:3,w:2,x:1,y:{p:[1,\"two\",{q:true}]},z:\"s\"}");

    // The copy constructor copies onto the source's allocator.
    ConfigValue constructed(copy);
    EXPECT_EQ(constructed.allocator(), &b);
    EXPECT_EQ(config_dump(constructed), config_dump(copy));
}

TEST(ConfigValue, AssignFromItselfOrADescendant)
{
    test::TestAllocator a;
    Tree t(a, "a = {b = {c = [1 2 {d = \"deep\"}]}}");
    t.value.assign(t.value);
    EXPECT_EQ(config_dump(t.value), "{a:{b:{c:[1,2,{d:\"deep\"}]}}}");

    // The descendant is part of what assign releases: it must be copied first.
    t.value.assign(*t.value.find_member("a")->find_member("b"));
    EXPECT_EQ(config_dump(t.value), "{c:[1,2,{d:\"deep\"}]}");

    ConfigValue &c = t.value.member("c");
    c.assign(c.element(2));
    EXPECT_EQ(config_dump(t.value), "{c:{d:\"deep\"}}");

    // And the other way round: an element takes a copy of the array that holds it.
    Tree u(a, "[1 2]");
    u.value.element(0).assign(u.value);
    EXPECT_EQ(config_dump(u.value), "[[1,2],2]");
}

TEST(ConfigValue, ParsedTreeOwnsItsBlocks)
{
    test::TestAllocator a;
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += "m" + std::to_string(i) + " = {s = \"text " + std::to_string(i) + "\" n = [1 2 3]} ";
    u64 before = a.allocations();
    Tree t(a, text.c_str());
    EXPECT_LT(a.allocations() - before, 40u) << "payloads come from a few large blocks";
    const std::string dump = config_dump(t.value);

    // Every level answers the allocator given, and what is made from there lives on it, apart from the tree.
    ConfigValue &m = t.value.member("m7");
    EXPECT_EQ(t.value.allocator(), &a);
    EXPECT_EQ(m.allocator(), &a);
    EXPECT_EQ(m.member("n").element(1).allocator(), &a);
    ConfigValue copy(m);
    ConfigValue assigned(*m.allocator());
    assigned.assign(m);

    // Edits inside the tree reuse its blocks: repeating them takes nothing more from the allocator.
    auto edit = [&](int i) {
        ConfigValue &e = t.value.member("m1");
        e.member("s").set_string(i % 2 ? "a longer text than before, some forty bytes" : "short");
        e.member("n").append_element().set_number(i);
        e.member("n").array()->resize(3);
        e.member(i % 2 ? "added_with_a_long_key_name_past_the_inline_part" : "x").set_object(0);
        e.object()->remove(i % 2 ? "x" : "added_with_a_long_key_name_past_the_inline_part");
        ConfigValue &sub = t.value.member("m2");
        sub.assign(t.value.member("m3"));
    };
    for (int i = 0; i < 10; ++i)
        edit(i);
    u64 live = a.live_blocks();
    u64 bytes = a.bytes();
    for (int i = 10; i < 1000; ++i)
        edit(i);
    EXPECT_EQ(a.live_blocks(), live);
    EXPECT_EQ(a.bytes(), bytes);

    // Text read into a value inside the tree joins it; read into the root, it replaces the tree.
    EXPECT_EQ(config_parse_exact("inner = [1 {deep = \"x\"}]", t.value.member("m4")), "");
    EXPECT_EQ(config_dump(*t.value.find_member("m4")), "{inner:[1,{deep:\"x\"}]}");
    EXPECT_EQ(config_parse_exact(text, t.value), "");
    EXPECT_EQ(config_dump(t.value), dump);

    t.value.release();
    EXPECT_EQ(t.value.allocator(), &a);
    EXPECT_EQ(config_dump(copy), "{n:[1,2,3],s:\"text 7\"}") << "a copy outlives the tree";
    EXPECT_EQ(config_dump(assigned), config_dump(copy));
    copy.release();
    assigned.release();
    EXPECT_EQ(a.live_blocks(), 0u);
}

TEST(ConfigValue, ParsedRootChangedFromWithinItself)
{
    test::TestAllocator a;
    // Each operation releases the root's blocks while reading something that lives in them.
    struct Case {
        const char *text;
        void (*change)(ConfigValue &root);
        const char *expected;
    };
    const Case cases[] = {
        {"[\"abc\" 2]", [](ConfigValue &r) { r.set_string(r.element(0).c_str()); }, "\"abc\""},
        {"[{k = 1} 2]", [](ConfigValue &r) { r.merge(r.element(0)); }, "{k:1}"},
        {"[{k = [1 2]} 2]", [](ConfigValue &r) { r.assign(r.element(0)); }, "{k:[1,2]}"},
        {"a = 1", [](ConfigValue &r) { r.append_element().set_number(5); }, "[5]"},
        {"a = {b = 2}", [](ConfigValue &r) { r.merge(*r.find_member("a")); }, "{a:{b:2},b:2}"},
        {"a = 1", [](ConfigValue &r) { r.set_bool(true); }, "true"},
    };
    for (const Case &c : cases) {
        {
            Tree t(a, c.text);
            c.change(t.value);
            EXPECT_EQ(config_dump(t.value), c.expected) << c.text;
            EXPECT_EQ(t.value.allocator(), &a);
            t.value.member("after").set_string("edit");
        }
        EXPECT_EQ(a.live_blocks(), 0u) << c.text;
    }
}

TEST(ConfigValue, ArrayPushBackCopiesOntoTheArraysAllocator)
{
    test::TestAllocator a;
    test::TestAllocator b;
    Tree source(b, "x = [1 2]");
    Array<ConfigValue> elements(a);
    elements.push_back(source.value);
    elements.push_back(elements[0]);
    EXPECT_EQ(elements[1].allocator(), &a);
    EXPECT_EQ(config_dump(elements[1]), "{x:[1,2]}");
    elements.resize(1);
    EXPECT_EQ(config_dump(elements[0]), "{x:[1,2]}");
}

} // namespace config_value_test
} // namespace ironfern
