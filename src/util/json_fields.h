#pragma once
// Typed fields out of one JSON object, for every JSON format the program
// reads (the configuration, the sidebar's commands). Problems are named by
// the field's path ("settings.theme"); the first one wins and later reads do
// nothing.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lumaret {

enum class Need { Required, Optional };

class JsonFields {
  public:
    // `repeated`: keys given more than once in this object (when the
    // document was read collecting them); reading one of them fails.
    JsonFields(const nlohmann::json& object, std::string path, std::string& error,
               const std::set<std::string>* repeated = nullptr);

    // An absent optional key leaves `out` as it is (the field's default).
    bool text(const char* key, std::string& out, Need need = Need::Optional);
    // A string or null.
    bool text_or_null(const char* key, std::optional<std::string>& out, Need need = Need::Optional);
    bool boolean(const char* key, bool& out, Need need = Need::Optional);
    // JSON integers only: 15.0 and 1e1 are floats and fail, as do values
    // outside [min, max].
    bool integer(const char* key, int64_t min, int64_t max, int64_t& out,
                 Need need = Need::Optional);
    bool unsigned_integer(const char* key, uint64_t max, uint64_t& out, Need need = Need::Optional);
    bool u32(const char* key, uint32_t& out, Need need = Need::Optional);
    bool i32(const char* key, int32_t& out, Need need = Need::Optional);
    bool text_list(const char* key, std::vector<std::string>& out, Need need = Need::Optional);
    // The object at `key`: nullptr when absent, null (with `null_ok`) or on
    // failure; `present` tells absent from failed.
    const nlohmann::json* object(const char* key, Need need, bool null_ok, bool& present);
    // The elements of the array at `key`, each an object; an absent optional
    // key leaves `out` empty. A bad element is named by its index.
    bool object_list(const char* key, std::vector<const nlohmann::json*>& out,
                     Need need = Need::Optional);

    bool has(const char* key) const;
    // The path of a field of this object, quoted, for messages.
    std::string name(const char* key) const;
    std::string child_path(const char* key) const;
    // "accounts[2]": the path of an element of the array at `key`.
    std::string element_path(const char* key, size_t index) const;
    bool fail(std::string message);
    bool ok() const { return error_.empty(); }

  private:
    // The value at `key`, nullptr when absent (failing when required) or
    // when an earlier problem was found.
    const nlohmann::json* find(const char* key, Need need);
    bool wrong(const char* key, const char* expected);
    bool out_of_range(const char* key);

    const nlohmann::json& object_;
    std::string path_;
    std::string& error_;
    const std::set<std::string>* repeated_;
};

}  // namespace lumaret
