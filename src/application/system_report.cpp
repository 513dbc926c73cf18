/*
 * Builds the machine report as text, one section after another, each written into a temporary
 * character array and then appended to the report string. Machine queries go through the function
 * pointers of SystemReportSources, so the same section code runs on real or injected data. Queries
 * that list devices call a visitor for each one and hand it a small writer struct through the user
 * pointer. The process-wide string lives in the application's static allocator: it must be created
 * after that allocator exists and destroyed while it still does.
 */
#include "application/system_report.h"

#include "foundation/dynamic_string.h"
#include "foundation/memory.h"
#include "foundation/murmur_hash.h"
#include "foundation/static_allocator.h"
#include "foundation/temp_allocator.h"
#include "os/thread.h"

#include <cstring>
#include <new>

namespace ironfern {

namespace system_report_detail {

// Raw CPUID fields and the feature flags derived from them. The texts have room for 12 and 48
// register bytes plus a terminator. Whatever the processor does not report stays zero or empty.
struct ProcessorRecord {
    u32 stepping, model, family, type, extended_model, extended_family;
    u32 edx, ecx, ebx;
    u32 logical_processors;
    char vendor[13];
    char brand[49];
    bool sse, sse2, sse3, ssse3, sse4_1, sse4_2, sse5;
};

// Its 336 bytes, id field 0, are what the id hashes: two devices alike in every field are one device.
struct InputDeviceRecord {
    u32 id;
    u32 type;
    u32 subtype;
    char type_name[64];
    char product_name[260];
};
// 3 * 4 + 64 + 260 = 336, so there is no padding whose bytes could disturb the hash. A changed
// field must keep it that way.
static_assert(sizeof(InputDeviceRecord) == 336);

// Indexed by bit number in a device's channel mask, so the order is fixed: mask 0x3 prints
// "front.left front.right".
const char *const SPEAKER_NAMES[18] = {
    "front.left",   "front.right",      "front.center",     "low.frequency",   "back.left",      "back.right",
    "front.left.center", "front.right.center", "back.center", "side.left",     "side.right",     "top.center",
    "top.front.left", "top.front.center", "top.front.right", "top.back.left",  "top.back.center", "top.back.right",
};

// Indexed by an adapter's level_index; entry 0 also serves for an index outside the table.
const char *const LEVEL_NAMES[8] = {"Obsolete",     "DirectX 11.1", "DirectX 11.0", "DirectX 10.1",
                                    "DirectX 10.0", "DirectX 9.3",  "DirectX 9.2",  "DirectX 9.1"};

const char *input_type_name(u32 type)
{
    static const char *const names[] = {"Generic",  "Mouse",  "Keyboard",   "Joystick",          "Gamepad",
                                        "Driving",  "Flight", "1st person", "Device controller", "Screen pointer",
                                        "Remote control", "Supplemental"};
    // The twelve names cover 0x11 to 0x1c without a gap: 0x13 gives index 2, "Keyboard".
    if (type >= 0x11 && type <= 0x1c)
        return names[type - 0x11];
    return "Unknown";
}

// Needs count * 4 + 1 bytes in out: 3 registers fill the 13 of vendor, 12 registers the 49 of
// brand.
void copy_registers(char *out, const u32 *registers, u32 count)
{
    std::memcpy(out, registers, count * 4);
    out[count * 4] = '\0';
}

ProcessorRecord read_processor(const SystemReportSources &sources)
{
    // Zeroed first, because the leaves below are read only when the processor has them.
    ProcessorRecord p = {};
    const CpuidRegisters leaf0 = sources.cpuid(0);
    // The vendor text is spread over EBX, EDX, ECX in that order, not in register order: "Genu",
    // "ineI", "ntel".
    const u32 vendor[3] = {leaf0.ebx, leaf0.edx, leaf0.ecx};
    copy_registers(p.vendor, vendor, 3);
    // Leaf 0 answers the highest basic leaf in EAX; asking beyond it gives no meaningful data.
    if (leaf0.eax >= 1) {
        const CpuidRegisters leaf1 = sources.cpuid(1);
        // For an EAX of 0x000906ea the fields come out as stepping 10, model 14, family 6, type 0,
        // extended model 9 and extended family 0.
        p.stepping = leaf1.eax & 0xf;
        p.model = (leaf1.eax >> 4) & 0xf;
        p.family = (leaf1.eax >> 8) & 0xf;
        p.type = (leaf1.eax >> 12) & 0x3;
        p.extended_model = (leaf1.eax >> 16) & 0xf;
        p.extended_family = (leaf1.eax >> 20) & 0xff;
        p.edx = leaf1.edx;
        p.ecx = leaf1.ecx;
        p.ebx = leaf1.ebx;
    }
    const u32 highest_extended = sources.cpuid(0x80000000u).eax;
    // The brand text needs all three leaves 0x80000002 to 0x80000004; with fewer it stays empty.
    if (highest_extended >= 0x80000004u) {
        u32 brand[12];
        for (u32 i = 0; i < 3; ++i) {
            // Each leaf carries 16 characters, so i = 2 fills brand[8] to brand[11].
            const CpuidRegisters r = sources.cpuid(0x80000002u + i);
            brand[4 * i + 0] = r.eax;
            brand[4 * i + 1] = r.ebx;
            brand[4 * i + 2] = r.ecx;
            brand[4 * i + 3] = r.edx;
        }
        copy_registers(p.brand, brand, 12);
    }
    p.logical_processors = sources.logical_processors();
    p.sse = (p.edx >> 25) & 1;
    p.sse2 = (p.edx >> 26) & 1;
    // From here each flag also requires the one before it, so a clear lower bit hides the higher
    // features even if their own bits are set.
    p.sse3 = p.sse && p.sse2 && (p.ecx & 1);
    p.ssse3 = p.sse3 && ((p.ecx >> 9) & 1);
    p.sse4_1 = p.ssse3 && ((p.ecx >> 19) & 1);
    p.sse4_2 = std::strcmp(p.vendor, "GenuineIntel") == 0 && p.sse4_1 && ((p.ecx >> 20) & 1);
    // The extended leaves have their own upper limit, checked apart from the basic one.
    if (highest_extended >= 0x80000001u) {
        const CpuidRegisters extended1 = sources.cpuid(0x80000001u);
        p.sse5 = std::strcmp(p.vendor, "AuthenticAMD") == 0 && p.ssse3 && ((extended1.ecx >> 11) & 1);
    }
    return p;
}

// Writes 32 digits, highest bit first, with a space after each byte including the last: 36
// characters per register.
void append_bits(Array<char> &out, u32 value)
{
    for (i32 bit = 31; bit >= 0; --bit) {
        out.push_back(((value >> bit) & 1) ? '1' : '0');
        if (bit % 8 == 0)
            out.push_back(' ');
    }
}

void append_cpu(Array<char> &out, const SystemReportSources &sources)
{
    const ProcessorRecord p = read_processor(sources);
    out.append_cstring("--- CPU\n");
    out.append_format("CPU: %s\n", p.brand);
    out.append_format("Vendor: %s\n", p.vendor);
    out.append_format("Logical processors: %u\n", p.logical_processors);
    out.append_format("Family: %u%u, Model: %u%u\n", p.extended_family, p.family, p.extended_model, p.model);
    out.append_format("Type: %u, Stepping: %u\n", p.type, p.stepping);
    out.append_cstring("Features:");
    // The order of this table is the order of the names on the line.
    const struct {
        bool set;
        const char *name;
    } flags[] = {{p.sse, " SSE"},       {p.sse2, " SSE2"},     {p.sse3, " SSE3"}, {p.ssse3, " SSSE3"},
                 {p.sse4_1, " SSE4.1"}, {p.sse4_2, " SSE4.2"}, {p.sse5, " SSE5"}};
    for (const auto &flag : flags) {
        if (flag.set)
            out.append_cstring(flag.name);
    }
    out.append_cstring("\nFeature bits:\nEBX: ");
    append_bits(out, p.ebx);
    out.append_cstring("\nECX: ");
    append_bits(out, p.ecx);
    out.append_cstring("\nEDX: ");
    append_bits(out, p.edx);
    out.append_cstring("\n");
}

void append_os(Array<char> &out, const SystemReportSources &sources)
{
    OsVersionInfo os;
    // A failed query may leave the struct unset or half filled, so it is cleared and the section
    // prints "Unknown" and zeros.
    if (!sources.os_version(os))
        std::memset(&os, 0, sizeof os);
    // The texts are printed with %s, which reads up to a terminator; forcing one into the last
    // byte keeps the read inside each field.
    os.system_name[sizeof os.system_name - 1] = '\0';
    os.name[sizeof os.name - 1] = '\0';
    os.service_pack[sizeof os.service_pack - 1] = '\0';
    out.append_cstring("--- OS\n");
    // The kernel names itself where the line would name Windows.
    out.append_format("%s version %u.%u build %u", os.system_name[0] ? os.system_name : "Unknown", os.major, os.minor,
                      os.build);
    if (os.service_pack_major != 0)
        out.append_format(", SP%u.%u", os.service_pack_major, os.service_pack_minor);
    if (os.wow64)
        out.append_cstring(", 64 bit");
    out.append_cstring("\n");
    out.append_cstring(os.name);
    if (os.service_pack[0])
        out.append_format(", %s", os.service_pack);
    out.append_cstring("\n");
}

// Reaches the visitors through their user pointer, since a lambda passed as a plain function
// pointer cannot capture. The count tells afterwards whether anything was listed.
struct SectionWriter {
    Array<char> *out;
    u32 count;
};

void append_graphics(Array<char> &out, const SystemReportSources &sources)
{
    out.append_cstring("--- Graphics\n");
    SectionWriter writer = {&out, 0};
    sources.graphics_adapters(
        [](const GraphicsAdapterInfo &adapter, void *user) {
            SectionWriter &w = *static_cast<SectionWriter *>(user);
            // Checked before use as an index into LEVEL_NAMES.
            const i32 level = adapter.level_index >= 0 && adapter.level_index < 8 ? adapter.level_index : 0;
            // The precision limits the read to the size of the field, so a description without a
            // terminator is fine too.
            w.out->append_format("Graphics card: %.*s (%s)\n", i32(sizeof adapter.description), adapter.description,
                                 LEVEL_NAMES[level]);
            ++w.count;
        },
        &writer);
    // The query's own answer is ignored: adapters listed before a failure stay in the report, and
    // a failure without any gives this line.
    if (writer.count == 0)
        out.append_cstring("No graphics adapter detected.\n");
}

void append_sound(Array<char> &out, const SystemReportSources &sources)
{
    out.append_cstring("--- Sound\n");
    SectionWriter writer = {&out, 0};
    sources.sound_devices(
        [](const AudioDeviceInfo &device, void *user) {
            SectionWriter &w = *static_cast<SectionWriter *>(user);
            w.out->append_format("Sound card: %.*s (%u Hz, %u channels)\n", i32(sizeof device.display_name),
                                 device.display_name, device.sample_rate, device.channels);
            w.out->append_cstring("Speakers: ");
            // Only the 18 bits that have a name are looked at; higher mask bits print nothing.
            for (u32 bit = 0; bit < 18; ++bit) {
                if (device.channel_mask & (1u << bit))
                    w.out->append_format("%s ", SPEAKER_NAMES[bit]);
            }
            w.out->append_cstring("\n");
            ++w.count;
        },
        &writer);
    if (writer.count == 0)
        out.append_cstring("No sound card detected.\n");
}

void append_network(Array<char> &out, const SystemReportSources &sources)
{
    out.append_cstring("--- Network\n");
    SectionWriter writer = {&out, 0};
    sources.network_interfaces(
        [](const NetworkInterfaceInfo &info, void *user) {
            SectionWriter &w = *static_cast<SectionWriter *>(user);
            w.out->append_format("Network interface: %.127s", info.description);
            if (info.ipv4_enabled && info.ipv6_enabled)
                w.out->append_cstring(" (IPv4, IPv6)");
            else if (info.ipv4_enabled)
                w.out->append_cstring(" (IPv4)");
            else if (info.ipv6_enabled)
                w.out->append_cstring(" (IPv6)");
            w.out->append_cstring("\n");
            ++w.count;
        },
        &writer);
    if (writer.count == 0)
        out.append_cstring("No network interface detected.\n");
}

// As SectionWriter, but with the ids already printed in place of a count, so that repeats can be
// dropped.
struct InputWriter {
    Array<char> *out;
    Array<u32> *listed;
};

void append_input(Array<char> &out, const SystemReportSources &sources, Allocator &allocator)
{
    out.append_cstring("--- Input\n");
    Array<u32> listed(allocator);
    InputWriter writer = {&out, &listed};
    sources.input_devices(
        [](const InputDeviceInfo &device, void *user) {
            InputWriter &w = *static_cast<InputWriter *>(user);
            InputDeviceRecord record;
            // The hash covers the whole record, so the bytes behind the texts must be zero;
            // leftovers would give equal devices different ids.
            std::memset(&record, 0, sizeof record);
            record.type = device.type & 0xff;
            record.subtype = (device.subtype) & 0xff;
            // One byte less than the field is copied, which leaves the zero from the memset as
            // terminator.
            std::strncpy(record.type_name, input_type_name(record.type), sizeof record.type_name - 1);
            const u32 name_length = u32(strnlen(device.product_name, sizeof device.product_name - 1));
            std::memcpy(record.product_name, device.product_name, name_length);
            // Hashed while id is still 0, and only then stored; a value already in the field would
            // change the result.
            record.id = murmur_hash_32(&record, i32(sizeof record), 0);
            for (u32 id : *w.listed) {
                // Already listed: leaves this visitor call only, and the enumeration goes on with
                // the next device.
                if (id == record.id)
                    return;
            }
            w.listed->push_back(record.id);
            w.out->append_format("Input device: %s (%u.%u): %s\n", record.type_name, record.type, record.subtype,
                                 record.product_name);
        },
        &writer);
    // Every printed device pushes its id first, so an empty list means that no line was written.
    if (listed.empty())
        out.append_cstring("No input devices detected.\n");
}

using SectionFunction = void (*)(Array<char> &out, const SystemReportSources &sources);

void append_section(DynamicString &report, const SystemReportSources &sources, SectionFunction section)
{
    // Declared before the array that uses it, so it is destroyed after it. The section's memory is
    // gone once the text has been copied into the report.
    TempAllocator temp;
    Array<char> text(temp);
    section(text, sources);
    // replace_range is given only a pointer, so the text must carry its own terminator.
    text.push_back('\0');
    report.replace_range(report.length(), 0, text.data());
}

CpuidRegisters machine_cpuid(u32 leaf)
{
    return read_cpuid(leaf);
}

u32 machine_logical_processors()
{
    return processor_count();
}

// Null before create_system_report and after destroy_system_report; there is no lock around it.
DynamicString *g_report = nullptr;

} // namespace system_report_detail

SystemReportSources machine_system_report_sources()
{
    namespace d = system_report_detail;
    // Filled by position, so the order must follow the fields of SystemReportSources.
    return {&d::machine_cpuid,         &d::machine_logical_processors, &read_os_version,   &visit_graphics_adapters,
            &visit_audio_devices,      &visit_network_interfaces,      &visit_input_devices};
}

void build_system_report(DynamicString &report, bool with_graphics)
{
    build_system_report(report, with_graphics, machine_system_report_sources());
}

// Appends without clearing what report already holds; create_system_report empties its string
// first.
void build_system_report(DynamicString &report, bool with_graphics, const SystemReportSources &sources)
{
    namespace d = system_report_detail;
    d::append_section(report, sources, &d::append_cpu);
    d::append_section(report, sources, &d::append_os);
    // Enumerating adapters loads the graphics libraries, which a run without rendering must not do.
    if (with_graphics)
        d::append_section(report, sources, &d::append_graphics);
    d::append_section(report, sources, &d::append_sound);
    d::append_section(report, sources, &d::append_network);
    // The input section needs an allocator for its list of ids. This adapter gives it the one
    // behind the section's text, so the list is temporary as well.
    d::append_section(report, sources, [](Array<char> &out, const SystemReportSources &s) {
        d::append_input(out, s, out.allocator());
    });
}

void create_system_report(bool with_graphics)
{
    namespace d = system_report_detail;
    StaticAllocator *allocator = application_static_allocator();
    // Without the allocator no report is made, and system_report_text keeps answering an empty
    // text.
    if (!allocator)
        return;
    if (!d::g_report) {
        // Only the first call allocates the string object; later calls reuse it and its buffer.
        void *memory = allocator->allocate(sizeof(DynamicString), alignof(DynamicString)).pointer;
        if (!memory)
            return;
        d::g_report = new (memory) DynamicString(*allocator);
        d::g_report->set_capacity(2048);
    }
    d::g_report->resize(0);
    build_system_report(*d::g_report, with_graphics);
}

void destroy_system_report()
{
    namespace d = system_report_detail;
    if (!d::g_report)
        return;
    DynamicString *report = d::g_report;
    // Cleared before the string is destroyed, so that system_report_text no longer finds it.
    d::g_report = nullptr;
    // The object was made with placement new, so the destructor call, which releases the
    // characters, and the release of the object's own memory are two steps, in this order.
    report->~DynamicString();
    application_static_allocator()->deallocate(report);
}

const char *system_report_text()
{
    return system_report_detail::g_report ? system_report_detail::g_report->c_str() : DynamicString::EMPTY;
}

} // namespace ironfern
