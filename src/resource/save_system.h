// Named save games, stored and loaded without blocking the main thread. auto_save and auto_load answer a token id
// at once; the file work runs in order on the "save_system" command thread, and update_save_system (once per
// frame, main thread) applies progress (0.5 once the file is read or the record encoded) and results (done, 1.0,
// an error code or null) to the token's state, which stays until close. Saves are name + ".sav" in one directory,
// written through ".new" with the previous save kept as ".old" (see save_file.h); names are a-z, 0-9, '_', '-'.
// Everything but the requests' execution is main-thread only. Data handed to auto_save must come from allocator()
// and is freed there when the request completes. There is at most one save system; save_system() is null without.
//   u32 id = save_system()->auto_save("slot1", data, size);  ...  if (state->done) { ... close(id); }
#pragma once

#include "foundation/command_thread.h"
#include "foundation/proxy_allocator.h"
#include "resource/disk_file_system.h"
#include "resource/save_token_table.h"

namespace ironfern {

class ThreadRegistry;

// The codes front ends compare; error points at one of these.
extern const char SAVEDATA_INVALID_FILENAME[];
extern const char SAVEDATA_ERROR_MISSING[];
extern const char SAVEDATA_BROKEN[];
extern const char SAVEDATA_IO_ERROR[];

// The characters a save name may hold; the empty name is valid.
inline constexpr const char SAVE_NAME_CHARACTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789_-";
bool is_valid_save_name(const char *name);

class SaveSystem {
public:
    // Starts the worker and becomes the global save system.
    SaveSystem(ThreadRegistry &registry, const char *directory);
    // Runs every queued request to the end, completes them, closes every token, then clears the global.
    virtual ~SaveSystem();
    SaveSystem(const SaveSystem &) = delete;
    SaveSystem &operator=(const SaveSystem &) = delete;

    // The state of an open token, null otherwise.
    virtual TokenState *find_state(u32 token_id);

    u32 auto_load(const char *name);
    // Takes ownership of data (from allocator()).
    u32 auto_save(const char *name, void *data, u32 size);
    bool exists() const { return true; }
    // Destroys the token's state (a load's data with it); an id that is not open is ignored.
    void close(u32 token_id);
    void close_all();

    u32 create_load_state();
    u32 create_save_state();

    Allocator &allocator() { return m_allocator; }
    CommandThread &command_thread() { return m_command_thread; }
    DiskFileSystem &file_system() { return m_file_system; }
    const SaveTokenTable &tokens() const { return m_tokens; }

private:
    ProxyAllocator m_allocator;
    CommandThread m_command_thread;
    SaveTokenTable m_tokens;
    DiskFileSystem m_file_system;
};

SaveSystem *save_system();

// Logs the directory, creates it with its missing parents, and builds the save system in the application static
// allocator. An empty directory is the working directory.
SaveSystem *create_save_system(ThreadRegistry &registry, const char *directory);
void destroy_save_system();
// Completes finished requests and progress messages; nothing without a save system.
void update_save_system();

} // namespace ironfern
