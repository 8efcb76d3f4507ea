#include "workspaces/shortcuts.h"

namespace lumaret::workspaces {

namespace {

bool letter(const std::string& key, char lower) {
    return key.size() == 1 && (key[0] == lower || key[0] == lower - 'a' + 'A');
}

}  // namespace

std::optional<ShortcutMsg> match_shortcut(const platform::KeyChord& k, bool switch_keys) {
    const std::string& key = k.key;
    if (k.alt && !k.ctrl && !k.shift && key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
        if (!switch_keys) {
            return std::nullopt;
        }
        return ShortcutMsg{"switch_index", static_cast<uint64_t>(key[0] - '1')};
    }
    if (key == "F1" && !k.ctrl && !k.alt) {
        return ShortcutMsg{"open_help", std::nullopt};
    }
    if (k.ctrl && k.shift && !k.alt) {
        for (const auto& [c, action] :
             {std::pair{'n', "open_add_modal"}, std::pair{'s', "sleep_background"},
              std::pair{'b', "toggle_sidebar"}, std::pair{'h', "open_help"}}) {
            if (letter(key, c)) {
                return ShortcutMsg{action, std::nullopt};
            }
        }
    }
    if (k.ctrl && !k.shift && !k.alt) {
        if (letter(key, 'f')) {
            return ShortcutMsg{"find", std::nullopt};
        }
        if (letter(key, 'p')) {
            return ShortcutMsg{"print", std::nullopt};
        }
    }
    return std::nullopt;
}

}  // namespace lumaret::workspaces
