#pragma once

#include "base/file_system.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorlanti {

// Copies the file at `from`, which should be a regular file of `size` bytes, into `to` (written from its
// start), reading each byte once: the bytes are hashed on their way from one file to the other, so that the
// copy's SHA-256 (lower-case hexadecimal) needs no second read. A large file is hashed and written on a
// second thread while its next bytes are read. `checkpoint` is called every few MiB and may throw to end the
// copy. None when `from` cannot be opened or read, or is not such a file: it cannot serve as a copy. Throws
// the errors of writing to `to`.
std::optional<std::string> copyHashed(const FileSystem& files, const std::filesystem::path& from,
                                      std::uint64_t size, File& to, const std::function<void()>& checkpoint);

} // namespace vorlanti
