// Tests of the render device layer that run once on each device behind the Direct3D 11-shaped API: the CPU device
// and the Vulkan device (lavapipe in CI). A test written against this fixture makes its benches as usual; the
// fixture names the device in IRONFERN_RENDER_DEVICE first, so the engine's device and its factory are of that kind.
// On the Vulkan device the validation layer is on and a test fails on any message it sends; where no Vulkan driver
// answers, the Vulkan half is skipped with the reason (under CI it fails: a CI machine has lavapipe).
// The process makes its Vulkan instance once and keeps it; each bench makes its own device on it, since every test
// also checks that its device left nothing behind. The test's thread only.
#pragma once

#include "platform/vulkan/render_device_choice.h"
#include "platform/vulkan/vulkan_device.h"
#include "platform/vulkan/vulkan_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace ironfern::test {

// `Base` is the fixture the test would have had on one device (::testing::Test, or one that sets up threads).
template <class Base = ::testing::Test>
class OnEachDeviceOver : public Base, public ::testing::WithParamInterface<RenderDeviceKind> {
protected:
    RenderDeviceKind device_kind() const { return this->GetParam(); }

    void SetUp() override
    {
        Base::SetUp();
        m_saved_settings = vulkan_device_settings();
        if (device_kind() == RenderDeviceKind::vulkan) {
            const char *reason = nullptr;
            if (!vulkan_instance(true, &reason) || !usable_adapter()) {
                if (std::getenv("CI"))
                    FAIL() << "no Vulkan driver in CI: " << (reason ? reason : "no adapter with a graphics queue");
                GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe): "
                             << (reason ? reason : "no adapter with a graphics queue");
            }
            vulkan_device_settings().validation = true;
            m_messages = vulkan_validation_messages();
        }
        const char *named = std::getenv("IRONFERN_RENDER_DEVICE");
        m_named = named ? named : "";
        m_was_named = named != nullptr;
        setenv("IRONFERN_RENDER_DEVICE", device_kind() == RenderDeviceKind::vulkan ? "vulkan" : "cpu", 1);
        m_set_up = true;
    }
    void TearDown() override
    {
        if (m_set_up) {
            if (device_kind() == RenderDeviceKind::vulkan)
                EXPECT_EQ(vulkan_validation_messages(), m_messages)
                    << "the Khronos validation layer reported problems (see log)";
            vulkan_device_settings() = m_saved_settings;
            if (m_was_named)
                setenv("IRONFERN_RENDER_DEVICE", m_named.c_str(), 1);
            else
                unsetenv("IRONFERN_RENDER_DEVICE");
        }
        Base::TearDown();
    }

    bool on_vulkan() const { return device_kind() == RenderDeviceKind::vulkan; }

private:
    static bool usable_adapter()
    {
        VulkanAdapterInfo info;
        return vulkan_adapter(0, &info) && info.graphics_queue_family != ~0u;
    }

    VulkanDeviceSettings m_saved_settings;
    std::string m_named; // IRONFERN_RENDER_DEVICE before the test, given back after it
    bool m_was_named = false;
    std::uint64_t m_messages = 0;
    bool m_set_up = false;
};

using OnEachDevice = OnEachDeviceOver<>;

inline std::string device_kind_name(const ::testing::TestParamInfo<RenderDeviceKind> &info)
{
    return info.param == RenderDeviceKind::vulkan ? "vulkan" : "cpu";
}

} // namespace ironfern::test

namespace ironfern {

// How gtest names the parameter in a failure.
inline void PrintTo(RenderDeviceKind kind, std::ostream *out)
{
    *out << (kind == RenderDeviceKind::vulkan ? "vulkan" : "cpu");
}

} // namespace ironfern

// Runs every TEST_P of `suite` (a class over OnEachDevice) on both devices, as suite.test/cpu and suite.test/vulkan.
#define IRONFERN_ON_EACH_DEVICE(suite)                                                                                 \
    INSTANTIATE_TEST_SUITE_P(, suite,                                                                                  \
                             ::testing::Values(::ironfern::RenderDeviceKind::cpu,                                     \
                                               ::ironfern::RenderDeviceKind::vulkan),                                  \
                             ::ironfern::test::device_kind_name)

// In a test that makes its own Vulkan device for several threads: validation on, the default allocator serving every
// thread; skips where no Vulkan driver answers (fails under CI). Declares `device` and `context`.
#define IRONFERN_MAKE_THREADED_VULKAN_DEVICE(device, context)                                                         \
    ::ironfern::vulkan_device_settings().validation = true;                                                            \
    ::ironfern::vulkan_device_settings().allocator = nullptr;                                                          \
    ID3D11Device *device = nullptr;                                                                                    \
    ID3D11DeviceContext *context = nullptr;                                                                            \
    if (const char *reason_ = nullptr;                                                                                 \
        ::ironfern::vulkan_create_device(0, 0, nullptr, 0, &device, nullptr, &context, &reason_) != S_OK) {           \
        if (std::getenv("CI"))                                                                                         \
            FAIL() << "no Vulkan driver in CI: " << (reason_ ? reason_ : "");                                          \
        GTEST_SKIP() << "no Vulkan driver (install mesa-vulkan-drivers for lavapipe)";                                 \
    }
