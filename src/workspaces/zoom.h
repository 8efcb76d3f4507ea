#pragma once
// A browser's zoom steps: 10 % at a time from 50 % to 300 %, back to 100 %
// on reset. Levels are whole percent, so no number of steps drifts off the
// tenths; the view gets percent / 100.

#include "config/zoom_levels.h"
#include "platform/web_view.h"

namespace lumaret::workspaces {

struct ZoomState {
    int percent = config::kZoomDefaultPercent;
    // Wheel notches not yet worth a whole step (smooth scrolling comes in
    // fractions); negative is towards zooming in.
    double wheel = 0;

    bool operator==(const ZoomState&) const = default;
};

// The state after one gesture. Wheel up zooms in, down zooms out, one step
// per whole notch; a turn of direction starts counting afresh, and a key
// drops what the wheel had counted.
ZoomState next_zoom(ZoomState state, const platform::ZoomGesture& gesture);

// What the view is given for a percent.
double zoom_factor(int percent);

}  // namespace lumaret::workspaces
