/*
 * Converts the install record to JSON text and back, and moves that text to and from its file.
 * Decoding is all or nothing: the first place that breaks the shape throws, so a caller never
 * receives part of a record. Each shape error carries the path of the offending place, built up as
 * the checks go deeper into an entry.
 */
#include "record/installed.h"

#include <nlohmann/json.hpp>

namespace vorlanti {

namespace {

using Json = nlohmann::json;

std::string describeKey(const std::string& key) {
    return key.empty() ? std::string("the file") : "\"" + key + "\"";
}

std::string string(const Json& value, const std::string& key) {
    if (!value.is_string())
        throw RecordError(key, "is not a string");
    return value.get<std::string>();
}

// Uses find because operator[] on a const nlohmann object must not be given a key that is absent.
const Json& member(const Json& entry, const char* name, const std::string& key) {
    const auto found = entry.find(name);
    if (found == entry.end())
        throw RecordError(key + "." + name, "is missing");
    return *found;
}

} // namespace

// The base class is initialised before key_, so the message is built from key before it is moved
// away.
RecordError::RecordError(std::string key, const std::string& problem)
    : std::runtime_error("the install record could not be read: " + describeKey(key) + " " + problem),
      key_(std::move(key)) {}

std::string encodeRecord(const InstallRecord& record) {
    // An explicit object makes an empty record come out as "{}"; a default Json would give "null",
    // which decodeRecord rejects.
    Json root = Json::object();
    for (const auto& [plugin, installed] : record)
        root[plugin] = {{"buildId", installed.buildId}, {"bundles", installed.bundles}};
    return root.dump();
}

InstallRecord decodeRecord(std::string_view bytes) {
    Json root;
    try {
        root = Json::parse(bytes);
    } catch (const Json::exception&) {
        // The empty key makes describeKey say "the file" in place of a quoted name.
        throw RecordError("", "is not valid JSON");
    }
    if (!root.is_object())
        throw RecordError("", "is not a JSON object");
    InstallRecord record;
    for (const auto& [plugin, entry] : root.items()) {
        if (!entry.is_object())
            throw RecordError(plugin, "is not a JSON object");
        Installed installed;
        installed.buildId = string(member(entry, "buildId", plugin), plugin + ".buildId");
        const Json& bundles = member(entry, "bundles", plugin);
        if (!bundles.is_array())
            throw RecordError(plugin + ".bundles", "is not an array");
        // The index goes into the key: a number as the second bundle of p1 is reported as
        // "p1.bundles[1]" is not a string.
        for (std::size_t i = 0; i < bundles.size(); ++i)
            installed.bundles.push_back(string(bundles[i], plugin + ".bundles[" + std::to_string(i) + "]"));
        record.emplace(plugin, std::move(installed));
    }
    return record;
}

InstallRecord readRecord(const FileSystem& files, const std::filesystem::path& file) {
    // Anything at the path counts, a folder or a dangling link too: only a path where nothing is means that
    // nothing was ever recorded.
    if (!files.exists(file))
        return {};
    return decodeRecord(files.readFile(file));
}

void writeRecord(const FileSystem& files, const std::filesystem::path& file, const InstallRecord& record) {
    files.writeAtomic(file, encodeRecord(record));
}

} // namespace vorlanti
