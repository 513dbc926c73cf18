/*
 * Checks the two ways a render configuration makes choices: static branches, which pick a pass or
 * a fail list from platform, settings and caps, and compiled condition expressions, which call
 * intrinsics on the same tables. Both fixtures fill the global settings and caps in their
 * constructors and rely on the base fixture to create those globals first and shut them down last.
 * The branch tests read config text through a blob and compare the first element of the chosen
 * list. The expression tests compile text, run it against a chain of intrinsic arrays and compare
 * the resulting word or its failure flag.
 */
#include "render/render_config_conditions.h"

#include "foundation/expression_compiler.h"
#include "foundation/id_string.h"
#include "render/renderer_names.h"
#include "render_config_fixture.h"

namespace ironfern::render_test {
namespace {

class StaticBranchTest : public RenderGlobalsTest {
protected:
    // The rows of the condition table depend on these three values: quality is stored as the float
    // 2.0 and must match the plain 2 written in the config text.
    StaticBranchTest()
    {
        render_settings().add(id("ssao")).set_bool(true);
        render_settings().add(id("quality")).set_float(2.0f);
        render_caps().add(id("compute")).set_bool(true);
    }

    // The first element of the chosen list ("none" when the list gives none).
    std::string chosen(const Blob &blob, const char *name)
    {
        // Only the first element is read, so each list in the tables needs just one telling
        // string.
        ConstConfigValue list = static_branch_elements(blob[name], render_settings(), render_caps());
        return list.array_size() ? list.element(0).string_value() : "none";
    }
};

TEST_F(StaticBranchTest, ConditionTable)
{
    // "platform" and "platforms" compare differently: "win64" and "windows" both hold as a
    // platform, but in the platforms list "win" holds and "win64" does not. When both are present
    // platform alone decides, so "windows" passes beside an empty list and "ps4" fails beside
    // "win". In platform_other the empty render_settings would hold on its own, yet the failing
    // platform still sends the branch to "f". A render_settings that is no object, such as 3, does
    // not make the branch fail.
    Blob b(R"(
        platform_win64 = { type = "static_branch", platform = "win64", pass = ["p"], fail = ["f"] }
        platform_other = { type = "static_branch", platform = "ps4", render_settings = { }, pass = ["p"], fail = ["f"] }
        platforms_exact = { type = "static_branch", platforms = ["ps4", "win"], pass = ["p"], fail = ["f"] }
        platforms_win64 = { type = "static_branch", platforms = ["win64"], pass = ["p"], fail = ["f"] }
        platforms_empty = { type = "static_branch", platforms = [], pass = ["p"], fail = ["f"] }
        both_use_platform = { type = "static_branch", platform = "windows", platforms = [], pass = ["p"], fail = ["f"] }
        both_use_platform_fail = { type = "static_branch", platform = "ps4", platforms = ["win"], pass = ["p"], fail = ["f"] }
        no_condition = { type = "static_branch", pass = ["p"], fail = ["f"] }
        empty_settings = { type = "static_branch", render_settings = { }, pass = ["p"], fail = ["f"] }
        settings_match = { type = "static_branch", render_settings = { ssao = true, quality = 2 }, pass = ["p"], fail = ["f"] }
        settings_unknown = { type = "static_branch", render_settings = { absent = true }, pass = ["p"], fail = ["f"] }
        settings_not_object = { type = "static_branch", render_settings = 3, pass = ["p"], fail = ["f"] }
        caps_match = { type = "static_branch", render_caps = { compute = true }, pass = ["p"], fail = ["f"] }
        caps_fail = { type = "static_branch", render_caps = { compute = false }, pass = ["p"], fail = ["f"] }
        holds_without_pass = { type = "static_branch", fail = ["f"] }
        pass_not_array = { type = "static_branch", pass = "p" }
    )");
    struct Case {
        const char *name;
        const char *list;
    } const cases[] = {
        {"platform_win64", "p"},     {"platform_other", "f"},         {"platforms_exact", "p"},
        {"platforms_win64", "f"},    {"platforms_empty", "f"},        {"both_use_platform", "p"},
        {"both_use_platform_fail", "f"}, {"no_condition", "p"},       {"empty_settings", "p"},
        {"settings_match", "p"},     {"settings_unknown", "f"},       {"settings_not_object", "p"},
        {"caps_match", "p"},         {"caps_fail", "f"},              {"holds_without_pass", "none"},
        {"pass_not_array", "none"},
    };
    for (const Case &c : cases) {
        // Every row must first count as a static branch, even those with no condition or no usable
        // list.
        EXPECT_TRUE(is_static_branch(b[c.name])) << c.name;
        EXPECT_EQ(chosen(b, c.name), c.list) << c.name;
    }

    // The type must be the string "static_branch" inside an object: another type, a bare string
    // and an array holding the right word are all turned down.
    Blob other(R"(a = { type = "layer" }, b = "static_branch", c = { type = ["static_branch"] })");
    EXPECT_FALSE(is_static_branch(other["a"]));
    EXPECT_FALSE(is_static_branch(other["b"]));
    EXPECT_FALSE(is_static_branch(other["c"]));

    // The caller can name the two lists itself. The fixture sets compute to true, so asking for
    // false fails the condition and "fail_modifiers" is read.
    Blob modifiers(R"(m = { type = "static_branch", render_caps = { compute = false }, pass_modifiers = ["p"],
                            fail_modifiers = ["fm"] })");
    EXPECT_STREQ(static_branch_elements(modifiers["m"], render_settings(), render_caps(), "pass_modifiers",
                                        "fail_modifiers")
                     .element(0)
                     .string_value(),
                 "fm");
}

class RenderIntrinsicTest : public RenderGlobalsTest {
protected:
    RenderIntrinsicTest() : entries(*default_allocator())
    {
        RenderVariableTable &s = render_settings();
        s.add(id("density")).set_float(2.7f);
        s.add(id("negative")).set_float(-2.7f);
        s.add(id("on")).set_bool(true);
        s.add(id("off")).set_bool(false);
        s.add(id("mode")).set_string("fast");
        // An array of one float is still an array: the table below expects it to give 0, not 5.
        const f32 one[1] = {5.0f};
        s.add(id("weights")).set_float_array(one, 1);
        // Added without a value, which keeps "present but nil" apart from "absent" in the table.
        s.add(id("nothing"));
        render_caps().add(id("compute")).set_bool(true);
        render_caps().add(id("tessellation")).set_bool(true);
        render_caps().add(id("raytracing")).set_bool(false);
        // An entry of the shader side's own already in the array.
        entries.push_back({id("own_intrinsic"), &own, nullptr});
        register_render_condition_intrinsics(entries, render_settings(), render_caps(),
                                             render_globals_shader_profiles());
        // Filled after the registration, because that call adds entries in front and may move the
        // array; a pointer and a size taken earlier would be out of date.
        chain = {entries.data(), entries.size(), nullptr};
    }

    static u32 own(const u32 *, u32, void *) { return 42; }

    RenderConditionResult run(const char *text)
    {
        Array<u8> blob(*default_allocator());
        ExpressionCompileResult compiled = compile(blob, text);
        // Compilation has to succeed for every text given here, so a result that is not ok comes
        // from the evaluation and not from the compiler.
        EXPECT_EQ(compiled.status, i32(EXPRESSION_OK)) << text << ": " << (compiled.message ? compiled.message : "");
        return evaluate_render_condition(blob.data(), &chain, nullptr);
    }

    u32 value(const char *text)
    {
        RenderConditionResult r = run(text);
        EXPECT_TRUE(r.ok) << text;
        return r.value;
    }

    Array<RenderIntrinsic> entries;
    RenderIntrinsicNode chain{};
};

TEST_F(RenderIntrinsicTest, RegistrationGoesInFrontInOrder)
{
    // Five registered intrinsics plus the one that was already in the array.
    ASSERT_EQ(entries.size(), 6u);
    const char *names[] = {"render_setting", "render_setting_equal", "render_cap", "render_cap_equal", "on_profile",
                           "own_intrinsic"};
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(entries[i].name_id, id(names[i])) << names[i];
    // Each intrinsic carries its table as user data, so one that was handed the wrong table would
    // look up settings among the caps.
    EXPECT_EQ(entries[0].user_data, &render_settings());
    EXPECT_EQ(entries[2].user_data, &render_caps());
}

TEST_F(RenderIntrinsicTest, IntrinsicTable)
{
    // Floats are cut toward zero: 2.7 gives 2 and -2.7 gives -2 as an unsigned word. An absent
    // name is unequal even to 0, whereas a present array compares equal to 0. With several names,
    // (on, density) gives 0 although each alone is nonzero, and render_cap needs all its caps, so
    // (compute, raytracing) is 0. "density" is a setting, so render_cap does not find it. "ssao"
    // is not set in this fixture, so the long condition holds through its caps half.
    struct Case {
        const char *text;
        u32 value;
    } const cases[] = {
        {"render_setting(density)", 2},
        {"render_setting(negative)", u32(-2)},
        {"render_setting_equal(density, 2)", 1},
        {"render_setting_equal(density, 3)", 0},
        {"render_setting(on)", 1},
        {"render_setting(off)", 0},
        {"render_setting(absent)", 0},
        {"render_setting(mode) == fast", 1},
        {"render_setting_equal(mode, fast)", 1},
        {"render_setting_equal(mode, slow)", 0},
        {"render_setting_equal(absent, 0)", 0},
        {"render_setting_equal(on, 1)", 1},
        // Float arrays and nil have no scalar, in both forms.
        {"render_setting(weights)", 0},
        {"render_setting(nothing)", 0},
        {"render_setting_equal(weights, 0)", 1},
        {"render_setting(on, weights)", 0},
        {"render_setting(on, density)", 0},
        {"render_setting(on, on)", 1},
        {"render_setting()", 1},
        {"render_cap(compute, tessellation)", 1},
        {"render_cap(compute, raytracing)", 0},
        {"render_cap(compute, absent)", 0},
        {"render_cap_equal(compute, 1)", 1},
        {"render_cap(density)", 0},
        {"render_setting(ssao) || render_cap(compute) && !render_cap(raytracing)", 1},
        {"on_profile(D3D_SM_5_0, D3D_SM_4_0)", 0},
        {"own_intrinsic()", 42},
    };
    for (const Case &c : cases)
        EXPECT_EQ(value(c.text), c.value) << c.text;

    // Pushed after the registration and still seen, so the profile list is read when the condition
    // runs. One matching name among the arguments is enough.
    render_globals_shader_profiles().push_back(2);
    EXPECT_EQ(value("on_profile(GL_2_0, D3D_SM_5_0)"), 1u);
    EXPECT_EQ(value("on_profile(D3D_SM_4_0)"), 0u);
}

TEST_F(RenderIntrinsicTest, MachineFailuresAreNotOk)
{
    // An unknown name passes the compiler and fails only when the expression is evaluated.
    EXPECT_FALSE(run("no_such_intrinsic(1)").ok);
    // Seven arguments held by each of five nested calls need more than the 32 words of the stack.
    EXPECT_FALSE(run("render_cap(a, b, c, d, e, f, render_cap(a, b, c, d, e, f, render_cap(a, b, c, d, e, f, "
                     "render_cap(a, b, c, d, e, f, render_cap(a, b, c, d, e, f, g))))) == 0")
                     .ok);
    // The same shape with two levels fits on the stack, so the nesting depth is what fails above,
    // not the number of arguments or the unknown caps.
    EXPECT_TRUE(run("render_cap(a, b, c, d, e, f, render_cap(a, b, c, d, e, f, g))").ok);
    u8 wrong_version[10] = {1, 0, 1, 0, 8, 0, 0, 0, 0x00, 0x80};
    // Goes straight to the evaluator, without the compile step that run() would put in front.
    EXPECT_FALSE(evaluate_render_condition(wrong_version, &chain, nullptr).ok);
}

TEST_F(RenderIntrinsicTest, ResolverWalksTheChainAndHandsTheContextIntrinsicItsContext)
{
    // "render_setting" is repeated here on purpose: the first node of the chain must win, while
    // "late" can be found only by walking on to the second.
    RenderIntrinsic later[2] = {{id("render_setting"), &own, nullptr}, {id("late"), &own, nullptr}};
    RenderIntrinsicNode second{later, 2, nullptr};
    chain.next = &second;
    int marker = 0;
    // The two slots differ so that the last check can tell them apart: the context intrinsic must
    // receive the second one, the address of marker.
    void *context[2] = {nullptr, &marker};
    RenderIntrinsicResolver resolver{&chain, context};
    EXPECT_EQ(resolve_render_intrinsic(id("render_setting"), &resolver).context, &render_settings());
    EXPECT_EQ(resolve_render_intrinsic(id("late"), &resolver).function, &own);
    ResolvedIntrinsic none = resolve_render_intrinsic(id("missing"), &resolver);
    EXPECT_EQ(none.function, nullptr);
    EXPECT_EQ(none.context, nullptr);
    EXPECT_EQ(resolve_render_intrinsic(RENDER_CONTEXT_INTRINSIC_ID, &resolver).context, &marker);
}

} // namespace
} // namespace ironfern::render_test
