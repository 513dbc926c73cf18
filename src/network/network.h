// The engine's networking as it is without a network layer: no sockets are opened, no session or lobby exists; it
// only owns its "network" allocator. The Application makes one at start-up and destroys it at shutdown, on the
// main thread; nothing fails. The networking subsystem that replaces this keeps these names.
#pragma once

#include "foundation/proxy_allocator.h"

namespace ironfern {

class Network {
public:
    // Over the default allocator, which memory start-up must have built.
    Network();
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    Allocator &allocator() { return m_allocator; }

private:
    ProxyAllocator m_allocator;
};

} // namespace ironfern
