/*
 * Runs the system report against a machine whose answers are fixed in memory, and in the last two
 * tests against the real one. A test fills a FakeMachine, report_of points g_machine at it, and
 * the callbacks from fake_sources read their answers there while build_system_report writes the
 * text. Expectations compare exact text, so wording, spacing and section order are part of what is
 * checked. The tests on the real machine look only at structure and at values that do not depend
 * on its particular hardware.
 */
#include "application/system_report.h"

#include "foundation/dynamic_string.h"
#include "foundation/memory.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace ironfern::application_test {

// A machine made of fixed answers; each test changes what it needs.
struct FakeMachine {
    // Keyed by leaf number. A leaf that is not in the map answers with four zeros, so a test sets
    // just the leaves it is about.
    std::map<u32, CpuidRegisters> cpuid;
    u32 processors = 8;
    bool os_ok = true;
    OsVersionInfo os = {};
    std::vector<GraphicsAdapterInfo> adapters;
    std::vector<AudioDeviceInfo> sound;
    std::vector<NetworkInterfaceInfo> network;
    std::vector<InputDeviceInfo> input;
};

// The source callbacks capture nothing and get no machine argument, so this pointer is their only
// way to the answers. It is set while report_of runs and null otherwise.
FakeMachine *g_machine = nullptr;

// Packs four characters into a register value in memory order, the way CPUID hands out text. On a
// little-endian machine "Genu" becomes 0x756e6547. Exactly four bytes are read, so no terminator
// is needed.
u32 chars(const char *four)
{
    u32 v;
    std::memcpy(&v, four, 4);
    return v;
}

// Leaf 0 of a vendor with highest standard leaf 1; leaf 1 with the given ECX/EDX and signature.
void set_vendor(FakeMachine &m, const char *vendor, u32 eax1, u32 ecx1, u32 edx1)
{
    // The registers are listed as EAX, EBX, ECX, EDX, but the vendor text runs through EBX, EDX,
    // ECX. That is why offset 8 comes before offset 4: "GenuineIntel" is stored as "Genu", "ntel",
    // "ineI". The vendor must have at least twelve characters.
    m.cpuid[0] = {1, chars(vendor), chars(vendor + 8), chars(vendor + 4)};
    m.cpuid[1] = {eax1, 0x00100800, ecx1, edx1};
}

// The entries are matched to the members by position, so their order must follow the struct. They
// may be called only while g_machine is set.
SystemReportSources fake_sources()
{
    return {
        [](u32 leaf) {
            auto it = g_machine->cpuid.find(leaf);
            return it == g_machine->cpuid.end() ? CpuidRegisters{0, 0, 0, 0} : it->second;
        },
        [] { return g_machine->processors; },
        [](OsVersionInfo &out) {
            out = g_machine->os;
            return g_machine->os_ok;
        },
        [](GraphicsAdapterVisitor visit, void *user) {
            for (const auto &a : g_machine->adapters)
                visit(a, user);
            // Graphics and sound answer false for an empty list, while network and input answer
            // true and visit nothing. The empty machine thus covers both ways of having no device,
            // and each must end in the section's no-detection line.
            return !g_machine->adapters.empty();
        },
        [](AudioDeviceVisitor visit, void *user) {
            for (const auto &d : g_machine->sound)
                visit(d, user);
            return !g_machine->sound.empty();
        },
        [](NetworkInterfaceVisitor visit, void *user) {
            for (const auto &n : g_machine->network)
                visit(n, user);
            return true;
        },
        [](InputDeviceVisitor visit, void *user) {
            for (const auto &d : g_machine->input)
                visit(d, user);
            return true;
        },
    };
}

// Installs the machine just for the length of one build. The text is copied into the returned
// string before the DynamicString is destroyed, so the caller keeps nothing that depends on the
// report.
std::string report_of(FakeMachine &machine, bool with_graphics)
{
    g_machine = &machine;
    DynamicString report(*default_allocator());
    build_system_report(report, with_graphics, fake_sources());
    g_machine = nullptr;
    return report.c_str();
}

// Every SSE bit of leaf 1: EDX 25, 26; ECX 0, 9, 19, 20.
constexpr u32 ALL_SSE_EDX = (1u << 25) | (1u << 26);
// In this order the bits are SSE3, SSSE3, SSE4.1 and SSE4.2. The report shows the last one only
// for GenuineIntel.
constexpr u32 ALL_SSE_ECX = 1u | (1u << 9) | (1u << 19) | (1u << 20);

TEST(SystemReport, EmptyMachineGivesEverySectionWithItsNoDetectionLine)
{
    FakeMachine machine;
    // A FakeMachine starts with a working OS query and eight processors, so both have to be
    // switched off to get a machine that answers nothing.
    machine.os_ok = false;
    machine.processors = 0;
    const std::string expected = "--- CPU\n"
                                 "CPU: \n"
                                 "Vendor: \n"
                                 "Logical processors: 0\n"
                                 "Family: 00, Model: 00\n"
                                 "Type: 0, Stepping: 0\n"
                                 "Features:\n"
                                 "Feature bits:\n"
                                 "EBX: 00000000 00000000 00000000 00000000 \n"
                                 "ECX: 00000000 00000000 00000000 00000000 \n"
                                 "EDX: 00000000 00000000 00000000 00000000 \n"
                                 "--- OS\n"
                                 "Unknown version 0.0 build 0\n"
                                 "\n"
                                 "--- Graphics\n"
                                 "No graphics adapter detected.\n"
                                 "--- Sound\n"
                                 "No sound card detected.\n"
                                 "--- Network\n"
                                 "No network interface detected.\n"
                                 "--- Input\n"
                                 "No input devices detected.\n";
    EXPECT_EQ(report_of(machine, true), expected);
    // Without rendering the graphics section is left out entirely.
    std::string without = expected;
    // The erased length is measured on a literal that repeats the header and its single line, so
    // it must stay equal to the text in `expected`; otherwise the cut would reach into the sound
    // section or stop short.
    without.erase(without.find("--- Graphics\n"), std::strlen("--- Graphics\nNo graphics adapter detected.\n"));
    EXPECT_EQ(report_of(machine, false), without);
}

TEST(SystemReport, ProcessorLinesFollowCpuid)
{
    FakeMachine machine;
    // Family 6, model 0xe, stepping 3, type 1, extended model 9, extended family 0x12.
    const u32 signature = 3 | (0xe << 4) | (6 << 8) | (1 << 12) | (9 << 16) | (0x12 << 20);
    // The report writes the extended number and the plain one in decimal, one directly after the
    // other, without adding them. Extended family 0x12 is 18 and family is 6, giving "186";
    // extended model 9 and model 0xe, which is 14, give "914".
    set_vendor(machine, "GenuineIntel", signature, ALL_SSE_ECX, ALL_SSE_EDX);
    // Leaf 0x80000000 answers with the highest extended leaf. With 0x80000004 the three brand
    // leaves 0x80000002 to 0x80000004 count as present.
    machine.cpuid[0x80000000u] = {0x80000004u, 0, 0, 0};
    // 48 characters and the terminator: three leaves of four registers with four bytes each. The
    // padding spaces are part of the brand and stay in the CPU line.
    const char brand[49] = "Ironfern Test Processor @ 3.00GHz               ";
    for (u32 i = 0; i < 3; ++i) {
        const char *b = brand + 16 * i;
        // Unlike the vendor, the brand text runs through EAX, EBX, ECX, EDX in plain order. Leaf
        // 0x80000003, for example, carries characters 16 to 31.
        machine.cpuid[0x80000002u + i] = {chars(b), chars(b + 4), chars(b + 8), chars(b + 12)};
    }
    const std::string report = report_of(machine, false);
    EXPECT_NE(report.find("CPU: Ironfern Test Processor @ 3.00GHz               \n"), std::string::npos) << report;
    EXPECT_NE(report.find("Vendor: GenuineIntel\nLogical processors: 8\n"), std::string::npos);
    // Extended and plain numbers side by side.
    EXPECT_NE(report.find("Family: 186, Model: 914\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Type: 1, Stepping: 3\n"), std::string::npos);
    EXPECT_NE(report.find("Features: SSE SSE2 SSE3 SSSE3 SSE4.1 SSE4.2\n"), std::string::npos) << report;
    // Bits are printed from 31 down to 0 in groups of eight. The EBX value 0x00100800 from
    // set_vendor has bits 20 and 11 set, which puts a one in the second and in the third group;
    // EDX bits 26 and 25 give 00000110 in the first.
    EXPECT_NE(report.find("EBX: 00000000 00010000 00001000 00000000 \n"), std::string::npos) << report;
    EXPECT_NE(report.find("EDX: 00000110 00000000 00000000 00000000 \n"), std::string::npos) << report;
}

TEST(SystemReport, VendorSpecificFlagsNeedTheirVendor)
{
    struct Case {
        const char *vendor;
        u32 extended_ecx;
        // Ends with a newline so that a superfluous flag at the end of the line makes the search
        // fail too.
        const char *features;
    };
    const Case cases[] = {
        // Another vendor never shows SSE4.2, even with the bit set; AMD's SSE5 bit counts.
        {"AuthenticAMD", 1u << 11, "Features: SSE SSE2 SSE3 SSSE3 SSE4.1 SSE5\n"},
        {"AuthenticAMD", 0, "Features: SSE SSE2 SSE3 SSSE3 SSE4.1\n"},
        // An Intel processor with the SSE5 bit set still has no SSE5.
        {"GenuineIntel", 1u << 11, "Features: SSE SSE2 SSE3 SSSE3 SSE4.1 SSE4.2\n"},
        // Neither vendor: neither flag.
        {"IronfernCPU!", 1u << 11, "Features: SSE SSE2 SSE3 SSSE3 SSE4.1\n"},
    };
    for (const Case &c : cases) {
        FakeMachine machine;
        set_vendor(machine, c.vendor, 0, ALL_SSE_ECX, ALL_SSE_EDX);
        // The highest extended leaf is 0x80000001, just enough for the extended feature bits and
        // too low for the brand leaves. The same cases can therefore check the empty brand.
        machine.cpuid[0x80000000u] = {0x80000001u, 0, 0, 0};
        machine.cpuid[0x80000001u] = {0, 0, c.extended_ecx, 0};
        const std::string report = report_of(machine, false);
        EXPECT_NE(report.find(c.features), std::string::npos) << c.vendor << "\n" << report;
        // The header "--- CPU\n" has eight characters, so this requires the empty brand line
        // directly after it. If neither text were found, the sum would wrap round to 7 and the
        // comparison would still fail.
        EXPECT_EQ(report.find("CPU: \n"), report.find("--- CPU\n") + 8) << "no brand leaves: empty brand";
    }
    // The chain: SSSE3 needs SSE3, which needs SSE and SSE2.
    FakeMachine partial;
    // Only EDX bit 25 is set, so SSE2 is absent while ECX claims all the later sets. The list must
    // stop after SSE.
    set_vendor(partial, "GenuineIntel", 0, ALL_SSE_ECX, 1u << 25);
    EXPECT_NE(report_of(partial, false).find("Features: SSE\n"), std::string::npos);
}

TEST(SystemReport, DeviceSectionsListWhatTheMachineHas)
{
    FakeMachine machine;
    machine.os = {6, 1, 0, 0, 0, "Linux", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", false};
    // The number selects the feature level name: 2 gives "DirectX 11.0" and 0 gives "Obsolete". A
    // value as odd as 99 must end as "Obsolete" too.
    machine.adapters = {{"Ironfern GPU", 2}, {"Old GPU", 0}, {"Odd GPU", 99}};
    // Each mask bit names one speaker. 0x3f has bits 0 to 5 and gives six names; the headset has
    // bits 0, 17 and 18, of which the last has no name and is left out. The channel count is
    // printed as given, not counted from the mask.
    machine.sound = {{"Speakers", 48000, 6, 0x3f}, {"Headset", 44100, 2, (1u << 0) | (1u << 17) | (1u << 18)}};
    machine.network = {{"eth0", true, true}, {"wlan0", true, false}, {"tun6", false, true}, {"can0", false, false}};
    // Type and subtype are printed in decimal: 0x13 and 0x01 become "19.1". In the last entry
    // 0x1213 is reduced to 0x13 and 0x0504 to 0x04, giving "19.4".
    machine.input = {
        {0x13, 0x01, "AT keyboard"},
        {0x15, 0x02, "Pad"},
        {0x15, 0x02, "Pad"},    // identical: listed once
        {0x15, 0x03, "Pad"},    // another subtype
        {0x2a, 0x00, "Wheel"},  // unknown type
        {0x1213, 0x0504, "Low bytes"}, // only the low byte of each counts
    };
    const std::string report = report_of(machine, true);
    EXPECT_NE(report.find("--- OS\nLinux version 6.1 build 0\nDebian GNU/Linux 12 (bookworm), 6.1.0-18-amd64\n"),
              std::string::npos)
        << report;
    // One search spans all four sections, so an extra line, a duplicate that was not dropped or a
    // changed order anywhere in between breaks the match.
    EXPECT_NE(report.find("--- Graphics\n"
                          "Graphics card: Ironfern GPU (DirectX 11.0)\n"
                          "Graphics card: Old GPU (Obsolete)\n"
                          "Graphics card: Odd GPU (Obsolete)\n"
                          "--- Sound\n"
                          "Sound card: Speakers (48000 Hz, 6 channels)\n"
                          "Speakers: front.left front.right front.center low.frequency back.left back.right \n"
                          "Sound card: Headset (44100 Hz, 2 channels)\n"
                          "Speakers: front.left top.back.right \n"
                          "--- Network\n"
                          "Network interface: eth0 (IPv4, IPv6)\n"
                          "Network interface: wlan0 (IPv4)\n"
                          "Network interface: tun6 (IPv6)\n"
                          "Network interface: can0\n"
                          "--- Input\n"
                          "Input device: Keyboard (19.1): AT keyboard\n"
                          "Input device: Gamepad (21.2): Pad\n"
                          "Input device: Gamepad (21.3): Pad\n"
                          "Input device: Unknown (42.0): Wheel\n"
                          "Input device: Keyboard (19.4): Low bytes\n"),
              std::string::npos)
        << report;
}

TEST(SystemReport, ThisMachineGivesSixSectionsAndNoLoopback)
{
    DynamicString report(*default_allocator());
    // Without a sources argument the report asks the real machine.
    build_system_report(report, true);
    const std::string text = report.c_str();
    size_t at = 0;
    for (const char *header : {"--- CPU\n", "--- OS\n", "--- Graphics\n", "--- Sound\n", "--- Network\n", "--- Input\n"}) {
        // Each search starts at the header found before it, so the headers must be there in
        // exactly this order.
        const size_t found = text.find(header, at);
        ASSERT_NE(found, std::string::npos) << header << text;
        at = found;
    }
    EXPECT_EQ(text.find("Network interface: lo\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Logical processors: "), std::string::npos);
    EXPECT_EQ(text.find("Logical processors: 0\n"), std::string::npos);
    EXPECT_EQ(text.find("Unknown version"), std::string::npos) << "uname answers here";
}

TEST(SystemReport, ProcessWideTextLivesUntilDestroyed)
{
    // Holds only as long as nothing earlier in the process has left a report behind, which is why
    // the test also ends by destroying its own.
    EXPECT_STREQ(system_report_text(), "");
    create_system_report(false);
    // Copied, because the next create_system_report replaces the process-wide text while the first
    // version is still needed for the comparison.
    const std::string text = system_report_text();
    EXPECT_EQ(text.rfind("--- CPU\n", 0), 0u);
    EXPECT_EQ(text.find("--- Graphics\n"), std::string::npos);
    // The machine's answers (network interfaces, devices) may change between two builds; the sections must not.
    auto section_headers = [](const std::string &report) {
        std::string headers;
        // The first header is found at the very start, later ones together with the newline before
        // them, so that dashes inside a line do not count. Searching for the line end from at + 1
        // skips that leading newline; the result looks like "--- CPU|", then "\n--- OS|" and so
        // on.
        for (size_t at = report.find("--- "); at != std::string::npos; at = report.find("\n--- ", at + 1))
            headers += report.substr(at, report.find('\n', at + 1) - at) + "|";
        return headers;
    };
    create_system_report(false);
    EXPECT_EQ(section_headers(system_report_text()), section_headers(text)) << "a second build replaces, never appends";
    destroy_system_report();
    EXPECT_STREQ(system_report_text(), "");
}

} // namespace ironfern::application_test
