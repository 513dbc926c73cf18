/*
 * Sets the network allocator up as a proxy over the default one.
 */
#include "network/network.h"

#include "foundation/memory.h"

namespace ironfern {

Network::Network() : m_allocator("network", *default_allocator()) {}

} // namespace ironfern
