#pragma once

#include "base/file_system.h"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorlanti {

// What the installer placed for one plug-in: the build, and the absolute paths of its bundles on this
// computer.
struct Installed {
    std::string buildId;
    std::vector<std::string> bundles;

    bool operator==(const Installed&) const = default;
};

// The install record: plug-in identifier to what is installed for it. The installer's only memory of what it
// placed; it lives in Installed.json and is read afresh at every use.
using InstallRecord = std::map<std::string, Installed>;

// The record file breaks its shape. `key` names the offending place ("p1.bundles[0]"), empty for the file as
// a whole.
class RecordError : public std::runtime_error {
public:
    RecordError(std::string key, const std::string& problem);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// The record's file content: one compact JSON object, each member a plug-in with exactly "buildId" and
// "bundles". Throws nlohmann's type error for a string that is not UTF-8.
std::string encodeRecord(const InstallRecord& record);

// Reads any JSON of the record's shape, whatever its spacing or escaping. Both keys are required in every
// entry, further keys are ignored; anything else makes the whole record unreadable (RecordError).
InstallRecord decodeRecord(std::string_view bytes);

// The record at `file`: empty when nothing exists there, else the decoded file. A read or decoding error is
// thrown unchanged: the record is then unreadable.
InstallRecord readRecord(const FileSystem& files, const std::filesystem::path& file);

// Replaces the record at `file` atomically; on an error the file stays as it was. Its folder must exist.
void writeRecord(const FileSystem& files, const std::filesystem::path& file, const InstallRecord& record);

} // namespace vorlanti
