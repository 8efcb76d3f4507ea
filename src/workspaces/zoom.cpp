#include "workspaces/zoom.h"

#include <algorithm>
#include <cmath>

namespace lumaret::workspaces {

namespace {

int stepped(int percent, int steps) {
    const long target =
        static_cast<long>(percent) + static_cast<long>(steps) * config::kZoomStepPercent;
    return static_cast<int>(
        std::clamp<long>(target, config::kZoomMinPercent, config::kZoomMaxPercent));
}

// A gesture can hardly bring more; a wild delta must not overflow the count.
constexpr double kMaxWheelSteps = 100;
// Ten deltas of 0.1 add up to a hair under 1; they still make a notch.
constexpr double kWheelSlack = 1e-9;

}  // namespace

ZoomState next_zoom(ZoomState state, const platform::ZoomGesture& gesture) {
    using Kind = platform::ZoomGesture::Kind;
    switch (gesture.kind) {
        case Kind::In:
            return ZoomState{stepped(state.percent, 1), 0};
        case Kind::Out:
            return ZoomState{stepped(state.percent, -1), 0};
        case Kind::Reset:
            return ZoomState{config::kZoomDefaultPercent, 0};
        case Kind::Wheel:
            break;
    }
    const double dy = gesture.wheel_dy;
    if (!std::isfinite(dy) || dy == 0) {
        return state;
    }
    double wheel = state.wheel;
    if ((wheel < 0) != (dy < 0)) {
        wheel = 0;
    }
    wheel = std::clamp(wheel + dy, -kMaxWheelSteps, kMaxWheelSteps);
    const double whole = std::trunc(wheel + (wheel < 0 ? -kWheelSlack : kWheelSlack));
    double rest = wheel - whole;
    if (std::abs(rest) < kWheelSlack) {
        rest = 0;
    }
    // Up (negative) zooms in.
    const int steps = -static_cast<int>(whole);
    return ZoomState{stepped(state.percent, steps), rest};
}

double zoom_factor(int percent) {
    return static_cast<double>(percent) / 100.0;
}

}  // namespace lumaret::workspaces
