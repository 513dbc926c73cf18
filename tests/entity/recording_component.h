// Test-only component managers over each storage base: each instance carries one u32 of derived data, so tests
// can see that growth, compaction and destruction keep every instance's data with its instance. Hooks are counted.
#pragma once

#include "entity/multi_instance_component_manager.h"
#include "entity/single_instance_component_manager.h"

#include <cstring>

namespace ironfern::test {

template <class Base> class RecordingComponent : public Base {
public:
    explicit RecordingComponent(Allocator &backing) : Base("recording", backing) { this->set_capacity(256); }

    u32 component_type() const override { return 0x1234u; }
    // Key 1 is the value, as a float.
    void set_property(u32 instance, u32 key, const PropertyValue &value) override
    {
        if (key == 1 && value.type == PropertyType::Float && this->instance_in_use(instance))
            m_value[instance] = u32(value.number);
    }
    PropertyValue get_property(u32 instance, u32 key, Allocator &) override
    {
        if (key != 1 || !this->instance_in_use(instance))
            return PropertyValue::none();
        return PropertyValue::from_float(f32(m_value[instance]));
    }
    void spawn(const Entity *, u32, const u32 *, const u32 *, const void *, u32) override {}

    u32 &value(u32 instance) { return m_value[instance]; }

    u32 creates = 0;
    u32 destroys = 0;
    u32 moves = 0;

protected:
    void on_create(u32 instance) override
    {
        ++creates;
        m_value[instance] = 0;
    }
    void on_destroy(u32) override { ++destroys; }
    void on_move(u32, u32) override { ++moves; }
    void move_instance_data(u32 to, u32 from) override
    {
        m_value[to] = m_value[from];
        if (to != from)
            m_value[from] = 0xdeadu;
    }
    u32 instance_data_size() const override { return 4; }
    void relocate_instance_data(void *area, u32, u32 count) override
    {
        u32 *values = static_cast<u32 *>(area);
        if (count)
            std::memcpy(values, m_value, count * sizeof(u32));
        m_value = values;
    }

private:
    u32 *m_value = nullptr;
};

using RecordingSingle = RecordingComponent<SingleInstanceComponentManager>;
using RecordingMulti = RecordingComponent<MultiInstanceComponentManager>;

} // namespace ironfern::test
