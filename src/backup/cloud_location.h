#pragma once
// A cloud-synchronised folder found on this machine.

#include <filesystem>
#include <string>

namespace lumaret::backup {

struct CloudLocation {
    std::string provider;
    std::string label;
    std::filesystem::path path;
};

}  // namespace lumaret::backup
