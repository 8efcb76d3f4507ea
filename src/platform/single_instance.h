#pragma once
// One instance per data folder, and per user session where a session bus
// joins the starts.

#include <filesystem>
#include <functional>

namespace lumaret::platform {

enum class InstanceClaim {
    // This process runs the program.
    First,
    // Another instance was asked to bring its window forward.
    HandedOver,
    // Another instance runs on this data folder, but this start cannot reach
    // it (it is on another session bus, or one of them has none).
    Unreachable,
};

class SingleInstance {
  public:
    virtual ~SingleInstance() = default;
    // Decided on the first call; a later call gives the same answer. The
    // first instance holds a lock file in `data_folder` for the life of the
    // process, whatever the environment, so no two processes ever run on
    // one data folder. A later start asks the first one to bring its window
    // forward where it can.
    virtual InstanceClaim acquire(const std::filesystem::path& data_folder) = 0;
    // The first instance's callback, on the UI thread, when a later start
    // asks for the window.
    virtual void on_activate(std::function<void()> handler) = 0;
};

}  // namespace lumaret::platform
