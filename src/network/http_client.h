// The HTTP client as the engine has it without a network layer: there are never requests in flight, so its
// per-frame update has nothing to advance; it counts the updates. Owned by the Application; main thread.
// The networking subsystem that replaces this keeps these names.
#pragma once

#include "foundation/types.h"

namespace ironfern {

class HttpClient {
public:
    HttpClient() = default;
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    void update() { ++m_updates; }
    u32 updates() const { return m_updates; }

private:
    u32 m_updates = 0;
};

} // namespace ironfern
