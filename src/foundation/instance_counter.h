// Counts the objects of one class made and destroyed in the process, so that the stand-ins of subsystems that are
// not built yet can be checked for what their owners made and in which amounts. A class inherits
// InstanceCounter<itself>. Main thread only (plain counters); nothing fails.
//   struct GuiWorld : InstanceCounter<GuiWorld> {};   GuiWorld::made_count() - GuiWorld::destroyed_count()
#pragma once

#include "foundation/types.h"

namespace ironfern {

template <class T> class InstanceCounter {
public:
    static u32 made_count() { return s_made; }
    static u32 destroyed_count() { return s_destroyed; }
    static u32 live_count() { return s_made - s_destroyed; }

protected:
    InstanceCounter() { ++s_made; }
    ~InstanceCounter() { ++s_destroyed; }
    InstanceCounter(const InstanceCounter &) = delete;
    InstanceCounter &operator=(const InstanceCounter &) = delete;

private:
    static inline u32 s_made = 0;
    static inline u32 s_destroyed = 0;
};

} // namespace ironfern
