// A placing or a withdrawal killed at any instant. Each case runs in a child process whose file layer kills
// it with SIGKILL right before its k-th file operation, for every k until the child gets through unharmed;
// this process then recovers and applies again, as the next start of the helper would, and checks that disk
// and record agree. The bundles are really signed, so a partial or mixed bundle fails its signature.
//
// A kill keeps what the process wrote but did not flush. The power-cut mode drops it as well: after the child
// dies, everything it changed and did not flush is taken away (support/power_cut.h says what stays), and only
// then does this process recover and apply.

#include "base/process_lock.h"
#include "bundle_archive.h"
#include "check/keeper.h"
#include "common/bundle_signer.h"
#include "install/bundle_fit.h"
#include "install/installer.h"
#include "signing/signed_by_team.h"
#include "support/install_fixtures.h"
#include "support/killed_change.h"
#include "support/power_cut.h"
#include "support/test_authority.h"
#include "swap/journal.h"
#include "swap/recovery.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using namespace test;

const std::string team = "CRASH00001";

// The signing identity, the anchors that trust it, and a cache of signed archives; made once per program.
class Signing {
public:
    Signing() {
        const TestAuthority root("Crash Test Root");
        const Identity identity = root.issue(team);
        write(folder_ / "anchors.pem", root.certificate());
        write(folder_ / "cert.pem", identity.certificate);
        write(folder_ / "key.pem", identity.key);
        signer_.emplace(BundleSigner::fromFiles(folder_ / "cert.pem", folder_ / "key.pem"));
        signatures_ =
            std::make_shared<SignedByTeam>(team, TrustAnchors::fromPemFile(folder_ / "anchors.pem"));
    }

    // The archive of a signed bundle named `name` whose files tell `build`; with `linux`, its module is
    // where Linux hosts look for an x86-64 one.
    const std::string& archive(const std::string& name, const std::string& build, bool linux = false) {
        std::string& archive = archives_[name + "|" + build + (linux ? "|linux" : "")];
        if (archive.empty()) {
            const fs::path bundle = folder_ / (linux ? "linux" : "macos") / build / name;
            const std::string stem = fs::path(name).stem().string();
            const fs::path module =
                linux ? bundle / "Contents/x86_64-linux" / (stem + ".so") : bundle / "Contents/MacOS" / stem;
            fs::create_directories(module.parent_path());
            write(bundle / "Contents/Info.plist", "<plist>" + build + "</plist>");
            write(module, linux ? x86Module(build) : std::string(2000, 'x') + build);
            fs::permissions(module, fs::perms(0755));
            // A file every build has alike, which an update by ranges takes from the bundle in place.
            fs::create_directories(bundle / "Contents/Resources");
            write(bundle / "Contents/Resources/Shared.txt", std::string(3000, 's'));
            fs::permissions(bundle / "Contents/Resources/Shared.txt", fs::perms(0644));
            archive = bundleArchive(bundle, *signer_);
        }
        return archive;
    }

    // The archive of a signed CLAP bundle named `name` whose module for x86-64 tells `build`.
    const std::string& clapArchive(const std::string& name, const std::string& build) {
        std::string& archive = archives_[name + "|clap|" + build];
        if (archive.empty()) {
            const fs::path bundle = folder_ / ("clap-" + build) / name;
            fs::create_directories(bundle / "Contents/x86_64-linux");
            write(bundle / "Contents/x86_64-linux" / name, clapModule(build));
            archive = bundleArchive(bundle, *signer_);
        }
        return archive;
    }

    std::shared_ptr<const Signatures> signatures() const { return signatures_; }

private:
    static void write(const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }

    TempFolder folder_{"vorlanti-crash-signing"};
    std::optional<BundleSigner> signer_;
    std::shared_ptr<const Signatures> signatures_;
    std::map<std::string, std::string> archives_;
};

Signing& signing() {
    static Signing made;
    return made;
}

// An installer for the home's layout, of a computer with x86-64 modules whatever this one is.
Installer installerOf(const Home& home, std::shared_ptr<Transport> transport, FileSystem files = {}) {
    return Installer(home.folders, std::move(transport), signing().signatures(), std::move(files),
                     processorNamed("x86_64"));
}

// A held plug-in "foo" in one build, with its bundles' names by format; each archive is served.
HeldPlugin foo(Downloads& downloads, const std::string& build,
               const std::map<std::string, std::string>& bundles) {
    std::map<std::string, std::string> addresses;
    for (const auto& [format, name] : bundles) {
        const std::string address = "https://cdn.example/" + build + "/" + format + ".zip";
        downloads.serve(address, format == "clap" ? signing().clapArchive(name, build)
                                                  : signing().archive(name, build));
        addresses[format] = address;
    }
    return held("foo", build, addresses, "Foo");
}

// One change to crash: the home is prepared by `prepare`, which returns the holdings the change applies and
// the holdings of the build before it (empty for a fresh install).
struct Scenario {
    std::string name;
    std::function<std::pair<Holdings, Holdings>(Home&)> prepare;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"FreshInstall",
         [](Home& home) {
             return std::pair{Holdings{.plugins = {foo(*home.downloads, "b1",
                                                       {{"au", "Foo.component"}, {"vst3", "Foo.vst3"}})}},
                              Holdings{}};
         }},
        // Build 1 has an Audio Unit and "Foo Old.vst3"; build 2 replaces the Audio Unit in place and brings
        // "Foo.vst3", so "Foo Old.vst3" is stale and leaves.
        {"UpdateWithAStaleBundle",
         [](Home& home) {
             Holdings earlier{.plugins = {foo(*home.downloads, "b1",
                                              {{"au", "Foo.component"}, {"vst3", "Foo Old.vst3"}})}};
             installerOf(home, home.downloads).apply(earlier);
             return std::pair{Holdings{.plugins = {foo(*home.downloads, "b2",
                                                       {{"au", "Foo.component"}, {"vst3", "Foo.vst3"}})}},
                              earlier};
         }},
        // Foo.vst3 is someone else's, so the bundle goes to "Foo 2.vst3".
        {"RenameToFoo2",
         [](Home& home) {
             home.foreign(home.vst3("Foo.vst3"));
             return std::pair{Holdings{.plugins = {foo(*home.downloads, "b1", {{"vst3", "Foo.vst3"}})}},
                              Holdings{}};
         }},
        {"Withdrawal",
         [](Home& home) {
             Holdings earlier{
                 .plugins = {foo(*home.downloads, "b1", {{"au", "Foo.component"}, {"vst3", "Foo.vst3"}})}};
             installerOf(home, home.downloads).apply(earlier);
             return std::pair{
                 Holdings{.withdrawn = {WithdrawnBuild{.pluginId = "foo", .buildId = "b1", .reason = "r"}}},
                 earlier};
         }},
        // On Linux: build 1's CLAP module and its proof of origin are replaced by build 2's in one swap.
        {"ClapUpdate",
         [](Home& home) {
             // Where a case has moved the CLAP folder (to another volume), it stays there.
             const auto clap = home.folders.clap;
             home.folders = Folders::linuxDesktop(home.root.path());
             if (clap) {
                 home.folders.clap = clap;
             }
             Holdings earlier{.plugins = {foo(*home.downloads, "b1", {{"clap", "Foo.clap"}})}};
             installerOf(home, home.downloads).apply(earlier);
             return std::pair{Holdings{.plugins = {foo(*home.downloads, "b2", {{"clap", "Foo.clap"}})}},
                              earlier};
         }},
    };
    return all;
}

// A file layer that kills its process right before its k-th operation.
FileSystem killingAt(int k) {
    auto count = std::make_shared<std::atomic<int>>(0);
    return FileSystem([count, k](FileOp, const fs::path&) -> std::error_code {
        if (++*count == k) {
            ::kill(::getpid(), SIGKILL);
        }
        return {};
    });
}

// Runs `work` in a child process; true when the child was killed, false when it got through.
bool killed(const std::function<void()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            work();
        } catch (...) {
            std::_Exit(2);
        }
        std::_Exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        return true;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return false;
}

// Every name anywhere below a folder that a temporary file of an atomic write would have.
std::vector<fs::path> temporaries(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// What the paths of Home::pluginFolders are relative to: the Audio folder on macOS, the home elsewhere.
fs::path pluginFoldersRoot(const Home& home) {
    return home.folders.platform == Platform::macOS ? home.root / "Library/Audio" : home.root.path();
}

// Whether the CLAP module at `file` is whole and ours: put together again with the signature files kept as
// its proof of origin, it is the bundle that was signed.
bool clapWhole(const Home& home, const fs::path& file, const TempFolder& scratch) {
    const fs::path bundle = scratch / file.filename();
    fs::create_directories(bundle / "Contents/x86_64-linux");
    fs::copy(originOf(home.folders, file), bundle / "Contents/_CodeSignature");
    fs::copy(file, bundle / "Contents/x86_64-linux" / file.filename());
    const bool whole = signing().signatures()->signedByUs(bundle);
    fs::remove_all(bundle);
    return whole;
}

// Disk and record agree: the record reads; every recorded bundle is there, whole (its signature holds) and of
// the recorded build (a CLAP module with its proof of origin); nothing else of ours is in the plug-in folders
// or among the proofs; no path is recorded twice; and neither staging folders nor temporary files are left.
// `foreign` is what lay in the plug-in folders that is not ours.
void expectAgreement(const Home& home, const Snapshot& foreign) {
    InstallRecord record;
    ASSERT_NO_THROW(record = home.record());
    const TempFolder scratch("vorlanti-crash-proof");
    std::set<std::string> recorded;
    for (const auto& [plugin, installed] : record) {
        for (const std::string& path : installed.bundles) {
            EXPECT_TRUE(recorded.insert(path).second) << path << " is recorded twice";
            if (fs::path(path).parent_path() == home.folders.clap) {
                EXPECT_TRUE(clapWhole(home, path, scratch)) << path << " is not whole";
                EXPECT_EQ(contentOf(path), clapModule(installed.buildId))
                    << path << " does not hold " << installed.buildId;
                recorded.insert(originOf(home.folders, path).string());
                continue;
            }
            EXPECT_TRUE(signing().signatures()->signedByUs(path)) << path << " is not whole";
            EXPECT_EQ(contentOf(fs::path(path) / "Contents/Info.plist"),
                      "<plist>" + installed.buildId + "</plist>")
                << path << " does not hold " << installed.buildId;
        }
    }
    std::vector<fs::path> folders{home.folders.support / "Origins"};
    for (const Format& format : formatsFor(home.folders)) {
        folders.push_back(format.folder);
    }
    for (const fs::path& folder : folders) {
        if (!fs::exists(folder)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string relative = fs::relative(entry.path(), pluginFoldersRoot(home)).string();
            EXPECT_TRUE(recorded.contains(entry.path().string()) || foreign.contains(relative))
                << entry.path() << " is ours but not on record";
        }
    }
    Snapshot now = home.pluginFolders();
    for (const auto& [path, description] : foreign) {
        EXPECT_EQ(now[path], description) << path << " is not ours and changed";
    }
    EXPECT_TRUE(home.stagingEntries().empty()) << home.stagingEntries().front();
    folders.front() = home.root.path();
    for (const fs::path& root : folders) {
        if (fs::exists(root)) {
            EXPECT_EQ(temporaries(root), std::vector<fs::path>{});
        }
    }
}

bool journalLeft(const Home& home) {
    return std::ranges::any_of(home.stagingEntries(),
                               [](const fs::path& entry) { return fs::exists(Journal::fileIn(entry)); });
}

// How the home is used after the crash: the holdings the change applied or those of the earlier build, with
// their downloads served or failing.
struct Then {
    bool earlier;
    bool downloadsFail;
};

// How the child ends at its k-th file operation: killed, or killed with its unflushed changes lost too.
enum class End { kill, powerCut };

class Crash : public ::testing::TestWithParam<Scenario> {
protected:
    // Kills the change at every k, and after each kill recovers and applies `then` in this process.
    void sweep(Then then, bool killRecoveryToo = false, End end = End::kill) {
        int k = 1;
        int cuts = 0;
        // The flushes before the previous cut of the change: a cut after the same flushes leaves the same
        // disk, from which recovery has been cut at each of its operations already.
        std::optional<std::size_t> flushedBefore;
        for (bool wasKilled = true; wasKilled; ++k) {
            Home home{Platform::macOS};
            home.downloads->answerRanges(true); // so that an update fetches by ranges
            const auto [holdings, earlier] = GetParam().prepare(home);
            const Snapshot foreign = home.pluginFolders(); // only foreign bundles until the change
            Snapshot foreignOnly;
            const InstallRecord before = home.record();
            for (const auto& [path, description] : foreign) {
                bool ours = false;
                for (const auto& [plugin, installed] : before) {
                    for (const std::string& bundle : installed.bundles) {
                        const std::string relative = fs::relative(bundle, pluginFoldersRoot(home)).string();
                        ours = ours || path == relative || path.starts_with(relative + "/");
                    }
                }
                if (!ours) {
                    foreignOnly[path] = description;
                }
            }

            // A cut after the last operation too: what the finished change did not flush is lost as well.
            std::size_t flushed = 0;
            const auto run = [&](const std::function<void(FileSystem)>& work, int at) {
                if (end == End::kill) {
                    return killed([&] { work(killingAt(at)); });
                }
                const PowerCut cut(roots(home));
                const bool stopped = killed([&] { work(cut.cuttingAt(at)); });
                flushed = cut.flushes();
                cut.dropUnflushed();
                ++cuts;
                return stopped;
            };

            SCOPED_TRACE(GetParam().name + (end == End::kill ? ", killed" : ", power cut") +
                         " before file operation " + std::to_string(k));
            wasKilled =
                run([&, holdings = holdings](
                        FileSystem files) { installerOf(home, home.downloads, files).apply(holdings); },
                    k);
            {
                // Whatever the kill left, the record is never torn.
                EXPECT_NO_THROW(home.record());
            }
            const bool sameDiskAsBefore = end == End::powerCut && flushedBefore == flushed;
            flushedBefore = flushed;
            if (killRecoveryToo && journalLeft(home) && !sameDiskAsBefore) {
                // Recovery itself killed at each of its operations, then run again from there. Only where a
                // journal is left: without one, recovery only deletes.
                for (int j = 1; run([&](FileSystem files) { recoverInstalls(home.folders, files); }, j);
                     ++j) {
                }
            }

            if (end == End::powerCut) {
                // Recovery alone, without the network, brings disk and record into agreement: a bundle that
                // the record names and a cut took away would otherwise pass unseen when the apply below
                // fetches it again.
                Recovery recovery;
                EXPECT_NO_THROW(recovery = recoverInstalls(home.folders, FileSystem()));
                EXPECT_TRUE(recovery.unsettled.empty());
                expectAgreement(home, foreignOnly);
            }

            std::shared_ptr<Transport> transport = home.downloads;
            if (then.downloadsFail) {
                transport = std::make_shared<Downloads>(); // answers 404 to everything
            }
            const Holdings& next = then.earlier ? earlier : holdings;
            const Outcome outcome = installerOf(home, transport).apply(next);
            expectAgreement(home, foreignOnly);
            if (!then.downloadsFail) {
                EXPECT_EQ(outcome.failed, std::vector<std::string>{});
                // Holdings that hold or withdraw foo decide its entry; empty ones (before a fresh install)
                // leave whatever the change got to record.
                if (!next.plugins.empty() || !next.withdrawn.empty()) {
                    std::optional<std::string> build;
                    if (!next.plugins.empty()) {
                        build = next.plugins.front().buildId;
                    }
                    const InstallRecord record = home.record();
                    const auto entry = record.find("foo");
                    EXPECT_EQ(entry == record.end() ? std::nullopt : std::optional(entry->second.buildId),
                              build);
                }
            }
            if (::testing::Test::HasFailure()) {
                return; // the first failing k says enough
            }
        }
        RecordProperty("operations", k - 1);
        if (end == End::powerCut) {
            RecordProperty("cuts", cuts);
        }
        EXPECT_GT(k, 20); // the change did reach the disk many times before it got through
    }

    // The folders a power cut reaches: the home, and the plug-in folders where they lie elsewhere.
    static std::vector<fs::path> roots(const Home& home) {
        std::vector<fs::path> all{home.root.path()};
        const fs::path audio = home.folders.vst3.parent_path();
        if (!audio.string().starts_with(home.root.path().string() + "/")) {
            all.push_back(audio);
        }
        return all;
    }
};

TEST_P(Crash, ThenTheSameHoldings) {
    sweep({.earlier = false, .downloadsFail = false});
}

TEST_P(Crash, ThenTheEarlierBuildAgain) {
    sweep({.earlier = true, .downloadsFail = false});
}

TEST_P(Crash, ThenTheDownloadsFail) {
    sweep({.earlier = false, .downloadsFail = true});
    sweep({.earlier = true, .downloadsFail = true});
}

TEST_P(Crash, WithRecoveryKilledToo) {
    sweep({.earlier = false, .downloadsFail = false}, true);
}

TEST_P(Crash, PowerCutThenTheSameHoldings) {
    sweep({.earlier = false, .downloadsFail = false}, false, End::powerCut);
}

TEST_P(Crash, PowerCutWithRecoveryCutToo) {
    sweep({.earlier = false, .downloadsFail = false}, true, End::powerCut);
}

INSTANTIATE_TEST_SUITE_P(Changes, Crash, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// The plug-in folders on another volume than the staging area (the work disk against /dev/shm), so that every
// move copies: a kill may then fall in the middle of a copy or of a source's deletion.
class CrashAcrossVolumes : public Crash {};

TEST_P(CrashAcrossVolumes, ThenTheSameHoldings) {
    sweep({.earlier = false, .downloadsFail = false});
}

// Recovery is killed at each of its operations on one volume only (Crash.WithRecoveryKilledToo): across
// volumes every rollback move copies, and the sweep of both kills takes too long for the suite.
TEST_P(CrashAcrossVolumes, ThenTheEarlierBuildAgain) {
    sweep({.earlier = true, .downloadsFail = false});
}

INSTANTIATE_TEST_SUITE_P(Changes, CrashAcrossVolumes,
                         ::testing::Values(Scenario{"UpdateWithAStaleBundle",
                                                    [](Home& home) {
                                                        static const TempFolder disk("vorlanti-crash-disk");
                                                        const fs::path audio =
                                                            disk / home.root.path().filename();
                                                        home.folders.components = audio / "Components";
                                                        home.folders.vst3 = audio / "VST3";
                                                        return scenarios()[1].prepare(home);
                                                    }},
                                           Scenario{"ClapUpdate",
                                                    [](Home& home) {
                                                        static const TempFolder disk("vorlanti-crash-disk");
                                                        home.folders.clap =
                                                            disk / home.root.path().filename() / "clap";
                                                        return scenarios()[4].prepare(home);
                                                    }}),
                         [](const auto& info) { return info.param.name; });

// The next start after a power cut, with the service out of reach. A first install on a home that holds
// nothing of ours yet (a Mac's home has its Library; a Linux home may lack even ~/.local/share), and an
// update, are cut at each of their file operations, the helper's lock taken first as the helper takes it;
// then the helper starts again on what the cut left: it takes the lock, and its check meets a service that
// cannot be reached, says the computer is signed out, or answers 500. The plug-in folders and the record
// must agree already then, with no staging left, and the next check that reaches the service must put the
// plug-in where it belongs.
enum class Answer { unreachable, signedOut, serverError };

class Answering : public Transport {
public:
    explicit Answering(Answer answer) : answer_(answer) {}
    Reply send(const Request&, std::stop_token) override {
        if (answer_ == Answer::unreachable) {
            throw TransportError(7, "could not connect to the server");
        }
        return Reply{"", Response{answer_ == Answer::signedOut ? 401 : 500, {}}};
    }

private:
    Answer answer_;
};

struct Start {
    std::string name;
    Platform platform;
    bool update; // an update of the build in place, else a first install
    Answer answer;
};

void PrintTo(const Start& start, std::ostream* out) {
    *out << start.name;
}

class StartAfterACut : public ::testing::TestWithParam<Start> {
protected:
    // The holdings of build `build` for the layout: on macOS an Audio Unit and a VST3 bundle, the update
    // replacing the Audio Unit in place and the VST3 bundle under a new name; on Linux a VST3 bundle, the
    // update replacing it in place.
    Holdings holdings(Home& home, const std::string& build) const {
        const bool linux = GetParam().platform == Platform::linuxDesktop;
        std::map<std::string, std::string> addresses;
        const auto serve = [&](const std::string& format, const std::string& name) {
            const std::string address = "https://cdn.example/" + build + "/" + format + ".zip";
            home.downloads->serve(address, signing().archive(name, build, linux));
            addresses[format] = address;
        };
        if (linux) {
            serve("vst3", "Foo.vst3");
        } else {
            serve("au", "Foo.component");
            serve("vst3", build == "b1" ? "Foo Old.vst3" : "Foo.vst3");
        }
        return Holdings{.plugins = {held("foo", build, addresses, "Foo")}};
    }

    Installer installer(const Home& home, FileSystem files = {}) const {
        return Installer(home.folders, home.downloads, signing().signatures(), files,
                         processorNamed("x86_64"));
    }
};

TEST_P(StartAfterACut, SettlesWithoutTheServiceAndTheNextCheckPlacesThePlugin) {
    const Start& start = GetParam();
    int cuts = 0;
    int starts = 0;
    std::optional<std::size_t> flushedBefore;
    bool wasKilled = true;
    for (int k = 1; wasKilled; ++k) {
        SCOPED_TRACE(start.name + ", power cut before file operation " + std::to_string(k));
        Home home;
        home.folders = Folders::of(start.platform, home.root.path());
        if (start.platform == Platform::macOS) {
            fs::create_directories(home.root / "Library");
        }
        const fs::path lockFile = home.folders.support / "Helper.lock";
        const Holdings next = holdings(home, start.update ? "b2" : "b1");
        if (start.update) {
            ASSERT_EQ(installer(home).apply(holdings(home, "b1")).changed, std::vector<std::string>{"Foo"});
        }

        const PowerCut cut({home.root.path()});
        wasKilled = killed([&] {
            const FileSystem files = cut.cuttingAt(k);
            const std::optional<ProcessLock> lock = ProcessLock::take(lockFile, files);
            if (!lock) {
                std::_Exit(3);
            }
            installer(home, files).apply(next);
        });
        const std::size_t flushed = cut.flushes();
        cut.dropUnflushed();
        ++cuts;
        // A cut after the same flushes as the one before leaves the same disk.
        if (flushedBefore == flushed) {
            continue;
        }
        flushedBefore = flushed;
        ++starts;

        {
            const std::optional<ProcessLock> lock = ProcessLock::take(lockFile);
            ASSERT_TRUE(lock.has_value());
            Keeper keeper(Server(url("https://vorlanti.example/"), std::make_shared<Answering>(start.answer)),
                          installer(home), "credential");
            EXPECT_ANY_THROW(keeper.check());
        }
        expectAgreement(home, {});

        const Outcome outcome = installer(home).apply(next);
        expectAgreement(home, {});
        EXPECT_EQ(outcome.failed, std::vector<std::string>{});
        const InstallRecord record = home.record();
        ASSERT_TRUE(record.contains("foo"));
        EXPECT_EQ(record.at("foo").buildId, next.plugins.front().buildId);
        const bool oldName = start.platform == Platform::macOS && !start.update;
        const fs::path vst3 = home.vst3(oldName ? "Foo Old.vst3" : "Foo.vst3");
        EXPECT_EQ(record.at("foo").bundles.back(), vst3.string()) << "placed beside a bundle nobody recorded";
        if (::testing::Test::HasFailure()) {
            return; // the first failing cut says enough
        }
    }
    RecordProperty("cuts", cuts);
    RecordProperty("starts", starts);
    EXPECT_GT(starts, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, StartAfterACut,
    ::testing::Values(Start{"FirstInstallMacUnreachable", Platform::macOS, false, Answer::unreachable},
                      Start{"FirstInstallMacSignedOut", Platform::macOS, false, Answer::signedOut},
                      Start{"FirstInstallMac500", Platform::macOS, false, Answer::serverError},
                      Start{"FirstInstallLinuxUnreachable", Platform::linuxDesktop, false,
                            Answer::unreachable},
                      Start{"FirstInstallLinuxSignedOut", Platform::linuxDesktop, false, Answer::signedOut},
                      Start{"FirstInstallLinux500", Platform::linuxDesktop, false, Answer::serverError},
                      Start{"UpdateMacUnreachable", Platform::macOS, true, Answer::unreachable},
                      Start{"UpdateMacSignedOut", Platform::macOS, true, Answer::signedOut},
                      Start{"UpdateMac500", Platform::macOS, true, Answer::serverError},
                      Start{"UpdateLinuxUnreachable", Platform::linuxDesktop, true, Answer::unreachable},
                      Start{"UpdateLinuxSignedOut", Platform::linuxDesktop, true, Answer::signedOut},
                      Start{"UpdateLinux500", Platform::linuxDesktop, true, Answer::serverError}),
    [](const auto& info) { return info.param.name; });

// A download that breaks is kept as a partial, its files and folders flushed before the note that names them:
// a power cut anywhere in the placing leaves no partial, or one whose note matches what lies in its folder,
// so that the next placing goes on from it or starts over, and places the bundle whole either way.
TEST(PartialAfterACut, APowerCutAnywhereLeavesAPartialTheNextPlacingCanTrust) {
    int kept = 0;
    bool wasKilled = true;
    int k = 1;
    for (; wasKilled; ++k) {
        SCOPED_TRACE("power cut before file operation " + std::to_string(k));
        Home home{Platform::macOS};
        home.downloads->answerRanges(true);
        const std::string address = "https://cdn.example/b1/vst3.zip";
        const std::string& archive = signing().archive("Foo.vst3", "b1");
        home.downloads->serve(address, archive);
        auto cutting = std::make_shared<CutOnce>();
        cutting->downloads.serve(address, archive);
        cutting->downloads.answerRanges(true);
        cutting->cutAt = archive.size() * 7 / 10;
        const Holdings holdings{.plugins = {held("foo", "b1", {{"vst3", address}}, "Foo")}};

        const PowerCut cut({home.root.path()});
        wasKilled = killed([&] { installerOf(home, cutting, cut.cuttingAt(k)).apply(holdings); });
        cut.dropUnflushed();
        const Installer installer = installerOf(home, home.downloads);
        if (fs::exists(installer.partialsFolder()))
            for (const auto& entry : fs::directory_iterator(installer.partialsFolder()))
                kept += entry.path().extension() == ".json";

        EXPECT_TRUE(recoverInstalls(home.folders, FileSystem()).unsettled.empty());
        const Outcome outcome = installer.apply(holdings);
        EXPECT_EQ(outcome.failed, std::vector<std::string>{});
        EXPECT_TRUE(signing().signatures()->signedByUs(home.vst3("Foo.vst3")));
        EXPECT_TRUE(!fs::exists(installer.partialsFolder()) || fs::is_empty(installer.partialsFolder()));
        if (::testing::Test::HasFailure()) {
            return; // the first failing cut says enough
        }
    }
    RecordProperty("operations", k - 1);
    EXPECT_GT(kept, 0); // the cuts reached a partial that was kept whole
}

// The power-cut model itself: a folder that was made, and then flushed, but never flushed in the folder that
// holds it, is gone after the cut with everything inside it; made through the file layer's synced creation,
// it stays.
TEST(PowerCutModel, AFolderNotFlushedInItsParentIsLostWithAllInside) {
    for (const bool synced : {false, true}) {
        SCOPED_TRACE(synced ? "made synced" : "made plainly");
        const TempFolder root("vorlanti-power-cut-model", TempFolder::inMemory());
        const PowerCut cut({root.path()});
        const FileSystem files = cut.cuttingAt(0);
        const fs::path folder = root / "a/b";
        if (synced) {
            files.createFolderSynced(folder);
        } else {
            files.createFolder(folder);
        }
        files.writeAtomic(folder / "kept.json", "{}");
        files.syncFolder(folder);
        cut.dropUnflushed();
        EXPECT_EQ(fs::exists(folder / "kept.json"), synced);
        EXPECT_EQ(fs::exists(root / "a"), synced);
    }
}

// The cases below build what a kill left by hand, with small unsigned bundles.

TEST(Recovery, AChangeThatCannotBeTakenBackIsNamedAndItsPluginLeftAlone) {
    Home home{Platform::macOS};
    const fs::path staging = killedAfterMoveIn(home);
    home.downloads->serve("https://cdn.example/foo.zip", bundleZip("Foo.component", "b1"));
    const Holdings holdings{.plugins = {held("foo", "b1", {{"au", "https://cdn.example/foo.zip"}}, "Foo")}};

    Outcome outcome = home.installer(failing({FileOp::remove, std::errc::permission_denied})).apply(holdings);
    EXPECT_EQ(outcome.failed, std::vector<std::string>{"Foo"});
    ASSERT_EQ(outcome.reasons.size(), 1u);
    EXPECT_TRUE(outcome.reasons[0].starts_with("Foo: ")) << outcome.reasons[0];
    EXPECT_TRUE(outcome.reasons[0].ends_with(", and " + home.component("Foo.component").string() +
                                             " could not be put back; the earlier build is kept in " +
                                             (staging / "old").string()))
        << outcome.reasons[0];
    EXPECT_TRUE(home.downloads->asked().empty()); // not placed over the unsettled change, not even as Foo 2
    EXPECT_TRUE(fs::exists(Journal::fileIn(staging)));

    // Once the bundle can be taken out, the change is taken back and the plug-in placed where it was meant to
    // go.
    outcome = home.installer().apply(holdings);
    EXPECT_EQ(outcome, (Outcome{.changed = {"Foo"}, .placed = {"b1"}}));
    EXPECT_EQ(contentOf(home.component("Foo.component/Contents/Info.plist")), "<plist>b1</plist>");
    EXPECT_FALSE(fs::exists(home.component("Foo 2.component")));
    EXPECT_TRUE(home.stagingEntries().empty());
}

// What lies at a target is taken away only when it is the very item the change moved there: here someone
// else's bundle took the target after the change's own bundle had gone again.
TEST(Recovery, LeavesAnItemAtATargetThatTheChangeDidNotPlace) {
    Home home{Platform::macOS};
    killedAfterMoveIn(home, false);
    home.downloads->serve("https://cdn.example/foo.zip", bundleZip("Foo.component", "b1"));

    const Outcome outcome = home.installer().apply(
        Holdings{.plugins = {held("foo", "b1", {{"au", "https://cdn.example/foo.zip"}}, "Foo")}});
    EXPECT_EQ(outcome, (Outcome{.changed = {"Foo"}, .placed = {"b1"}}));
    EXPECT_EQ(contentOf(home.component("Foo.component/Contents/foreign")), "not ours");
    EXPECT_EQ(contentOf(home.component("Foo 2.component/Contents/Info.plist")), "<plist>b1</plist>");
    EXPECT_TRUE(home.stagingEntries().empty());
}

TEST(Recovery, AJournalThatCannotBeReadTouchesNothing) {
    Home home{Platform::macOS};
    const fs::path staging = killedAfterMoveIn(home);
    std::ofstream(Journal::fileIn(staging)) << "{\"pluginId\": ";
    home.downloads->serve("https://cdn.example/foo.zip", bundleZip("Foo.component", "b1"));
    const Snapshot before = home.pluginFolders();

    Outcome outcome = home.installer().apply(
        Holdings{.plugins = {held("foo", "b1", {{"au", "https://cdn.example/foo.zip"}}, "Foo")}});
    EXPECT_EQ(outcome.failed, std::vector<std::string>{"Foo"});
    ASSERT_EQ(outcome.reasons.size(), 1u);
    EXPECT_TRUE(outcome.reasons[0].starts_with(home.installer().stagingFolder().string() +
                                               " could not be tidied (a staging journal could not be read"))
        << outcome.reasons[0];
    EXPECT_TRUE(home.downloads->asked().empty());
    EXPECT_EQ(home.pluginFolders(), before);
}

TEST(Recovery, RemovesOnlyTheRecordsOwnTemporaryFiles) {
    Home home{Platform::macOS};
    const fs::path support = home.folders.support;
    fs::create_directories(support);
    const std::vector<std::pair<std::string, bool>> cases = {
        {".Installed.json.tmp-0123456789abcdef", true},  {".Installed.json.tmp-0123", false},
        {".Installed.json.tmp-0123456789ABCDEF", false}, {".Other.json.tmp-0123456789abcdef", false},
        {"Installed.json.tmp-0123456789abcdef", false},
    };
    for (const auto& [name, ours] : cases) {
        std::ofstream(support / name) << "x";
    }
    EXPECT_EQ(home.installer().apply(Holdings{}), Outcome{});
    for (const auto& [name, ours] : cases) {
        EXPECT_EQ(fs::exists(support / name), !ours) << name;
    }
}

TEST(Withdrawal, CountsOnceRecordedEvenWhenTheDeletionFails) {
    Home home{Platform::macOS};
    home.downloads->serve("https://cdn.example/foo.zip", bundleZip("Foo.vst3", "b1"));
    home.installer().apply(
        Holdings{.plugins = {held("foo", "b1", {{"vst3", "https://cdn.example/foo.zip"}})}});
    ASSERT_TRUE(fs::exists(home.vst3("Foo.vst3")));

    const Holdings withdrawal{
        .withdrawn = {WithdrawnBuild{.pluginId = "foo", .buildId = "b1", .reason = "r"}}};
    Outcome outcome =
        home.installer(failing({FileOp::remove, std::errc::permission_denied})).apply(withdrawal);
    EXPECT_EQ(outcome.withdrawn.size(), 1u);
    EXPECT_TRUE(outcome.failed.empty());
    EXPECT_EQ(home.record(), InstallRecord{});
    EXPECT_FALSE(fs::exists(home.vst3("Foo.vst3"))); // it left the plug-in folder whole, in one rename
    EXPECT_EQ(home.stagingEntries().size(), 1u);

    // What is left is deleted at the next apply.
    EXPECT_EQ(home.installer().apply(Holdings{}), Outcome{});
    EXPECT_TRUE(home.stagingEntries().empty());
}

} // namespace
} // namespace vorlanti
