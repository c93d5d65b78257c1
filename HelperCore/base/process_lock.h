#pragma once

#include "base/file_system.h"

#include <filesystem>
#include <optional>

namespace vorlanti {

// An exclusive lock on a file, held until this object goes (or the process ends): the lock that the one
// helper of a user holds on its support folder for its whole life, and that tools working on the same home
// take too.
class ProcessLock {
public:
    // Takes the lock on `file`, making it and its folders when missing; nothing when another process holds
    // it. The folders are made through `files` and flushed into the folder above them: the support folder
    // they usually are is soon relied on to hold a journal. Throws std::system_error (or the file layer's
    // error) when the folder cannot be made or the file cannot be opened or locked.
    static std::optional<ProcessLock> take(const std::filesystem::path& file, const FileSystem& files = {});

    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ~ProcessLock();

private:
    explicit ProcessLock(int descriptor) : descriptor_(descriptor) {}

    int descriptor_ = -1;
};

} // namespace vorlanti
