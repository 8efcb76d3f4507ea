#pragma once
// The JSON form of AppConfig: byte-exact writing and strict reading.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/model.h"
#include "util/result.h"

namespace lumaret::config {

// Pretty-printed with two spaces, keys in their fixed order, no final line
// break. Passwords are written exactly as they are in `config` (the caller
// protects them first).
std::string config_to_json(const AppConfig& config);

// The JSON objects of the records, keys in their fixed order; the state
// snapshot shares them.
nlohmann::ordered_json proxy_to_json(const ProxySettings& proxy);
nlohmann::ordered_json settings_to_json(const AppSettings& settings);

// Strict: duplicate keys, wrong types, out-of-range numbers, missing required
// keys, unknown proxy kinds, trailing text and a byte-order mark all fail.
// Unknown keys are ignored. Passwords come back exactly as stored.
Result<AppConfig> parse_config_json(std::string_view text);

}  // namespace lumaret::config
