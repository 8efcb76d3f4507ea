#include "util/strict_json.h"

#include <exception>
#include <utility>

namespace lumaret {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM parser, but notices a key that
// already occurs in the same object and bounds the nesting depth.
class StrictDomBuilder {
  public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit StrictDomBuilder(const StrictJsonOptions& options) : options_(options) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool key(string_t& name) {
        Frame& frame = stack_.back();
        frame.key = name;
        if (frame.value == nullptr) {
            return true;  // inside a dropped duplicate
        }
        if (frame.value->contains(name)) {
            if (!options_.collect_duplicates) {
                error_ = "duplicate key \"" + name + "\"";
                return false;
            }
            duplicates_.push_back(DuplicateKey{path(), name});
            frame.pending = nullptr;
        } else {
            frame.pending = &(*frame.value)[name];
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (root_set_ && stack_.empty()) {
            error_ = "unexpected text after the root value";
        } else {
            error_ = "not valid JSON (at byte " + std::to_string(position) + ")";
        }
        return false;
    }

    json& root() { return root_; }
    const std::string& error() const { return error_; }
    std::vector<DuplicateKey>& duplicates() { return duplicates_; }

  private:
    struct Frame {
        json* value = nullptr;  // null while inside a dropped duplicate
        json* pending = nullptr;
        std::string key;
    };

    // Where the next value goes: nullptr when it belongs to a dropped
    // duplicate and is read only to be thrown away.
    json* slot() {
        if (stack_.empty()) {
            return &root_;
        }
        Frame& frame = stack_.back();
        if (frame.value == nullptr) {
            return nullptr;
        }
        if (frame.value->is_array()) {
            frame.value->push_back(nullptr);
            return &frame.value->back();
        }
        return frame.pending;
    }

    template <typename V>
    bool put(V&& value) {
        if (stack_.empty()) {
            root_set_ = true;
        }
        if (json* target = slot()) {
            *target = json(std::forward<V>(value));
        }
        return true;
    }

    bool open(json container) {
        if (options_.max_depth != 0 && stack_.size() >= options_.max_depth) {
            error_ = "nesting deeper than " + std::to_string(options_.max_depth) + " levels";
            return false;
        }
        if (stack_.empty()) {
            root_set_ = true;
        }
        json* target = slot();
        if (target != nullptr) {
            *target = std::move(container);
        }
        stack_.push_back(Frame{target, nullptr, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<std::string> path() const {
        std::vector<std::string> out;
        // Every frame but the innermost contributes the key (or "[]") under
        // which its child was opened.
        for (size_t i = 0; i + 1 < stack_.size(); ++i) {
            const Frame& f = stack_[i];
            out.push_back(f.value != nullptr && f.value->is_array() ? "[]" : f.key);
        }
        return out;
    }

    StrictJsonOptions options_;
    json root_;
    bool root_set_ = false;
    std::vector<Frame> stack_;
    std::vector<DuplicateKey> duplicates_;
    std::string error_;
};

}  // namespace

Result<StrictJson> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
    // nlohmann skips a byte-order mark silently.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return make_error("the text starts with a byte-order mark");
    }
    // nlohmann's lexer takes a NUL byte for the end of the input, which would
    // hide whatever follows it. JSON text never holds a raw NUL byte.
    if (text.find('\0') != std::string_view::npos) {
        return make_error("the text contains a NUL byte");
    }
    StrictDomBuilder builder(options);
    try {
        if (!json::sax_parse(text.begin(), text.end(), &builder)) {
            return make_error(builder.error().empty() ? "not valid JSON" : builder.error());
        }
    } catch (const std::exception&) {
        return make_error("not valid JSON");
    }
    return StrictJson{std::move(builder.root()), std::move(builder.duplicates())};
}

}  // namespace lumaret
