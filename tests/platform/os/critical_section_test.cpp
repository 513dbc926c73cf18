/*
 * Checks that the thread holding the lock can enter it again, with one leave for each entry.
 */
#include "platform/os/critical_section.h"

#include <gtest/gtest.h>

namespace ironfern {
namespace {
TEST(CriticalSection, OwnerMayEnterAgain)
{
    CriticalSection cs;
    cs.enter();
    EXPECT_TRUE(cs.try_enter());
    cs.leave();
    cs.leave();
}
} // namespace
} // namespace ironfern
