#pragma once
// Window geometry and the small window operations the handler uses.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "config/model.h"
#include "platform/geometry.h"
#include "platform/main_window.h"

namespace lumaret::app {

inline constexpr uint32_t kSidebarWidth = 256;
inline constexpr uint32_t kSidebarCollapsedWidth = 72;
inline constexpr uint32_t kDefaultWidth = 1240;
inline constexpr uint32_t kDefaultHeight = 800;
inline constexpr uint32_t kMinWidth = 780;
inline constexpr uint32_t kMinHeight = 520;
inline constexpr uint32_t kRecordMinWidth = 700;
inline constexpr uint32_t kRecordMinHeight = 480;

struct ContentSize {
    uint32_t width = 1;
    uint32_t height = 1;
    bool operator==(const ContentSize&) const = default;
};

// Halves away from zero, clamped to the unsigned 32-bit range.
uint32_t round_to_u32(double value);
int32_t round_to_i32(double value);

ContentSize content_size(const platform::MainWindow& window);
uint32_t sidebar_width(const config::AppSettings& settings);

struct Layout {
    platform::Rect sidebar;
    platform::Rect workspace;
};
Layout compute_layout(ContentSize size, bool collapsed, bool modal_open);
platform::Rect workspace_rect(const App& app, const platform::MainWindow& window);

// Start-up placement from the recorded bounds, moved onto the screens
// there are (`screens`: their work areas; none known: x and y at least 0).
platform::WindowSpec initial_window_spec(const config::AppSettings& settings,
                                         const std::vector<platform::Rect>& screens = {});

void layout(App& app, platform::MainWindow& window, platform::WebView* sidebar);
void remember_bounds(App& app, const platform::MainWindow& window);
void switch_workspace(AppContext& ctx, const std::string& id);
// The banner for a workspace whose view could not be created.
std::string view_failure_text(bool vietnamese, const std::string& name, const std::string& detail);
// A view that could not be created: a banner instead of an empty area.
void report_view_failure(AppContext& ctx, const std::string& id, const std::string& detail);
void switch_workspace_index(AppContext& ctx, size_t index);
void show_main_window(platform::MainWindow& window);
void hide_main_window(platform::MainWindow& window);
bool is_foreground(const platform::MainWindow& window);
void request_attention(platform::MainWindow& window, bool on);
void apply_title_bar(platform::MainWindow& window, bool dark);

}  // namespace lumaret::app
