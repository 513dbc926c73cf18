/*
 * Drives the Lua SaveSystem functions against a real save system that works in a temporary
 * directory. auto_save and auto_load return a token at once; the tests then pump
 * update_save_system and poll progress until the request is done, read the result from the
 * progress table, and close the token. The save system must exist before the module is registered,
 * since otherwise only exists is available to scripts. Some tests go below the Lua layer to store
 * chosen bytes or to read back the exact header and payload.
 */
#include "script_modules/save_system_module.h"

#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "foundation/thread_registry.h"
#include "resource/save_system.h"
#include "script/lua_resource_fixture.h"
#include "script/script_data_fixture.h"
#include "script/script_serializer.h"
#include "support/temp_directory.h"
#include "support/test_allocator.h"
#include "support/wait_until.h"

#include <cstring>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <string>

namespace ironfern::script_test {

namespace save_system_module_test {

struct SaveSystemModuleTest : ::testing::Test {
    // The body runs before the members are destroyed, so the save system goes while the registry
    // and directory it was given still exist.
    ~SaveSystemModuleTest() override { destroy_save_system(); }

    // Kept out of the constructor because the last test needs a fixture with no save system.
    void start()
    {
        ASSERT_NE(create_save_system(registry, directory.path().c_str()), nullptr);
        register_save_system_module(lua.state);
        // The module puts its table inside ironfern; this global shortens the snippets.
        lua.run("SaveSystem = ironfern.SaveSystem");
    }

    // Completes requests until the token in the global named token reports done; its progress table goes to the
    // global p.
    void finish(const char *token = "token")
    {
        // The argument is the name of a Lua global, not a token. progress gives nil for an unknown
        // token, and then the poll never reads "true" and the wait fails.
        const std::string poll = std::string("p = SaveSystem.progress(") + token + ") return p and p.done";
        EXPECT_TRUE(test::wait_until([&] {
            update_save_system();
            return lua.run(poll.c_str()) == "true";
        }));
    }

    // Saves bytes of our own making under name, as an older or foreign writer would have.
    void save_raw(const char *name, const std::string &bytes)
    {
        SaveSystem &system = *save_system();
        // The buffer comes from the save system's own allocator and is not freed here. An empty
        // string still asks for one byte.
        void *data = system.allocator().allocate(bytes.size() ? bytes.size() : 1, 4).pointer;
        std::memcpy(data, bytes.data(), bytes.size());
        const u32 id = system.auto_save(name, data, u32(bytes.size()));
        EXPECT_TRUE(test::wait_until([&] {
            update_save_system();
            return system.find_state(id)->done != 0;
        }));
        // The error has to be read before close, because find_state no longer knows the id
        // afterwards.
        EXPECT_EQ(system.find_state(id)->error, nullptr);
        system.close(id);
    }

    static std::string header(u32 payload_size, u32 data_type, u32 version)
    {
        // Four 32-bit words in the machine's own byte order make up the 16 bytes; the last word is
        // zero.
        const u32 words[4] = {payload_size, data_type, version, 0};
        return std::string(reinterpret_cast<const char *>(words), 16);
    }
    // The payload of {answer = 42}.
    static std::string answer_payload()
    {
        const u8 bytes[] = {0, 0, 0, 0, 9, 0, 0, 0,   0,   0,   0,   0,   0,   0, 0x45, 0x40, 3,
                            0, 0, 0, 6, 0, 0, 0, 'a', 'n', 's', 'w', 'e', 'r', 1, 0,    0,    0};
        // The size is passed explicitly because the payload starts with a zero byte; built from
        // the pointer alone, the string would be empty.
        return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
    }

    test::TempDirectory directory;
    ProxyAllocator thread_allocator{"thread", *default_allocator(), 1};
    ThreadRegistry registry{thread_allocator, "main"};
    ScriptDataFixture lua;
};

// Follows one value through a save and a load, then compares the stored bytes, so that a change
// made to both the writer and the reader still fails the test. After a save, progress is 1 and
// data is nil; only a load fills data.
TEST_F(SaveSystemModuleTest, AutoSaveWritesTheHeaderAndPayloadAndLoadGivesTheValueBack)
{
    start();
    EXPECT_EQ(lua.run("return SaveSystem.exists()"), "true");
    lua.run("token = SaveSystem.auto_save('slot_1', {answer = 42})");
    finish();
    EXPECT_EQ(lua.run("return tostring(p.error) .. ' ' .. p.progress .. ' ' .. tostring(p.data)"), "nil 1 nil");
    lua.run("SaveSystem.close(token) token = SaveSystem.auto_load('slot_1')");
    finish();
    EXPECT_EQ(lua.run("return tostring(p.error) .. ' ' .. p.progress .. ' ' .. p.data.answer"), "nil 1 42");

    // The bytes on disk, as the save system hands them back: the 16-byte header and the payload.
    lua.push("return token");
    u32 id;
    // The token is a userdata whose first four bytes hold the request id, which lets C++ look up
    // the same request.
    std::memcpy(&id, lua_touserdata(lua.state, -1), 4);
    lua_pop(lua.state, 1);
    // The cast to LoadState holds only because this token came from auto_load. The request must
    // also still be open, so the close comes after the comparison.
    const LoadState *load = static_cast<const LoadState *>(save_system()->find_state(id));
    ASSERT_NE(load, nullptr);
    const std::string expected = header(u32(answer_payload().size()), 0, 2) + answer_payload();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(load->data), load->size), expected);

    // A closed token is unknown.
    EXPECT_EQ(lua.run("SaveSystem.close(token) return SaveSystem.progress(token)"), "nil");
}

// Each row is stored as raw bytes and loaded through Lua. Two rows share the unsupported version
// error, and only the log message tells an unknown data type from a newer version.
TEST_F(SaveSystemModuleTest, LoadedDataIsCheckedBeforeItIsDecoded)
{
    start();
    struct Case {
        const char *what;
        std::string bytes;
        const char *result; // the error, or the value of data.answer
        const char *log;    // a message that must have been logged, or null
    };
    const std::string payload = answer_payload();
    // The cut payload has its header reduced to match, 34 - 5 = 29 bytes, so the size check has
    // nothing to object to and the decoder must notice the damage. The row claiming 1000000 bytes
    // tests the size check itself.
    const Case cases[] = {
        {"the current format", header(u32(payload.size()), 0, 2) + payload, "42", nullptr},
        // An older version loads, with a warning.
        {"version 1", header(u32(payload.size()), 0, 1) + payload, "42",
         "Loading saved data from an older format. (1 < 2)"},
        {"version 3", header(u32(payload.size()), 0, 3) + payload, "IRONFERN_UNSUPPORTED_VERSION", nullptr},
        {"another data type", header(u32(payload.size()), 5, 2) + payload, "IRONFERN_UNSUPPORTED_VERSION",
         "Trying to load data of unknown type 5"},
        // A payload that does not decode, or is shorter than its header claims, is broken.
        {"a cut payload", header(u32(payload.size()) - 5, 0, 2) + payload.substr(0, payload.size() - 5),
         "IRONFERN_SAVEDATA_BROKEN", nullptr},
        {"a size beyond the data", header(1000000, 0, 2) + payload, "IRONFERN_SAVEDATA_BROKEN",
         "Saved data claims 1000000 bytes but holds 34"},
        {"no room for a header", std::string("abc"), "IRONFERN_SAVEDATA_BROKEN", nullptr},
        {"an unknown code", header(4, 0, 2) + std::string("\x2a\0\0\0", 4), "IRONFERN_SAVEDATA_BROKEN",
         "Unexpected datatype 42 in serialized data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder for each row keeps an earlier row's message from satisfying this one.
        LuaLogRecorder log;
        save_raw("raw", c.bytes);
        lua.run("token = SaveSystem.auto_load('raw')");
        finish();
        EXPECT_EQ(lua.run("return p.error or p.data.answer"), c.result);
        // A broken load hands back no partial value.
        if (c.result[0] == 'I') {
            EXPECT_EQ(lua.run("return p.data"), "nil");
        }
        if (c.log) {
            // The whole log is searched, so other messages around the expected one do no harm. A
            // null log means that nothing is checked.
            bool found = false;
            for (const LuaLogRecorder::Message &m : log.messages())
                found = found || m.text == c.log;
            EXPECT_TRUE(found) << c.log;
        }
        lua.run("SaveSystem.close(token)");
    }
}

// Separates two kinds of failure. A wrong argument raises a Lua error at the call, so pcall
// catches it; a request the save system cannot carry out still yields a token, and its error
// appears in the progress table.
TEST_F(SaveSystemModuleTest, ScriptMistakesAreLuaErrorsAndSaveSystemErrorsArriveAsText)
{
    start();
    struct Case {
        const char *chunk;
        const char *result;
    };
    const Case cases[] = {
        {"return select(2, pcall(SaveSystem.progress, 12))", "SaveSystem.progress: expected a save token, got number"},
        {"return select(2, pcall(SaveSystem.close))", "SaveSystem.close: expected a save token, got no value"},
        {"local t = {} t[1] = t return select(2, pcall(SaveSystem.auto_save, 'x', t))",
         "SaveSystem.auto_save: a table that contains itself cannot be serialized"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(lua.run(c.chunk), c.result);
    }
    // The table is serialized before a request is made, so the failure leaves no token behind.
    EXPECT_EQ(save_system()->tokens().size(), 0u) << "a failed auto_save queues nothing";

    // Userdata of another kind holding the id of a live request is no token: the request stays open.
    lua.run("token = SaveSystem.auto_load('never_saved')");
    finish();
    EXPECT_EQ(lua.run("return select(2, pcall(SaveSystem.progress, boxid32(1)))"),
              "SaveSystem.progress: expected a save token, got IdString32Box");
    EXPECT_EQ(lua.run("return select(2, pcall(SaveSystem.close, boxid64(0, 1)))"),
              "SaveSystem.close: expected a save token, got IdString64Box");
    EXPECT_EQ(lua.run("return select(2, pcall(SaveSystem.close, newproxy()))"),
              "SaveSystem.close: expected a save token, got unknown full userdata");
    // Progress still answers for the real token, so neither refused close ended the request.
    EXPECT_EQ(lua.run("return SaveSystem.progress(token).done"), "true");
    lua.run("SaveSystem.close(token)");

    lua.run("token = SaveSystem.auto_load('never_saved')");
    finish();
    EXPECT_EQ(lua.run("return p.error"), "IRONFERN_SAVEDATA_ERROR_MISSING");
    // Even a bad file name gets a token; the refusal is seen only once the request is done.
    lua.run("token = SaveSystem.auto_save('Not Valid', 1)");
    finish();
    EXPECT_EQ(lua.run("return p.error"), "IRONFERN_SAVEDATA_INVALID_FILENAME");
}

TEST_F(SaveSystemModuleTest, WithoutASaveSystemOnlyExistsIsRegistered)
{
    // start is not called, so the SaveSystem shortcut is missing and the snippet goes through
    // ironfern. The result joins "false" from exists with the type "nil" of each of the four
    // absent functions.
    register_save_system_module(lua.state);
    EXPECT_EQ(lua.run("local S = ironfern.SaveSystem return tostring(S.exists()) .. type(S.auto_save) .. "
                      "type(S.auto_load) .. type(S.progress) .. type(S.close)"),
              "falsenilnilnilnil");
}

} // namespace save_system_module_test

} // namespace ironfern::script_test
