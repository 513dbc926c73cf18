// What the machine reports about itself for the system report: the processor's CPUID leaves, the kernel's version
// (uname) with the distribution's name (os-release), and the network interfaces (getifaddrs). Plain queries with
// no state; any thread may call them. Nothing here allocates from the engine: results land in fixed records or are
// handed one by one to a visitor.
// Failure: a query that fails answers zeros and empty texts (the os version and interface list answer false).
#pragma once

#include <cstdint>

namespace ironfern {

struct CpuidRegisters {
    std::uint32_t eax, ebx, ecx, edx;
};

// The registers of CPUID leaf (sub-leaf 0); all zero for a leaf above the highest one the processor reports in its
// range (standard or extended).
CpuidRegisters read_cpuid(std::uint32_t leaf);

struct OsVersionInfo {
    std::uint32_t major, minor, build;
    std::uint32_t service_pack_major, service_pack_minor;
    // The kernel's name ("Linux").
    char system_name[32];
    // The distribution's PRETTY_NAME (or NAME) from os-release, cut to 31 characters.
    char name[32];
    // The kernel's full release text ("6.1.0-18-amd64"), cut to 127 characters.
    char service_pack[128];
    // A 32-bit process on a 64-bit system; never the case for this 64-bit build.
    bool wow64;
};

// Fills info from uname (major.minor.build are the release's first three numbers) and the first readable of
// /etc/os-release and /usr/lib/os-release. False (info zeroed) when uname fails.
bool read_os_version(OsVersionInfo &out_info);

struct NetworkInterfaceInfo {
    // The interface name, cut to 127 characters.
    char description[128];
    bool ipv4_enabled;
    bool ipv6_enabled;
};

using NetworkInterfaceVisitor = void (*)(const NetworkInterfaceInfo &info, void *user);

// Visits every interface except loopback ones, once each, in the system's order; an interface has IPv4 (IPv6)
// enabled when it holds an address of that family. False when the list cannot be read (nothing visited).
bool visit_network_interfaces(NetworkInterfaceVisitor visit, void *user);

} // namespace ironfern
