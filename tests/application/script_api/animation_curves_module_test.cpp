// The AnimationCurves script module over resources of the boot package: looking a resource up by name or id,
// sampling each value type into its results, missing records, a damaged resource refused at load, and a first
// argument that is not a curves resource.
#include "animation/animation_curves_resource.h"
#include "application_module_fixture.h"
#include "foundation/id_string.h"
#include "support/log_lines.h"
#include "writers/animation_curves_writer.h"

#include <algorithm>

namespace ironfern::application_test {
namespace animation_curves_module_test {

class CurvesScript : public AppScript {
public:
    void boot_curves()
    {
        // Four halves make a quaternion of length 1 (4 * 0.25), so normalising it would not change
        // the expected w of 0.5.
        const f32 h = 0.5f;
        // A record is an object, a name, its value types and its keys; a key is a time followed by
        // the numbers of all types in order. For "misc" that is 1 + 2 + 4 + 0 + 16 = 23 numbers,
        // type -1 taking none.
        const std::vector<u8> curves = test::write_animation_curves_resource({
            {"lamp", "glow", {0}, {{0, 0}, {2, 10}}},
            // Vector3 and quaternion: three numbers and one Vector4.
            {"lamp", "pose", {2, 5}, {{0, 1, 2, 3, h, h, h, h}}},
            {"lamp", "misc", {1, 3, -1, 4}, {{0, 1, 2, 3, 4, 5, 6, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 4, 5, 6, 1}}},
        });
        // One byte less leaves the last record's keys running past the end, which is the reason
        // the refusal names.
        std::vector<u8> damaged = curves;
        damaged.pop_back();
        boot("", EMPTY_BOOT_SCRIPT,
             {{AnimationCurvesResource::RESOURCE_TYPE, IdString64("curves/lamp").id, curves},
              {AnimationCurvesResource::RESOURCE_TYPE, IdString64("curves/damaged").id, damaged}});
    }
    // Needs boot_curves first. Samples twice: once to collect the values, once to count them with
    // select, which would also count a trailing nil. The count comes first in the text, so "1 2.5"
    // is one result of 2.5.
    std::string sample(const std::string &arguments)
    {
        return run("local AnimationCurves, Vector4 = ironfern.AnimationCurves, ironfern.Vector4\n"
                   "local c = AnimationCurves('curves/lamp')\n"
                   "local r = {AnimationCurves.sample(c, " +
                   arguments +
                   ")}\n"
                   "local out = {select('#', AnimationCurves.sample(c, " +
                   arguments +
                   "))}\n"
                   "for i = 1, #r do out[#out + 1] = type(r[i]) == 'number' and string.format('%g', r[i]) or "
                   "tostring(r[i]) end\n"
                   "return table.concat(out, ' ')");
    }
};

TEST(AnimationCurvesModule, SamplesEveryValueTypeIntoItsResults)
{
    CurvesScript s;
    s.boot_curves();
    // 0.5 is a quarter of the way from key (0, 0) to key (2, 10), so blending gives 2.5. With true
    // as the last argument the earlier key's 0 is held, and time 9, past the last key, gives that
    // key's 10.
    EXPECT_EQ(s.sample("'lamp', 'glow', 0.5"), "1 2.5");
    EXPECT_EQ(s.sample("'lamp', 'glow', 0.5, true"), "1 0");
    EXPECT_EQ(s.sample("ironfern.IdString32('lamp'), IdString64('glow'), 9"), "1 10");
    // A missing record gives no results at all, not a nil.
    EXPECT_EQ(s.sample("'lamp', 'absent', 1"), "0");

    // Vector3 then quaternion: three numbers and a Vector4 temporary.
    EXPECT_EQ(s.run("local AnimationCurves, Vector4 = ironfern.AnimationCurves, ironfern.Vector4\n"
                    "local x, y, z, q = AnimationCurves.sample(AnimationCurves('curves/lamp'), 'lamp', 'pose', 0)\n"
                    "return x, y, z, Vector4.w(q), select('#', AnimationCurves.sample(AnimationCurves("
                    "IdString64('curves/lamp')), 'lamp', 'pose', 0))"),
              "1,2,3,0.5,4");
    // Vector2, Vector4, none, Matrix4x4: two numbers, four numbers, nothing and a matrix.
    EXPECT_EQ(s.run("local AnimationCurves = ironfern.AnimationCurves\n"
                    "local r = {AnimationCurves.sample(AnimationCurves('curves/lamp'), 'lamp', 'misc', 0)}\n"
                    "return #r, r[1], r[6], Vector3.x(Matrix4x4.translation(r[7])), "
                    "Vector3.z(Matrix4x4.translation(r[7]))"),
              "7,1,6,4,6");
}

TEST(AnimationCurvesModule, ADamagedResourceIsRefusedAndOtherValuesAreNoCurves)
{
    CurvesScript s;
    // Must exist before the boot, since the damaged resource is refused while the boot package
    // loads.
    test::LogLines log;
    s.boot_curves();
    const std::string refusal = "Animation: animation_curves `" +
                                std::string(format_id64(IdString64("curves/damaged"))) +
                                "` is refused: a record's keys pass its end";
    // Counts the exact text, so the refusal must appear once while other errors do not matter.
    EXPECT_EQ(std::count(log.errors.begin(), log.errors.end(), refusal), 1);
    EXPECT_EQ(s.run("return ironfern.AnimationCurves('curves/damaged'), ironfern.AnimationCurves('curves/none')"),
              "nil,nil");
    // The last value is the name of a loaded resource, yet sample does not look names up; only
    // AnimationCurves() does.
    for (const char *value : {"nil", "1", "Vector3(1, 2, 3)", "'curves/lamp'"}) {
        const std::string result =
            s.run(std::string("return ironfern.AnimationCurves.sample(") + value + ", 'lamp', 'glow', 0)");
        EXPECT_NE(result.find("error: "), std::string::npos) << value;
        EXPECT_NE(result.find("expected an AnimationCurvesResource"), std::string::npos) << result;
    }
}

} // namespace animation_curves_module_test
} // namespace ironfern::application_test
