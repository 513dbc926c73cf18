/*
 * Sorts the library's reports by error code and writes the wanted ones to the engine log.
 * Information and warnings pass straight through, while invalid-parameter and internal errors are
 * first matched against known message texts. Matching is by substring, so a changed wording in the
 * library silently changes what is shown.
 */
#include "physics/physx_error_report.h"

#include "foundation/log.h"

#include <cstring>

namespace ironfern {
namespace physx_error_report_detail {

const char CATEGORY[] = "Physx";

bool has(const char *message, const char *part)
{
    return std::strstr(message, part) != nullptr;
}

// Most invalid-parameter reports are noise from content the engine repairs itself; these few point at content
// that needs fixing, and the raycast one is asked for by scripts on purpose.
bool invalid_parameter_shown(const char *message)
{
    if (has(message, "This asset contains regular collision volumes and new ones."))
        return true;
    if (has(message, "PxScene::raycast(): maxDist is negative."))
        return false;
    if (has(message, "RigidBody::setRigidBodyFlag: kinematic bodies with CCD enabled are not supported! CCD will be "
                     "ignored."))
        return true;
    // The wording between the two parts is left open, so each is searched for on its own and both
    // must be present.
    return has(message, "physx::apex::clothing::SimulationPhysX3::initCollision: This asset has") &&
           has(message, "collision volumes, but only 32 are supported.");
}

} // namespace physx_error_report_detail

namespace per = physx_error_report_detail;

void PhysXErrorCallback::reportError(PxErrorCode::Enum code, const char *message, const char *file, int line)
{
    // The texts go to strstr and to %s, neither of which may be given null, so a missing one
    // becomes an empty string.
    message = message ? message : "";
    file = file ? file : "";
    switch (code) {
    case PxErrorCode::eDEBUG_INFO:
        log_info(per::CATEGORY, format_message("PhysX: %s %s %i", message, file, line));
        break;
    case PxErrorCode::eDEBUG_WARNING:
        log_warning(per::CATEGORY, format_message("PhysX: %s %s %i", message, file, line));
        break;
    case PxErrorCode::eINVALID_PARAMETER:
        if (per::invalid_parameter_shown(message))
            log_warning(per::CATEGORY, format_message("PhysX: %s %s %i", message, file, line));
        break;
    case PxErrorCode::eINTERNAL_ERROR:
        // Of the internal errors this one message alone is logged, and as a warning.
        if (per::has(message, "Dropping contacts in sphere vs mesh"))
            log_warning(per::CATEGORY, format_message("PhysX: %s %s %i", message, file, line));
        break;
    case PxErrorCode::ePERF_WARNING:
        log_warning(per::CATEGORY, format_message("PhysX: [performance warning] %s %s %i", message, file, line));
        break;
    // Codes without a case above are dropped.
    default: break;
    }
}

} // namespace ironfern
