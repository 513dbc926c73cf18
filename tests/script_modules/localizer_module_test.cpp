#include "script_modules/localizer_module.h"

#include "foundation/id_string.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "plugin/localizer.h"
#include "resource/bundle_reader.h"
#include "resource/disk_file_system.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "script_modules/id_string_module.h"
#include "script_modules/script_module_fixture.h"
#include "writers/bundle_writer.h"
#include "support/temp_directory.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace ironfern {
namespace localizer_module_test {

using Texts = std::map<std::string, std::map<std::string, std::string>>; // language -> key -> text

// A "strings" resource written straight from the layout: ids sorted as unsigned numbers, texts after the table,
// offset 0 for a (language, key) pair without text.
std::vector<u8> strings_resource(const Texts &texts, const std::vector<std::string> &keys)
{
    std::vector<u32> languages;
    for (const auto &entry : texts)
        languages.push_back(IdString32(entry.first.c_str()).id);
    std::vector<u32> key_ids;
    for (const std::string &key : keys)
        key_ids.push_back(IdString32(key.c_str()).id);
    std::sort(languages.begin(), languages.end());
    std::sort(key_ids.begin(), key_ids.end());
    std::vector<u32> words = {0xdeadbeef, u32(languages.size()), u32(key_ids.size())};
    words.insert(words.end(), languages.begin(), languages.end());
    words.insert(words.end(), key_ids.begin(), key_ids.end());
    const size_t table = words.size();
    words.resize(table + languages.size() * key_ids.size(), 0);
    std::vector<u8> tail;
    for (const auto &[language, by_key] : texts) {
        const size_t row =
            std::find(languages.begin(), languages.end(), IdString32(language.c_str()).id) - languages.begin();
        for (const auto &[key, text] : by_key) {
            const size_t column =
                std::find(key_ids.begin(), key_ids.end(), IdString32(key.c_str()).id) - key_ids.begin();
            words[table + row * key_ids.size() + column] = u32(words.size() * 4 + tail.size());
            tail.insert(tail.end(), text.begin(), text.end());
            tail.push_back(0);
        }
    }
    std::vector<u8> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// The shared fixture's environment rebuilt over a resource manager that holds the "strings" resources "menu"
// (three languages; "only_fr" has no English or German text) and "empty" (no keys at all).
struct LocalizerTest : test::ScriptModuleTest {
    LocalizerTest()
    {
        manager->register_type(Localizer::RESOURCE_TYPE)->allocator = &allocator;
        const Texts menu = {{"en", {{"hello", "Hello"}, {"bye", "Goodbye"}}},
                            {"fr", {{"hello", "Bonjour"}, {"bye", "Au revoir"}, {"only_fr", "Seulement"}}},
                            {"de", {{"hello", "Hallo"}}}};
        writer.resource(Localizer::RESOURCE_TYPE, IdString64("menu").id,
                        strings_resource(menu, {"hello", "bye", "only_fr"}));
        writer.resource(Localizer::RESOURCE_TYPE, IdString64("empty").id, strings_resource({{"en", {}}}, {}));
        EXPECT_TRUE(test::write_whole_file(directory / "strings", writer.bundle()));
        EXPECT_TRUE(test::write_whole_file(directory / "strings.stream", writer.stream_file()));
        bundle = std::make_unique<BundleReader>(file_system, "strings", "strings.stream");
        EXPECT_NE(bundle->read_index(), nullptr);
        for (const char *name : {"menu", "empty"})
            manager->load(Localizer::RESOURCE_TYPE, IdString64(name).id, bundle.get());
        manager->flush();

        default_allocator()->make_delete(environment);
        environment = default_allocator()->make_new<LuaEnvironment>(manager.get());
        state = environment->state();
        register_modules(register_id_string_modules);
        register_modules(register_localizer_module);
        Localizer::set_language("en");
    }
    ~LocalizerTest() override
    {
        default_allocator()->make_delete(environment);
        environment = nullptr;
        for (const char *name : {"menu", "empty"})
            manager->unload(Localizer::RESOURCE_TYPE, IdString64(name).id, bundle.get());
        Localizer::set_language("en");
    }

    ProxyAllocator allocator{"localizer_test", *default_allocator(), 1};
    ThreadRegistry registry{allocator, "main"};
    test::TempDirectory directory;
    DiskFileSystem file_system{directory.path().c_str()};
    test::BundleWriter writer;
    std::unique_ptr<ResourceLoader> loader = std::make_unique<ResourceLoader>(registry, nullptr);
    std::unique_ptr<ResourceManager> manager = std::make_unique<ResourceManager>(*loader);
    std::unique_ptr<BundleReader> bundle;
};

TEST(LocalizerIds, AreTheIdentifiersOfTheirTexts)
{
    EXPECT_EQ(Localizer::RESOURCE_TYPE, IdString64("strings").id);
    EXPECT_EQ(Localizer::DEFAULT_LANGUAGE, IdString32("en").id);
}

TEST_F(LocalizerTest, LooksUpTheKeyInTheCurrentLanguage)
{
    const test::ScriptCase cases[] = {
        // Method and plain call forms find the current language's text.
        {"local l = Localizer('menu') return l:lookup('hello'), Localizer.lookup(l, 'bye')", "Hello; Goodbye"},
        // After a change of language every localizer answers in the new one.
        {"local l = Localizer('menu') Localizer.set_language('fr') return l:lookup('hello'), l:lookup('only_fr')",
         "Bonjour; Seulement"},
        // The key has no text in this language (offset 0) although French has one.
        {"return Localizer('menu'):lookup('only_fr')", "nil"},
        // German lists only one of the keys.
        {"Localizer.set_language('de') return Localizer('menu'):lookup('hello'), Localizer('menu'):lookup('bye')",
         "Hallo; nil"},
        // A language the resource does not list, and a key it does not list.
        {"Localizer.set_language('sv') return Localizer('menu'):lookup('hello')", "nil"},
        {"return Localizer('menu'):lookup('nope')", "nil"},
        // A resource with no keys at all.
        {"return Localizer('empty'):lookup('hello')", "nil"},
        // Keys as ids: an IdString64 uses its upper half, an IdString32 is the id itself.
        {"local l = Localizer('menu') return l:lookup(IdString64('bye')), l:lookup(IdString32('hello'))",
         "Goodbye; Hello"},
        // The resource named by an id; two values of one name are different userdata with the same texts.
        {"local a, b = Localizer(IdString64('menu')), Localizer('menu') return a ~= b, a:lookup('hello') == "
         "b:lookup('hello')",
         "true; true"},
    };
    for (const test::ScriptCase &c : cases) {
        Localizer::set_language("en");
        EXPECT_EQ(run(c.snippet), c.expected) << c.snippet;
    }
}

TEST_F(LocalizerTest, AMissingResourceOrAForeignValueIsReportedNotRead)
{
    const std::string missing =
        std::string("nil; strings resource ") + format_id64(IdString64("nothing")) + " is not loaded";
    EXPECT_EQ(run("return Localizer('nothing'):lookup('hello')"), missing);
    EXPECT_EQ(run("return Localizer.lookup('menu', 'hello')"),
              "error: Localizer.lookup: expected a Localizer, got string");
    EXPECT_EQ(run("return Localizer.lookup(io.stdout, 'hello')"),
              "error: Localizer.lookup: expected a Localizer, got FILE*");
}

} // namespace localizer_module_test
} // namespace ironfern
