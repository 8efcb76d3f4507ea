#pragma once
// The program's one top-level window. Views are placed inside it by the
// web view facility.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "icon/icon.h"
#include "platform/geometry.h"
#include "util/result.h"

namespace lumaret::platform {

enum class WindowEventKind { Resized, Moved, CloseRequested, FocusGained, FocusLost, ScaleChanged };

// A key pressed anywhere in the window, before the widget with the focus
// sees it: `key` as a page's KeyboardEvent.key has it ("n", "N", "1", "F1").
struct KeyChord {
    std::string key;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool operator==(const KeyChord&) const = default;
};

struct WindowSpec {
    std::string title;
    uint32_t min_width = 0;  // logical
    uint32_t min_height = 0;
    uint32_t width = 0;  // logical inner size
    uint32_t height = 0;
    std::optional<PhysicalPoint> position;  // logical outer position; nullopt = system's choice
    bool maximized = false;
    std::optional<icon::IconPixels> icon;
    // UI thread. True: the key is the program's, and nothing in the window
    // sees it.
    std::function<bool(const KeyChord&)> key_filter;
};

class MainWindow {
  public:
    virtual ~MainWindow() = default;

    // Client (inner) area in physical pixels.
    virtual PhysicalSize client_size() const = 0;
    // Top-left corner of the frame in physical pixels.
    virtual PhysicalPoint outer_position() const = 0;
    virtual double scale_factor() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_visible() const = 0;
    // Has the keyboard focus of the desktop.
    virtual bool is_active() const = 0;

    // Shows, de-iconifies and raises the window to the front.
    virtual void present() = 0;
    virtual void hide() = 0;
    virtual void set_urgent(bool on) = 0;
    virtual void set_dark_title_bar(bool dark) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_icon(const icon::IconPixels& pixels) = 0;
};

// Delivered on the UI thread.
using WindowEventSink = std::function<void(WindowEventKind)>;

class WindowFactory {
  public:
    virtual ~WindowFactory() = default;
    virtual Result<std::unique_ptr<MainWindow>> create_main_window(const WindowSpec& spec,
                                                                   WindowEventSink events) = 0;
    // The work area of every screen there is now, in logical pixels; empty
    // when they cannot be known.
    virtual std::vector<Rect> screens() const { return {}; }
};

}  // namespace lumaret::platform
