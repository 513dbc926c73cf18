// Fuzz input read as config text and compiled into a blob, the way render configurations and settings reach the
// engine. Empty (false) when the text does not parse or compile; the blob is freed with the input.
#pragma once

#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/const_config_value.h"

#include <cstddef>

namespace ironfern::fuzz {

class ConfigInput {
public:
    ConfigInput(Allocator &a, const u8 *data, size_t size) : tree(a), m_allocator(a)
    {
        tree.set_object(0);
        if (config_text_parse(reinterpret_cast<const char *>(data), u32(size), tree) == nullptr)
            m_blob = config_to_blob(a, tree);
    }
    ~ConfigInput()
    {
        if (m_blob.blob)
            m_allocator.deallocate(m_blob.blob);
    }
    ConfigInput(const ConfigInput &) = delete;
    ConfigInput &operator=(const ConfigInput &) = delete;

    explicit operator bool() const { return m_blob.blob != nullptr; }
    ConstConfigValue root() const { return ConstConfigValue::root(m_blob.blob); }

    ConfigValue tree;

private:
    Allocator &m_allocator;
    ConfigBlob m_blob{};
};

} // namespace ironfern::fuzz
