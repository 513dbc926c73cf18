// A controller as the flow listeners, the flow input nodes and the script modules read it: its name, its buttons
// (the values, nonzero while down, and the bit sets of the buttons pressed and released this frame) and its axes
// (the raw value and a dead-zone setting each), with buttons and axes named by IdString32 ids. The device layer
// fills it once per frame before the worlds update: press_button, release_button and set_axis change it, and
// end_frame clears what was pressed and released. Made with its names fixed; main thread only. Nothing fails: an id
// the device lacks has no index, and an index past the counts reads 0 and changes nothing.
#pragma once

#include "foundation/array.h"
#include "foundation/hash_map.h"
#include "foundation/math_types.h"

namespace ironfern {

// Mode 0 radial (the length clamped to 1, rescaled to (length - size) / (1 - size) along the direction), 1 the
// same per component, any other the raw value.
struct AxisDeadZone {
    i32 mode = 0;
    f32 size = 0.0f;
};

// The value a controller reports for a raw axis value under its dead-zone setting.
Vector3 apply_axis_dead_zone(const Vector3 &raw, const AxisDeadZone &dead_zone);

class InputDevice {
public:
    // name: kept as given (at most 63 characters); buttons and axes: their ids, index = position. A repeated id
    // names its first index.
    InputDevice(Allocator &allocator, const char *name, const u32 *button_ids, u32 button_count, const u32 *axis_ids,
                u32 axis_count);
    InputDevice(const InputDevice &) = delete;
    InputDevice &operator=(const InputDevice &) = delete;

    const char *name() const { return m_name; }
    u32 button_count() const { return m_button_values.size(); }
    u32 axis_count() const { return m_axes.size(); }

    bool has_button(u32 id) const { return m_button_index.has(id); }
    // The index of the button, or button_count() when it has none.
    u32 button_index(u32 id) const;
    bool has_axis(u32 id) const { return m_axis_index.has(id); }
    u32 axis_index(u32 id) const;

    f32 button_value(u32 index) const { return index < button_count() ? m_button_values[index] : 0.0f; }
    bool pressed(u32 index) const { return bit(m_pressed, index); }
    bool released(u32 index) const { return bit(m_released, index); }
    bool any_pressed() const { return any(m_pressed); }
    bool any_released() const { return any(m_released); }
    // Some button is down.
    bool any_down() const { return m_down_count != 0; }

    Vector3 raw_axis(u32 index) const { return index < axis_count() ? m_axes[index].raw : Vector3{0, 0, 0}; }
    AxisDeadZone dead_zone(u32 index) const { return index < axis_count() ? m_axes[index].dead_zone : AxisDeadZone{}; }
    // raw_axis under dead_zone.
    Vector3 axis(u32 index) const { return apply_axis_dead_zone(raw_axis(index), dead_zone(index)); }

    // The device layer's side. A value of 0 releases the button; a nonzero value presses it when it was up.
    void set_button(u32 index, f32 value);
    void set_axis(u32 index, const Vector3 &raw);
    void set_dead_zone(u32 index, const AxisDeadZone &dead_zone);
    // Clears the pressed and released sets; values and axes stay.
    void end_frame();

private:
    struct Axis {
        Vector3 raw;
        AxisDeadZone dead_zone;
    };
    static bool bit(const Array<u32> &words, u32 index)
    {
        return index / 32 < words.size() && (words[index / 32] >> (index % 32) & 1u) != 0;
    }
    static bool any(const Array<u32> &words)
    {
        for (u32 word : words)
            if (word)
                return true;
        return false;
    }

    char m_name[64];
    Array<f32> m_button_values;
    Array<u32> m_pressed;
    Array<u32> m_released;
    u32 m_down_count = 0;
    Array<Axis> m_axes;
    // Ids are IdString32 hashes, spread over the range already.
    HashMap<u32, u32, U32PlainKeyHash> m_button_index;
    HashMap<u32, u32, U32PlainKeyHash> m_axis_index;
};

} // namespace ironfern
