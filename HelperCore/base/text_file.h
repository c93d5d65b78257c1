#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorlanti {

// All bytes of a small file, such as a system setting or a /proc entry, or nothing when it cannot be opened
// or read (missing, unreadable, a process that ended meanwhile). Meant for files whose absence simply means
// "not known"; where the reason matters, use FileSystem::readFile.
std::optional<std::string> readText(const std::filesystem::path& file);

} // namespace vorlanti
