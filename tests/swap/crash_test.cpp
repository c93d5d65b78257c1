// A placing or a withdrawal killed at any instant. Each case runs in a child process whose file layer kills
// it with SIGKILL right before its k-th file operation, for every k until the child gets through unharmed;
// this process then recovers and applies again, as the next start of the helper would, and checks that disk
// and record agree. The bundles are really signed, so a partial or mixed bundle fails its signature.
//
// A kill keeps what the process wrote but did not flush. The power-cut mode drops it as well: after the child
// dies, everything it changed and did not flush is taken away (support/power_cut.h says what stays), and only
// then does this process recover and apply.

#include "bundle_archive.h"
#include "common/bundle_signer.h"
#include "install/installer.h"
#include "signing/signed_by_team.h"
#include "support/install_fixtures.h"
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

    // The archive of a signed bundle named `name` whose files tell `build`.
    const std::string& archive(const std::string& name, const std::string& build) {
        std::string& archive = archives_[name + "|" + build];
        if (archive.empty()) {
            const fs::path bundle = folder_ / build / name;
            const std::string stem = fs::path(name).stem().string();
            fs::create_directories(bundle / "Contents/MacOS");
            write(bundle / "Contents/Info.plist", "<plist>" + build + "</plist>");
            write(bundle / "Contents/MacOS" / stem, std::string(2000, 'x') + build);
            fs::permissions(bundle / "Contents/MacOS" / stem, fs::perms(0755));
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

// A held plug-in "foo" in one build, with its bundles' names by format; each archive is served.
HeldPlugin foo(Downloads& downloads, const std::string& build,
               const std::map<std::string, std::string>& bundles) {
    std::map<std::string, std::string> addresses;
    for (const auto& [format, name] : bundles) {
        const std::string address = "https://cdn.example/" + build + "/" + format + ".zip";
        downloads.serve(address, signing().archive(name, build));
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
             Installer(home.folders, home.downloads, signing().signatures()).apply(earlier);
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
             Installer(home.folders, home.downloads, signing().signatures()).apply(earlier);
             return std::pair{
                 Holdings{.withdrawn = {WithdrawnBuild{.pluginId = "foo", .buildId = "b1", .reason = "r"}}},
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

// Disk and record agree: the record reads; every recorded bundle is there, whole (its signature holds) and of
// the recorded build; nothing else of ours is in the plug-in folders; no path is recorded twice; and neither
// staging folders nor temporary files are left. `foreign` is what lay in the plug-in folders that is not
// ours.
void expectAgreement(const Home& home, const Snapshot& foreign) {
    InstallRecord record;
    ASSERT_NO_THROW(record = home.record());
    std::set<std::string> recorded;
    for (const auto& [plugin, installed] : record) {
        for (const std::string& path : installed.bundles) {
            EXPECT_TRUE(recorded.insert(path).second) << path << " is recorded twice";
            EXPECT_TRUE(signing().signatures()->signedByUs(path)) << path << " is not whole";
            EXPECT_EQ(contentOf(fs::path(path) / "Contents/Info.plist"),
                      "<plist>" + installed.buildId + "</plist>")
                << path << " does not hold " << installed.buildId;
        }
    }
    for (const fs::path& folder : {home.folders.components.value(), home.folders.vst3}) {
        if (!fs::exists(folder)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string relative = fs::relative(entry.path(), home.root / "Library/Audio").string();
            EXPECT_TRUE(recorded.contains(entry.path().string()) || foreign.contains(relative))
                << entry.path() << " is ours but not on record";
        }
    }
    Snapshot now = home.pluginFolders();
    for (const auto& [path, description] : foreign) {
        EXPECT_EQ(now[path], description) << path << " is not ours and changed";
    }
    EXPECT_TRUE(home.stagingEntries().empty()) << home.stagingEntries().front();
    for (const fs::path& root : {home.root.path(), home.folders.components.value(), home.folders.vst3}) {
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
            const auto [holdings, earlier] = GetParam().prepare(home);
            const Snapshot foreign = home.pluginFolders(); // only foreign bundles until the change
            Snapshot foreignOnly;
            const InstallRecord before = home.record();
            for (const auto& [path, description] : foreign) {
                bool ours = false;
                for (const auto& [plugin, installed] : before) {
                    for (const std::string& bundle : installed.bundles) {
                        const std::string relative =
                            fs::relative(bundle, home.root / "Library/Audio").string();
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
            wasKilled = run(
                [&, holdings = holdings](FileSystem files) {
                    Installer(home.folders, home.downloads, signing().signatures(), files).apply(holdings);
                },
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
            const Outcome outcome = Installer(home.folders, transport, signing().signatures()).apply(next);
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
                                                    }}),
                         [](const auto& info) { return info.param.name; });

// The cases below build what a kill left by hand, with small unsigned bundles.

// A fresh install of Foo.component killed after its move-in: the bundle is in the plug-in folder, the record
// does not know it, and the journal says where it came from and which item it is (unless `placed` is false:
// then the item at the target is another).
fs::path killedAfterMoveIn(const Home& home, bool placed = true) {
    const fs::path staging = home.folders.support / "Staging/8C1D5F0E-0000-4000-8000-000000000001";
    fs::create_directories(staging / "old");
    fs::create_directories(staging / "au/Foo.component");
    home.foreign(home.component("Foo.component"));
    const fs::path item = placed ? home.component("Foo.component") : staging / "au/Foo.component";
    writeJournal(FileSystem(), staging,
                 Journal{.pluginId = "foo",
                         .name = "Foo",
                         .entry = Installed{"b1", {home.component("Foo.component").string()}},
                         .steps = {{.target = home.component("Foo.component"),
                                    .bundle = staging / "au/Foo.component",
                                    .placed = FileSystem().identity(item)}}});
    return staging;
}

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
