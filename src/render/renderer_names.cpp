/*
 * Translates between the names, indices and define strings of the renderers, shader profiles and
 * platforms by scanning or indexing constant arrays. An entry's position in its array is its
 * index, so the order of the rows is part of the interface. Names go to indices through linear
 * string compares, and indices go to names, defines or hashed ids through a bounds check and an
 * array read.
 */
#include "render/renderer_names.h"

#include "foundation/id_string.h"

#include <cstring>

namespace ironfern {

namespace {

struct NamePair {
    const char *name;
    const char *define;
};

// The row is the renderer index, which the renderer field of PLATFORMS also holds: "ps4" has 3,
// the GNM row. Moving a row means changing those numbers and RENDERER_PARSE_NAMES with it.
constexpr NamePair RENDERERS[RENDERER_COUNT] = {
    {"D3D11", "RENDERER_D3D11"}, {"GL", "RENDERER_GL"},       {"XONE", "RENDERER_XONE"},
    {"GNM", "RENDERER_GNM"},     {"METAL", "RENDERER_METAL"}, {"D3D12", "RENDERER_D3D12"},
};

// What renderer_from_name accepts, by index.
constexpr const char *RENDERER_PARSE_NAMES[RENDERER_COUNT] = {"D3D11", "GL", "XB1", "GNM", "METAL", "D3D12"};

constexpr NamePair SHADER_PROFILES[SHADER_PROFILE_COUNT] = {
    {"D3D_SM_3_0", "PROFILE_D3D_SM_3_0"}, {"D3D_SM_4_0", "PROFILE_D3D_SM_4_0"},
    {"D3D_SM_5_0", "PROFILE_D3D_SM_5_0"}, {"GL_2_0", "PROFILE_GL_2_0"},
    {"GL_3_0", "PROFILE_GL_3_0"},         {"GL_4_2", "PROFILE_GL_4_2"},
    {"GLES_3_0", "PROFILE_GLES_3_0"},     {"GLES_2_0", "PROFILE_GLES_2_0"},
};

struct Platform {
    const char *name;
    const char *define;
    i32 renderer;
};

// Several platforms share a renderer, and "xb1" defaults to row 0 (D3D11), not to row 2.
constexpr Platform PLATFORMS[] = {
    {"win32", "PLATFORM_WIN32", 0}, {"android", "PLATFORM_ANDROID", 1}, {"macosx", "PLATFORM_MACOSX", 4},
    {"ios", "PLATFORM_IOS", 4},     {"ps4", "PLATFORM_PS4", 3},         {"xb1", "PLATFORM_XB1", 0},
    {"web", "PLATFORM_WEB", 1},     {"linux", "PLATFORM_LINUX", 1},     {"uwp", "PLATFORM_UWP", 0},
};

const Platform *find_platform(const char *name)
{
    if (!name)
        return nullptr;
    for (const Platform &p : PLATFORMS)
        if (std::strcmp(p.name, name) == 0)
            return &p;
    return nullptr;
}

// N is deduced from the table passed in, so the ids match its rows one for one. The names are
// hashed, not the defines.
template <u32 N> struct IdTable {
    u32 ids[N];
    explicit IdTable(const NamePair (&names)[N])
    {
        for (u32 i = 0; i < N; ++i)
            ids[i] = IdString32(names[i].name).id;
    }
};

} // namespace

i32 renderer_from_name(const char *name)
{
    if (!name)
        return -1;
    // Scans the parse names, not RENDERERS, so "XONE", which renderer_name(2) returns, gives -1
    // here.
    for (u32 i = 0; i < RENDERER_COUNT; ++i)
        if (std::strcmp(RENDERER_PARSE_NAMES[i], name) == 0)
            return i32(i);
    return -1;
}

i32 shader_model_from_name(const char *name)
{
    if (!name)
        return -1;
    for (u32 i = 0; i < SHADER_PROFILE_COUNT; ++i)
        if (std::strcmp(SHADER_PROFILES[i].name, name) == 0)
            return i32(i);
    return -1;
}

const char *platform_define_name(const char *platform)
{
    const Platform *p = find_platform(platform);
    return p ? p->define : nullptr;
}

i32 default_renderer_of_platform(const char *platform)
{
    const Platform *p = find_platform(platform);
    return p ? p->renderer : -1;
}

const char *renderer_name(u32 index) { return index < RENDERER_COUNT ? RENDERERS[index].name : nullptr; }
const char *renderer_define(u32 index) { return index < RENDERER_COUNT ? RENDERERS[index].define : nullptr; }
const char *shader_profile_name(u32 index)
{
    return index < SHADER_PROFILE_COUNT ? SHADER_PROFILES[index].name : nullptr;
}
const char *shader_profile_define(u32 index)
{
    return index < SHADER_PROFILE_COUNT ? SHADER_PROFILES[index].define : nullptr;
}

u32 renderer_id(u32 index)
{
    // Built from RENDERERS, so the id at index 2 is that of "XONE".
    static const IdTable<RENDERER_COUNT> table(RENDERERS);
    return index < RENDERER_COUNT ? table.ids[index] : 0;
}

u32 shader_profile_id(u32 index)
{
    static const IdTable<SHADER_PROFILE_COUNT> table(SHADER_PROFILES);
    return index < SHADER_PROFILE_COUNT ? table.ids[index] : 0;
}

} // namespace ironfern
