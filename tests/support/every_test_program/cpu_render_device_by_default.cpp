// Compiled into every test program: the engine's render device is the CPU device unless the environment names one,
// so the tests that read its draw log find one, and only the tests that ask for the Vulkan device (they set
// IRONFERN_RENDER_DEVICE=vulkan themselves, or make its devices directly) pay for starting it.
#include <cstdlib>

namespace {

struct CpuRenderDeviceByDefault {
    CpuRenderDeviceByDefault() { setenv("IRONFERN_RENDER_DEVICE", "cpu", 0); }
};

const CpuRenderDeviceByDefault cpu_render_device_by_default;

} // namespace
