#include "sidebar/confirm_buttons.h"

#include <array>
#include <string_view>

namespace lumaret::sidebar {
namespace {

struct Known {
    std::string_view question;  // as the page's dictionary words it
    std::string_view cancel;
    std::string_view accept;
};

// Removing a workspace asks twice: whether to remove it, then whether its
// sign-in folder goes too, where "Cancel" would read as keeping the workspace.
constexpr std::array<Known, 4> kQuestions = {{
    {"Remove this workspace from Lumaret Web?", "Cancel", "Remove"},
    {"Also delete its saved sign-in folder from disk?", "Keep Folder", "Delete Folder"},
    {"Xóa tài khoản này khỏi Lumaret Web?", "Hủy", "Xóa"},
    {"Xóa luôn dữ liệu đăng nhập trên máy tính?", "Giữ lại", "Xóa dữ liệu"},
}};

}  // namespace

platform::ConfirmButtons confirm_buttons(const std::string& question, bool vietnamese) {
    for (const Known& known : kQuestions) {
        if (question == known.question) {
            return {std::string(known.cancel), std::string(known.accept)};
        }
    }
    return vietnamese ? platform::ConfirmButtons{"Hủy", "Đồng ý"}
                      : platform::ConfirmButtons{"Cancel", "OK"};
}

}  // namespace lumaret::sidebar
