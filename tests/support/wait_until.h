// Waits, without sleeping, for a state that another thread is about to reach (a thread blocked in a wait, a count
// reached). The limit only keeps a broken test from hanging; it is generous so slow, loaded machines never trip it.
#pragma once

#include <chrono>
#include <thread>

namespace ironfern::test {

inline constexpr std::chrono::seconds WAIT_UNTIL_LIMIT{60};

// True as soon as condition() holds; false when it still does not after limit.
template <class Condition> bool wait_until(Condition condition, std::chrono::milliseconds limit = WAIT_UNTIL_LIMIT)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace ironfern::test
