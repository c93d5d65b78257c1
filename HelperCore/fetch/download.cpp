#include "fetch/download.h"

#include "base/cancelled.h"
#include "base/hex.h"
#include "base/install_error.h"
#include "fetch/http_fields.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <vector>

namespace vorlanti {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The plug-in id comes from the server: the file names use its SHA-256, so no id can name another path.
std::string fileStem(const std::string& pluginId) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(pluginId.data(), pluginId.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    return lowerHex(std::span(digest.data(), size));
}

// Whether a Content-Range is exactly the rest of the file from `from` on.
bool continuesAt(const std::optional<std::string>& field, std::uint64_t from) {
    const std::optional<ContentRange> range = contentRangeOf(field);
    return range && range->first == from && range->last + 1 == range->size;
}

// When a file's bytes last changed, in the file system's own units: a kept file written since is not the one
// its note names.
std::int64_t changedAt(const fs::path& file) {
    return static_cast<std::int64_t>(fs::last_write_time(file).time_since_epoch().count());
}

// Bytes told to the progress at most once per this many.
constexpr std::uint64_t progressStep = std::uint64_t{1} << 20;

// Writes the body of a 200 answer, or of a 206 that continues a partial, into the archive file, which it
// creates (or takes over from the partial) only once that answer has come and shown that it fits.
class ArchiveSink : public BodySink {
public:
    ArchiveSink(const FileSystem& files, fs::path path, const Resuming* resuming,
                const std::optional<PartialDownloads::Partial>& partial, const InstallContext& context,
                const ArchiveWatch* watch)
        : files_(files), path_(std::move(path)), resuming_(resuming), partial_(partial), context_(context),
          watch_(watch) {}

    bool accept(const Response& response) override {
        status_ = response.status;
        if (partial_ && response.status == 206) {
            if (!continuesAt(response.headers.value("Content-Range"), partial_->resumeAt)) {
                wrongRange_ = true;
                return false;
            }
            checkRoom(response, partial_->resumeAt);
            files_.move(partial_->archive(), path_);
            file_ = files_.openToAppend(path_);
            validator_ = validatorOf(response).value_or(partial_->validator);
            begin(&*partial_);
            // What is left of the partial is its note: the bytes are this attempt's now.
            resuming_->partials.drop(resuming_->pluginId);
            return true;
        }
        if (response.status != 200) {
            return false; // an error page is not worth fetching
        }
        if (partial_) {
            resuming_->partials.drop(resuming_->pluginId); // the server sends the whole file again
        }
        checkRoom(response, 0);
        validator_ = validatorOf(response);
        file_ = files_.createFile(path_);
        begin();
        tell();
        return true;
    }
    void write(std::string_view bytes) override {
        context_.throwIfStopped();
        file_->write(bytes);
        done_ += bytes.size();
        if (watch_)
            watch_->grown(done_);
        if (done_ - told_ >= progressStep) {
            tell();
        }
    }

    int status() const { return status_; }
    bool created() const { return file_.has_value(); }
    bool wrongRange() const { return wrongRange_; }
    const std::optional<std::string>& validator() const { return validator_; }
    void close() {
        file_->close();
        if (told_ != done_) {
            tell();
        }
    }

private:
    // Before the body: the whole archive, with what it unpacks to, must fit beside what has arrived.
    void checkRoom(const Response& response, std::uint64_t arrived) {
        done_ = arrived;
        const std::optional<std::string> length = response.headers.value("Content-Length");
        const std::optional<std::uint64_t> rest = length ? decimal(*length) : std::nullopt;
        if (!rest) {
            return; // the size is not told: a full volume shows itself while writing
        }
        total_ = arrived + *rest;
        const fs::path folder = path_.parent_path();
        requireRoom(*total_, arrived, std::nullopt, files_.freeSpace(folder), FileSystem::volumeOf(folder),
                    watch_ && watch_->letsGo ? Held::letGo : Held::whole);
    }
    void begin(const PartialDownloads::Partial* continued = nullptr) {
        if (watch_) {
            watch_->begun(continued);
            watch_->grown(done_);
        }
    }
    void tell() {
        told_ = done_;
        context_.report(InstallProgress{.done = done_, .total = total_});
    }

    const FileSystem& files_;
    fs::path path_;
    const Resuming* resuming_;
    const std::optional<PartialDownloads::Partial>& partial_;
    std::optional<File> file_;
    std::optional<std::string> validator_;
    int status_ = 0;
    bool wrongRange_ = false;
    const InstallContext& context_;
    const ArchiveWatch* watch_;
    std::uint64_t done_ = 0;
    std::uint64_t told_ = 0;
    std::optional<std::uint64_t> total_;
};

// One request for the archive, from the partial on when there is one. Returns false when the answer does not
// fit the range asked for and the whole file must be asked for instead.
bool fetchOnce(Transport& transport, const FileSystem& files, const Url& address, const fs::path& archive,
               const InstallContext& context, const Resuming* resuming,
               const std::optional<PartialDownloads::Partial>& partial, const ArchiveWatch* watch) {
    Request request{.url = address,
                    .method = "GET",
                    .cachePolicy = CachePolicy::useProtocolCachePolicy,
                    .timeout = std::chrono::seconds(60)};
    if (partial) {
        request.headers.add("Range", "bytes=" + std::to_string(partial->resumeAt) + "-");
        request.headers.add("If-Range", partial->validator);
    }
    ArchiveSink sink(files, archive, resuming, partial, context, watch);
    try {
        Response response = transport.sendInto(request, sink, context.stop);
        if (partial && (response.status == 416 || sink.wrongRange())) {
            resuming->partials.drop(resuming->pluginId);
            return false;
        }
        if (!sink.created()) {
            if (response.status != 200) {
                throw InstallError::download(address.absoluteString(), response.status);
            }
            files.createFile(archive).close(); // a 200 whose transport never offered a body: an empty archive
            if (watch) {
                watch->begun(nullptr);
                watch->grown(0);
            }
        } else {
            sink.close();
        }
        return true;
    } catch (...) {
        if (!sink.created()) {
            throw;
        }
        const std::exception_ptr error = std::current_exception();
        // A transfer that broke or was stopped keeps what arrived, when the server named the file's version.
        bool broken = false;
        try {
            std::rethrow_exception(error);
        } catch (const TransportError&) {
            broken = true;
        } catch (const Cancelled&) {
            broken = true;
        } catch (...) {
        }
        try {
            sink.close();
        } catch (...) {
            broken = false; // what reached the file is not known
        }
        try {
            std::optional<UnpackedPart> part;
            if (broken && resuming && sink.validator()) {
                if (watch && watch->cut) {
                    part = watch->cut();
                } else {
                    std::error_code ignored;
                    const std::uintmax_t size = fs::file_size(archive, ignored);
                    if (!ignored)
                        part = UnpackedPart{.resumeAt = size};
                }
            }
            if (part && part->resumeAt > 0) {
                File file = files.openForWriting(archive);
                file.truncate(part->resumeAt);
                file.close();
                resuming->partials.keep(resuming->pluginId, archive, *part,
                                        {.address = address.absoluteString(),
                                         .buildId = resuming->buildId,
                                         .validator = *sink.validator()});
            } else {
                files.remove(archive);
            }
        } catch (...) {
            try {
                if (files.exists(archive)) {
                    files.remove(archive);
                }
            } catch (...) {
                // The staging folder around it goes when the placing ends.
            }
        }
        std::rethrow_exception(error);
    }
}

} // namespace

PartialDownloads::PartialDownloads(FileSystem files, fs::path folder, std::uint64_t mostBytes)
    : files_(std::move(files)), folder_(std::move(folder)), mostBytes_(mostBytes) {}

fs::path PartialDownloads::dataPath(const std::string& pluginId) const {
    return folder_ / (fileStem(pluginId) + ".part");
}

fs::path PartialDownloads::notePath(const std::string& pluginId) const {
    return folder_ / (fileStem(pluginId) + ".json");
}

std::optional<PartialDownloads::Partial> PartialDownloads::read(const fs::path& note,
                                                                std::string* pluginId) const {
    try {
        const json about = json::parse(files_.readFile(note));
        Partial partial{.data = fs::path(note).replace_extension(".part"),
                        .size = about.at("size").get<std::uint64_t>(),
                        .resumeAt = about.at("resume_at").get<std::uint64_t>(),
                        .address = about.at("address").get<std::string>(),
                        .buildId = about.at("build_id").get<std::string>(),
                        .validator = about.at("validator").get<std::string>(),
                        .savedAt = about.at("saved_at").get<std::int64_t>()};
        if (pluginId) {
            *pluginId = about.at("plugin_id").get<std::string>();
        }
        std::error_code error;
        if (partial.resumeAt == 0 || fs::file_size(partial.archive(), error) != partial.resumeAt || error ||
            !fs::is_regular_file(fs::symlink_status(partial.archive(), error))) {
            return std::nullopt;
        }
        // Each entry's file is there, of its size, and the entries lie in order before where the rest begins.
        std::uint64_t end = 0;
        for (const json& kept : about.at("entries")) {
            UnpackedEntry entry{.path = kept.at("path").get<std::string>(),
                                .offset = kept.at("offset").get<std::uint64_t>(),
                                .length = kept.at("length").get<std::uint64_t>(),
                                .inflating = kept.at("inflating").get<bool>(),
                                .size = kept.at("size").get<std::uint32_t>(),
                                .crc = kept.at("crc").get<std::uint32_t>()};
            const fs::path path(entry.path);
            if (entry.path.empty() || path.is_absolute() || std::ranges::count(path, fs::path("..")) != 0 ||
                entry.offset < end || entry.length > partial.resumeAt - entry.offset ||
                entry.offset > partial.resumeAt) {
                return std::nullopt;
            }
            end = entry.offset + entry.length;
            const fs::path file = partial.unpacked() / path;
            if (!fs::is_regular_file(fs::symlink_status(file, error)) ||
                fs::file_size(file, error) != entry.size || error ||
                changedAt(file) != kept.at("changed_at").get<std::int64_t>()) {
                return std::nullopt;
            }
            partial.entries.push_back(std::move(entry));
        }
        return partial;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<PartialDownloads::Partial> PartialDownloads::find(const std::string& pluginId,
                                                                const std::string& address,
                                                                const std::string& buildId) const {
    try {
        if (!files_.exists(notePath(pluginId))) {
            if (files_.exists(dataPath(pluginId))) {
                drop(pluginId);
            }
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
    std::optional<Partial> partial = read(notePath(pluginId));
    const std::int64_t age = secondsNow() - (partial ? partial->savedAt : 0);
    if (!partial || partial->address != address || partial->buildId != buildId || age < 0 ||
        age > std::chrono::seconds(lifetime).count()) {
        drop(pluginId);
        return std::nullopt;
    }
    return partial;
}

void PartialDownloads::keep(const std::string& pluginId, const fs::path& archive, const UnpackedPart& part,
                            const Partial& about) const {
    drop(pluginId);
    files_.createFolderSynced(folder_);
    // Moved in first, so that the cap weighs what it holds and anything that goes wrong goes with the folder.
    const fs::path data = dataPath(pluginId);
    files_.createFolder(data);
    const Partial kept{.data = data};
    files_.move(archive, kept.archive());
    std::uint64_t size = files_.allocatedSize(kept.archive());
    if (!part.entries.empty()) {
        files_.move(part.folder, kept.unpacked());
        for (const UnpackedEntry& entry : part.entries)
            size += entry.size;
    }
    if (size > mostBytes_) {
        files_.remove(data);
        return;
    }
    // Others go, oldest first, until this one fits beside them.
    std::vector<std::pair<std::string, Partial>> others;
    for (const fs::path& entry : files_.listFolder(folder_)) {
        std::string other;
        if (entry.extension() == ".json")
            if (std::optional<Partial> partial = read(entry, &other))
                others.emplace_back(std::move(other), std::move(*partial));
    }
    std::ranges::sort(others,
                      [](const auto& a, const auto& b) { return a.second.savedAt < b.second.savedAt; });
    std::uint64_t total = size;
    for (const auto& [other, partial] : others)
        total += partial.size;
    for (const auto& [other, partial] : others) {
        if (total <= mostBytes_)
            break;
        drop(other);
        total -= partial.size;
    }
    // Every byte and name first, then the note that makes them a partial: a keep cut short, by a kill or by
    // the power, leaves no partial, or one its note does not match.
    files_.syncTree(data);
    files_.syncFolder(folder_);
    json entries = json::array();
    for (const UnpackedEntry& entry : part.entries)
        entries.push_back({{"path", entry.path},
                           {"offset", entry.offset},
                           {"length", entry.length},
                           {"inflating", entry.inflating},
                           {"size", entry.size},
                           {"crc", entry.crc},
                           {"changed_at", changedAt(kept.unpacked() / entry.path)}});
    const json note{{"plugin_id", pluginId},      {"address", about.address},
                    {"build_id", about.buildId},  {"validator", about.validator},
                    {"saved_at", secondsNow()},   {"size", size},
                    {"resume_at", part.resumeAt}, {"entries", std::move(entries)}};
    files_.writeAtomic(notePath(pluginId), note.dump());
}

void PartialDownloads::drop(const std::string& pluginId) const noexcept {
    for (const fs::path& path : {notePath(pluginId), dataPath(pluginId)}) {
        try {
            if (files_.exists(path)) {
                files_.remove(path);
            }
        } catch (...) {
            // Dropped again by the next keepOnly, which finds a note without bytes or bytes without a note.
        }
    }
}

void PartialDownloads::keepOnly(const std::map<std::string, std::string>& builds) const noexcept {
    try {
        if (!files_.exists(folder_)) {
            return;
        }
        std::vector<fs::path> entries = files_.listFolder(folder_);
        for (const fs::path& entry : entries) {
            if (entry.extension() != ".json") {
                continue;
            }
            std::string pluginId;
            const std::optional<Partial> partial = read(entry, &pluginId);
            const std::int64_t age = secondsNow() - (partial ? partial->savedAt : 0);
            auto held = builds.find(pluginId);
            if (!partial || held == builds.end() || held->second != partial->buildId || age < 0 ||
                age > std::chrono::seconds(lifetime).count()) {
                files_.remove(entry);
            }
        }
        // Bytes without a note, and anything else, are not a partial.
        for (const fs::path& entry : files_.listFolder(folder_)) {
            const bool noted =
                entry.extension() == ".part" && files_.exists(fs::path(entry).replace_extension(".json"));
            if (entry.extension() != ".json" && !noted) {
                files_.remove(entry);
            }
        }
    } catch (...) {
        // Looked at again at the next apply.
    }
}

void requireRoom(std::uint64_t size, std::uint64_t arrived, std::optional<std::uint64_t> unpacked,
                 std::uint64_t free, const fs::path& volume, Held held) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rest = size - std::min(size, arrived);
    if (held == Held::letGo) {
        // What arrived was unpacked as it came; the rest takes the room of what it unpacks to.
        const std::uint64_t needed = unpacked.value_or(rest);
        if (needed > free)
            throw InstallError::noSpace(volume, needed, free);
        return;
    }
    const std::uint64_t opened = unpacked.value_or(size);
    const std::uint64_t needed = rest > most - opened ? most : rest + opened;
    if (needed > free) {
        throw InstallError::noSpace(volume, needed, free);
    }
}

void fetchArchive(Transport& transport, const FileSystem& files, const Url& address, const fs::path& archive,
                  const InstallContext& context, const Resuming* resuming, const ArchiveWatch* watch) {
    context.throwIfStopped();
    std::optional<PartialDownloads::Partial> partial;
    if (resuming) {
        partial = resuming->partials.find(resuming->pluginId, address.absoluteString(), resuming->buildId);
        // Without unpacked entries the archive's bytes are not all there: only a watch that takes the
        // entries over can go on from them.
        if (partial && !partial->entries.empty() && !(watch && watch->letsGo)) {
            resuming->partials.drop(resuming->pluginId);
            partial.reset();
        }
    }
    if (!fetchOnce(transport, files, address, archive, context, resuming, partial, watch)) {
        fetchOnce(transport, files, address, archive, context, resuming, std::nullopt, watch);
    }
}

} // namespace vorlanti
