/*
 * Builds a mod as a bundle by wrapping each kind of content as a typed resource and passing it to
 * one bundle writer, which the calls share. Each adding call returns the writer, so calls can be
 * chained.
 */
#include "writers/mod_writer.h"

namespace ironfern::test {

std::vector<u8> ModWriter::mod_resource(const std::string &description)
{
    // "My mod" gives 16 header bytes and 6 characters, with no NUL or padding after them.
    std::vector<u8> out;
    append_u32(out, MOD_RESOURCE_TAG);
    append_u32(out, MOD_RESOURCE_VERSION);
    append_u32(out, u32(description.size()));
    append_u32(out, 0);
    out.insert(out.end(), description.begin(), description.end());
    return out;
}

ModWriter &ModWriter::description(const std::string &description, u64 name)
{
    m_bundle.resource(MOD_RESOURCE_TYPE, name, mod_resource(description));
    return *this;
}

ModWriter &ModWriter::raw_description(const std::vector<u8> &bytes, u64 name)
{
    m_bundle.resource(MOD_RESOURCE_TYPE, name, bytes);
    return *this;
}

ModWriter &ModWriter::resource(u64 type, u64 name, const std::vector<u8> &data)
{
    m_bundle.resource(type, name, data);
    return *this;
}

ModWriter &ModWriter::package(u64 name, const std::vector<std::pair<u64, u64>> &resources)
{
    // A separate writer makes the listing, so the listed names do not become entries of the mod's
    // own bundle.
    BundleWriter listing;
    for (const auto &[type, resource_name] : resources)
        listing.missing(type, resource_name);
    m_bundle.resource(PACKAGE_RESOURCE_TYPE, name, listing.listing());
    return *this;
}

ModWriter &ModWriter::raw_package(u64 name, const std::vector<u8> &bytes)
{
    m_bundle.resource(PACKAGE_RESOURCE_TYPE, name, bytes);
    return *this;
}

} // namespace ironfern::test
