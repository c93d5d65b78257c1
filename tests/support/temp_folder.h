#pragma once

#include <cerrno>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace vorlanti::test {

// A fresh folder under the system's temporary folder, deleted with everything inside it when the value goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "vorlanti",
                        const std::filesystem::path& under = std::filesystem::temp_directory_path()) {
        std::string pattern = (under / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    // A folder in memory where the system offers one (/dev/shm), for tests that make many small files and
    // flush them: the behaviour is the same, without waiting for a disk.
    static std::filesystem::path inMemory() {
        std::error_code error;
        return std::filesystem::is_directory("/dev/shm", error) ? std::filesystem::path("/dev/shm")
                                                                : std::filesystem::temp_directory_path();
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

} // namespace vorlanti::test
