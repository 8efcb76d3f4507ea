#pragma once
// Which files of a profile tree a backup stores, and in which order.

#include <filesystem>
#include <vector>

#include "backup/archive.h"
#include "util/result.h"

namespace lumaret::backup {

// The regular files below `root` that are not excluded, each with its tree
// entry name, in the order of a depth-first walk in directory-listing order
// (a sub-folder is walked where its parent's listing reaches it).
//
// A link is followed only when it leads to a place inside the tree, and
// every real folder is walked once, so neither a link loop nor a link out of
// the profile can pull in anything else; such links are passed over and
// logged. Entries that are neither folders nor regular files are passed
// over.
//
// Errors: "Could not read directory <path>: ..." when a folder cannot be
// listed.
Result<std::vector<SourceFile>> list_tree(const std::filesystem::path& root);

}  // namespace lumaret::backup
