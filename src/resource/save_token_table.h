// The open tokens of save and load requests: a TokenState per request, found by a u32 id that the table hands out
// (1, 2, 3, ... within a run, never reused). The table keeps {id, state} pairs sorted by id, so lookups are binary
// searches and adding appends. It does not own the states: the save system destroys them when it closes a token.
// Only the owning thread (the main thread) touches the table and its states; results reach them as completions.
#pragma once

#include "foundation/array.h"

namespace ironfern {

inline constexpr u32 TOKEN_KIND_SAVE = 0;
inline constexpr u32 TOKEN_KIND_LOAD = 1;

// What a front end polls: done turns 1 together with progress 1.0 and error (a static code, null on success).
class TokenState {
public:
    explicit TokenState(u32 kind) : kind(kind) {}
    virtual ~TokenState() = default;

    u32 kind;
    u8 done = 0;
    const char *error = nullptr;
    f32 progress = 0.0f;
};

class SaveState : public TokenState {
public:
    SaveState() : TokenState(TOKEN_KIND_SAVE) {}
};

// Owns the loaded bytes (from allocator) once the load is done; they are freed with the state.
class LoadState : public TokenState {
public:
    explicit LoadState(Allocator &allocator) : TokenState(TOKEN_KIND_LOAD), allocator(&allocator) {}
    ~LoadState() override;

    Allocator *allocator;
    u8 *data = nullptr;
    u32 size = 0;
};

class SaveTokenTable {
public:
    struct Entry {
        u32 id;
        TokenState *state;
    };

    explicit SaveTokenTable(Allocator &allocator) : m_entries(allocator) {}

    // The new id (the last one + 1).
    u32 add(TokenState *state);
    // The state of an open id, null otherwise.
    TokenState *find(u32 id) const;
    // Whether the id was open; the state is not destroyed.
    bool remove(u32 id);
    bool is_empty() const { return m_entries.empty(); }
    // The oldest open id; only when not empty.
    u32 first_id() const { return m_entries[0].id; }
    u32 size() const { return m_entries.size(); }
    u32 last_id() const { return m_last_id; }

private:
    // The index of id, or -1.
    i32 index_of(u32 id) const;

    Array<Entry> m_entries;
    u32 m_last_id = 0;
};

} // namespace ironfern
