#pragma once

#include "common/zip_writer.h"
#include "install/installer.h"
#include "support/elf_fixture.h"
#include "support/file_faults.h"
#include "support/temp_folder.h"
#include "support/url.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Fixtures for tests that place plug-ins: archives of small bundles, a download server, a signature verdict
// and a temporary home.
namespace vorlanti::test {

namespace fs = std::filesystem;

// Serves download archives by address; anything not served answers 404. With ranges on, a single range
// ("bytes=A-B" or "bytes=-N") under an If-Range naming the archive's ETag is answered with a 206.
class Downloads : public Transport {
public:
    void serve(const std::string& url, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        answers_[url] = Reply{std::move(body), Response{status, {}}};
    }
    void answerRanges(bool ranges) {
        std::lock_guard lock(mutex_);
        ranges_ = ranges;
    }
    Reply send(const Request& request, std::stop_token) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(request);
        auto answer = answers_.find(request.url.absoluteString());
        if (answer == answers_.end()) {
            return Reply{"", Response{404, {}}};
        }
        if (!ranges_ || answer->second.response.status != 200) {
            return answer->second;
        }
        const std::string& body = answer->second.body;
        const std::string etag = "\"" + std::to_string(std::hash<std::string>()(body)) + "\"";
        Reply reply{body, Response{200, {{"ETag", etag}}}};
        const std::optional<std::string> range = request.headers.value("Range");
        const std::optional<std::string> ifRange = request.headers.value("If-Range");
        if (!range || !range->starts_with("bytes=") || (ifRange && ifRange != etag)) {
            return reply;
        }
        const std::string bounds = range->substr(6);
        const std::size_t dash = bounds.find('-');
        std::size_t first = 0;
        std::size_t last = body.size() - 1;
        if (dash == 0) {
            first = body.size() - std::min(body.size(), std::stoul(bounds.substr(1)));
        } else {
            first = std::stoul(bounds.substr(0, dash));
            if (dash + 1 < bounds.size())
                last = std::min(last, std::stoul(bounds.substr(dash + 1)));
        }
        reply.body = body.substr(first, last - first + 1);
        reply.response =
            Response{206,
                     {{"ETag", etag},
                      {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(body.size())}}};
        return reply;
    }
    std::vector<Request> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Reply> answers_;
    std::vector<Request> asked_;
    bool ranges_ = false;
};

class Verdict : public Signatures {
public:
    explicit Verdict(bool ours) : ours_(ours) {}
    bool signedByUs(const fs::path&) const noexcept override { return ours_; }

private:
    bool ours_;
};

// The files of a small bundle, as archive entries under its folder name. `marker` tells builds apart.
inline std::vector<ZipEntry> bundle(const std::string& name, const std::string& marker) {
    const std::string stem = fs::path(name).stem().string();
    return {
        ZipEntry{.name = name + "/Contents/Info.plist", .data = "<plist>" + marker + "</plist>"},
        ZipEntry{.name = name + "/Contents/MacOS/" + stem,
                 .data = std::string(3000, 'x') + marker,
                 .method = 8,
                 .attributes = 0100755u << 16},
    };
}

// The first bytes of an ELF file: a 64-byte little-endian header of the given class, machine and type, then
// `marker` (which tells builds apart).
inline std::string elfModule(std::uint16_t machine, std::uint8_t elfClass = 2, std::uint16_t type = 3,
                             const std::string& marker = "") {
    std::string bytes(64, '\0');
    bytes.replace(0, 4,
                  "\x7f"
                  "ELF");
    bytes[4] = static_cast<char>(elfClass); // EI_CLASS
    bytes[5] = 1;                           // EI_DATA: little-endian
    bytes[6] = 1;                           // EI_VERSION
    bytes[16] = static_cast<char>(type & 0xff);
    bytes[17] = static_cast<char>(type >> 8);
    bytes[18] = static_cast<char>(machine & 0xff);
    bytes[19] = static_cast<char>(machine >> 8);
    return bytes + marker;
}

// A shared object for x86-64, the machine the Linux placing tests pass to their installer.
constexpr std::uint16_t x86_64 = 62;   // EM_X86_64
constexpr std::uint16_t aarch64 = 183; // EM_AARCH64
inline std::string x86Module(const std::string& marker = "") {
    return elfModule(x86_64, 2, 3, marker);
}

// A VST3 bundle as Linux hosts load it: Contents/x86_64-linux/<name>.so.
inline std::vector<ZipEntry> linuxVst3(const std::string& name, const std::string& marker) {
    const std::string stem = fs::path(name).stem().string();
    return {
        ZipEntry{.name = name + "/Contents/x86_64-linux/" + stem + ".so",
                 .data = x86Module(marker),
                 .attributes = 0100755u << 16},
        ZipEntry{.name = name + "/Contents/Resources/moduleinfo.json",
                 .data = "{\"Name\": \"" + marker + "\"}"},
    };
}

// An LV2 bundle whose manifest names <module>, which it holds for x86-64.
inline std::vector<ZipEntry> linuxLv2(const std::string& name, const std::string& marker) {
    const std::string module = fs::path(name).stem().string() + "_dsp.so";
    std::string written; // a space is not allowed in a Turtle IRI
    for (char c : module)
        written += c == ' ' ? std::string("%20") : std::string(1, c);
    return {
        ZipEntry{.name = name + "/manifest.ttl",
                 .data = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<urn:" + marker +
                         "> a lv2:Plugin ;\n    lv2:binary <" + written + "> .\n"},
        ZipEntry{.name = name + "/" + module, .data = x86Module(marker), .attributes = 0100755u << 16},
    };
}

// A CLAP bundle as the service ships it: the module for x86-64 at Contents/x86_64-linux/<name>, and the
// signature files that prove where it came from (the fixtures' signature verdict does not read them).
inline std::vector<ZipEntry> linuxClap(const std::string& name, const std::string& marker) {
    return {
        ZipEntry{.name = name + "/Contents/x86_64-linux/" + name,
                 .data = clapModule(marker),
                 .attributes = 0100755u << 16},
        ZipEntry{.name = name + "/Contents/_CodeSignature/CodeResources", .data = "resources " + marker},
        ZipEntry{.name = name + "/Contents/_CodeSignature/CodeSignature", .data = "signature " + marker},
    };
}

inline std::string zipOf(const std::vector<ZipEntry>& entries) {
    return zipArchive(entries);
}
inline std::string bundleZip(const std::string& name, const std::string& marker) {
    return zipOf(bundle(name, marker));
}

inline HeldPlugin held(const std::string& id, const std::string& build,
                       std::map<std::string, std::string> downloads,
                       std::optional<std::string> name = std::nullopt) {
    HeldPlugin plugin{.pluginId = id, .name = std::move(name), .buildId = build};
    for (auto& [format, address] : downloads) {
        plugin.downloads.emplace(format, url(address));
    }
    return plugin;
}

// Everything below a folder: relative path to its kind, permission bits and content.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const fs::path& root) {
    Snapshot result;
    if (!fs::exists(fs::symlink_status(root))) {
        return result;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        std::string description = std::to_string(static_cast<unsigned>(status.permissions()) & 0777) + " ";
        if (fs::is_symlink(status)) {
            description += "link " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            description += "folder";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            description += "file " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        result[fs::relative(it->path(), root).string()] = description;
    }
    return result;
}

// A temporary home with the folders of a platform (this one's unless a test names another), a download server
// and a signature verdict.
struct Home {
    explicit Home(Platform platform = thisPlatform()) : folders(Folders::of(platform, root.path())) {}

    TempFolder root{"vorlanti-home", TempFolder::inMemory()};
    Folders folders;
    std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>();
    std::shared_ptr<Verdict> verdict = std::make_shared<Verdict>(true);

    Installer installer(FileSystem files = {}) const { return Installer(folders, downloads, verdict, files); }
    // An installer of the Linux layout in this home, for an x86-64 computer whatever this one is.
    Installer linuxInstaller() const {
        return Installer(Folders::linuxDesktop(root.path()), downloads, verdict, {},
                         processorNamed("x86_64"));
    }
    fs::path component(const std::string& name) const { return folders.components.value() / name; }
    fs::path vst3(const std::string& name) const { return folders.vst3 / name; }
    // Everything in the plug-in folders, by path under the home.
    Snapshot pluginFolders() const {
        if (folders.platform == Platform::macOS) {
            return snapshot(root / "Library/Audio");
        }
        Snapshot found = snapshot(root.path());
        const std::string support = fs::relative(folders.support, root.path()).begin()->string();
        std::erase_if(found, [&](const auto& entry) { return entry.first.starts_with(support); });
        return found;
    }
    InstallRecord record() const { return installer().readRecord(); }
    std::vector<fs::path> stagingEntries() const {
        std::vector<fs::path> entries;
        fs::path staging = folders.support / "Staging";
        if (fs::exists(staging)) {
            for (const auto& entry : fs::directory_iterator(staging)) {
                entries.push_back(entry.path());
            }
        }
        return entries;
    }
    // Puts a foreign folder (a bundle no record names) at a path.
    void foreign(const fs::path& path) const {
        fs::create_directories(path / "Contents");
        std::ofstream(path / "Contents/foreign") << "not ours";
    }
};

// Serves as Downloads does (ranges answered), each body in 64 KiB pieces; the first transfer breaks once
// `cutAt` bytes of its body have gone.
class CutOnce : public Transport {
public:
    Downloads downloads;
    std::optional<std::size_t> cutAt;

    Reply send(const Request&, std::stop_token) override { throw std::logic_error("downloads stream"); }
    Response sendInto(const Request& request, BodySink& sink, std::stop_token stop) override {
        const Reply reply = downloads.send(request, stop);
        if (!sink.accept(reply.response))
            return reply.response;
        const std::size_t end = std::min(reply.body.size(), cutAt.value_or(reply.body.size()));
        for (std::size_t at = 0; at < end; at += 65536)
            sink.write(std::string_view(reply.body).substr(at, std::min<std::size_t>(65536, end - at)));
        if (std::exchange(cutAt, std::nullopt))
            throw TransportError(56, "Failure when receiving data from the peer");
        return reply.response;
    }
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> asked;
        for (const Request& request : downloads.asked())
            asked.push_back(request.headers.value("Range"));
        return asked;
    }
};

inline std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace vorlanti::test
