/*
 * Reads through FileSystem and turns system errors, filesystem_error included, into nothing; other
 * exceptions pass through.
 */
#include "base/text_file.h"

#include "base/file_system.h"

#include <system_error>

namespace vorlanti {

std::optional<std::string> readText(const std::filesystem::path& file) {
    try {
        return FileSystem{}.readFile(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

} // namespace vorlanti
