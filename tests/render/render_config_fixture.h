// Fixtures of the render-settings tests: config text compiled into a blob the way data and settings are, render
// globals alive for the test, and a log recorder.
#pragma once

#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/const_config_value.h"
#include "foundation/id_string.h"
#include "foundation/memory.h"
#include "render/render_globals.h"
#include "resource/log_recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ironfern::render_test {

inline u32 id(const char *name) { return IdString32(name).id; }

// Config text compiled into a blob; the text's root is an object.
class Blob {
public:
    explicit Blob(const char *text) : m_tree(*default_allocator())
    {
        m_tree.set_object(0);
        EXPECT_EQ(config_text_parse(text, u32(std::strlen(text)), m_tree), nullptr) << text;
        m_blob = config_to_blob(*default_allocator(), m_tree);
    }
    ~Blob() { default_allocator()->deallocate(m_blob.blob); }
    Blob(const Blob &) = delete;
    Blob &operator=(const Blob &) = delete;
    ConstConfigValue root() const { return ConstConfigValue::root(m_blob.blob); }
    ConstConfigValue operator[](const char *member) const { return root().member(member); }

private:
    ConfigValue m_tree;
    ConfigBlob m_blob;
};

// A parsed ConfigValue tree (user settings).
struct Tree {
    ConfigValue value{*default_allocator()};
    explicit Tree(const char *text)
    {
        value.set_object(0);
        EXPECT_EQ(config_text_parse(text, u32(std::strlen(text)), value), nullptr) << text;
    }
};

class RenderGlobalsTest : public ::testing::Test {
protected:
    RenderGlobalsTest() { render_globals_init(); }
    ~RenderGlobalsTest() override { render_globals_shutdown(); }

    // Texts of the messages logged so far at a level, in order.
    std::vector<std::string> messages(LogLevel level)
    {
        std::vector<std::string> out;
        for (const auto &m : m_log.messages())
            if (m.level == level)
                out.push_back(m.category + ": " + m.text);
        return out;
    }

    resource_test::LogRecorder m_log;
};

} // namespace ironfern::render_test
