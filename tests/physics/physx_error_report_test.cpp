// The filter between the simulation library's reports and the log: which codes and messages are shown, at which
// level, in which format, and which are dropped without a trace.
#include "foundation/log.h"
#include "physics/physx_error_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ironfern {
namespace physx_error_report_test {

struct Line {
    LogLevel level;
    std::string text;
};

// Info lines too, which the shared recorder does not keep.
struct AllLines {
    std::vector<Line> lines;
    // The sink keeps this object's address as its user pointer, so a recorder must stay where it
    // was built until its destructor has run.
    AllLines() { set_log_sink(&record, this); }
    // No earlier sink is put back, so a recorder that ends inside another's lifetime would leave
    // the outer one without lines.
    ~AllLines() { set_log_sink(nullptr, nullptr); }
    static void record(LogLevel level, const char *category, const char *text, void *user)
    {
        // The joined category is why expected lines start with "Physx: PhysX: ": the first word is
        // the category, the second belongs to the text.
        static_cast<AllLines *>(user)->lines.push_back({level, std::string(category) + ": " + text});
    }
};

TEST(PhysXErrorReportTest, ReportsAreShownOrDroppedByCodeAndMessage)
{
    const char *ccd = "RigidBody::setRigidBodyFlag: kinematic bodies with CCD enabled are not supported! CCD will be "
                      "ignored.";
    struct Case {
        PxErrorCode::Enum code;
        const char *message;
        bool shown;
        // Compared for shown rows only; the Info in a dropped row is filler.
        LogLevel level;
        // Null where the message passes through unchanged; the loop then builds the expected line
        // from it.
        const char *text; // when shown
    };
    // The two clothing rows share their beginning: with the counts it is shown, cut off after
    // "This asset has" it is dropped, so the beginning alone must not be enough to match.
    const Case cases[] = {
        {PxErrorCode::eDEBUG_INFO, "m", true, LogLevel::Info, "Physx: PhysX: m f 7"},
        {PxErrorCode::eDEBUG_WARNING, "m", true, LogLevel::Warning, "Physx: PhysX: m f 7"},
        {PxErrorCode::ePERF_WARNING, "m", true, LogLevel::Warning, "Physx: PhysX: [performance warning] m f 7"},
        // Invalid parameters: four messages are looked for, in order; everything else is noise.
        {PxErrorCode::eINVALID_PARAMETER, "x This asset contains regular collision volumes and new ones. y", true,
         LogLevel::Warning, nullptr},
        {PxErrorCode::eINVALID_PARAMETER, "PxScene::raycast(): maxDist is negative.", false, LogLevel::Info, nullptr},
        {PxErrorCode::eINVALID_PARAMETER, ccd, true, LogLevel::Warning, nullptr},
        {PxErrorCode::eINVALID_PARAMETER,
         "physx::apex::clothing::SimulationPhysX3::initCollision: This asset has 40 collision volumes, but only 32 "
         "are supported.",
         true, LogLevel::Warning, nullptr},
        {PxErrorCode::eINVALID_PARAMETER, "physx::apex::clothing::SimulationPhysX3::initCollision: This asset has",
         false, LogLevel::Info, nullptr},
        {PxErrorCode::eINVALID_PARAMETER, "anything else", false, LogLevel::Info, nullptr},
        {PxErrorCode::eINTERNAL_ERROR, "Dropping contacts in sphere vs mesh: too many", true, LogLevel::Warning,
         nullptr},
        {PxErrorCode::eINTERNAL_ERROR, "something broke", false, LogLevel::Info, nullptr},
        {PxErrorCode::eINVALID_OPERATION, "m", false, LogLevel::Info, nullptr},
        {PxErrorCode::eOUT_OF_MEMORY, "m", false, LogLevel::Info, nullptr},
        {PxErrorCode::eABORT, "m", false, LogLevel::Info, nullptr},
    };
    PhysXErrorCallback callback;
    for (const Case &c : cases) {
        // A new recorder for each case, so the line count below belongs to this one report.
        AllLines log;
        callback.reportError(c.code, c.message, "f", 7);
        // Must be an ASSERT: with no line recorded, lines[0] below would read past the end of the
        // vector.
        ASSERT_EQ(log.lines.size(), c.shown ? 1u : 0u) << c.message;
        if (!c.shown)
            continue;
        EXPECT_EQ(log.lines[0].level, c.level) << c.message;
        const std::string expected = c.text ? c.text : std::string("Physx: PhysX: ") + c.message + " f 7";
        EXPECT_EQ(log.lines[0].text, expected);
    }
}

} // namespace physx_error_report_test
} // namespace ironfern
