// Writes mods for tests and the data tool: a bundle whose resources are the mod's own, its description (a `mod`
// resource: a 16-byte header of this writer's, then the description's bytes) and its packages ("package"
// resources holding package listings, which may name resources the mod does not hold: those come from the game).
// Resources stand in the bundle in the order they are added. Plain values, any thread.
//   ModWriter w;  w.description("My mod").resource(t, n, bytes).package(p, {{t, n}});
//   write_whole_file(path, w.bundle());
#pragma once

#include "writers/bundle_writer.h"

#include <string>
#include <utility>
#include <vector>

namespace ironfern::test {

// The IdString64 values of the words mod and package.
inline constexpr u64 MOD_RESOURCE_TYPE = 0x3fcdd69156a46417ull;
inline constexpr u64 PACKAGE_RESOURCE_TYPE = 0xad9c6d9ed1e5e77aull;
// The header's first u32; then the format version, the description's size and a zero.
inline constexpr u32 MOD_RESOURCE_TAG = 0x646f6d49;
inline constexpr u32 MOD_RESOURCE_VERSION = 1;

class ModWriter {
public:
    // Adds a `mod` resource named name holding the header and description.
    ModWriter &description(const std::string &description, u64 name = MOD_RESOURCE_TYPE);
    // A `mod` resource with exactly these bytes (no header), for descriptions that are too short.
    ModWriter &raw_description(const std::vector<u8> &bytes, u64 name = MOD_RESOURCE_TYPE);
    ModWriter &resource(u64 type, u64 name, const std::vector<u8> &data);
    // A "package" resource listing these {type, name} pairs.
    ModWriter &package(u64 name, const std::vector<std::pair<u64, u64>> &resources);
    // A "package" resource with exactly these bytes, for damaged listings.
    ModWriter &raw_package(u64 name, const std::vector<u8> &bytes);

    std::vector<u8> bundle() const { return m_bundle.bundle(); }

    // The bytes of a `mod` resource for a description.
    static std::vector<u8> mod_resource(const std::string &description);

private:
    BundleWriter m_bundle;
};

} // namespace ironfern::test
