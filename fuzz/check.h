#pragma once
// A broken invariant in a fuzz target: says which, then aborts, so libFuzzer
// (or the replay driver) reports the input as a finding.

#include <cstdio>
#include <cstdlib>

namespace lumaret::fuzz {

inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace lumaret::fuzz
