// The plain-text report of the machine written into crash reports and handed to plug-ins: sections "--- CPU",
// "--- OS", "--- Graphics" (only with graphics), "--- Sound", "--- Network" and "--- Input", each with the lines of
// what was found or its "No ... detected." line. Built once by the process entry on the main thread before the
// Application exists; the text is then read-only and any thread may read it. The report never fails: a query that
// fails leaves zeros, empty texts or the section's no-detection line. Tests build it from injected sources.
//   create_system_report(options.rendering);  ...  create_crash_report(path, system_report_text());
#pragma once

#include "os/system_info.h"
#include "platform/audio/audio_devices.h"
#include "platform/d3d11/graphics_adapters.h"
#include "platform/gamepad/input_devices.h"

#include "foundation/types.h"

namespace ironfern {

class DynamicString;

// Every machine query the report makes.
struct SystemReportSources {
    CpuidRegisters (*cpuid)(u32 leaf);
    u32 (*logical_processors)();
    bool (*os_version)(OsVersionInfo &out_info);
    bool (*graphics_adapters)(GraphicsAdapterVisitor visit, void *user);
    bool (*sound_devices)(AudioDeviceVisitor visit, void *user);
    bool (*network_interfaces)(NetworkInterfaceVisitor visit, void *user);
    bool (*input_devices)(InputDeviceVisitor visit, void *user);
};

// The queries of this machine.
SystemReportSources machine_system_report_sources();

// Appends the report's sections to report.
void build_system_report(DynamicString &report, bool with_graphics);
void build_system_report(DynamicString &report, bool with_graphics, const SystemReportSources &sources);

// Makes the process-wide report string on "application_static_allocator" (room for 2048 characters first) and
// fills it; a second call replaces the text. Needs memory start-up.
void create_system_report(bool with_graphics);
// Forgets the process-wide string; call before memory shutdown takes its allocator down.
void destroy_system_report();
// The report's text; an empty text when no report was made.
const char *system_report_text();

} // namespace ironfern
