#pragma once
// Reading JSON text without nlohmann's lenient corners: a repeated key is
// reported instead of silently replacing the first, nesting can be bounded,
// and a byte-order mark or a NUL byte (which nlohmann's lexer would take as
// the end of the input) fails the read.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace lumaret {

struct StrictJsonOptions {
    // Deepest allowed nesting of objects and arrays (the root container is
    // level 1); 0 means no limit.
    size_t max_depth = 0;
    // false: the first repeated key fails the read. true: the first occurrence
    // is kept, later ones are dropped and listed, and the caller decides.
    bool collect_duplicates = false;
};

struct DuplicateKey {
    // Keys from the root down to the object holding the repeated key; an
    // array element appears as "[]".
    std::vector<std::string> path;
    std::string key;
};

struct StrictJson {
    nlohmann::json value;
    std::vector<DuplicateKey> duplicates;  // only with collect_duplicates
};

// One JSON value surrounded by nothing but space, tab, CR and LF.
Result<StrictJson> parse_strict_json(std::string_view text, const StrictJsonOptions& options = {});

}  // namespace lumaret
