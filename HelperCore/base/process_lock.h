#pragma once

#include <filesystem>
#include <optional>

namespace vorlanti {

// An exclusive lock on a file, held until this object goes (or the process ends): the lock that the one
// helper of a user holds on its support folder for its whole life, and that tools working on the same home
// take too.
class ProcessLock {
public:
    // Takes the lock on `file`, making it and its folders when missing; nothing when another process holds
    // it. Throws std::system_error when the file cannot be opened or locked.
    static std::optional<ProcessLock> take(const std::filesystem::path& file);

    ProcessLock(ProcessLock&& other) noexcept;
    ProcessLock& operator=(ProcessLock&& other) noexcept;
    ~ProcessLock();

private:
    explicit ProcessLock(int descriptor) : descriptor_(descriptor) {}

    int descriptor_ = -1;
};

} // namespace vorlanti
