// The substep clock of the physics update: the number and length of substeps and what is carried to the next
// frame, checked against the rule worked out by hand for each case.
#include "physics/fixed_steps.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace fixed_steps_test {

TEST(FixedStepsTest, SubstepsAndCarriedTimeFollowTheFrequencyAndTheCap)
{
    struct Case {
        const char *what;
        f32 carried;
        f32 dt;
        i32 frequency;
        i32 max_substeps;
        i32 substeps;
        f32 step;
        f32 carried_after;
    };
    const f32 sixtieth = 1.0f / 60.0f;
    const Case cases[] = {
        {"two fixed steps", 0.0f, 1.0f / 30.0f, 60, 4, 2, sixtieth, 0.0f},
        {"less than a step: one step of the frame", 0.0f, 0.005f, 60, 4, 1, 0.005f, 0.0f},
        {"one step and the rest carried", 0.0f, 0.025f, 60, 4, 1, sixtieth, 0.025f - sixtieth},
        {"capped: only the remainder below a step stays", 0.0f, 0.11f, 60, 4, 4, sixtieth, 0.11f - 6 * sixtieth},
        {"nothing accumulated", 0.0f, 0.0f, 60, 4, 0, 0.0f, 0.0f},
        {"no substeps allowed: cut back every update", 0.05f, 0.0f, 60, 0, 0, sixtieth, std::fmod(0.05f, sixtieth)},
        {"no substeps and nothing accumulated stays zero", 0.0f, 0.0f, 60, 0, 0, 0.0f, 0.0f},
        {"frequency 0: one step of everything", 0.5f, 0.25f, 0, 4, 1, 0.75f, 0.0f},
    };
    for (const Case &c : cases) {
        FixedSteps steps;
        steps.accumulator = c.carried;
        EXPECT_FLOAT_EQ(steps.begin(c.dt, c.frequency), c.step) << c.what;
        i32 taken = 0;
        bool last = false;
        while (steps.next(c.max_substeps, last)) {
            ++taken;
            EXPECT_EQ(last, taken == c.substeps) << c.what << " substep " << taken;
        }
        steps.end(c.max_substeps);
        EXPECT_EQ(taken, c.substeps) << c.what;
        EXPECT_NEAR(steps.accumulator, c.carried_after, 1e-5f) << c.what;
    }
}

} // namespace fixed_steps_test
} // namespace ironfern
