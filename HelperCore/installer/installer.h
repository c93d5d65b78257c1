#pragma once

#include "installer/file_system.h"
#include "installer/folders.h"
#include "installer/format.h"
#include "installer/installed.h"
#include "installer/signatures.h"
#include "service/transport.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlanti {

// Places the account's plug-ins and keeps the record of what it placed. An immutable value that may be copied
// freely, also between threads: everything it remembers between checks lies on disk.
class Installer {
public:
    // `files` is the way to the disk; tests pass one that fails on demand.
    Installer(Folders folders, std::shared_ptr<Transport> transport,
              std::shared_ptr<const Signatures> signatures, FileSystem files = {});

    const Folders& folders() const { return folders_; }
    // Fetches the download archives.
    Transport& transport() const { return *transport_; }
    // Decides whether an unpacked bundle may be placed.
    const Signatures& signatures() const { return *signatures_; }
    const std::vector<Format>& formats() const { return formats_; }
    const FileSystem& files() const { return files_; }

    // Where the install record lies: Installed.json in the support folder.
    std::filesystem::path recordPath() const { return folders_.support / "Installed.json"; }

    // The install record, read afresh; empty when there is no record file. Throws the reading error when the
    // file cannot be read or decoded.
    InstallRecord readRecord() const;
    // Replaces the record file atomically. Never creates the support folder: placing a plug-in has by then.
    void writeRecord(const InstallRecord& record) const;

    // The build identifiers on record, in ascending ordinal order, one per entry (equal builds repeat);
    // empty when there is no record file, absent when it cannot be read. Never throws.
    std::optional<std::vector<std::string>> installedBuilds() const noexcept;

private:
    Folders folders_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<const Signatures> signatures_;
    std::vector<Format> formats_;
    FileSystem files_;
};

} // namespace vorlanti
