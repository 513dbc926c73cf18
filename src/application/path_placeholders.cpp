/*
 * Gathers a value for every placeholder, then scans the path once and builds the result in a
 * second buffer, which replaces the path only if something matched. Two things outlive a call: the
 * installed folder source, held in an atomic, and the session value, drawn once per process.
 */
#include "application/path_placeholders.h"

#include "foundation/global_random_state.h"
#include "os/host_name.h"
#include "resource/user_folders.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

namespace ironfern {

namespace {

std::atomic<SteamUserFolderSource> g_steam_user_folder_source{nullptr};

// Guards g_session_value: it is written only inside call_once, which also makes the write visible
// to every thread that gets past it.
std::once_flag g_session_once;
u32 g_session_value = 0;

// The order must match PLACEHOLDER_NAMES, since the position found in that table is the index
// given to value().
enum PlaceholderIndex : u32 {
    STEAMUSER,
    APPDATA,
    DATE,
    TIME,
    UTCDATE,
    UTCTIME,
    HOSTNAME,
    RANDOM,
    SESSION,
    PLACEHOLDER_COUNT,
};

// Each name ends in its only second '%', so none is the beginning of another and the search order
// does not affect the match.
const char *const PLACEHOLDER_NAMES[PLACEHOLDER_COUNT] = {
    "%STEAMUSER%", "%APPDATA%", "%DATE%", "%TIME%", "%UTCDATE%", "%UTCTIME%", "%HOSTNAME%", "%RANDOM%", "%SESSION%",
};

// The expansion of every placeholder, gathered before the single pass over the path.
struct PlaceholderValues {
    explicit PlaceholderValues(Allocator &allocator) : steam_user(allocator), appdata(allocator) {}

    DynamicString steam_user;
    DynamicString appdata;
    char date[128] = {};
    char time[128] = {};
    char utc_date[128] = {};
    char utc_time[128] = {};
    char host_name[256] = {};
    // Eight characters and a terminator. The loops in gather_values fill only the first eight, so
    // the zero set here ends the text; the same holds for session.
    char random_word[9] = {};
    char session[9] = {};
    bool has_steam_user = false;

    // The pointer leads into this object, so it is valid only while the object lives and its
    // strings stay unchanged.
    const char *value(u32 index) const
    {
        switch (index) {
        case STEAMUSER: return has_steam_user ? steam_user.c_str() : appdata.c_str();
        case APPDATA: return appdata.c_str();
        case DATE: return date;
        case TIME: return time;
        case UTCDATE: return utc_date;
        case UTCTIME: return utc_time;
        case HOSTNAME: return host_name;
        case RANDOM: return random_word;
        // SESSION has no case of its own: a new placeholder without a case would expand to the
        // session value.
        default: return session;
        }
    }
};

void format_time(char (&buffer)[128], const char *format, const std::tm &broken_down)
{
    // When the text does not fit, strftime returns 0 and leaves the buffer's contents unspecified,
    // so it is made empty.
    if (std::strftime(buffer, sizeof(buffer), format, &broken_down) == 0)
        buffer[0] = 0;
}

void gather_values(PlaceholderValues &values)
{
    // Loaded once into a local, so the null test and the call see the same function even if
    // another thread changes the source in between.
    if (SteamUserFolderSource source = g_steam_user_folder_source.load()) {
        char folder[STEAM_USER_FOLDER_CAPACITY] = {};
        if (source(folder, sizeof(folder))) {
            // Ends the text even if the source filled the whole buffer.
            folder[sizeof(folder) - 1] = 0;
            values.steam_user.assign(folder);
            values.has_steam_user = true;
        }
    }
    if (!appdata_directory(values.appdata))
        values.appdata.assign("");

    std::time_t now = std::time(nullptr);
    std::tm local = {};
    std::tm utc = {};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    format_time(values.date, "%Y-%m-%d", local);
    // Dots stand between the parts because Windows file names cannot hold colons.
    format_time(values.time, "%H.%M.%S", local);
    format_time(values.utc_date, "%Y-%m-%d", utc);
    format_time(values.utc_time, "%H.%M.%S", utc);

    read_host_name(values.host_name, sizeof(values.host_name));

    for (u32 i = 0; i < 8; ++i)
        values.random_word[i] = char('a' + advance_global_random_state() % 26);

    std::call_once(g_session_once, [] { g_session_value = advance_global_random_state(); });
    static const char HEX_DIGITS[] = "0123456789abcdef";
    // Highest four bits first: i = 0 shifts by 28 and i = 7 by 0, so 0x2a becomes "0000002a".
    for (u32 i = 0; i < 8; ++i)
        values.session[i] = HEX_DIGITS[(g_session_value >> (28 - 4 * i)) & 0xf];
}

} // namespace

void set_steam_user_folder_source(SteamUserFolderSource source)
{
    g_steam_user_folder_source.store(source);
}

void expand_path_placeholders(DynamicString &path)
{
    Allocator &allocator = path.allocator();
    PlaceholderValues values(allocator);
    gather_values(values);

    // Placeholders are matched at each '%' of the original text only, so a replacement that holds a placeholder
    // (a host or folder name with '%' in it) is copied as it is.
    const char *text = path.c_str();
    // text points into path, so the result is collected apart and path stays unchanged until the
    // scan is over.
    Array<char> expanded(allocator);
    u32 copied_from = 0;
    u32 i = 0;
    u32 length = path.length();
    while (i < length) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        u32 match = PLACEHOLDER_COUNT;
        for (u32 p = 0; p < PLACEHOLDER_COUNT; ++p) {
            if (std::strncmp(text + i, PLACEHOLDER_NAMES[p], std::strlen(PLACEHOLDER_NAMES[p])) == 0) {
                match = p;
                break;
            }
        }
        // Only the '%' itself is skipped, so in "100%%DATE%" the second '%' still starts a match.
        if (match == PLACEHOLDER_COUNT) {
            ++i;
            continue;
        }
        // For "a/%DATE%/b" this copies "a/", then the date; copied_from moves to 8, and "/b"
        // follows after the loop.
        expanded.append(text + copied_from, i - copied_from);
        expanded.append_cstring(values.value(match));
        i += u32(std::strlen(PLACEHOLDER_NAMES[match]));
        copied_from = i;
    }
    // A match moves copied_from past the placeholder's name, so 0 means that none was found and
    // the path can stay as it is.
    if (copied_from == 0)
        return;
    expanded.append(text + copied_from, length - copied_from);
    expanded.push_back(0);
    path.assign(expanded.data());
}

} // namespace ironfern
