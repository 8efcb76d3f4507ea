/*
 * Reads typed values out of one JSON object and gathers problems in a string the caller owns. The
 * typed readers look their key up through find() and check the JSON type before taking the value;
 * fail() stores the message and makes them return false. As that string is held by reference,
 * readers over nested objects can report into the same one, and a caller may run a series of reads
 * and test ok() once at the end. The string must start empty, since text already in it counts as
 * an earlier failure.
 */
#include "util/json_fields.h"

#include <limits>
#include <utility>

namespace lumaret {

using nlohmann::json;

// The object, the error string and the set of repeated keys are not copied, so they must outlive
// this reader.
JsonFields::JsonFields(const json& object, std::string path, std::string& error,
                       const std::set<std::string>* repeated)
    : object_(object), path_(std::move(path)), error_(error), repeated_(repeated) {}

// Looks at the object alone, so the answer can be true for a key that find() would refuse as
// repeated or after an earlier failure.
bool JsonFields::has(const char* key) const {
    return object_.is_object() && object_.contains(key);
}

std::string JsonFields::child_path(const char* key) const {
    // With an empty path the key stands alone: "theme", not ".theme".
    return path_.empty() ? std::string(key) : path_ + "." + key;
}

std::string JsonFields::element_path(const char* key, size_t index) const {
    return child_path(key) + "[" + std::to_string(index) + "]";
}

std::string JsonFields::name(const char* key) const {
    return "\"" + child_path(key) + "\"";
}

bool JsonFields::fail(std::string message) {
    if (error_.empty()) {
        error_ = std::move(message);
    }
    return false;
}

bool JsonFields::wrong(const char* key, const char* expected) {
    return fail(name(key) + " must be " + expected);
}

bool JsonFields::out_of_range(const char* key) {
    return fail(name(key) + " is out of range");
}

const json* JsonFields::find(const char* key, Need need) {
    if (!error_.empty()) {
        return nullptr;
    }
    // Tested before the lookup, so a repeated key fails even when it is optional.
    if (repeated_ != nullptr && repeated_->count(key) != 0) {
        fail(name(key) + " is given more than once");
        return nullptr;
    }
    auto it = object_.find(key);
    if (it == object_.end()) {
        if (need == Need::Required) {
            fail("missing " + name(key));
        }
        return nullptr;
    }
    // A JSON null is a present value and gives a non-null pointer here; callers that accept null
    // test for it themselves.
    return &*it;
}

bool JsonFields::text(const char* key, std::string& out, Need need) {
    const json* v = find(key, need);
    if (v == nullptr) {
        // find() gives nullptr both for an absent optional key, where no error is set and this
        // returns true, and for a failure, where it returns false.
        return ok();
    }
    if (!v->is_string()) {
        return wrong(key, "a string");
    }
    out = v->get<std::string>();
    return true;
}

bool JsonFields::text_or_null(const char* key, std::optional<std::string>& out, Need need) {
    const json* v = find(key, need);
    if (v == nullptr) {
        return ok();
    }
    if (v->is_null()) {
        // An explicit null clears the output, whereas an absent key leaves it untouched.
        out.reset();
        return true;
    }
    if (!v->is_string()) {
        return wrong(key, "a string or null");
    }
    out = v->get<std::string>();
    return true;
}

bool JsonFields::boolean(const char* key, bool& out, Need need) {
    const json* v = find(key, need);
    if (v == nullptr) {
        return ok();
    }
    if (!v->is_boolean()) {
        return wrong(key, "true or false");
    }
    out = v->get<bool>();
    return true;
}

bool JsonFields::integer(const char* key, int64_t min, int64_t max, int64_t& out, Need need) {
    const json* v = find(key, need);
    if (v == nullptr) {
        return ok();
    }
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (max < 0 || u > static_cast<uint64_t>(max)) {
            return out_of_range(key);
        }
        out = static_cast<int64_t>(u);
        return true;
    }
    if (v->is_number_integer()) {
        auto s = v->get<int64_t>();
        if (s < min || s > max) {
            return out_of_range(key);
        }
        out = s;
        return true;
    }
    return wrong(key, "an integer");
}

bool JsonFields::unsigned_integer(const char* key, uint64_t max, uint64_t& out, Need need) {
    const json* v = find(key, need);
    if (v == nullptr) {
        return ok();
    }
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > max) {
            return out_of_range(key);
        }
        out = u;
        return true;
    }
    // This test also holds for unsigned numbers, so it must come second: 18446744073709551615 read
    // as int64_t would turn into -1 and be refused.
    if (v->is_number_integer()) {
        auto s = v->get<int64_t>();  // only negatives arrive here, and -0
        if (s < 0) {
            return out_of_range(key);
        }
        out = static_cast<uint64_t>(s);
        return true;
    }
    return wrong(key, "an integer");
}

bool JsonFields::u32(const char* key, uint32_t& out, Need need) {
    // Starts from the current value, because an absent optional key counts as success and the
    // number is then written back unchanged.
    uint64_t v = out;
    if (!unsigned_integer(key, std::numeric_limits<uint32_t>::max(), v, need)) {
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

bool JsonFields::i32(const char* key, int32_t& out, Need need) {
    int64_t v = out;
    if (!integer(key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v,
                 need)) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool JsonFields::text_list(const char* key, std::vector<std::string>& out, Need need) {
    const json* v = find(key, need);
    if (v == nullptr) {
        return ok();
    }
    if (!v->is_array()) {
        return wrong(key, "an array of strings");
    }
    // Collected aside, so a bad element halfway through leaves the caller's list as it was.
    std::vector<std::string> items;
    for (const json& item : *v) {
        if (!item.is_string()) {
            return wrong(key, "an array of strings");
        }
        items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return true;
}

// A null result alone does not mean failure. An accepted null gives nullptr with present true, and
// so does a wrong type, but only the latter sets the error; ok() separates them.
const json* JsonFields::object(const char* key, Need need, bool null_ok, bool& present) {
    const json* v = find(key, need);
    present = v != nullptr;
    if (v == nullptr) {
        return nullptr;
    }
    if (v->is_null() && null_ok) {
        return nullptr;
    }
    if (!v->is_object()) {
        wrong(key, null_ok ? "an object or null" : "an object");
        return nullptr;
    }
    return v;
}

bool JsonFields::object_list(const char* key, std::vector<const json*>& out, Need need) {
    out.clear();
    const json* v = find(key, need);
    if (v == nullptr) {
        return ok();
    }
    if (!v->is_array()) {
        return wrong(key, "an array");
    }
    for (size_t i = 0; i < v->size(); ++i) {
        const json& item = (*v)[i];
        if (!item.is_object()) {
            out.clear();
            return fail("\"" + element_path(key, i) + "\" must be an object");
        }
        // These point into the document itself, so they hold only while it lives and its array is
        // not changed.
        out.push_back(&item);
    }
    return true;
}

}  // namespace lumaret
