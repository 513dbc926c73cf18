// Committed, read-write memory taken straight from the operating system in whole blocks, for the engine's page
// sources. Every block starts on a VIRTUAL_MEMORY_GRANULARITY (64 KiB) boundary, as the allocators' address
// arithmetic expects, and its size is remembered in a process-wide side table (held in memory mapped for the purpose,
// never in an engine allocator), so a block is released and measured by its start address alone.
// Any thread may call these; the side table has its own lock. Failure is silent: map_pages answers nullptr, and the
// queries answer 0 for an address that is not the start of a live block (nothing is unmapped then).
#pragma once

#include <cstdint>

namespace ironfern {

// The unit in which blocks are placed. The allocators' page unit is the larger of this and the system page size.
inline constexpr std::uint32_t VIRTUAL_MEMORY_GRANULARITY = 0x10000;

// The size of the hardware page, in bytes.
std::uint32_t system_page_size();

// A zero-filled block of size bytes (rounded up to the system page size) whose start is a multiple of alignment,
// itself raised to at least the granularity; alignment must be a power of two. nullptr for a size of 0, for a size
// the address space cannot hold, and when the system refuses.
void *map_pages(std::uint64_t size, std::uint64_t alignment = VIRTUAL_MEMORY_GRANULARITY);

// The size of the block that starts at address (as map_pages rounded it); 0 when no live block starts there.
std::uint64_t mapped_size(const void *address);

// Returns the whole block that starts at address to the system and answers its size; 0 (and nothing happens) when
// no live block starts there.
std::uint64_t unmap_pages(void *address);

// Gives the physical memory behind [address, address + size) back to the system while keeping the range mapped: it
// reads as zeros afterwards and costs memory again only once written. address and size are multiples of the system
// page size. False when the system refuses (nothing changed then).
bool release_page_memory(void *address, std::uint64_t size);

} // namespace ironfern
