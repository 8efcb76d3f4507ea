#include "sidebar/command.h"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include "util/strict_json.h"

namespace lumaret::sidebar {
namespace {

using nlohmann::json;
using Path = std::vector<std::string>;
using DuplicateIndex = std::map<Path, std::set<std::string>>;

// How a JSON value is named in a type error.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string " + v.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string quoted_list(const std::string_view* names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += (i == 0 ? "`" : ", `") + std::string(names[i]) + "`";
    }
    return out;
}

// One object of the message and the keys that were repeated in it. Known
// fields given twice fail; unknown keys are never looked at.
class Fields {
  public:
    Fields(const json& object, const std::set<std::string>* repeated, std::string& error)
        : object_(object), repeated_(repeated), error_(error) {}

    bool required_string(const char* key, std::string& out) {
        const json* v = lookup(key, true);
        if (v == nullptr) {
            return false;
        }
        if (!v->is_string()) {
            return wrong_type(*v, "a string");
        }
        out = v->get<std::string>();
        return true;
    }

    // JSON string or null; a missing key leaves `out` empty.
    bool optional_string(const char* key, std::optional<std::string>& out) {
        out.reset();
        if (!present(key)) {
            return ok();
        }
        const json* v = lookup(key, false);
        if (v == nullptr) {
            return false;
        }
        if (v->is_null()) {
            return true;
        }
        if (!v->is_string()) {
            return wrong_type(*v, "a string");
        }
        out = v->get<std::string>();
        return true;
    }

    // A missing key keeps `out` (the field's default).
    bool string_or_default(const char* key, std::string& out) {
        if (!present(key)) {
            return ok();
        }
        return required_string(key, out);
    }

    bool required_bool(const char* key, bool& out) {
        const json* v = lookup(key, true);
        if (v == nullptr) {
            return false;
        }
        if (!v->is_boolean()) {
            return wrong_type(*v, "a boolean");
        }
        out = v->get<bool>();
        return true;
    }

    bool bool_or_default(const char* key, bool& out) {
        if (!present(key)) {
            return ok();
        }
        return required_bool(key, out);
    }

    // A non-negative JSON integer no larger than `max`; fractions, exponents
    // and signs other than "-0" fail.
    bool required_unsigned(const char* key, uint64_t max, const char* type_name, uint64_t& out) {
        const json* v = lookup(key, true);
        if (v == nullptr) {
            return false;
        }
        uint64_t value = 0;
        if (v->is_number_unsigned()) {
            value = v->get<uint64_t>();
        } else if (v->is_number_integer()) {
            int64_t signed_value = v->get<int64_t>();
            if (signed_value < 0) {
                return fail("invalid value: " + describe(*v) + ", expected " + type_name);
            }
            value = static_cast<uint64_t>(signed_value);
        } else {
            return wrong_type(*v, type_name);
        }
        if (value > max) {
            return fail("invalid value: " + describe(*v) + ", expected " + type_name);
        }
        out = value;
        return true;
    }

    bool required_u32(const char* key, uint32_t& out) {
        uint64_t v = 0;
        if (!required_unsigned(key, std::numeric_limits<uint32_t>::max(), "u32", v)) {
            return false;
        }
        out = static_cast<uint32_t>(v);
        return true;
    }

    bool required_string_list(const char* key, std::vector<std::string>& out) {
        const json* v = lookup(key, true);
        if (v == nullptr) {
            return false;
        }
        if (!v->is_array()) {
            return wrong_type(*v, "a sequence");
        }
        out.clear();
        for (const json& item : *v) {
            if (!item.is_string()) {
                return wrong_type(item, "a string");
            }
            out.push_back(item.get<std::string>());
        }
        return true;
    }

    const json* required_object(const char* key, const char* type_name) {
        const json* v = lookup(key, true);
        if (v == nullptr) {
            return nullptr;
        }
        if (!v->is_object()) {
            wrong_type(*v, type_name);
            return nullptr;
        }
        return v;
    }

    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

  private:
    bool ok() const { return error_.empty(); }

    bool present(const char* key) const { return object_.contains(key); }

    const json* lookup(const char* key, bool required) {
        if (!error_.empty()) {
            return nullptr;
        }
        if (repeated_ != nullptr && repeated_->count(key) != 0) {
            fail(std::string("duplicate field `") + key + "`");
            return nullptr;
        }
        auto it = object_.find(key);
        if (it == object_.end()) {
            if (required) {
                fail(std::string("missing field `") + key + "`");
            }
            return nullptr;
        }
        return &*it;
    }

    bool wrong_type(const json& v, const char* expected) {
        return fail("invalid type: " + describe(v) + ", expected " + expected);
    }

    const json& object_;
    const std::set<std::string>* repeated_;
    std::string& error_;
};

class CommandReader {
  public:
    explicit CommandReader(DuplicateIndex repeated) : repeated_(std::move(repeated)) {}

    std::optional<SidebarCmd> read(const json& root) {
        if (!root.is_object()) {
            fail("invalid type: " + describe(root) +
                 ", expected internally tagged enum SidebarCmd");
            return std::nullopt;
        }
        Fields f = fields(root, {});
        std::string action;
        if (!f.required_string("action", action)) {
            return std::nullopt;
        }
        size_t index = std::size(kSidebarActions);
        for (size_t i = 0; i < std::size(kSidebarActions); ++i) {
            if (kSidebarActions[i] == action) {
                index = i;
                break;
            }
        }
        if (index == std::size(kSidebarActions)) {
            fail("unknown variant `" + action + "`, expected one of " +
                 quoted_list(kSidebarActions, std::size(kSidebarActions)));
            return std::nullopt;
        }
        return read_variant(index, f);
    }

    const std::string& error() const { return error_; }

  private:
    Fields fields(const json& object, const Path& path) {
        auto it = repeated_.find(path);
        return Fields(object, it == repeated_.end() ? nullptr : &it->second, error_);
    }

    void fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
    }

    // Takes the command by reference: the fields are read while the
    // arguments are evaluated, and only then may the command be moved.
    template <typename T>
    std::optional<SidebarCmd> done(bool ok, T& value) {
        if (!ok) {
            return std::nullopt;
        }
        return SidebarCmd(std::move(value));
    }

    bool read_proxy(const json& object, config::ProxySettings& proxy) {
        Fields f = fields(object, {"proxy"});
        if (object.contains("kind")) {
            std::string name;
            if (!f.required_string("kind", name)) {
                return false;
            }
            auto kind = config::parse_proxy_kind(name);
            if (!kind) {
                return f.fail("unknown variant `" + name +
                              "`, expected one of `none`, `http`, `socks5`");
            }
            proxy.kind = *kind;
        }
        return f.string_or_default("host", proxy.host) && f.string_or_default("port", proxy.port) &&
               f.optional_string("username", proxy.username) &&
               f.optional_string("password", proxy.password);
    }

    bool read_settings(const json& object, SettingsUpdate& s) {
        Fields f = fields(object, {"settings"});
        return f.required_string("theme", s.theme) && f.required_string("language", s.language) &&
               f.required_bool("shortcuts_enabled", s.shortcuts_enabled) &&
               f.required_bool("notifications_enabled", s.notifications_enabled) &&
               f.required_bool("notify_when_active", s.notify_when_active) &&
               f.required_bool("low_memory_background", s.low_memory_background) &&
               f.required_u32("auto_sleep_minutes", s.auto_sleep_minutes) &&
               f.optional_string("default_backup_dir", s.default_backup_dir) &&
               f.required_bool("auto_backup_on_exit", s.auto_backup_on_exit) &&
               f.required_bool("close_to_tray", s.close_to_tray) &&
               f.required_u32("keep_alive_hours", s.keep_alive_hours) &&
               f.bool_or_default("stable_user_agent", s.stable_user_agent);
    }

    std::optional<SidebarCmd> read_variant(size_t index, Fields& f) {
        switch (index) {
            case 0:
                return cmd::Ready{};
            case 1: {
                cmd::Switch c;
                return done(f.required_string("id", c.id), c);
            }
            case 2: {
                cmd::SwitchIndex c;
                return done(f.required_unsigned("index", std::numeric_limits<uint64_t>::max(),
                                                "usize", c.index),
                            c);
            }
            case 3: {
                cmd::ReorderAccounts c;
                return done(f.required_string_list("ids", c.ids), c);
            }
            case 4:
                return cmd::ToggleCollapse{};
            case 5: {
                cmd::SleepAccount c;
                return done(f.required_string("id", c.id), c);
            }
            case 6: {
                cmd::ReloadAccount c;
                return done(f.required_string("id", c.id), c);
            }
            case 7:
                return cmd::SleepBackground{};
            case 8: {
                cmd::SetModal c;
                return done(f.required_bool("open", c.open), c);
            }
            case 9: {
                cmd::SaveAccount c;
                bool ok = f.optional_string("id", c.id) && f.required_string("name", c.name) &&
                          f.required_string("color", c.color) &&
                          f.required_bool("auto_wake", c.auto_wake) &&
                          f.optional_string("backup_dir", c.backup_dir);
                if (ok) {
                    const json* proxy = f.required_object("proxy", "struct ProxySettings");
                    ok = proxy != nullptr && read_proxy(*proxy, c.proxy);
                }
                return done(ok, c);
            }
            case 10: {
                cmd::DeleteAccount c;
                return done(
                    f.required_string("id", c.id) && f.required_bool("delete_data", c.delete_data),
                    c);
            }
            case 11: {
                cmd::SaveSettings c;
                const json* settings = f.required_object("settings", "struct SettingsUpdate");
                return done(settings != nullptr && read_settings(*settings, c.settings), c);
            }
            case 12:
                return cmd::OpenDataDir{};
            case 13:
                return cmd::PickDefaultBackupDir{};
            case 14:
                return cmd::PickAccountBackupDir{};
            case 15: {
                cmd::BackupAccount c;
                return done(f.required_string("id", c.id), c);
            }
            case 16:
                return cmd::BackupAll{};
            case 17: {
                cmd::RestoreAccount c;
                return done(
                    f.required_string("id", c.id) && f.required_bool("choose_file", c.choose_file),
                    c);
            }
            case 18:
                return cmd::ImportBackupZip{};
            case 19:
                return cmd::KeepAliveNow{};
            case 20: {
                cmd::CheckUpdate c;
                return done(f.required_bool("manual", c.manual), c);
            }
            case 21:
                return cmd::InstallUpdate{};
            default:
                break;
        }
        return std::nullopt;
    }

    DuplicateIndex repeated_;
    std::string error_;
};

}  // namespace

Result<SidebarCmd> parse_sidebar_cmd(std::string_view text) {
    StrictJsonOptions options;
    options.max_depth = kSidebarMaxDepth;
    // Repeated unknown keys are harmless; only repeated fields fail, which
    // the reader decides per variant.
    options.collect_duplicates = true;
    auto document = parse_strict_json(text, options);
    if (!document) {
        return std::move(document).release_error();
    }
    DuplicateIndex repeated;
    for (auto& d : document->duplicates) {
        repeated[std::move(d.path)].insert(std::move(d.key));
    }
    CommandReader reader(std::move(repeated));
    try {
        if (auto command = reader.read(document->value)) {
            return std::move(*command);
        }
    } catch (const std::exception&) {
        return make_error("not a valid sidebar command");
    }
    return make_error(reader.error().empty() ? "not a valid sidebar command" : reader.error());
}

}  // namespace lumaret::sidebar
