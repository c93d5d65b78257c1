#pragma once

// The helpers the file layer's three sources share: errors from errno, descriptors that close themselves, the
// names of temporary items. Private to the file layer; nothing outside base/ includes this.

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vorlanti::files {

inline std::error_code lastError() {
    return {errno, std::system_category()};
}

[[noreturn]] inline void fail(const char* what, const std::filesystem::path& path, std::error_code error) {
    throw std::filesystem::filesystem_error(what, path, error);
}

[[noreturn]] inline void fail(const char* what, const std::filesystem::path& from,
                              const std::filesystem::path& to, std::error_code error) {
    throw std::filesystem::filesystem_error(what, from, to, error);
}

inline bool is(std::error_code error, std::errc condition) {
    return error == std::make_error_condition(condition);
}

// Closes a descriptor when it goes out of scope; for descriptors whose close has nothing to report.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// "." + the target's name + ".tmp-" + 16 hexadecimal digits: hidden, and never a name a plug-in folder scan
// or a reader of the target looks at.
std::string temporaryName(const std::filesystem::path& target);

} // namespace vorlanti::files
