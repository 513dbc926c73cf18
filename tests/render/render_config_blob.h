// Config text compiled to a blob, as render configurations reach the parsers; freed with the holder.
#pragma once

#include "foundation/compiled_settings.h"
#include "foundation/config_reader.h"
#include "foundation/config_value.h"
#include "foundation/const_config_value.h"
#include "foundation/memory.h"

#include <gtest/gtest.h>

#include <string>

namespace ironfern::test {

struct RenderConfigBlob {
    explicit RenderConfigBlob(const std::string &text)
    {
        // The tree lives only as long as this constructor; afterwards the blob alone carries the
        // configuration.
        ConfigValue tree(*default_allocator());
        tree.set_object(0);
        const char *error = config_text_parse(text.c_str(), u32(text.size()), tree);
        // A parse error marks the test as failed but does not stop it, so a blob is still built
        // from the tree.
        EXPECT_EQ(error, nullptr) << (error ? error : "");
        blob = config_to_blob(*default_allocator(), tree);
    }
    ~RenderConfigBlob() { default_allocator()->deallocate(blob.blob); }
    // The destructor frees the blob, so a copy would free the same memory a second time.
    RenderConfigBlob(const RenderConfigBlob &) = delete;
    RenderConfigBlob &operator=(const RenderConfigBlob &) = delete;

    ConstConfigValue root() const { return ConstConfigValue::root(blob.blob); }
    ConstConfigValue operator[](const char *member) const { return root().member(member); }

    ConfigBlob blob;
};

} // namespace ironfern::test
