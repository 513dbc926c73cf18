/*
 * Runs named saves and loads as requests that work on a command thread and report on the main
 * thread. auto_load and auto_save open a token and post a request that carries the token's id. The
 * request's execute does the file work and keeps the outcome in its own members; complete then
 * looks the token up again and copies the outcome into its state. The worker leaves the token
 * states alone, so they need no lock.
 */
#include "resource/save_system.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/static_allocator.h"
#include "foundation/string_utils.h"
#include "resource/file_system_helpers.h"
#include "resource/save_file.h"
#include "resource/save_record.h"
#include "resource/stream_reader.h"

namespace ironfern {

const char SAVEDATA_INVALID_FILENAME[] = "IRONFERN_SAVEDATA_INVALID_FILENAME";
const char SAVEDATA_ERROR_MISSING[] = "IRONFERN_SAVEDATA_ERROR_MISSING";
const char SAVEDATA_BROKEN[] = "IRONFERN_SAVEDATA_BROKEN";
const char SAVEDATA_IO_ERROR[] = "IRONFERN_SAVEDATA_IO_ERROR";

namespace {

SaveSystem *g_save_system = nullptr;

const char SAVE_CATEGORY[] = "Save";

// Applies a request's progress to its token on the main thread; never executed.
class ProgressMessage : public Command {
public:
    ProgressMessage(SaveSystem &system, u32 token_id, f32 progress)
        : m_system(&system), m_token_id(token_id), m_progress(progress)
    {
    }
    bool complete() override
    {
        if (TokenState *state = m_system->find_state(m_token_id))
            state->progress = m_progress;
        return true;
    }

private:
    SaveSystem *m_system;
    u32 m_token_id;
    f32 m_progress;
};

// Holds the token's id rather than a pointer to its state, because the main thread may close the
// token, and destroy the state, while the request waits or runs.
class SaveRequestBase : public Command {
protected:
    SaveRequestBase(SaveSystem &system, u32 token_id, const char *name)
        : m_system(&system), m_token_id(token_id), m_name(system.allocator(), name)
    {
    }
    // Called from execute on the worker: the value travels as a result message, so the state
    // changes when the main thread collects it.
    void post_progress(f32 progress)
    {
        CommandThread &thread = m_system->command_thread();
        thread.post_result(thread.allocator().make_new<ProgressMessage>(*m_system, m_token_id, progress));
    }
    Allocator &allocator() { return m_system->allocator(); }

    SaveSystem *m_system;
    u32 m_token_id;
    DynamicString m_name;
    const char *m_error = nullptr;
};

class LoadRequest : public SaveRequestBase {
public:
    LoadRequest(SaveSystem &system, u32 token_id, const char *name) : SaveRequestBase(system, token_id, name) {}
    ~LoadRequest() override
    {
        if (m_data)
            allocator().deallocate(m_data);
    }

    void execute() override
    {
        const char *name = m_name.c_str();
        log_info(SAVE_CATEGORY, format_message("Loading `%s`", name));
        // The name becomes part of a path. The allowed characters include no '.', '/' or '\', so a
        // name cannot lead to another directory.
        if (!is_valid_save_name(name)) {
            log_error(SAVE_CATEGORY, format_message("Invalid filename `%s`", name));
            m_error = SAVEDATA_INVALID_FILENAME;
            return;
        }
        DynamicString path(allocator());
        path.assign(format_message("%s.sav", name));
        DiskFileSystem &files = m_system->file_system();
        if (!files.exists(path.c_str())) {
            // A game's first load finds no save: the script hears of it through the token's error, and the log
            // must not call the normal first run an error.
            log_info(SAVE_CATEGORY, format_message("Missing filename `%s`", name));
            m_error = SAVEDATA_ERROR_MISSING;
            return;
        }
        InputStreamOrError opened = files.open_input(path.c_str(), allocator(), false);
        if (!opened.stream) {
            // Present but unreadable (permissions, held elsewhere beyond the retries): not the save's fault.
            log_error(SAVE_CATEGORY, format_message("Failed to open save file `%s`: %s", name,
                                                    opened.error ? opened.error : "unknown error"));
            m_error = SAVEDATA_IO_ERROR;
            return;
        }
        StreamReader reader(allocator(), opened.stream);
        u64 file_size = opened.stream->size();
        // Too short for the header, or too long for the u32 sizes used below: an 11-byte file
        // stops here, a 12-byte one goes on to the decoder.
        if (file_size < SAVE_RECORD_HEADER_SIZE || file_size > 0xffffffffull) {
            log_error(SAVE_CATEGORY, format_message("Broken savedata `%s`", name));
            m_error = SAVEDATA_BROKEN;
            return;
        }
        u32 size = u32(file_size);
        MemoryBlock block = allocator().allocate(size, 4);
        if (!block.pointer) {
            log_error(SAVE_CATEGORY, format_message("Out of memory loading `%s` (%u bytes)", name, size));
            m_error = SAVEDATA_IO_ERROR;
            return;
        }
        reader.read_bytes(block.pointer, size);
        // read_bytes fills a short read with zeros, so this check must come before decoding, or a
        // file cut short would be reported as broken rather than as an I/O error.
        if (reader.failed()) {
            log_error(SAVE_CATEGORY, format_message("Failed to read save file `%s`", name));
            allocator().deallocate(block.pointer);
            m_error = SAVEDATA_IO_ERROR;
            return;
        }
        post_progress(0.5f);
        // size goes in as the file's length and comes out as the raw length, so m_size must be
        // taken after this call. An empty save decodes with ok set and a null raw, which leaves
        // m_data null without an error.
        DecodedSaveData decoded = save_data_decode(allocator(), block.pointer, size);
        allocator().deallocate(block.pointer);
        if (decoded.ok) {
            m_data = decoded.raw;
            m_size = size;
            log_info(SAVE_CATEGORY, "Load done");
        } else {
            log_error(SAVE_CATEGORY, format_message("Broken savedata `%s`", name));
            m_error = SAVEDATA_BROKEN;
        }
    }

    bool complete() override
    {
        TokenState *found = m_system->find_state(m_token_id);
        if (found && found->kind == TOKEN_KIND_LOAD) {
            LoadState *state = static_cast<LoadState *>(found);
            state->done = 1;
            state->progress = 1.0f;
            state->error = m_error;
            state->data = m_data;
            state->size = m_size;
            // The state now frees the bytes; without this the request's destructor would free them
            // again. When the token is closed, m_data is kept and that destructor frees it.
            m_data = nullptr;
        }
        return true;
    }

private:
    u8 *m_data = nullptr;
    u32 m_size = 0;
};

class SaveRequest : public SaveRequestBase {
public:
    SaveRequest(SaveSystem &system, u32 token_id, const char *name, void *data, u32 size)
        : SaveRequestBase(system, token_id, name), m_data(data), m_size(size)
    {
    }
    // The caller's data goes with the request, whatever the outcome.
    ~SaveRequest() override
    {
        if (m_data)
            allocator().deallocate(m_data);
    }

    void execute() override
    {
        const char *name = m_name.c_str();
        log_info(SAVE_CATEGORY, format_message("Saving `%s`", name));
        if (!is_valid_save_name(name)) {
            m_error = SAVEDATA_INVALID_FILENAME;
            return;
        }
        u32 size = m_size;
        u8 *record = save_data_encode(allocator(), m_data, size);
        if (!record) {
            log_error(SAVE_CATEGORY, format_message("Failed to encode savedata `%s`", name));
            m_error = SAVEDATA_IO_ERROR;
            return;
        }
        post_progress(0.5f);
        bool written = write_save_file(allocator(), m_system->file_system().root(), name, record, size);
        allocator().deallocate(record);
        if (!written) {
            m_error = SAVEDATA_IO_ERROR;
            return;
        }
        log_info(SAVE_CATEGORY, "Save done");
    }

    bool complete() override
    {
        // Frees the data even when the token is closed. The null keeps the destructor, which
        // covers a request that was not completed, from freeing it twice.
        if (m_data) {
            allocator().deallocate(m_data);
            m_data = nullptr;
        }
        if (TokenState *state = m_system->find_state(m_token_id)) {
            state->done = 1;
            state->progress = 1.0f;
            state->error = m_error;
        }
        return true;
    }

private:
    void *m_data;
    u32 m_size;
};

} // namespace

bool is_valid_save_name(const char *name)
{
    return name && string_has_only_chars(name, SAVE_NAME_CHARACTERS);
}

// m_allocator is declared first because the thread and the token table are built on it; for the
// same reason it is destroyed last.
SaveSystem::SaveSystem(ThreadRegistry &registry, const char *directory)
    : m_allocator("save", *default_allocator(), 1), m_command_thread(m_allocator, registry, "save_system"),
      m_tokens(m_allocator), m_file_system(directory)
{
    g_save_system = this;
}

SaveSystem::~SaveSystem()
{
    // The worker uses the file system and allocator members, so it must stop before they are
    // destroyed. Collecting then completes the finished requests, and close_all frees the states,
    // which the table does not own, while m_allocator still exists.
    m_command_thread.stop();
    m_command_thread.collect_results();
    close_all();
    if (g_save_system == this)
        g_save_system = nullptr;
}

TokenState *SaveSystem::find_state(u32 token_id)
{
    return m_tokens.find(token_id);
}

u32 SaveSystem::create_load_state()
{
    return m_tokens.add(m_allocator.make_new<LoadState>(m_allocator));
}

u32 SaveSystem::create_save_state()
{
    return m_tokens.add(m_allocator.make_new<SaveState>());
}

// A bad name is not refused here but comes back as the token's error. A null name becomes the
// empty one, which is valid and stands for the file ".sav".
u32 SaveSystem::auto_load(const char *name)
{
    u32 id = create_load_state();
    m_command_thread.post(m_allocator.make_new<LoadRequest>(*this, id, name ? name : ""));
    return id;
}

// The worker reads data at some later time, so the caller must not change or free it after this
// call.
u32 SaveSystem::auto_save(const char *name, void *data, u32 size)
{
    u32 id = create_save_state();
    m_command_thread.post(m_allocator.make_new<SaveRequest>(*this, id, name ? name : "", data, size));
    return id;
}

// Does not cancel a request still under way: it runs on, and its completion finds no state.
// Pointers from find_state for this id dangle afterwards.
void SaveSystem::close(u32 token_id)
{
    TokenState *state = m_tokens.find(token_id);
    if (!state)
        return;
    m_allocator.make_delete(state);
    m_tokens.remove(token_id);
}

void SaveSystem::close_all()
{
    while (!m_tokens.is_empty())
        close(m_tokens.first_id());
}

SaveSystem *save_system()
{
    return g_save_system;
}

SaveSystem *create_save_system(ThreadRegistry &registry, const char *directory)
{
    log_info(SAVE_CATEGORY, format_message("Save dir: `%s`", directory));
    DiskFileSystem unrooted("");
    create_directories(unrooted, directory);
    return application_static_allocator()->make_new<SaveSystem>(registry, directory);
}

void destroy_save_system()
{
    // The destructor clears the global, so a second call does nothing.
    if (g_save_system)
        application_static_allocator()->make_delete(g_save_system);
}

void update_save_system()
{
    if (g_save_system)
        g_save_system->command_thread().collect_results();
}

} // namespace ironfern
