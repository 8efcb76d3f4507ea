#include "app/window_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "app/attention.h"
#include "app/state.h"

namespace lumaret::app {

uint32_t round_to_u32(double value) {
    // Converting a NaN or an out-of-range double to an integer is undefined, so both ends are
    // settled before the cast. 2.5 gives 3, and -4 gives 0.
    if (std::isnan(value) || value <= 0) {
        return 0;
    }
    double r = std::round(value);
    if (r >= 4294967295.0) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(r);
}

int32_t round_to_i32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // Halves go away from zero on both sides: 2.5 gives 3, -2.5 gives -3.
    double r = std::round(value);
    if (r >= 2147483647.0) {
        return std::numeric_limits<int32_t>::max();
    }
    if (r <= -2147483648.0) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(r);
}

namespace {
// The result is used as a divisor, so a zero, negative, infinite or NaN factor counts as 1.
double safe_scale(const platform::MainWindow& window) {
    double s = window.scale_factor();
    return (s > 0 && std::isfinite(s)) ? s : 1.0;
}
}  // namespace

ContentSize content_size(const platform::MainWindow& window) {
    auto physical = window.client_size();
    double s = safe_scale(window);
    // At scale 1.25 a client width of 1550 becomes 1240. A side that rounds to 0 is raised to 1.
    return ContentSize{
        std::max<uint32_t>(round_to_u32(static_cast<double>(physical.width) / s), 1),
        std::max<uint32_t>(round_to_u32(static_cast<double>(physical.height) / s), 1)};
}

uint32_t sidebar_width(const config::AppSettings& settings) {
    return settings.sidebar_collapsed ? kSidebarCollapsedWidth : kSidebarWidth;
}

// An open modal widens the sidebar view over the whole window and leaves the workspace rectangle
// alone. A 1240 wide window gives the workspace x 256 and width 984, or 72 and 1168 when
// collapsed. In a window no wider than the sidebar the workspace gets a width of 1, since the
// unsigned subtraction would wrap.
Layout compute_layout(ContentSize size, bool collapsed, bool modal_open) {
    uint32_t s = collapsed ? kSidebarCollapsedWidth : kSidebarWidth;
    Layout out;
    out.sidebar =
        platform::Rect{0, 0, modal_open ? size.width : std::min(size.width, s), size.height};
    out.workspace = platform::Rect{static_cast<int32_t>(s), 0, size.width > s ? size.width - s : 1,
                                   size.height};
    return out;
}

platform::Rect workspace_rect(const App& app, const platform::MainWindow& window) {
    return compute_layout(content_size(window), app.config.settings.sidebar_collapsed,
                          app.modal_open)
        .workspace;
}

namespace {

// Length of the part of [a, a + a_len) inside [b, b + b_len), or minus the
// gap between them.
int64_t overlap(int64_t a, int64_t a_len, int64_t b, int64_t b_len) {
    return std::min(a + a_len, b + b_len) - std::max(a, b);
}

// The screen a window at `x`, `y` of this size belongs on: the one it
// covers most, else the nearest; none when no screen is known.
std::optional<platform::Rect> home_screen(int64_t x, int64_t y, int64_t width, int64_t height,
                                          const std::vector<platform::Rect>& screens) {
    std::optional<platform::Rect> best;
    double best_score = 0;
    for (const platform::Rect& s : screens) {
        const int64_t dx = overlap(x, width, s.x, s.width);
        const int64_t dy = overlap(y, height, s.y, s.height);
        // Covered area when positive, else minus the squared distance.
        const double score = dx > 0 && dy > 0
                                 ? static_cast<double>(dx) * static_cast<double>(dy)
                                 : -(std::pow(static_cast<double>(std::min<int64_t>(dx, 0)), 2) +
                                     std::pow(static_cast<double>(std::min<int64_t>(dy, 0)), 2));
        if (!best || score > best_score) {
            best = s;
            best_score = score;
        }
    }
    return best;
}

// `value` within [low, high], or `low` when the range is empty.
int64_t clamp_start(int64_t value, int64_t low, int64_t high) {
    return std::max(low, std::min(value, high));
}

}  // namespace

platform::WindowSpec initial_window_spec(const config::AppSettings& settings,
                                         const std::vector<platform::Rect>& screens) {
    platform::WindowSpec spec;
    spec.title = kProductName;
    spec.min_width = kMinWidth;
    spec.min_height = kMinHeight;
    const auto& b = settings.window_bounds;
    if (b && b->width >= kMinWidth && b->height >= kMinHeight) {
        spec.width = b->width;
        spec.height = b->height;
        spec.maximized = b->maximized;
        // A placement from a screen that is gone (or a hand-made one)
        // would open the window where nobody sees it.
        if (auto screen = home_screen(b->x, b->y, b->width, b->height, screens)) {
            spec.width = std::max(std::min(spec.width, screen->width), kMinWidth);
            spec.height = std::max(std::min(spec.height, screen->height), kMinHeight);
            spec.position = platform::PhysicalPoint{
                clamp_start(b->x, screen->x,
                            int64_t{screen->x} + screen->width - int64_t{spec.width}),
                clamp_start(b->y, screen->y,
                            int64_t{screen->y} + screen->height - int64_t{spec.height})};
        } else {
            spec.position =
                platform::PhysicalPoint{std::max<int64_t>(b->x, 0), std::max<int64_t>(b->y, 0)};
        }
    } else {
        spec.width = kDefaultWidth;
        spec.height = kDefaultHeight;
    }
    return spec;
}

void layout(App& app, platform::MainWindow& window, platform::WebView* sidebar) {
    if (window.is_minimized()) {
        return;
    }
    auto physical = window.client_size();
    // content_size would turn an empty client area into 1 by 1, so it is caught here and the views
    // keep their bounds.
    if (physical.width <= 0 || physical.height <= 0) {
        return;
    }
    auto l =
        compute_layout(content_size(window), app.config.settings.sidebar_collapsed, app.modal_open);
    if (sidebar != nullptr) {
        sidebar->set_bounds(l.sidebar);
    }
    for (auto& [id, entry] : app.workspaces) {
        if (entry.view) {
            entry.view->set_bounds(l.workspace);
        }
    }
}

void remember_bounds(App& app, const platform::MainWindow& window) {
    if (window.is_minimized()) {
        return;
    }
    auto& bounds = app.config.settings.window_bounds;
    if (window.is_maximized()) {
        // A maximized window's size is not the one to return to, so the last normal bounds stay
        // and gain the flag. With no record yet, nothing is stored.
        if (bounds) {
            bounds->maximized = true;
        }
        return;
    }
    double s = safe_scale(window);
    auto client = window.client_size();
    uint32_t width = round_to_u32(static_cast<double>(client.width) / s);
    uint32_t height = round_to_u32(static_cast<double>(client.height) / s);
    if (width < kRecordMinWidth || height < kRecordMinHeight) {
        return;
    }
    auto outer = window.outer_position();
    bounds =
        config::WindowBounds{round_to_i32(static_cast<double>(outer.x) / s),
                             round_to_i32(static_cast<double>(outer.y) / s), width, height, false};
}

void switch_workspace(AppContext& ctx, const std::string& id) {
    auto& app = ctx.app;
    bool known = std::any_of(app.config.accounts.begin(), app.config.accounts.end(),
                             [&](const config::AccountProfile& a) { return a.id == id; });
    if (!known) {
        return;
    }
    // Switching to the workspace on screen changes nothing worth a write.
    if (app.config.active_account_id != id) {
        app.config.active_account_id = id;
        ctx.save();
    }
    auto rect = workspace_rect(app, *ctx.window);
    auto env = ctx.view_env();
    const auto& s = app.config.settings;
    auto shown = workspaces::activate_workspace(
        app.workspaces, env, app.data_dir, app.config.accounts, id,
        {.rect = rect, .modal_open = app.modal_open, .shortcuts_enabled = s.shortcuts_enabled});
    if (!shown) {
        report_view_failure(ctx, id, shown.error());
    }
    push_state(ctx);
}

std::string view_failure_text(bool vietnamese, const std::string& name, const std::string& detail) {
    return (vietnamese ? "Không thể mở không gian làm việc \""
                       : "Could not open the workspace \"") +
           name + "\": " + detail;
}

void report_view_failure(AppContext& ctx, const std::string& id, const std::string& detail) {
    // Replaces a banner still waiting, and shows nothing until the next push_state.
    ctx.app.backup_toast =
        Banner{view_failure_text(is_vietnamese(ctx.app), toast_workspace_name(ctx.app, id), detail),
               false};
}

void switch_workspace_index(AppContext& ctx, size_t index) {
    if (index < ctx.app.config.accounts.size()) {
        std::string id = ctx.app.config.accounts[index].id;
        switch_workspace(ctx, id);
    }
}

void show_main_window(platform::MainWindow& window) {
    window.present();
}

void hide_main_window(platform::MainWindow& window) {
    window.hide();
}

bool is_foreground(const platform::MainWindow& window) {
    return window.is_active() && window.is_visible() && !window.is_minimized();
}

void request_attention(platform::MainWindow& window, bool on) {
    // An active window that is not minimized needs no mark; clearing one (`on` false) still goes
    // through.
    if (on && window.is_active() && !window.is_minimized()) {
        return;
    }
    window.set_urgent(on);
}

void apply_title_bar(platform::MainWindow& window, bool dark) {
    window.set_dark_title_bar(dark);
}

}  // namespace lumaret::app
