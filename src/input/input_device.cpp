/*
 * Keeps a controller's button and axis state and turns raw axis values into dead-zoned ones. The
 * constructor sizes the arrays and builds the maps from id to index. After that, set_button
 * records changes between zero and nonzero as bits that stay until end_frame, so readers must look
 * before that call.
 */
#include "input/input_device.h"

#include <cmath>
#include <cstring>

namespace ironfern {
namespace input_device_detail {

// The part of a length above the dead zone, stretched over [0, 1].
f32 rescaled(f32 length, f32 size)
{
    const f32 clamped = length > 1.0f ? 1.0f : length;
    // Callers let only sizes below 1 through, so the divisor below stays positive.
    if (clamped <= size)
        return 0.0f;
    return (clamped - size) / (1.0f - size);
}

f32 component(f32 value, f32 size)
{
    // The magnitude is rescaled without its sign: with size 0.2, -0.6 becomes 0.4 / 0.8 = 0.5,
    // then -0.5.
    const f32 scaled = rescaled(std::fabs(value), size);
    return value < 0.0f ? -scaled : scaled;
}

} // namespace input_device_detail

Vector3 apply_axis_dead_zone(const Vector3 &raw, const AxisDeadZone &dead_zone)
{
    namespace d = input_device_detail;
    // A dead zone of the whole range or more leaves nothing, and a NaN size changes nothing.
    if (!(dead_zone.size < 1.0f) && (dead_zone.mode == 0 || dead_zone.mode == 1))
        return {0, 0, 0};
    if (dead_zone.mode == 0) {
        const f32 length = std::sqrt(raw.x * raw.x + raw.y * raw.y + raw.z * raw.z);
        // Without this, a zero vector would divide 0 by 0 below.
        if (!(length > 0.0f))
            return {0, 0, 0};
        // Dividing by the unclamped length normalises the vector too: a raw length of 2 gives
        // scale 1 / 2 and a result of length 1.
        const f32 scale = d::rescaled(length, dead_zone.size) / length;
        return {raw.x * scale, raw.y * scale, raw.z * scale};
    }
    if (dead_zone.mode == 1)
        return {d::component(raw.x, dead_zone.size), d::component(raw.y, dead_zone.size),
                d::component(raw.z, dead_zone.size)};
    return raw;
}

InputDevice::InputDevice(Allocator &allocator, const char *name, const u32 *button_ids, u32 button_count,
                         const u32 *axis_ids, u32 axis_count)
    : m_button_values(allocator), m_pressed(allocator), m_released(allocator), m_axes(allocator),
      m_button_index(allocator), m_axis_index(allocator)
{
    m_name[0] = 0;
    if (name) {
        std::strncpy(m_name, name, sizeof m_name - 1);
        m_name[sizeof m_name - 1] = 0;
    }
    m_button_values.resize(button_count);
    for (u32 i = 0; i < button_count; ++i)
        m_button_values[i] = 0.0f;
    // One bit per button, rounded up to whole words: 33 buttons take 2.
    m_pressed.resize((button_count + 31) / 32);
    m_released.resize((button_count + 31) / 32);
    end_frame();
    m_axes.resize(axis_count);
    for (u32 i = 0; i < axis_count; ++i)
        m_axes[i] = Axis{{0, 0, 0}, AxisDeadZone{}};
    // Runs backwards so that the lowest index of a repeated id is written last and wins: for ids
    // A, B, A, the entry for A is first 2, then 0.
    for (u32 i = button_count; i-- > 0;)
        m_button_index.get_or_insert(button_ids[i]) = i;
    for (u32 i = axis_count; i-- > 0;)
        m_axis_index.get_or_insert(axis_ids[i]) = i;
}

u32 InputDevice::button_index(u32 id) const
{
    const u32 slot = m_button_index.find(id);
    return slot == m_button_index.END ? button_count() : m_button_index.value(slot);
}

u32 InputDevice::axis_index(u32 id) const
{
    const u32 slot = m_axis_index.find(id);
    return slot == m_axis_index.END ? axis_count() : m_axis_index.value(slot);
}

void InputDevice::set_button(u32 index, f32 value)
{
    if (index >= button_count())
        return;
    const bool was_down = m_button_values[index] != 0.0f, down = value != 0.0f;
    m_button_values[index] = value;
    // A change between two nonzero values, such as 0.3 to 0.8, is no new press.
    if (was_down == down)
        return;
    Array<u32> &set = down ? m_pressed : m_released;
    // Neither set clears the other, so a button pressed and released within one frame has both
    // bits.
    set[index / 32] |= 1u << (index % 32);
    // Adding u32(-1) wraps around and so subtracts 1.
    m_down_count += down ? 1 : u32(-1);
}

void InputDevice::set_axis(u32 index, const Vector3 &raw)
{
    if (index < axis_count())
        m_axes[index].raw = raw;
}

void InputDevice::set_dead_zone(u32 index, const AxisDeadZone &dead_zone)
{
    if (index < axis_count())
        m_axes[index].dead_zone = dead_zone;
}

void InputDevice::end_frame()
{
    for (u32 &word : m_pressed)
        word = 0;
    for (u32 &word : m_released)
        word = 0;
}

} // namespace ironfern
