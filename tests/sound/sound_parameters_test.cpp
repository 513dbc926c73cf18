/*
 * Tests how parameter values drive a master: switch_condition_holds decides whether a switch child
 * may be taken, and modulate turns a chain of modulation records into a gain and a pitch ratio.
 * Both read their data from bytes made by the test writer. They differ when a parameter is listed
 * twice: conditions use its last value, modulation its first.
 */
#include "sound/sound_master_resource.h"
#include "sound/sound_parameters.h"
#include "writers/sound_master_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace ironfern {
namespace {

using Master = test::SoundMasterDescription;

constexpr u32 SPEED = 0x1001;
constexpr u32 RAIN = 0x1002;

// A switch node with one child per condition; the condition area is read through the master.
struct SwitchFixture {
    std::vector<u8> bytes;

    // Child i carries conditions[i], so a test addresses a condition by its position in the list
    // it passed.
    explicit SwitchFixture(const std::vector<Master::Condition> &conditions)
    {
        Master master;
        Master::Node node;
        node.type = SOUND_NODE_SWITCH;
        // Each child names node 0, the switch itself. Only the conditions are evaluated here and
        // the graph is neither walked nor checked, so the target does not matter.
        for (const Master::Condition &condition : conditions)
            node.switch_children.push_back({0, true, condition});
        master.nodes.push_back(node);
        bytes = test::write_sound_master(master);
    }
    bool holds(u32 child, std::vector<SoundParameterValue> parameters)
    {
        // The view is made on each call over the bytes the fixture owns.
        const SoundMasterResource master(bytes.data());
        return switch_condition_holds(master.switch_conditions(0), master.switch_child(0, child).condition,
                                      parameters.data(), u32(parameters.size()));
    }
};

TEST(SoundConditions, TermsCompareTheLastValueOfTheirParameter)
{
    // The last two cases use comparison codes outside the known set. They must be false even
    // though their value equals SPEED.
    struct Case {
        u32 comparison;
        f32 value;
        bool holds;
    };
    // SPEED is 5.
    const Case cases[] = {{SOUND_EQUAL, 5, true},         {SOUND_EQUAL, 4, false},  {SOUND_NOT_EQUAL, 4, true},
                          {SOUND_NOT_EQUAL, 5, false},    {SOUND_LESS, 6, true},    {SOUND_LESS, 5, false},
                          {SOUND_LESS_EQUAL, 5, true},    {SOUND_GREATER, 4, true}, {SOUND_GREATER, 5, false},
                          {SOUND_GREATER_EQUAL, 5, true}, {6, 5, false},            {0xffffffffu, 5, false}};
    std::vector<Master::Condition> conditions;
    for (const Case &c : cases)
        conditions.push_back({{{{SPEED, c.comparison, c.value}}}});
    SwitchFixture fixture(conditions);
    for (u32 i = 0; i < std::size(cases); ++i) {
        // SPEED is listed as 1 and then as 5. The first case, equal to 5, holds only because the
        // later entry counts.
        EXPECT_EQ(fixture.holds(i, {{SPEED, 1.0f}, {RAIN, 0.0f}, {SPEED, 5.0f}}), cases[i].holds) << "case " << i;
    }
}

TEST(SoundConditions, MissingOrUnsetParametersMakeEveryTermFalse)
{
    std::vector<Master::Condition> conditions;
    // Steps through the comparisons as consecutive numbers, so SOUND_NOT_EQUAL is covered too: a
    // missing parameter does not count as different.
    for (u32 comparison = SOUND_EQUAL; comparison <= SOUND_GREATER_EQUAL; ++comparison)
        conditions.push_back({{{{RAIN, comparison, 1.0f}}}});
    SwitchFixture fixture(conditions);
    for (u32 i = 0; i < conditions.size(); ++i) {
        EXPECT_FALSE(fixture.holds(i, {{SPEED, 1.0f}})) << "comparison " << i;
        // FLT_MAX marks a value as unset. Compared as a plain number it would be greater than 1
        // and make some of these terms true.
        EXPECT_FALSE(fixture.holds(i, {{RAIN, FLT_MAX}})) << "comparison " << i;
        // The last entry counts, so an unset value after a set one still refuses.
        EXPECT_FALSE(fixture.holds(i, {{RAIN, 1.0f}, {RAIN, FLT_MAX}})) << "comparison " << i;
    }
}

TEST(SoundConditions, GroupsAreAlternativesOfAllTheirTerms)
{
    // Reads as (SPEED > 3 and RAIN == 1) or SPEED < 0.
    const Master::Condition either_or = {{{{SPEED, SOUND_GREATER, 3}, {RAIN, SOUND_EQUAL, 1}}, {{SPEED, SOUND_LESS, 0}}}};
    const Master::Condition empty_group = {{{}}};
    const Master::Condition no_group = {};
    SwitchFixture fixture({either_or, empty_group, no_group});
    EXPECT_TRUE(fixture.holds(0, {{SPEED, 4}, {RAIN, 1}}));
    EXPECT_FALSE(fixture.holds(0, {{SPEED, 4}, {RAIN, 0}}));
    // RAIN is missing and fails the first group, but -1 < 0 satisfies the second on its own.
    EXPECT_TRUE(fixture.holds(0, {{SPEED, -1}}));
    // A group without terms has nothing that can fail, so it holds even with no parameters.
    // Without any group, as in the next check, no alternative can hold.
    EXPECT_TRUE(fixture.holds(1, {}));
    EXPECT_FALSE(fixture.holds(2, {{SPEED, 4}}));
    // SOUND_NONE means the child is unconditional, which must be settled before either null
    // pointer is read.
    EXPECT_TRUE(switch_condition_holds(nullptr, SOUND_NONE, nullptr, 0));
}

TEST(SoundModulation, SumsBecomeGainAndRatio)
{
    Master master;
    // 0: SPEED on volume, flat 6 dB; 1: unknown target; 2: SPEED on pitch, 0..1200 cents over 0..1;
    // 3: RAIN on volume (never given).
    Master::Modulation volume{1, SPEED, SOUND_MODULATION_VOLUME, 10.0f, {{0, 6}}, false};
    // The value 100 would show in either result if it were counted. The record must be passed over
    // while the chain goes on to the pitch record behind it.
    Master::Modulation unknown{2, SPEED, 0x12345678, 1.0f, {{0, 100}}, false};
    Master::Modulation pitch{3, SPEED, SOUND_MODULATION_PITCH, 10.0f, {{0, 0}, {1, 1200}}, false};
    // Ends the chain. If a missing parameter were read as 0, the flat -40 dB would pull the gain
    // far below the expected value.
    Master::Modulation missing{SOUND_NONE, RAIN, SOUND_MODULATION_VOLUME, 1.0f, {{0, -40}}, false};
    master.modulations = {volume, unknown, pitch, missing};
    std::vector<u8> bytes = test::write_sound_master(master);
    const SoundMasterResource resource(bytes.data());

    // The first entry of an id counts: SPEED is 10, so the pitch curve is read at 10 / 10 = 1.
    const SoundParameterValue parameters[] = {{SPEED, 10.0f}, {SPEED, 0.0f}};
    const SoundModulationResult result = modulate(resource, 0, parameters, 2);
    // Decibels become gain as 10^(6 / 20), about 1.995.
    EXPECT_NEAR(result.gain, std::pow(10.0f, 6.0f / 20.0f), 1e-5f);
    // 1200 cents are one octave, so the ratio is 2^(1200 / 1200) = 2. Had the second SPEED entry
    // counted, the curve would give 0 cents and a ratio of 1.
    EXPECT_NEAR(result.ratio, 2.0f, 1e-5f);

    // Starting at record 2 leaves out the 6 dB of record 0, and RAIN is still missing, so the gain
    // stays neutral.
    const SoundModulationResult from_pitch_on = modulate(resource, 2, parameters, 2);
    EXPECT_FLOAT_EQ(from_pitch_on.gain, 1.0f);
    const SoundModulationResult none = modulate(resource, SOUND_NONE, parameters, 2);
    EXPECT_FLOAT_EQ(none.gain, 1.0f);
    EXPECT_FLOAT_EQ(none.ratio, 1.0f);
}

} // namespace
} // namespace ironfern
