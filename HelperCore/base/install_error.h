#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlanti {

// The installer's own error: every failure of placing or unpacking that is not a plain file-system or network
// error. Each description follows a plug-in's name and ": " in a reason sentence, so it starts in lower case,
// speaks of the plug-in as "it" or "its", and ends without a stop.
class InstallError : public std::exception {
public:
    // A format's archive answered with an HTTP status other than 200. The address is kept as the text it was
    // asked for, so that this layer needs no knowledge of addresses.
    struct Download {
        std::string url;
        int status = 0;
        bool operator==(const Download&) const = default;
    };
    // The zip reader could not unpack the downloaded archive.
    struct Unpack {
        std::filesystem::path archive;
        bool operator==(const Unpack&) const = default;
    };
    // An unpacked archive did not hold exactly one bundle of its format's kind at its top level.
    struct NoBundle {
        std::string format;
        bool operator==(const NoBundle&) const = default;
    };
    // A swap failed and so did its undo: `error` started the undo, `old` is where the earlier bundles lie,
    // and `kept` lists the target paths that were not put back.
    struct NotRestored {
        std::exception_ptr error;
        std::filesystem::path old;
        std::vector<std::string> kept;
        bool operator==(const NotRestored&) const = default;
    };
    // An archive entry names a path outside the folder it is unpacked into.
    struct Unsafe {
        bool operator==(const Unsafe&) const = default;
    };
    // The bundle is not signed by our own team.
    struct NotOurs {
        bool operator==(const NotOurs&) const = default;
    };
    // The held plug-in lists no download for any format we know.
    struct NoFiles {
        bool operator==(const NoFiles&) const = default;
    };
    // The bundle carries no module that a host on this computer could load; `detail` says what is wrong.
    struct NotForThisComputer {
        std::string detail;
        bool operator==(const NotForThisComputer&) const = default;
    };
    // The bundle's module is made for this computer but is no plug-in of its `kind` ("CLAP"): a host would
    // not load it. `detail` says what is wrong.
    struct NotAPlugin {
        std::string kind;
        std::string detail;
        bool operator==(const NotAPlugin&) const = default;
    };
    // Another bundle already has the name the bundle must keep to load (`target`, in `folder`).
    struct NameTaken {
        std::filesystem::path target;
        std::filesystem::path folder;
        bool operator==(const NameTaken&) const = default;
    };
    // The volume the plug-in is downloaded and unpacked on is full (`volume` is where it is mounted). With
    // `needed` and `free`, it was found before the download: the archive and what it unpacks to would take
    // `needed` bytes where `free` are left.
    struct NoSpace {
        std::filesystem::path volume;
        std::optional<std::uint64_t> needed;
        std::optional<std::uint64_t> free;
        bool operator==(const NoSpace&) const = default;
    };
    using Case = std::variant<Download, Unpack, NoBundle, NotRestored, Unsafe, NotOurs, NoFiles,
                              NotForThisComputer, NotAPlugin, NameTaken, NoSpace>;

    static InstallError download(std::string url, int status) {
        return InstallError(Download{std::move(url), status});
    }
    static InstallError unpack(std::filesystem::path archive) {
        return InstallError(Unpack{std::move(archive)});
    }
    static InstallError noBundle(std::string format) { return InstallError(NoBundle{std::move(format)}); }
    static InstallError notRestored(std::exception_ptr error, std::filesystem::path old,
                                    std::vector<std::string> kept) {
        return InstallError(NotRestored{std::move(error), std::move(old), std::move(kept)});
    }
    static InstallError unsafe() { return InstallError(Unsafe{}); }
    static InstallError notOurs() { return InstallError(NotOurs{}); }
    static InstallError noFiles() { return InstallError(NoFiles{}); }
    static InstallError notForThisComputer(std::string detail) {
        return InstallError(NotForThisComputer{std::move(detail)});
    }
    static InstallError notAPlugin(std::string kind, std::string detail) {
        return InstallError(NotAPlugin{std::move(kind), std::move(detail)});
    }
    static InstallError nameTaken(std::filesystem::path target, std::filesystem::path folder) {
        return InstallError(NameTaken{std::move(target), std::move(folder)});
    }

    static InstallError noSpace(std::filesystem::path volume, std::optional<std::uint64_t> needed = {},
                                std::optional<std::uint64_t> free = {}) {
        return InstallError(NoSpace{std::move(volume), needed, free});
    }

    explicit InstallError(Case value);

    const Case& value() const { return value_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    // The only text shown for this error.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const InstallError& other) const { return value_ == other.value_; }

private:
    Case value_;
    std::string description_;
};

} // namespace vorlanti
