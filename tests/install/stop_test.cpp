#include "base/cancelled.h"
#include "base/install_error.h"
#include "fetch/download.h"
#include "install/installer.h"
#include "signing/bundle_resources.h"
#include "support/install_fixtures.h"
#include "swap/recovery.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

// Work that is asked to stop, and volumes that fill up: what a placing leaves behind and what it says.
namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using namespace test;
using json = nlohmann::json;

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Serves archives as a transfer does: the headers, then the body in 64 KiB pieces. `piece` is called after
// each piece with the bytes sent so far.
class Streaming : public Transport {
public:
    void serve(const std::string& url, std::string body) { bodies_[url] = std::move(body); }
    std::function<void(std::size_t sent)> piece;

    Reply send(const Request&, std::stop_token) override { throw std::logic_error("downloads stream"); }
    Response sendInto(const Request& request, BodySink& sink, std::stop_token stop) override {
        const std::string& body = bodies_.at(request.url.absoluteString());
        Headers headers;
        headers.add("Content-Length", std::to_string(body.size()));
        const Response response{200, headers};
        if (!sink.accept(response))
            return response;
        for (std::size_t at = 0; at < body.size(); at += 65536) {
            if (stop.stop_requested())
                throw Cancelled(); // as the real transport ends a stopped transfer
            sink.write(std::string_view(body).substr(at, 65536));
            if (piece)
                piece(std::min(body.size(), at + 65536));
        }
        return response;
    }

private:
    std::map<std::string, std::string> bodies_;
};

// A check of the signature cut short by a stop: the stop is asked for while it runs, and it answers no, as a
// real one whose hashing was stopped does.
class StoppedCheck : public Signatures {
public:
    explicit StoppedCheck(std::stop_source& source) : source_(source) {}
    bool signedByUs(const fs::path&) const noexcept override { return true; }
    bool signedByUsAsWritten(const fs::path&, const WrittenFiles&, std::stop_token) const noexcept override {
        source_.request_stop();
        return false;
    }

private:
    std::stop_source& source_;
};

const std::string auAddress = "https://cdn.example/echo.au.zip";
const std::string vst3Address = "https://cdn.example/echo.vst3.zip";

HeldPlugin echo(const std::string& build) {
    return held("p1", build, {{"au", auAddress}, {"vst3", vst3Address}}, "Echo");
}

// An Echo bundle whose several large entries are unpacked by more than one thread, each through its own
// writing thread.
std::string largeEcho(const std::string& name, const std::string& marker) {
    static const std::vector<std::string> samples = [] {
        std::vector<std::string> made;
        for (unsigned i = 0; i < 4; ++i)
            made.push_back(noise(3 << 19, i));
        return made;
    }();
    std::vector<ZipEntry> entries = bundle(name, marker);
    for (unsigned i = 0; i < samples.size(); ++i)
        entries.push_back({.name = name + "/Contents/Resources/sample" + std::to_string(i),
                           .data = samples[i],
                           .method = 8});
    return zipOf(entries);
}

TEST(Stop, WhereverItLandsThePlacingIsUndoneAndCountsAsNoFailure) {
    struct Case {
        const char* name;
        // Arranges for the stop to land at its place, given the source to ask it of; returns the installer.
        std::function<Installer(Home&, Streaming&, std::stop_source&)> arrange;
    };
    const auto streamed = [](Home& home, Streaming& transport, FileSystem files = {},
                             std::shared_ptr<const Signatures> signatures = nullptr) {
        return Installer(home.folders, std::shared_ptr<Transport>(&transport, [](Transport*) {}),
                         signatures ? signatures : home.verdict, std::move(files));
    };
    const Case cases[] = {
        {"before the download",
         [&](Home& home, Streaming& transport, std::stop_source& source) {
             source.request_stop();
             return streamed(home, transport);
         }},
        {"in the middle of the download",
         [&](Home& home, Streaming& transport, std::stop_source& source) {
             transport.piece = [&source](std::size_t sent) {
                 if (sent >= (1 << 20))
                     source.request_stop();
             };
             return streamed(home, transport);
         }},
        {"in the middle of the unpacking, which follows the download",
         [&](Home& home, Streaming& transport, std::stop_source& source) {
             // Asked at the third write into the large samples in staging, while they are unpacked.
             auto writes = std::make_shared<int>(0);
             return streamed(home, transport, FileSystem([&source, writes](FileOp op, const fs::path& path) {
                                 if (op == FileOp::write && path.filename().string().starts_with("sample") &&
                                     path.string().find("Staging") != std::string::npos && ++*writes == 3)
                                     source.request_stop();
                                 return std::error_code();
                             }));
         }},
        {"in the middle of the signature check",
         [&](Home& home, Streaming& transport, std::stop_source& source) {
             return streamed(home, transport, {}, std::make_shared<StoppedCheck>(source));
         }},
        {"between two moves of the swap",
         [&](Home& home, Streaming& transport, std::stop_source& source) {
             // Asked just before the new Audio Unit bundle moves in; the VST3 bundle is still to come.
             const fs::path target = home.component("Echo.component");
             return streamed(home, transport, FileSystem([&source, target](FileOp op, const fs::path& path) {
                                 if (op == FileOp::rename && path == target)
                                     source.request_stop();
                                 return std::error_code();
                             }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home{Platform::macOS};
        Streaming transport;
        transport.serve(auAddress, largeEcho("Echo.component", "b1"));
        transport.serve(vst3Address, bundleZip("Echo.vst3", "b1"));
        // The earlier build is in place, so that "as before" includes bundles put back.
        ASSERT_EQ(
            Installer(home.folders, std::shared_ptr<Transport>(&transport, [](Transport*) {}), home.verdict)
                .apply(Holdings{.plugins = {echo("b1")}})
                .placed,
            std::vector<std::string>{"b1"});
        const Snapshot before = home.pluginFolders();
        const InstallRecord record = home.record();
        transport.serve(auAddress, largeEcho("Echo.component", "b2"));
        transport.serve(vst3Address, bundleZip("Echo.vst3", "b2"));

        std::stop_source source;
        const Installer installer = c.arrange(home, transport, source);
        std::mutex mutex;
        std::vector<InstallProgress> told;
        InstallContext context{.stop = source.get_token(), .progress = [&](const InstallProgress& progress) {
                                   std::lock_guard lock(mutex);
                                   told.push_back(progress);
                               }};
        EXPECT_EQ(installer.apply(Holdings{.plugins = {echo("b2")}}, context), Outcome{.stopped = true});

        EXPECT_EQ(home.pluginFolders(), before);
        EXPECT_EQ(home.record(), record);
        recoverInstalls(home.folders, FileSystem());
        EXPECT_TRUE(home.stagingEntries().empty());
        if (std::string(c.name).find("unpacking") != std::string::npos) {
            // It landed while the samples were being written, and nothing was unpacked again after it.
            for (const InstallProgress& progress : told)
                EXPECT_EQ(progress.phase, InstallProgress::Phase::downloading);
        }
    }
}

TEST(Stop, TheHashingOfFilesReadBackEndsWithinAFewMB) {
    TempFolder folder("vorlanti-hash", TempFolder::inMemory());
    fs::create_directories(folder / "Big.vst3/Contents");
    std::ofstream(folder / "Big.vst3/Contents/data", std::ios::binary) << noise(16 << 20, 7);
    std::stop_source source;
    EXPECT_EQ(listResources(folder / "Big.vst3", nullptr, source.get_token()).size(), 1u);
    source.request_stop();
    EXPECT_THROW(sha256OfFile(folder / "Big.vst3/Contents/data", source.get_token()), ResourceError);
    EXPECT_THROW(listResources(folder / "Big.vst3", nullptr, source.get_token()), ResourceError);
}

TEST(Progress, APlacingTellsItsDownloadAndUnpackingUnderThePluginsName) {
    Home home{Platform::macOS};
    home.downloads->serve(auAddress, largeEcho("Echo.component", "b1"));
    std::mutex mutex;
    std::vector<InstallProgress> told;
    const InstallContext context{.progress = [&](const InstallProgress& progress) {
        std::lock_guard lock(mutex);
        told.push_back(progress);
    }};
    const Outcome outcome =
        home.installer().apply(Holdings{.plugins = {held("p1", "b1", {{"au", auAddress}}, "Echo")}}, context);
    ASSERT_EQ(outcome.placed, std::vector<std::string>{"b1"});
    ASSERT_FALSE(told.empty());
    std::uint64_t last = 0;
    bool unpacking = false;
    for (const InstallProgress& progress : told) {
        EXPECT_EQ(progress.pluginName, "Echo");
        // Downloading first, then unpacking, each counting up.
        if (progress.phase == InstallProgress::Phase::unpacking && !unpacking) {
            unpacking = true;
            last = 0;
        }
        EXPECT_FALSE(unpacking && progress.phase == InstallProgress::Phase::downloading);
        EXPECT_GE(progress.done, last);
        last = progress.done;
    }
    EXPECT_TRUE(unpacking);
    // The last of each phase is the whole.
    EXPECT_EQ(told.back().done, told.back().total);
}

std::error_code quotaExceeded() {
    return {EDQUOT, std::system_category()};
}

TEST(DiskFull, WhileDownloadingOrUnpackingIsToldAsAFullVolumeAndLeavesNothing) {
    struct Case {
        const char* name;
        FileOp op;
        std::function<bool(const fs::path&)> where;
        std::error_code error;
    };
    const auto download = [](const fs::path& path) { return path.extension() == ".zip"; };
    const auto unpacking = [](const fs::path& path) {
        return path.string().find("/au/") != std::string::npos;
    };
    const Case cases[] = {
        {"the download's write, ENOSPC", FileOp::write, download,
         std::make_error_code(std::errc::no_space_on_device)},
        {"the download's write, EDQUOT", FileOp::write, download, quotaExceeded()},
        {"an unpacked file's creation, ENOSPC", FileOp::createFile, unpacking,
         std::make_error_code(std::errc::no_space_on_device)},
        {"an unpacked file's write, EDQUOT", FileOp::write, unpacking, quotaExceeded()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home{Platform::macOS};
        home.downloads->serve(auAddress, largeEcho("Echo.component", "b1"));
        const FileSystem files([&c](FileOp op, const fs::path& path) {
            return op == c.op && c.where(path) ? c.error : std::error_code();
        });
        const Outcome outcome =
            home.installer(files).apply(Holdings{.plugins = {held("p1", "b1", {{"au", auAddress}}, "Echo")}});
        EXPECT_EQ(outcome.failed, std::vector<std::string>{"Echo"});
        EXPECT_EQ(outcome.reasons,
                  std::vector<std::string>{"Echo: there is not enough free space on " +
                                           FileSystem::volumeOf(home.folders.support).string()});
        EXPECT_TRUE(home.pluginFolders().empty());
        EXPECT_TRUE(home.stagingEntries().empty());
    }
}

TEST(DiskFull, AnArchiveThatCannotFitFailsBeforeItsBodyIsFetched) {
    // Told by its size, larger than any volume here: nothing is written, and the reason gives the sizes (what
    // it unpacks to, taken to be as large as it: the archive is let go of as it unpacks).
    Home home{Platform::macOS};
    struct Huge : Transport {
        bool bodyAsked = false;
        Reply send(const Request&, std::stop_token) override { throw std::logic_error("downloads stream"); }
        Response sendInto(const Request&, BodySink& sink, std::stop_token) override {
            Headers headers;
            headers.add("Content-Length", "4000000000000000");
            const Response response{200, headers};
            if (sink.accept(response)) {
                bodyAsked = true;
                sink.write("PK");
            }
            return response;
        }
    };
    auto huge = std::make_shared<Huge>();
    const Installer installer(home.folders, huge, home.verdict);
    const Outcome outcome =
        installer.apply(Holdings{.plugins = {held("p1", "b1", {{"au", auAddress}}, "Echo")}});
    EXPECT_FALSE(huge->bodyAsked);
    ASSERT_EQ(outcome.reasons.size(), 1u);
    const std::string volume = FileSystem::volumeOf(home.folders.support).string();
    EXPECT_TRUE(outcome.reasons[0].starts_with("Echo: there is not enough free space on " + volume +
                                               " (it needs 4.0 PB, "))
        << outcome.reasons[0];
    EXPECT_TRUE(outcome.reasons[0].ends_with(" is free)")) << outcome.reasons[0];
    EXPECT_TRUE(home.stagingEntries().empty());
}

// A placing cut short keeps the entries already unpacked whole and goes on from the first that is not: from
// its local header where part of its data was read and let go, else from the last byte that came. It does
// so only where the files it kept are still as its note says; otherwise the partial counts as none. While it
// downloads, the archive is let go of as it unpacks.
TEST(CutShort, APlacingGoesOnFromTheFirstEntryNotYetWhole) {
    constexpr std::size_t large = 1'500'000; // beyond what the reader reads at once
    std::vector<ZipEntry> entries = bundle("Echo.component", "b1");
    const std::string resources = "Echo.component/Contents/Resources/";
    for (int i = 0; i < 3; ++i)
        entries.push_back({.name = resources + std::to_string(i) + ".bin",
                           .data = noise(large, static_cast<unsigned>(i)),
                           .method = static_cast<std::uint16_t>(i == 2 ? 8 : 0)});
    const std::string archive = zipOf(entries);
    // The local header of the second large entry, which the cut falls in.
    const std::size_t second = archive.find(resources + "1.bin") - 30;
    const auto asWas = [](const fs::path&) {};
    struct Case {
        std::string what;
        std::size_t cutAt;
        std::function<void(const fs::path& unpacked)> meanwhile;
        std::optional<std::size_t> goesOnFrom;
    };
    const Case cases[] = {
        {"part of an entry read", second + 1'200'000, asWas, second},
        {"no byte of the entry read yet", second + 200'000, asWas, second + 200'000},
        {"a kept file longer", second + 1'200'000,
         [&](const fs::path& unpacked) {
             std::ofstream(unpacked / resources / "0.bin", std::ios::app) << "x";
         },
         std::nullopt},
        {"a kept file rewritten, its size kept", second + 1'200'000,
         [&](const fs::path& unpacked) {
             const fs::path file = unpacked / resources / "0.bin";
             const std::string bytes = contentOf(file);
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
             std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(bytes.size(), 'x');
         },
         std::nullopt},
        {"a kept file gone", second + 1'200'000,
         [&](const fs::path& unpacked) { fs::remove(unpacked / resources / "0.bin"); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Home home{Platform::macOS};
        auto transport = std::make_shared<CutOnce>();
        transport->downloads.serve(auAddress, archive);
        transport->downloads.answerRanges(true);
        transport->cutAt = c.cutAt;
        const Installer installer(home.folders, transport, home.verdict);
        const Holdings holdings{.plugins = {held("p1", "b1", {{"au", auAddress}}, "Echo")}};

        EXPECT_EQ(installer.apply(holdings).failed, std::vector<std::string>{"Echo"});
        fs::path note, part;
        for (const auto& entry : fs::directory_iterator(installer.partialsFolder()))
            (entry.path().extension() == ".json" ? note : part) = entry.path();
        ASSERT_FALSE(note.empty());
        EXPECT_EQ(json::parse(contentOf(note))["resume_at"].get<std::size_t>(),
                  c.goesOnFrom.value_or(second));
        // The first large entry's data went from the archive as it was unpacked.
        EXPECT_LT(FileSystem().allocatedSize(part / "archive"), c.cutAt - large + 100'000);
        c.meanwhile(part / "unpacked");

        const Outcome again = installer.apply(holdings);
        EXPECT_TRUE(again.failed.empty()) << again.reasons.at(0);
        const std::optional<std::string> range =
            c.goesOnFrom ? std::optional("bytes=" + std::to_string(*c.goesOnFrom) + "-") : std::nullopt;
        EXPECT_EQ(transport->ranges().back(), range);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(
                contentOf(home.component("Echo.component/Contents/Resources/" + std::to_string(i) + ".bin")),
                noise(large, static_cast<unsigned>(i)));
        EXPECT_TRUE(fs::is_empty(installer.partialsFolder()));
    }
}

// An archive the piecewise reader cannot follow once it has let go of what it read is fetched again, whole,
// and given to the whole-file reader, whose outcome is the one given; one it cannot follow from its first
// entry on is still whole and is not fetched again.
TEST(CutShort, AnArchiveNotFollowedAfterItsBytesWereLetGoIsFetchedAgainWhole) {
    const std::string resources = "Echo.component/Contents/Resources/";
    struct Case {
        std::string what;
        bool descriptorFirst;
        std::size_t fetches;
    };
    for (const Case& c : {Case{"a local name the central directory does not give", false, 2},
                          Case{"a data descriptor at the first entry", true, 1}}) {
        SCOPED_TRACE(c.what);
        std::vector<ZipEntry> entries = {{.name = resources + "large.bin",
                                          .data = noise(500'000, 7),
                                          .dataDescriptor = c.descriptorFirst}};
        for (ZipEntry& entry : bundle("Echo.component", "b1"))
            entries.push_back(std::move(entry));
        entries.push_back({.name = resources + "named", .data = "x", .localName = resources + "other"});
        Home home{Platform::macOS};
        home.downloads->serve(auAddress, zipOf(entries));
        const Outcome outcome =
            home.installer().apply(Holdings{.plugins = {held("p1", "b1", {{"au", auAddress}}, "Echo")}});
        EXPECT_EQ(home.downloads->asked().size(), c.fetches);
        if (c.descriptorFirst) {
            // The whole-file reader refuses it: the local records do not lie back to back.
            EXPECT_EQ(outcome.failed, std::vector<std::string>{"Echo"});
        } else {
            EXPECT_TRUE(outcome.failed.empty()) << outcome.reasons.at(0);
            EXPECT_EQ(contentOf(home.component("Echo.component/Contents/Resources/named")), "x");
            EXPECT_EQ(contentOf(home.component("Echo.component/Contents/Resources/large.bin")),
                      noise(500'000, 7));
        }
    }
}

TEST(DiskFull, TheCheckBeforeADownloadWeighsTheArchiveAndWhatItUnpacksToAgainstTheFreeSpace) {
    // size, arrived, unpacked estimate, free, how the archive is held -> the sizes in the reason, or none
    // when it fits
    struct Case {
        std::uint64_t size;
        std::uint64_t arrived;
        std::optional<std::uint64_t> unpacked;
        std::uint64_t free;
        std::optional<std::string> reason;
        Held held = Held::whole;
    };
    const std::uint64_t MB = 1000 * 1000;
    const Case cases[] = {
        {600 * MB, 0, std::nullopt, 1200 * MB, std::nullopt}, // twice the size, exactly
        {600 * MB, 0, std::nullopt, 1200 * MB - 1, "(it needs 1.2 GB, 1.2 GB is free)"},
        {600 * MB, 0, 2000 * MB, 2500 * MB, "(it needs 2.6 GB, 2.5 GB is free)"}, // an estimate given
        {600 * MB, 0, 100 * MB, 700 * MB, std::nullopt},
        {600 * MB, 500 * MB, std::nullopt, 700 * MB, std::nullopt}, // resumed: only the rest is to come
        {600 * MB, 400 * MB, std::nullopt, 700 * MB, "(it needs 800 MB, 700 MB is free)"},
        {0, 0, std::nullopt, 0, std::nullopt},
        {400, 0, std::nullopt, 700, "(it needs 800 bytes, 700 bytes is free)"},
        {~std::uint64_t{0}, 0, ~std::uint64_t{0}, 5 * MB, "(it needs 18 EB, 5.0 MB is free)"}, // no wrap
        // Let go of as it unpacks: only what the rest unpacks to.
        {600 * MB, 0, std::nullopt, 600 * MB, std::nullopt, Held::letGo},
        {600 * MB, 0, std::nullopt, 600 * MB - 1, "(it needs 600 MB, 600 MB is free)", Held::letGo},
        {600 * MB, 500 * MB, std::nullopt, 100 * MB, std::nullopt, Held::letGo},
        {600 * MB, 0, 2000 * MB, 1900 * MB, "(it needs 2.0 GB, 1.9 GB is free)", Held::letGo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " with " + std::to_string(c.free) + " free");
        try {
            requireRoom(c.size, c.arrived, c.unpacked, c.free, "/media/music", c.held);
            EXPECT_FALSE(c.reason);
        } catch (const InstallError& e) {
            ASSERT_TRUE(c.reason) << e.description();
            EXPECT_EQ(e.description(), "there is not enough free space on /media/music " + *c.reason);
        }
    }
}

} // namespace
} // namespace vorlanti
