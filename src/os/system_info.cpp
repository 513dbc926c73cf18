/*
 * Turns answers from the processor, the kernel and the os-release files into fixed-size records.
 * The version query splits the release text into numbers and then looks for a distribution name,
 * while the interface query folds the system's per-address list into one record per name before
 * calling the visitor. Text reaches the records through one bounded copy, so long names are cut
 * rather than overflowing.
 */
#include "os/system_info.h"

#include <initializer_list>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/utsname.h>

namespace ironfern {

namespace system_info_detail {

// Needs a capacity of at least 1, because the last byte is kept for the NUL: with capacity 32, a
// text of 40 characters keeps its first 31.
void copy_cut(char *destination, std::size_t capacity, const char *source)
{
    std::size_t length = std::strlen(source);
    if (length >= capacity)
        length = capacity - 1;
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// Reads the first three numbers of a release text such as "6.1.0-18-amd64".
void parse_release(const char *release, std::uint32_t (&out_numbers)[3])
{
    const char *p = release;
    for (std::uint32_t &number : out_numbers) {
        number = 0;
        if (*p < '0' || *p > '9')
            return;
        while (*p >= '0' && *p <= '9') {
            number = number * 10 + std::uint32_t(*p - '0');
            ++p;
        }
        if (*p != '.')
            return;
        ++p;
    }
}

// The value of KEY= in an os-release file, quotes removed; false when the key is absent.
bool read_os_release_value(const char *file_name, const char *key, char *out_value, std::size_t capacity)
{
    std::FILE *file = std::fopen(file_name, "r");
    if (!file)
        return false;
    const std::size_t key_length = std::strlen(key);
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) {
        // The match is anchored at the line start and must be followed by '=', so NAME does not
        // pick up a PRETTY_NAME line.
        if (std::strncmp(line, key, key_length) != 0 || line[key_length] != '=')
            continue;
        char *value = line + key_length + 1;
        value[std::strcspn(value, "\r\n")] = '\0';
        std::size_t length = std::strlen(value);
        // The length check keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (length >= 2 && (value[0] == '"' || value[0] == '\'') && value[length - 1] == value[0]) {
            value[length - 1] = '\0';
            ++value;
        }
        copy_cut(out_value, capacity, value);
        found = true;
    }
    std::fclose(file);
    return found;
}

} // namespace system_info_detail

CpuidRegisters read_cpuid(std::uint32_t leaf)
{
    CpuidRegisters r = {0, 0, 0, 0};
    // The top bit selects the range whose limit is asked for: leaf 0x80000004 is checked against
    // the extended maximum, leaf 7 against the standard one.
    const std::uint32_t highest = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    if (highest == 0 || leaf > highest)
        return r;
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool read_os_version(OsVersionInfo &out_info)
{
    std::memset(&out_info, 0, sizeof out_info);
    utsname names;
    if (uname(&names) != 0)
        return false;
    std::uint32_t numbers[3];
    system_info_detail::parse_release(names.release, numbers);
    out_info.major = numbers[0];
    out_info.minor = numbers[1];
    out_info.build = numbers[2];
    system_info_detail::copy_cut(out_info.system_name, sizeof out_info.system_name, names.sysname);
    system_info_detail::copy_cut(out_info.service_pack, sizeof out_info.service_pack, names.release);
    // Both keys are tried in one file before the next is opened. If none is found, the name stays
    // empty from the memset and the call still succeeds.
    for (const char *file : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (system_info_detail::read_os_release_value(file, "PRETTY_NAME", out_info.name, sizeof out_info.name) ||
            system_info_detail::read_os_release_value(file, "NAME", out_info.name, sizeof out_info.name))
            break;
    }
    return true;
}

bool visit_network_interfaces(NetworkInterfaceVisitor visit, void *user)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    // getifaddrs answers one entry per address (and one for the link itself): gather each name's families.
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        bool seen = false;
        // A name met earlier in the list was already reported with all its addresses, so later
        // entries for it are skipped.
        for (ifaddrs *earlier = list; earlier != entry && !seen; earlier = earlier->ifa_next)
            seen = earlier->ifa_name && std::strcmp(earlier->ifa_name, entry->ifa_name) == 0;
        if (seen)
            continue;
        NetworkInterfaceInfo info = {};
        system_info_detail::copy_cut(info.description, sizeof info.description, entry->ifa_name);
        // Starting at entry is enough, since no earlier one has this name. Entries without an
        // address are passed over but do not stop the interface from being reported.
        for (ifaddrs *same = entry; same; same = same->ifa_next) {
            if (!same->ifa_name || !same->ifa_addr || std::strcmp(same->ifa_name, entry->ifa_name) != 0)
                continue;
            info.ipv4_enabled |= same->ifa_addr->sa_family == AF_INET;
            info.ipv6_enabled |= same->ifa_addr->sa_family == AF_INET6;
        }
        // The record lives only for this iteration, so the visitor must copy whatever it wants to
        // keep.
        visit(info, user);
    }
    freeifaddrs(list);
    return true;
}

} // namespace ironfern
