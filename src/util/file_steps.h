#pragma once
// The steps of a file operation that must survive a crash, reported to a
// test hook so that a test can stop the program between any two of them.

#include <filesystem>
#include <functional>

namespace lumaret {

enum class FileStep {
    Created,        // a new (temporary) file exists, still empty
    Written,        // bytes reached a file
    Flushed,        // a file's data, or a whole tree's, reached the disk
    Renamed,        // a rename took effect; the path is the new name
    FolderFlushed,  // a folder's entries reached the disk
    Removed,        // a file or a tree is gone
};

using FileStepHook = std::function<void(FileStep step, const std::filesystem::path& path)>;

inline const char* file_step_name(FileStep step) {
    switch (step) {
        case FileStep::Created:
            return "created";
        case FileStep::Written:
            return "written";
        case FileStep::Flushed:
            return "flushed";
        case FileStep::Renamed:
            return "renamed";
        case FileStep::FolderFlushed:
            return "folder flushed";
        case FileStep::Removed:
            return "removed";
    }
    return "?";
}

}  // namespace lumaret
