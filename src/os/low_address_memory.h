// Exact-address reservations of address space for the low-address page allocator: a range is reserved only at the
// address asked for (an existing mapping is never replaced; a kernel that would place it elsewhere counts as a
// refusal), made usable later with commit, and given back with release. Reserved memory is inaccessible until
// committed; committed memory reads as zero at first. Any thread may call these; they keep no state.
// Failure: reserve and commit answer false and leave the range as it was.
#pragma once

#include <cstdint>

namespace ironfern {

bool reserve_address_range(std::uint64_t address, std::uint64_t size);
bool commit_address_range(std::uint64_t address, std::uint64_t size);
// Drops the contents and makes the range inaccessible again; it stays reserved.
void decommit_address_range(std::uint64_t address, std::uint64_t size);
// Unmaps the range (reserved or committed).
void release_address_range(std::uint64_t address, std::uint64_t size);

} // namespace ironfern
