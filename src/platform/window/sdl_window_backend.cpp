#include "platform/window/sdl_window_backend.h"

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/proxy_allocator.h"
#include "os/critical_section.h"
#include "os/thread.h"
#include "platform/crash/fatal_message_box.h"
#include "platform/window/key_translation.h"
#include "platform/window/resize_debouncer.h"

#include <SDL.h>
#include <SDL_vulkan.h>
#include <cmath>
#include <cstring>

namespace ironfern {
namespace sdl_window_backend_detail {

// The fatal error box on a real display. SDL shows a simple message box from any thread, and without a window of
// its own, so a failure before the first window or off the main thread still reaches the user.
void present_fatal_error(const char *caption, const char *message, void *)
{
    // The message is on standard error already; a box that cannot be shown (no fonts on the X server, no dialog
    // helper) is said there too rather than passed over in silence.
    if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, caption, message, nullptr) != 0)
        log_error("Window", format_message("The fatal error box could not be shown: %s", SDL_GetError()));
}

// Drivers that draw nowhere a user could see: a box there would only wait for a click that never comes.
bool shows_windows(const char *driver)
{
    return driver && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "offscreen") != 0 &&
           std::strcmp(driver, "evdev") != 0;
}

struct SdlWindowRecord {
    NativeWindow id;
    // Kept from creation to destruction, so that no call has to look the window up by its id.
    SDL_Window *window;
    NativeCursor cursor;
    bool cursor_visible;
    // Made on the first frame shown; the texture follows the frame's size.
    SDL_Renderer *renderer = nullptr;
    SDL_Texture *texture = nullptr;
    u32 texture_width = 0, texture_height = 0;
    bool vsync = false;
    // The frame last taken over from another thread (rows packed), a block of the frame allocator.
    u8 *taken_frame = nullptr;
    u64 taken_capacity = 0;
};

// What another thread may read of a window, and the frame it leaves for the main thread to show. The main thread
// keeps the size and visibility current at every pump; everything here is read and written under the shared lock.
struct SharedWindowState {
    NativeWindow id;
    u32 width, height;
    bool occluded;
    u8 *frame; // a block of the frame allocator, rows packed
    u64 frame_capacity;
    u32 frame_width, frame_height;
    bool frame_vsync;
    bool frame_waiting;
    // A Vulkan surface another thread asked for: the instance it named, the surface once made (0 before), and
    // whether making it failed.
    void *surface_instance;
    u64 surface;
    bool surface_failed;
};

// A change another thread asked for, carried out by the main thread at its next pump.
enum class BridgeRequestKind : u8 { Fullscreen, Windowed, Resize, VulkanSurface };

struct BridgeRequest {
    BridgeRequestKind kind;
    NativeWindow window;
    u32 a, b; // Fullscreen: the display; Resize: width and height
};

struct CachedDisplay {
    WindowRect bounds;
    u32 first_mode, mode_count;
};

// The default allocator serves any thread; a process without one (a test of this layer alone) presents from one
// thread, and the given allocator does.
Allocator &bridge_backing(Allocator &given)
{
    Allocator *shared = default_allocator();
    return shared ? *shared : given;
}

void release_presenter(SdlWindowRecord &record)
{
    if (record.texture)
        SDL_DestroyTexture(record.texture);
    if (record.renderer)
        SDL_DestroyRenderer(record.renderer);
    record.texture = nullptr;
    record.renderer = nullptr;
}

class SdlWindowBackend : public WindowBackend, public WindowPresentBridge {
public:
    explicit SdlWindowBackend(Allocator &allocator)
        : WindowBackend(allocator), m_records(allocator), m_debouncer(allocator),
          m_bridge_allocator("Window bridge", bridge_backing(allocator), 1), m_shared(allocator),
          m_requests(m_bridge_allocator),
          m_displays(allocator), m_modes(allocator), m_taken_requests(allocator)
    {
    }

    ~SdlWindowBackend() override
    {
        for (SdlWindowRecord &record : m_records) {
            release_presenter(record);
            free_frame(record.taken_frame);
            if (record.window)
                SDL_DestroyWindow(record.window);
        }
        for (SharedWindowState &shared : m_shared) {
            free_frame(shared.frame);
            destroy_untaken_surface(shared);
        }
        if (m_installed_presenter && fatal_message_box_presenter() == &present_fatal_error)
            set_fatal_message_box_presenter(nullptr, nullptr);
        if (m_vulkan_windows)
            SDL_Vulkan_UnloadLibrary();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    const char *name() const override { return "sdl"; }

    NativeWindow create_window(const WindowDesc &desc) override
    {
        u32 flags = desc.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
        if (desc.resizable)
            flags |= SDL_WINDOW_RESIZABLE;
        if (!desc.bordered)
            flags |= SDL_WINDOW_BORDERLESS;
        if (desc.maximized)
            flags |= SDL_WINDOW_MAXIMIZED;
        // A window that can carry a Vulkan surface, where the system has a Vulkan loader; frames shown through
        // the streaming texture still work on it.
        if (m_vulkan_windows)
            flags |= SDL_WINDOW_VULKAN;
        SDL_Window *window = SDL_CreateWindow(desc.title ? desc.title : "", desc.rect.x, desc.rect.y,
                                              desc.rect.width > 0 ? desc.rect.width : 1,
                                              desc.rect.height > 0 ? desc.rect.height : 1, flags);
        if (!window) {
            log_error("Window", format_message("Could not create the window \"%s\": %s", desc.title ? desc.title : "",
                                               SDL_GetError()));
            return 0;
        }
        NativeWindow id = SDL_GetWindowID(window);
        SdlWindowRecord record{};
        record.id = id;
        record.window = window;
        record.cursor_visible = true;
        m_records.push_back(record);
        {
            SharedWindowState shared{};
            shared.id = id;
            ScopedCriticalSection guard(m_shared_lock);
            m_shared.push_back(shared);
        }
        refresh_shared(id, window);
        if (desc.visible && desc.activate) {
            SDL_RaiseWindow(window);
            m_focused = id;
        }
        return id;
    }

    void destroy_window(NativeWindow id) override
    {
        if (SdlWindowRecord *record = find_record(id)) {
            release_presenter(*record);
            free_frame(record->taken_frame);
        }
        if (SDL_Window *window = lookup(id))
            SDL_DestroyWindow(window);
        u32 kept = 0;
        for (u32 i = 0; i < m_records.size(); ++i)
            if (m_records[i].id != id)
                m_records[kept++] = m_records[i];
        m_records.resize(kept);
        {
            ScopedCriticalSection guard(m_shared_lock);
            kept = 0;
            for (u32 i = 0; i < m_shared.size(); ++i) {
                if (m_shared[i].id != id) {
                    m_shared[kept++] = m_shared[i];
                } else {
                    free_frame(m_shared[i].frame);
                    destroy_untaken_surface(m_shared[i]);
                }
            }
            m_shared.resize(kept);
            kept = 0;
            for (u32 i = 0; i < m_requests.size(); ++i)
                if (m_requests[i].window != id)
                    m_requests[kept++] = m_requests[i];
            m_requests.resize(kept);
        }
        if (m_focused == id)
            m_focused = 0;
        m_debouncer.forget(id);
        discard_events(id);
    }

    void set_title(NativeWindow id, const char *utf8_title) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_SetWindowTitle(window, utf8_title ? utf8_title : "");
    }

    bool window_rect(NativeWindow id, WindowRect &out_rect) override
    {
        SDL_Window *window = lookup(id);
        if (!window)
            return false;
        // Read into separate values and stored whole: the caller copies the rectangle as one block, and a block
        // read over four narrow writes waits for them to reach the cache, which cost as much as the calls.
        int x = 0, y = 0, width = 0, height = 0;
        SDL_GetWindowPosition(window, &x, &y);
        SDL_GetWindowSize(window, &width, &height);
        out_rect = WindowRect{x, y, width, height};
        return true;
    }

    void set_window_rect(NativeWindow id, const WindowRect &rect) override
    {
        if (SDL_Window *window = lookup(id)) {
            SDL_SetWindowPosition(window, rect.x, rect.y);
            SDL_SetWindowSize(window, rect.width > 0 ? rect.width : 1, rect.height > 0 ? rect.height : 1);
        }
    }

    void set_resizable(NativeWindow id, bool resizable) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_SetWindowResizable(window, resizable ? SDL_TRUE : SDL_FALSE);
    }

    void set_bordered(NativeWindow id, bool bordered) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_SetWindowBordered(window, bordered ? SDL_TRUE : SDL_FALSE);
    }

    void show_window(NativeWindow id) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_ShowWindow(window);
    }

    void focus_window(NativeWindow id) override
    {
        if (SDL_Window *window = lookup(id)) {
            SDL_RaiseWindow(window);
            SDL_SetWindowInputFocus(window);
            m_focused = id;
        }
    }

    void restore_window(NativeWindow id) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_RestoreWindow(window);
    }

    void minimize_window(NativeWindow id) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_MinimizeWindow(window);
    }

    void maximize_window(NativeWindow id) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_MaximizeWindow(window);
    }

    // Not every window manager composites: a refusal leaves the window opaque, which is all a game can expect.
    void set_opacity(NativeWindow id, f32 opacity) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_SetWindowOpacity(window, opacity);
    }

    // Tracked from the focus events that pass through the pump: SDL's own keyboard focus does not follow events
    // pushed into its queue, and those are how headless runs drive the windows.
    NativeWindow focused_window() override { return m_focused; }

    u32 display_count() override
    {
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            return m_displays.size();
        }
        int count = SDL_GetNumVideoDisplays();
        return count > 0 ? u32(count) : 0;
    }

    bool display_bounds(u32 display, WindowRect &out_rect) override
    {
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            if (display >= m_displays.size())
                return false;
            out_rect = m_displays[display].bounds;
            return true;
        }
        SDL_Rect r;
        if (SDL_GetDisplayBounds(int(display), &r) != 0)
            return false;
        out_rect = {r.x, r.y, r.w, r.h};
        return true;
    }

    bool display_usable_bounds(u32 display, WindowRect &out_rect) override
    {
        SDL_Rect r;
        if (SDL_GetDisplayUsableBounds(int(display), &r) != 0)
            return false;
        out_rect = {r.x, r.y, r.w, r.h};
        return true;
    }

    bool display_horizontal_dpi(u32 display, f32 &out_dpi) override
    {
        float horizontal = 0.0f;
        if (SDL_GetDisplayDPI(int(display), nullptr, &horizontal, nullptr) != 0 || !(horizontal > 0.0f))
            return false;
        out_dpi = horizontal;
        return true;
    }

    void apply_cursor(NativeWindow id, NativeCursor cursor, bool visible) override
    {
        SdlWindowRecord *record = find_record(id);
        if (!record)
            return;
        record->cursor = cursor;
        record->cursor_visible = visible;
        // The cursor is one for the whole display: it shows the state of the window under the pointer.
        SDL_Window *mouse_focus = SDL_GetMouseFocus();
        if (!mouse_focus || SDL_GetWindowID(mouse_focus) == id)
            show_cursor_of(*record);
    }

    bool cursor_position(NativeWindow id, i32 &out_x, i32 &out_y) override
    {
        SDL_Window *window = lookup(id);
        if (!window)
            return false;
        int gx = 0, gy = 0, wx = 0, wy = 0;
        SDL_GetGlobalMouseState(&gx, &gy);
        SDL_GetWindowPosition(window, &wx, &wy);
        out_x = gx - wx;
        out_y = gy - wy;
        return true;
    }

    void warp_cursor(NativeWindow id, i32 x, i32 y) override
    {
        if (SDL_Window *window = lookup(id))
            SDL_WarpMouseInWindow(window, x, y);
    }

    void clip_cursor(NativeWindow id, bool clip) override
    {
        SDL_Window *window = lookup(id);
        if (!window)
            return;
        if (clip) {
            SDL_Rect r{0, 0, 0, 0};
            SDL_GetWindowSize(window, &r.w, &r.h);
            SDL_SetWindowMouseRect(window, &r);
        } else {
            SDL_SetWindowMouseRect(window, nullptr);
        }
    }

    // Characters arrive only while SDL's text input is on, and the engine needs them at all times (as Windows
    // sends them whatever the input method does), so text input stays on and "off" only ends the composition.
    void set_input_method(NativeWindow id, bool enabled) override
    {
        if (!lookup(id))
            return;
        if (!enabled)
            SDL_ClearComposition();
    }

    // What other threads asked for goes first, so that the events it causes come in this same pump.
    void pump_events() override
    {
        carry_out_requests();
        show_waiting_frames();
        SDL_PumpEvents();
        SDL_Event event;
        while (SDL_PollEvent(&event))
            translate(event);
        m_debouncer.update(*this);
        for (const SdlWindowRecord &record : m_records)
            refresh_shared(record.id, record.window);
    }

    WindowPresentBridge *present_bridge() override { return this; }

    u32 display_mode_count(u32 display) override
    {
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            return display < m_displays.size() ? m_displays[display].mode_count : 0;
        }
        const int count = SDL_GetNumDisplayModes(int(display));
        return count > 0 ? u32(count) : 0;
    }

    bool display_mode(u32 display, u32 index, DisplayModeInfo &out_mode) override
    {
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            if (display >= m_displays.size() || index >= m_displays[display].mode_count)
                return false;
            out_mode = m_modes[m_displays[display].first_mode + index];
            return true;
        }
        SDL_DisplayMode mode;
        if (SDL_GetDisplayMode(int(display), int(index), &mode) != 0)
            return false;
        out_mode = {mode.w, mode.h, u32(mode.refresh_rate > 0 ? mode.refresh_rate : 0), 1};
        return true;
    }

    bool client_size(NativeWindow id, u32 &out_width, u32 &out_height) override
    {
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            const SharedWindowState *shared = find_shared(id);
            if (!shared)
                return false;
            out_width = shared->width;
            out_height = shared->height;
            return true;
        }
        SDL_Window *window = lookup(id);
        if (!window)
            return false;
        int w = 0, h = 0;
        SDL_GetWindowSize(window, &w, &h);
        out_width = u32(w > 0 ? w : 0);
        out_height = u32(h > 0 ? h : 0);
        return true;
    }

    bool occluded(NativeWindow id) override
    {
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            const SharedWindowState *shared = find_shared(id);
            return shared && shared->occluded;
        }
        SDL_Window *window = lookup(id);
        return window && (SDL_GetWindowFlags(window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
    }

    bool set_fullscreen(NativeWindow id, bool fullscreen, u32 display) override
    {
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            if (!find_shared(id) || (fullscreen && display >= m_displays.size()))
                return false;
            m_requests.push_back({fullscreen ? BridgeRequestKind::Fullscreen : BridgeRequestKind::Windowed, id,
                                  display, 0});
            return true;
        }
        SDL_Window *window = lookup(id);
        if (!window)
            return false;
        if (fullscreen) {
            if (int(display) >= SDL_GetNumVideoDisplays())
                return false;
            // Fullscreen happens on the display the window is on.
            SDL_SetWindowPosition(window, int(SDL_WINDOWPOS_CENTERED_DISPLAY(display)),
                                  int(SDL_WINDOWPOS_CENTERED_DISPLAY(display)));
        }
        if (SDL_SetWindowFullscreen(window, fullscreen ? SDL_WINDOW_FULLSCREEN : 0) != 0) {
            log_error("Window", format_message("Could not change the fullscreen state: %s", SDL_GetError()));
            return false;
        }
        return true;
    }

    bool resize_client(NativeWindow id, u32 width, u32 height) override
    {
        if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu)
            return false;
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            if (!find_shared(id))
                return false;
            m_requests.push_back({BridgeRequestKind::Resize, id, width, height});
            return true;
        }
        SDL_Window *window = lookup(id);
        if (!window)
            return false;
        SDL_SetWindowSize(window, int(width), int(height));
        return true;
    }

    SurfaceAnswer make_vulkan_surface(NativeWindow id, void *instance, u64 *out_surface) override
    {
        if (!m_vulkan_windows || !instance || !out_surface)
            return SurfaceAnswer::none;
        if (!on_video_thread()) {
            ScopedCriticalSection guard(m_shared_lock);
            SharedWindowState *shared = find_shared(id);
            if (!shared)
                return SurfaceAnswer::none;
            if (shared->surface_instance == instance && shared->surface) {
                *out_surface = shared->surface;
                shared->surface = 0;
                shared->surface_instance = nullptr;
                return SurfaceAnswer::made;
            }
            if (shared->surface_failed && shared->surface_instance == instance)
                return SurfaceAnswer::none;
            if (shared->surface_instance != instance) {
                shared->surface_instance = instance;
                shared->surface_failed = false;
                m_requests.push_back({BridgeRequestKind::VulkanSurface, id, 0, 0});
            }
            return SurfaceAnswer::later;
        }
        return create_surface(id, instance, out_surface) ? SurfaceAnswer::made : SurfaceAnswer::none;
    }

    // From another thread the frame is copied for the main thread, which shows the latest one at its next pump;
    // a frame that is still waiting then is replaced, as a display drops frames it had no refresh for.
    bool show_pixels(NativeWindow id, const u8 *rgba, u32 width, u32 height, u32 row_pitch, bool vsync) override
    {
        if (!rgba || width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu ||
            row_pitch > 0x7fffffffu || row_pitch < u64(width) * 4)
            return false;
        if (!on_video_thread())
            return leave_frame(id, rgba, width, height, row_pitch, vsync);
        SdlWindowRecord *record = find_record(id);
        SDL_Window *window = lookup(id);
        if (!record || !window)
            return false;
        return show_now(*record, window, rgba, width, height, row_pitch, vsync);
    }

    bool start(const char *video_driver)
    {
        m_video_thread = current_thread_id();
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (video_driver)
            SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, video_driver, SDL_HINT_OVERRIDE);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            log_error("Window", format_message("Could not start the video driver \"%s\": %s",
                                               video_driver ? video_driver : "default", SDL_GetError()));
            return false;
        }
        SDL_StartTextInput();
        if (shows_windows(SDL_GetCurrentVideoDriver())) {
            set_fatal_message_box_presenter(&present_fatal_error, nullptr);
            m_installed_presenter = true;
            m_vulkan_windows = SDL_Vulkan_LoadLibrary(nullptr) == 0;
        }
        refresh_displays();
        return true;
    }

private:
    // SDL_Vulkan_CreateSurface; main thread.
    bool create_surface(NativeWindow id, void *instance, u64 *out_surface)
    {
        SDL_Window *window = lookup(id);
        VkSurfaceKHR surface{};
        if (!window || !SDL_Vulkan_CreateSurface(window, static_cast<VkInstance>(instance), &surface)) {
            log_warning("Window", format_message("No Vulkan surface for a window: %s", SDL_GetError()));
            return false;
        }
        static_assert(sizeof surface == sizeof *out_surface, "a surface handle is 64 bits");
        std::memcpy(out_surface, &surface, sizeof surface);
        return true;
    }

    // A surface made for another thread that never came for it goes with its window.
    static void destroy_untaken_surface(SharedWindowState &shared)
    {
        if (!shared.surface || !shared.surface_instance)
            return;
        using GetProc = void *(*)(VkInstance, const char *);
        using DestroySurface = void (*)(VkInstance, VkSurfaceKHR, const void *);
        auto get = reinterpret_cast<GetProc>(SDL_Vulkan_GetVkGetInstanceProcAddr());
        auto instance = static_cast<VkInstance>(shared.surface_instance);
        auto destroy = get ? reinterpret_cast<DestroySurface>(get(instance, "vkDestroySurfaceKHR")) : nullptr;
        VkSurfaceKHR surface;
        std::memcpy(&surface, &shared.surface, sizeof surface);
        if (destroy)
            destroy(instance, surface, nullptr);
        shared.surface = 0;
    }

    // The surface another thread asked for; it takes it at its next ask.
    void make_asked_surface(NativeWindow id)
    {
        void *instance = nullptr;
        {
            ScopedCriticalSection guard(m_shared_lock);
            const SharedWindowState *shared = find_shared(id);
            if (!shared || shared->surface)
                return;
            instance = shared->surface_instance;
        }
        u64 surface = 0;
        const bool made = instance && create_surface(id, instance, &surface);
        ScopedCriticalSection guard(m_shared_lock);
        SharedWindowState *shared = find_shared(id);
        if (shared && shared->surface_instance == instance) {
            shared->surface = made ? surface : 0;
            shared->surface_failed = !made;
        } else if (made) {
            SharedWindowState gone{};
            gone.surface = surface;
            gone.surface_instance = instance;
            destroy_untaken_surface(gone);
        }
    }

    // A streaming texture of the frame's bytes, stretched over the window. Main thread.
    bool show_now(SdlWindowRecord &record, SDL_Window *window, const u8 *rgba, u32 width, u32 height,
                  u32 row_pitch, bool vsync)
    {
        if (!record.renderer) {
            record.renderer = SDL_CreateRenderer(window, -1, vsync ? SDL_RENDERER_PRESENTVSYNC : 0);
            if (!record.renderer) {
                log_error("Window", format_message("Could not show frames in a window: %s", SDL_GetError()));
                return false;
            }
            record.vsync = vsync;
        }
        if (record.vsync != vsync) {
            // Not every renderer can change it; the frame is shown either way.
            SDL_RenderSetVSync(record.renderer, vsync ? 1 : 0);
            record.vsync = vsync;
        }
        if (!record.texture || record.texture_width != width || record.texture_height != height) {
            if (record.texture)
                SDL_DestroyTexture(record.texture);
            record.texture = SDL_CreateTexture(record.renderer, SDL_PIXELFORMAT_RGBA32,
                                               SDL_TEXTUREACCESS_STREAMING, int(width), int(height));
            record.texture_width = record.texture ? width : 0;
            record.texture_height = record.texture ? height : 0;
            if (!record.texture) {
                log_error("Window", format_message("Could not make a %ux%u frame texture: %s", width, height,
                                                   SDL_GetError()));
                return false;
            }
        }
        if (SDL_UpdateTexture(record.texture, nullptr, rgba, int(row_pitch)) != 0 ||
            SDL_RenderCopy(record.renderer, record.texture, nullptr, nullptr) != 0)
            return false;
        SDL_RenderPresent(record.renderer);
        return true;
    }

    bool on_video_thread() const { return current_thread_id() == m_video_thread; }

    void free_frame(u8 *&frame)
    {
        if (frame)
            m_bridge_allocator.deallocate(frame);
        frame = nullptr;
    }

    // Another thread's frame, copied into the window's waiting block.
    bool leave_frame(NativeWindow id, const u8 *rgba, u32 width, u32 height, u32 row_pitch, bool vsync)
    {
        const u64 row = u64(width) * 4;
        const u64 size = row * height;
        ScopedCriticalSection guard(m_shared_lock);
        SharedWindowState *shared = find_shared(id);
        if (!shared)
            return false;
        if (shared->frame_capacity < size) {
            free_frame(shared->frame);
            shared->frame_capacity = 0;
            shared->frame = static_cast<u8 *>(m_bridge_allocator.allocate(size, 16).pointer);
            if (!shared->frame)
                return false;
            shared->frame_capacity = size;
        }
        for (u32 y = 0; y < height; ++y)
            std::memcpy(shared->frame + row * y, rgba + u64(row_pitch) * y, row);
        shared->frame_width = width;
        shared->frame_height = height;
        shared->frame_vsync = vsync;
        shared->frame_waiting = true;
        return true;
    }

    // The frames other threads left: each window's block is swapped for the one it showed last, then shown.
    void show_waiting_frames()
    {
        for (SdlWindowRecord &record : m_records) {
            u32 width = 0, height = 0;
            bool vsync = false;
            {
                ScopedCriticalSection guard(m_shared_lock);
                SharedWindowState *shared = find_shared(record.id);
                if (!shared || !shared->frame_waiting)
                    continue;
                u8 *frame = shared->frame;
                const u64 capacity = shared->frame_capacity;
                shared->frame = record.taken_frame;
                shared->frame_capacity = record.taken_capacity;
                shared->frame_waiting = false;
                record.taken_frame = frame;
                record.taken_capacity = capacity;
                width = shared->frame_width;
                height = shared->frame_height;
                vsync = shared->frame_vsync;
            }
            if (SDL_Window *window = record.window)
                show_now(record, window, record.taken_frame, width, height, width * 4, vsync);
        }
    }

    void carry_out_requests()
    {
        {
            ScopedCriticalSection guard(m_shared_lock);
            if (m_requests.empty())
                return;
            m_taken_requests.resize(m_requests.size());
            for (u32 i = 0; i < m_requests.size(); ++i)
                m_taken_requests[i] = m_requests[i];
            m_requests.clear();
        }
        for (const BridgeRequest &request : m_taken_requests) {
            switch (request.kind) {
            case BridgeRequestKind::Fullscreen: set_fullscreen(request.window, true, request.a); break;
            case BridgeRequestKind::Windowed: set_fullscreen(request.window, false, 0); break;
            case BridgeRequestKind::Resize: resize_client(request.window, request.a, request.b); break;
            case BridgeRequestKind::VulkanSurface: make_asked_surface(request.window); break;
            }
        }
        m_taken_requests.clear();
    }

    // The displays and their modes as other threads see them; main thread, at start and when displays change.
    void refresh_displays()
    {
        ScopedCriticalSection guard(m_shared_lock);
        m_displays.clear();
        m_modes.clear();
        const int count = SDL_GetNumVideoDisplays();
        for (int d = 0; d < count; ++d) {
            CachedDisplay display{};
            SDL_Rect r;
            if (SDL_GetDisplayBounds(d, &r) == 0)
                display.bounds = {r.x, r.y, r.w, r.h};
            display.first_mode = m_modes.size();
            const int modes = SDL_GetNumDisplayModes(d);
            for (int m = 0; m < modes; ++m) {
                SDL_DisplayMode mode;
                if (SDL_GetDisplayMode(d, m, &mode) != 0)
                    continue;
                m_modes.push_back({mode.w, mode.h, u32(mode.refresh_rate > 0 ? mode.refresh_rate : 0), 1});
                ++display.mode_count;
            }
            m_displays.push_back(display);
        }
    }

    void refresh_shared(NativeWindow id, SDL_Window *window)
    {
        if (!window)
            return;
        int w = 0, h = 0;
        SDL_GetWindowSize(window, &w, &h);
        const bool hidden = (SDL_GetWindowFlags(window) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
        ScopedCriticalSection guard(m_shared_lock);
        if (SharedWindowState *shared = find_shared(id)) {
            shared->width = u32(w > 0 ? w : 0);
            shared->height = u32(h > 0 ? h : 0);
            shared->occluded = hidden;
        }
    }

    SharedWindowState *find_shared(NativeWindow id)
    {
        for (SharedWindowState &shared : m_shared)
            if (shared.id == id)
                return &shared;
        return nullptr;
    }

    SDL_Window *lookup(NativeWindow id)
    {
        SdlWindowRecord *record = find_record(id);
        return record ? record->window : nullptr;
    }

    SdlWindowRecord *find_record(NativeWindow id)
    {
        for (SdlWindowRecord &record : m_records)
            if (record.id == id)
                return &record;
        return nullptr;
    }

    void show_cursor_of(const SdlWindowRecord &record)
    {
        SDL_SetCursor(record.cursor ? static_cast<SDL_Cursor *>(record.cursor) : SDL_GetDefaultCursor());
        SDL_ShowCursor(record.cursor_visible ? SDL_ENABLE : SDL_DISABLE);
    }

    // Events carry 0 when no window had the focus; such input belongs to the window we believe has it.
    NativeWindow target(u32 window_id) const { return window_id ? NativeWindow(window_id) : m_focused; }

    void post_character(NativeWindow window, u32 code_point)
    {
        WindowEvent event;
        event.kind = WindowEventKind::Character;
        event.window = window;
        // Windows hands characters over as UTF-16 units: a character outside the basic plane comes as its pair.
        if (code_point >= 0x10000) {
            u32 v = code_point - 0x10000;
            event.character = 0xd800 + (v >> 10);
            post_event(event);
            event.character = 0xdc00 + (v & 0x3ff);
        } else {
            event.character = code_point;
        }
        post_event(event);
    }

    void post_text(NativeWindow window, const char *text)
    {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
        while (*p) {
            u32 c = *p;
            u32 extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
            c &= extra == 3 ? 0x07 : extra == 2 ? 0x0f : extra == 1 ? 0x1f : 0x7f;
            ++p;
            bool cut = false;
            for (u32 i = 0; i < extra; ++i) {
                if ((*p & 0xc0) != 0x80) {
                    cut = true;
                    break;
                }
                c = (c << 6) | (*p & 0x3f);
                ++p;
            }
            post_character(window, cut || c > 0x10ffff ? 0xfffd : c);
        }
    }

    void translate_key(const SDL_KeyboardEvent &key, bool down)
    {
        KeyTranslation t = ironfern::translate_key(u32(key.keysym.scancode), u32(key.keysym.sym));
        if (t.virtual_key == 0)
            return;
        WindowEvent event;
        event.kind = down ? WindowEventKind::KeyDown : WindowEventKind::KeyUp;
        event.window = target(key.windowID);
        event.virtual_key = t.virtual_key;
        event.scan_code = t.scan_code;
        event.extended = t.extended;
        event.repeat = key.repeat != 0;
        event.alt_held = (key.keysym.mod & KMOD_ALT) != 0;
        event.control_held = (key.keysym.mod & KMOD_CTRL) != 0;
        post_event(event);
        // The control characters Windows' message translation adds after the key; with Alt alone held they are
        // system characters there, which the engine never sees.
        if (!down || (event.alt_held && !event.control_held))
            return;
        switch (t.virtual_key) {
        case 0x08:
        case 0x09:
        case 0x0d:
        case 0x1b:
            post_character(event.window, t.virtual_key);
            break;
        default:
            break;
        }
    }

    static u32 button_number(u8 sdl_button)
    {
        switch (sdl_button) {
        case SDL_BUTTON_LEFT: return 0;
        case SDL_BUTTON_RIGHT: return 1;
        case SDL_BUTTON_MIDDLE: return 2;
        case SDL_BUTTON_X1: return 3;
        case SDL_BUTTON_X2: return 4;
        default: return NOT_FOUND;
        }
    }

    void translate(const SDL_Event &e)
    {
        WindowEvent event;
        switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            translate_key(e.key, e.type == SDL_KEYDOWN);
            break;
        case SDL_TEXTINPUT:
            post_text(target(e.text.windowID), e.text.text);
            break;
        case SDL_MOUSEMOTION:
            event.kind = WindowEventKind::MouseMove;
            event.window = target(e.motion.windowID);
            event.x = e.motion.x;
            event.y = e.motion.y;
            event.dx = f32(e.motion.xrel);
            event.dy = f32(e.motion.yrel);
            post_event(event);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            u32 button = button_number(e.button.button);
            if (button == NOT_FOUND)
                break;
            event.kind = e.type == SDL_MOUSEBUTTONDOWN ? WindowEventKind::ButtonDown : WindowEventKind::ButtonUp;
            event.window = target(e.button.windowID);
            event.button = button;
            event.x = e.button.x;
            event.y = e.button.y;
            // Windows reports every second click of a quick series as a double click.
            event.double_click = e.type == SDL_MOUSEBUTTONDOWN && e.button.clicks >= 2 && e.button.clicks % 2 == 0;
            post_event(event);
            break;
        }
        case SDL_MOUSEWHEEL: {
            f32 sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            event.kind = WindowEventKind::Wheel;
            event.window = target(e.wheel.windowID);
            event.wheel_x = i32(std::lround(sign * e.wheel.preciseX * 120.0f));
            event.wheel_y = i32(std::lround(sign * e.wheel.preciseY * 120.0f));
            post_event(event);
            break;
        }
        case SDL_WINDOWEVENT:
            translate_window_event(e.window);
            break;
        case SDL_DISPLAYEVENT:
            refresh_displays();
            break;
        default:
            break;
        }
    }

    void translate_window_event(const SDL_WindowEvent &w)
    {
        NativeWindow id = w.windowID;
        if (!find_record(id))
            return;
        WindowEvent event;
        event.window = id;
        switch (w.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            m_focused = id;
            event.kind = WindowEventKind::FocusGained;
            post_event(event);
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            if (m_focused == id)
                m_focused = 0;
            event.kind = WindowEventKind::FocusLost;
            post_event(event);
            break;
        case SDL_WINDOWEVENT_MOVED:
            event.kind = WindowEventKind::Moved;
            event.x = w.data1;
            event.y = w.data2;
            post_event(event);
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            m_debouncer.size_changed(*this, id, w.data1, w.data2);
            break;
        case SDL_WINDOWEVENT_CLOSE:
            event.kind = WindowEventKind::CloseRequested;
            post_event(event);
            break;
        case SDL_WINDOWEVENT_ENTER:
            if (SdlWindowRecord *record = find_record(id))
                show_cursor_of(*record);
            break;
        default:
            break;
        }
    }

    Array<SdlWindowRecord> m_records;
    ResizeDebouncer m_debouncer;
    NativeWindow m_focused = 0;
    bool m_installed_presenter = false;
    bool m_vulkan_windows = false; // windows made with SDL_WINDOW_VULKAN: the loader answered
    u32 m_video_thread = 0;
    // What other threads allocate (the frames they hand over, their requests) comes from a locked proxy.
    ProxyAllocator m_bridge_allocator;
    CriticalSection m_shared_lock;
    Array<SharedWindowState> m_shared;
    Array<BridgeRequest> m_requests;
    Array<CachedDisplay> m_displays;
    Array<DisplayModeInfo> m_modes;
    Array<BridgeRequest> m_taken_requests; // main thread
};

} // namespace sdl_window_backend_detail

WindowBackend *create_sdl_window_backend(Allocator &allocator, const char *video_driver)
{
    auto *backend = allocator.make_new<sdl_window_backend_detail::SdlWindowBackend>(allocator);
    if (!backend->start(video_driver)) {
        allocator.make_delete(backend);
        return nullptr;
    }
    return backend;
}

} // namespace ironfern
