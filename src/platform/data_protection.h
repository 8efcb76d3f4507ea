#pragma once
// Protection of small secrets (proxy passwords) for the current user: what one
// user protects, another user, or a copy of the data folder on another
// machine, cannot read.

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace lumaret::platform {

class DataProtection {
  public:
    virtual ~DataProtection() = default;
    // Fails with KeyUnavailable when no key can be had or made now.
    virtual Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) = 0;
    // Fails with KeyUnavailable when the key that may open the blob cannot be
    // had now (it may open in a later run), and with DataDamaged when the
    // blob is not in a form this program reads or no key of this user opens
    // it.
    virtual Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> blob) = 0;
};

// The current user's protection. Never fails to construct; failures surface
// from protect/unprotect.
DataProtection& user_data_protection();

}  // namespace lumaret::platform
