/*
 * Signs small bundles and single executables with the command line tool, damages or moves them in
 * one chosen way, and then asks whether the signature still counts. The answer is taken from the
 * library calls and in many cases also from the tool run as a process of its own, and the two have
 * to agree. The fixture supplies a temporary folder and an anchors file holding just one root,
 * while certificates and keys come from one set shared by the tests. Order matters throughout: a
 * bundle is signed first and altered afterwards, because signing later would simply cover the
 * change. Tables of cases reuse the same paths, so each round clears what the round before left
 * behind.
 */
#include "archive/zip_reader.h"
#include "base/written_files.h"
#include "common/zip_writer.h"
#include "signing/bundle_resources.h"
#include "signing/code_signature.h"
#include "signing/signed_by_team.h"
#include "support/test_authority.h"
#include "support/tool_run.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using test::Identity;
using test::TestAuthority;
using test::Usage;

const std::string ourTeam = "VRLNT00001";
const std::string otherTeam = "OTHER00002";

// Every authority and identity the cases draw on, made once per test program.
struct Pki {
    // Members are initialised in the order they are declared, so each authority has to stand above
    // the identities and the intermediate that it issues.
    TestAuthority root{"Test Root"};
    TestAuthority intermediate = root.intermediate("Test Intermediate");
    TestAuthority foreignRoot{"Foreign Root"};
    Identity ours = root.issue(ourTeam);
    Identity oursViaIntermediate = intermediate.issue(ourTeam);
    Identity theirs = root.issue(otherTeam);
    // Names the same team as `ours` and differs in the authority behind it, so a check that
    // compared the team alone would accept it.
    Identity foreign = foreignRoot.issue(ourTeam);
    // This identity and the next share team and root with `ours`; the usage given to the
    // certificate is the one thing that can get them refused.
    Identity emailOnly = root.issue(ourTeam, Usage::emailProtection);
    Identity noUsage = root.issue(ourTeam, Usage::none);
    Identity noTeam = root.issue(std::nullopt);
};

// Built on the first call and kept until the program ends, so the case tables can hold plain
// pointers to its identities.
const Pki& pki() {
    static const Pki made;
    return made;
}

using test::readFile;
using test::ToolRun;
using test::writeFile;

class Signing : public ::testing::Test {
protected:
    // Trusts the root alone, so a leaf issued by the intermediate needs that certificate supplied
    // by its signature. The assertion stops the test before its body runs: with no anchors every
    // bundle would be refused, and the cases that expect a refusal would pass for the wrong
    // reason.
    void SetUp() override {
        writeFile(anchorsFile(), pki().root.certificate());
        anchors = TrustAnchors::fromPemFile(anchorsFile());
        ASSERT_FALSE(anchors.empty());
    }

    fs::path anchorsFile() const { return root / "anchors.pem"; }

    // A small bundle with files at several depths and an empty folder.
    fs::path makeBundle(const std::string& name) {
        fs::path bundle = root / (name + ".vst3");
        writeFile(bundle / "Contents/Info.plist", "<plist>Test</plist>\n");
        // The length is given because the data holds a zero byte: 1 + 3 + 1 + 3 = 8 bytes, of
        // which a plain C string would keep the first four. The literal is split after \x7f
        // because E is a hexadecimal digit and would otherwise be read as part of the escape.
        writeFile(bundle / "Contents/x86_64-linux/Plugin.so", std::string("\x7f"
                                                                          "ELF\0\1\2\3",
                                                                          8));
        writeFile(bundle / "Contents/Resources/en.lproj/Strings", "Volume\nGain\n");
        fs::create_directories(bundle / "Contents/PlugIns");
        return bundle;
    }

    ToolRun tool(const std::vector<std::string>& arguments) {
        return test::runTool(VORLANTI_CODESIGN, arguments);
    }

    // Certificate, key and chain are written to the test's root folder, beside the bundle and not
    // in it, so they never become part of what is signed. Each call overwrites the leaf files, and
    // a chain.pem left by an earlier call has no effect because it is passed only when `chain` is
    // not empty.
    void sign(const fs::path& path, const Identity& who, const std::string& chain = "") {
        writeFile(root / "leaf.pem", who.certificate);
        writeFile(root / "leaf.key", who.key);
        std::vector<std::string> arguments = {"sign", "--cert", root / "leaf.pem", "--key",
                                              root / "leaf.key"};
        if (!chain.empty()) {
            writeFile(root / "chain.pem", chain);
            arguments.insert(arguments.end(), {"--chain", root / "chain.pem"});
        }
        arguments.push_back(path);
        ToolRun run = tool(arguments);
        // Failing loudly matters here: a bundle that was silently left unsigned would satisfy
        // every case that expects a refusal.
        if (run.status != 0)
            throw std::runtime_error("vorlanti-codesign sign failed: " + run.err);
    }

    // The tool's answer to "is this signed by our team?", checked for the form the tool promises.
    bool toolSaysOurs(const fs::path& path) {
        ToolRun run = tool({"verify", "--anchors", anchorsFile(), "--team", ourTeam, path});
        if (run.status == 0) {
            EXPECT_EQ(run.out, ourTeam + "\n");
        } else {
            // A refusal is status 1. Bad command lines end with status 2, so a mistake in the
            // arguments above fails the test and does not pass as a plain "no".
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err, "");
        }
        return run.status == 0;
    }

    // Has to be declared before `root`, which is initialised from it.
    test::TempFolder folder{"signing"};
    const fs::path root = folder.path();
    TrustAnchors anchors;
};

// Flips the lowest bit of the middle byte and keeps the length, so a comparison of sizes could not
// notice it. The 20 bytes of Info.plist change at index 10, where the t of "Test" (0x74) becomes u
// (0x75). The file must hold at least one byte.
void flipOneByte(const fs::path& file) {
    std::string bytes = readFile(file);
    bytes[bytes.size() / 2] ^= 0x01;
    writeFile(file, bytes);
}

TEST_F(Signing, BundlesPassOnlyWhenIntactAndSignedByOurTeam) {
    using Alter = std::function<fs::path(const fs::path& bundle)>;
    const Alter asSigned = [](const fs::path& bundle) { return bundle; };
    struct Case {
        const char* name;
        const Identity* signer; // null: left unsigned
        std::string chain;
        // Runs after signing and returns the path to check, which need not be the bundle it was
        // given: some cases answer with a link or with a path that does not exist.
        Alter alter;
        bool ours;
    };
    const Pki& p = pki();
    const Case cases[] = {
        {"own team, intact", &p.ours, "", asSigned, true},
        {"own team through an intermediate", &p.oursViaIntermediate, p.intermediate.certificate(), asSigned,
         true},
        {"own team through an intermediate left out of the signature", &p.oursViaIntermediate, "", asSigned,
         false},
        {"one resource byte changed", &p.ours, "",
         [](const fs::path& b) {
             flipOneByte(b / "Contents/Resources/en.lproj/Strings");
             return b;
         },
         false},
        {"a file added", &p.ours, "",
         [](const fs::path& b) {
             writeFile(b / "Contents/PlugIns/Extra.so", "more code");
             return b;
         },
         false},
        {"a file removed", &p.ours, "",
         [](const fs::path& b) {
             fs::remove(b / "Contents/Info.plist");
             return b;
         },
         false},
        {"a file added to the signature folder", &p.ours, "",
         [](const fs::path& b) {
             // The signature's own folder gets no exemption: a stray file there is refused just
             // like one among the resources.
             writeFile(b / "Contents/_CodeSignature/Extra", "unsigned");
             return b;
         },
         false},
        {"a changed file relisted without signing again", &p.ours, "",
         [](const fs::path& b) {
             flipOneByte(b / "Contents/Info.plist");
             // Brings the listing back into line with the changed file, so comparing files with
             // the listing finds nothing wrong. The refusal has to come from the signature, which
             // was made over the earlier listing.
             writeFile(b / codeResourcesPath, codeResourcesText(listResources(b)));
             return b;
         },
         false},
        {"the signature replaced by junk", &p.ours, "",
         [](const fs::path& b) {
             writeFile(b / codeSignaturePath, "not a signature");
             return b;
         },
         false},
        {"another team", &p.theirs, "", asSigned, false},
        {"a chain to a foreign root with our OU", &p.foreign, "", asSigned, false},
        {"a foreign root carried inside the signature", &p.foreign, p.foreignRoot.certificate(), asSigned,
         false},
        {"unsigned", nullptr, "", asSigned, false},
        {"a leaf for e-mail protection only", &p.emailOnly, "", asSigned, false},
        {"a leaf without extended key usage", &p.noUsage, "", asSigned, false},
        {"a leaf naming no team", &p.noTeam, "", asSigned, false},
        {"a symbolic link to a file inside", &p.ours, "",
         [](const fs::path& b) {
             // The target is stored as written and resolved from the link's own folder, so this
             // link leads to the listed Strings file next to it. It is refused for being a link,
             // although its target is intact.
             fs::create_symlink("Strings", b / "Contents/Resources/en.lproj/Link");
             return b;
         },
         false},
        {"a symbolic link to a folder inside", &p.ours, "",
         [](const fs::path& b) {
             fs::create_directory_symlink("/etc", b / "Contents/Resources/etc");
             return b;
         },
         false},
        {"a named pipe inside", &p.ours, "",
         [](const fs::path& b) {
             // Opening a pipe for reading normally waits until something opens it for writing, and
             // nothing here does. A check that opened it before looking at its type could hang,
             // not just give a wrong answer.
             if (::mkfifo((b / "Contents/Resources/pipe").c_str(), 0600) != 0)
                 throw std::system_error(errno, std::generic_category(), "mkfifo");
             return b;
         },
         false},
        {"the bundle path is a symbolic link to a good bundle", &p.ours, "",
         [](const fs::path& b) {
             // Placed inside the case folder, so that clearing the folder for the next case
             // removes the link too.
             fs::path link = b.parent_path() / "Link.vst3";
             fs::create_directory_symlink(b, link);
             return link;
         },
         false},
        {"a path where nothing exists", &p.ours, "",
         [](const fs::path& b) { return b.parent_path() / "Missing.vst3"; }, false},
    };
    // One object answers for all cases. Most of them put their bundle at the same path, so an
    // answer remembered by path would surface as a wrong verdict in a later case.
    const SignedByTeam signatures(ourTeam, anchors);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "case");
        fs::create_directories(root / "case");
        fs::path bundle = makeBundle("case/Plugin");
        if (c.signer)
            sign(bundle, *c.signer, c.chain);
        fs::path path = c.alter(bundle);
        EXPECT_EQ(signatures.signedByUs(path), c.ours);
        EXPECT_EQ(toolSaysOurs(path), c.ours);
    }
}

// The same cases once more through the zip reader, which takes every file's digest as it writes it: the
// check with those digests gives the very answer and problem that reading the files back gives. What an
// archive can carry (changed, added, removed or relisted files, other signers) is in the archive; what it
// cannot (links, pipes, another path) is done to the unpacked bundle. Files the archive writes twice are
// held to their last bytes.
TEST_F(Signing, DigestsTakenWhileUnpackingGiveTheSameVerdictsAsReadingBack) {
    using Alter = std::function<fs::path(const fs::path& bundle)>;
    const Alter asSigned = [](const fs::path& bundle) { return bundle; };
    const Alter flipInfo = [](const fs::path& b) {
        flipOneByte(b / "Contents/Info.plist");
        return b;
    };
    using Entries = std::vector<test::ZipEntry>;
    // Must match the name the loop below derives relative to the case folder; only then do the
    // extra entries land on the bundle's own Info.plist.
    const std::string info = "Plugin.vst3/Contents/Info.plist";
    struct Case {
        const char* name;
        const Identity* signer;
        std::string chain;
        // This step and the next are called without a check, so every case has to set both;
        // calling an empty std::function throws std::bad_function_call.
        Alter inArchive = nullptr; // done to the bundle before it is zipped
        Alter unpacked = nullptr;  // done to the bundle after it is unpacked
        Entries before = {};       // entries ahead of the bundle's own
        Entries after = {};        // entries behind them
        // Cases that end before this member expect a refusal.
        bool ours = false;
    };
    const Pki& p = pki();
    const Case cases[] = {
        {"own team, intact", &p.ours, "", asSigned, asSigned, {}, {}, true},
        {"own team through an intermediate",
         &p.oursViaIntermediate,
         p.intermediate.certificate(),
         asSigned,
         asSigned,
         {},
         {},
         true},
        {"one byte changed", &p.ours, "", flipInfo, asSigned},
        {"a file added", &p.ours, "",
         [](const fs::path& b) {
             writeFile(b / "Contents/PlugIns/Extra.so", "more code");
             return b;
         },
         asSigned},
        {"a file removed", &p.ours, "",
         [](const fs::path& b) {
             fs::remove(b / "Contents/Info.plist");
             return b;
         },
         asSigned},
        {"a file added to the signature folder", &p.ours, "",
         [](const fs::path& b) {
             writeFile(b / "Contents/_CodeSignature/Extra", "unsigned");
             return b;
         },
         asSigned},
        {"a changed file relisted without signing again", &p.ours, "",
         [](const fs::path& b) {
             flipOneByte(b / "Contents/Info.plist");
             writeFile(b / codeResourcesPath, codeResourcesText(listResources(b)));
             return b;
         },
         asSigned},
        {"another team", &p.theirs, "", asSigned, asSigned},
        {"unsigned", nullptr, "", asSigned, asSigned},
        {"a symbolic link to a file inside", &p.ours, "", asSigned,
         [](const fs::path& b) {
             fs::create_symlink("Strings", b / "Contents/Resources/en.lproj/Link");
             return b;
         }},
        {"a named pipe inside", &p.ours, "", asSigned,
         [](const fs::path& b) {
             if (::mkfifo((b / "Contents/Resources/pipe").c_str(), 0600) != 0)
                 throw std::system_error(errno, std::generic_category(), "mkfifo");
             return b;
         }},
        {"the bundle path is a symbolic link to a good bundle", &p.ours, "", asSigned,
         [](const fs::path& b) {
             fs::path link = b.parent_path() / "Link.vst3";
             fs::create_directory_symlink(b, link);
             return link;
         }},
        {"a file unreadable to its owner",
         &p.ours,
         "",
         asSigned,
         [](const fs::path& b) {
             // The digest taken while unpacking is already known, yet the verdict must still match
             // reading the file back, which fails for an ordinary user. Root reads the file
             // whatever its permission bits say, so for root the expected verdict is a pass.
             fs::permissions(b / "Contents/Info.plist", fs::perms::none);
             return b;
         },
         {},
         {},
         ::geteuid() == 0},
        {"a file written again with other bytes",
         &p.ours,
         "",
         asSigned,
         asSigned,
         {},
         {{.name = info, .data = "<plist>Other</plist>\n", .method = 8}}},
        {"a file written again with one byte changed",
         &p.ours,
         "",
         asSigned,
         asSigned,
         {},
         {{.name = info, .data = "<plist>Tesu</plist>\n"}}},
        {"a file written first with other bytes, then as signed",
         &p.ours,
         "",
         asSigned,
         asSigned,
         {{.name = info, .data = std::string(100'000, 'x'), .method = 8}},
         {},
         true},
    };
    const SignedByTeam signatures(ourTeam, anchors);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "case");
        fs::create_directories(root / "case");
        fs::path source = makeBundle("case/Plugin");
        if (c.signer)
            sign(source, *c.signer, c.chain);
        c.inArchive(source);
        // Entries are unpacked in this order: those ahead, the bundle's own, those behind. For a
        // name that occurs twice the later bytes stand. With 100,000 x's first and the 20 signed
        // bytes second, the file ends as signed and passes, provided that nothing of the longer
        // first version survives in the file or its digest.
        Entries entries = c.before;
        for (const auto& item : fs::recursive_directory_iterator(root / "case")) {
            // Skips folders, so the empty PlugIns folder is not in the archive unless a case has
            // put a file there.
            if (!item.is_regular_file())
                continue;
            // The upper 16 bits of a zip entry's external attributes carry the Unix mode. A file
            // with permissions 0644 becomes 0100644, which is 0x81A4, and is stored as 0x81A40000.
            const auto mode = static_cast<std::uint32_t>(fs::status(item).permissions() & fs::perms::mask);
            entries.push_back({.name = fs::relative(item.path(), root / "case").generic_string(),
                               .data = readFile(item.path()),
                               .method = 8,
                               .attributes = (0100000u | mode) << 16});
        }
        entries.insert(entries.end(), c.after.begin(), c.after.end());
        writeFile(root / "case.zip", test::zipArchive(entries));
        fs::remove_all(root / "unpacked");
        // Made anew for each case: the unpacked paths repeat, and a digest from the case before
        // would describe other bytes.
        WrittenFiles written;
        ZipReader::unzip(FileSystem(), root / "case.zip", root / "unpacked", &written);
        const fs::path path = c.unpacked(root / "unpacked/Plugin.vst3");

        EXPECT_EQ(signatures.signedByUsAsWritten(path, written), c.ours);
        EXPECT_EQ(signatures.signedByUs(path), c.ours);
        // Compares the whole results, so two refusals for different reasons do not count as equal.
        EXPECT_EQ(checkBundleSignature(path, anchors, ourTeam, &written),
                  checkBundleSignature(path, anchors, ourTeam));
        if (fs::exists(path / "Contents/Info.plist"))
            fs::permissions(path / "Contents/Info.plist", fs::perms::owner_all);
    }
}

// The problem a refused bundle reports names what is wrong, so that a vendor can fix it.
TEST_F(Signing, VerifyNamesTheSignerOrTheProblem) {
    fs::path bundle = makeBundle("Theirs");
    sign(bundle, pki().theirs);
    // Without --team, any team whose certificate leads to an anchor is accepted and its name
    // printed. The same bundle is then refused once our team is demanded.
    ToolRun any = tool({"verify", "--anchors", anchorsFile(), bundle});
    EXPECT_EQ(any.status, 0);
    EXPECT_EQ(any.out, otherTeam + "\n");

    ToolRun ours = tool({"verify", "--anchors", anchorsFile(), "--team", ourTeam, bundle});
    EXPECT_EQ(ours.status, 1);
    EXPECT_NE(ours.err.find("signed by team \"" + otherTeam + "\", not \"" + ourTeam + "\""),
              std::string::npos)
        << ours.err;

    // The checks from here on name no team, so the other team's signature is acceptable and the
    // reported problem can only be the file.
    writeFile(bundle / "Contents/Resources/Extra", "x");
    EXPECT_EQ(checkBundleSignature(bundle, anchors).problem,
              "Contents/Resources/Extra: not listed in CodeResources");
    // Undoes the first damage before doing the second, so that each check has exactly one problem
    // to report.
    fs::remove(bundle / "Contents/Resources/Extra");
    fs::remove(bundle / "Contents/Info.plist");
    EXPECT_EQ(checkBundleSignature(bundle, anchors).problem, "Contents/Info.plist: listed but missing");
}

// Returns the number of bytes read, not of events, so callers compare it with zero only. Reading
// also takes the events off the queue. When none are waiting, the non-blocking read fails and the
// result is 0.
int pendingEvents(int watch) {
    char buffer[4096];
    ssize_t got = ::read(watch, buffer, sizeof buffer);
    return got > 0 ? static_cast<int>(got) : 0;
}

TEST_F(Signing, NoTeamRefusesEveryBundleWithoutOpeningIt) {
    fs::path bundle = makeBundle("Plugin");
    sign(bundle, pki().ours);
    // Without IN_NONBLOCK the read would wait forever in the very outcome this test hopes for,
    // that nothing was opened. The watches start after signing, which opens the bundle itself and
    // creates the signature folder that one of them needs.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A watch covers a folder and its direct entries but not the levels below, hence one for each
    // folder on the way to the signature.
    for (const fs::path& folder : {bundle, bundle / "Contents", bundle / codeSignatureFolder})
        ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_ACCESS), 0);

    EXPECT_FALSE(SignedByTeam(std::nullopt, anchors).signedByUs(bundle));
    EXPECT_FALSE(SignedByTeam(std::string(), anchors).signedByUs(bundle));
    // An empty team is a refusal with status 1, not a usage error. The tool runs as another
    // process, but the watches report its accesses as well.
    ToolRun run = tool({"verify", "--anchors", anchorsFile(), "--team", "", bundle});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(pendingEvents(watch), 0);

    // The watch does see a check that opens the bundle.
    EXPECT_TRUE(SignedByTeam(ourTeam, anchors).signedByUs(bundle));
    EXPECT_GT(pendingEvents(watch), 0);
    ::close(watch);
}

TEST_F(Signing, OursReadsTheTeamFromTheExecutablesOwnSignature) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& executable)> prepare;
        // The team that signed, whichever it is: a signature by another trusted team yields that
        // team. None stands for a signature that is absent or does not hold.
        std::optional<std::string> team;
    };
    const Pki& p = pki();
    const Case cases[] = {
        {"no .codesig", [](const fs::path&) {}, std::nullopt},
        {"a broken .codesig", [](const fs::path& e) { writeFile(e.string() + ".codesig", "broken"); },
         std::nullopt},
        {"a good .codesig", [&](const fs::path& e) { sign(e, p.ours); }, ourTeam},
        {"a good .codesig through an intermediate",
         [&](const fs::path& e) { sign(e, p.oursViaIntermediate, p.intermediate.certificate()); }, ourTeam},
        {"signed by another trusted team", [&](const fs::path& e) { sign(e, p.theirs); }, otherTeam},
        {"signed under a foreign root", [&](const fs::path& e) { sign(e, p.foreign); }, std::nullopt},
        {"signed with a leaf not for code signing", [&](const fs::path& e) { sign(e, p.emailOnly); },
         std::nullopt},
        {"the executable changed after signing",
         [&](const fs::path& e) {
             sign(e, p.ours);
             flipOneByte(e);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path executable = root / "VorlantiHelper";
        // Both files outlast a case, and a signature left over would speak for the next
        // executable. Removing a file that does not exist is not an error.
        fs::remove(executable);
        fs::remove(executable.string() + ".codesig");
        writeFile(executable, std::string(4096, '\x90') + "helper code");
        c.prepare(executable);

        EXPECT_EQ(SignedByTeam::ours(executable, anchors).team(), c.team);
        ToolRun run = tool({"verify", "--anchors", anchorsFile(), executable});
        EXPECT_EQ(run.status, c.team ? 0 : 1) << run.err;
        EXPECT_EQ(run.out, c.team ? *c.team + "\n" : "");
    }
    // This test program carries no signature beside it, so it has no team.
    EXPECT_EQ(SignedByTeam::ours(anchors).team(), std::nullopt);
    // Installed, the signature lies in a folder of its own; there it counts only when it is over the running
    // program's bytes.
    const fs::path copy = root / "installed" / "program";
    fs::create_directories(copy.parent_path());
    // The copy has exactly the bytes of the running program, so a signature made over the copy is
    // valid for the program too, without writing anything next to the real one.
    fs::copy_file("/proc/self/exe", copy);
    sign(copy, p.ours);
    EXPECT_EQ(SignedByTeam::ours(anchors, copy.string() + ".codesig").team(), ourTeam);
    // This file was left by the last case above. It was made by our team, but over the helper's
    // bytes and not this program's, so it gives no team.
    EXPECT_EQ(SignedByTeam::ours(anchors, (root / "VorlantiHelper.codesig")).team(), std::nullopt);
    EXPECT_EQ(SignedByTeam::ours(anchors, root / "missing.codesig").team(), std::nullopt);
}

TEST_F(Signing, AnchorsComeOnlyFromAWellFormedPemFile) {
    fs::path bundle = makeBundle("Plugin");
    sign(bundle, pki().ours);
    struct Case {
        const char* name;
        std::optional<std::string> text; // none: no file
        bool trusted;
    };
    const std::string root = pki().root.certificate();
    // The bundle is signed once and only the anchors vary. One damaged certificate spoils the
    // whole file, even though the good root comes first. The intermediate on its own does not
    // help, because this leaf was issued directly by the root.
    const Case cases[] = {
        {"the root", root, true},
        {"the root among comments and another root", "our anchors\n" + pki().foreignRoot.certificate() + root,
         true},
        {"no file", std::nullopt, false},
        {"comments only", "no certificate yet\n", false},
        {"the root followed by a damaged certificate",
         root + "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", false},
        {"the intermediate only", pki().intermediate.certificate(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The local `root` is the certificate text and hides the fixture's folder, which therefore
        // needs `this->`.
        fs::path file = this->root / "these-anchors.pem";
        // The case without a file would otherwise find the one written by the case before it.
        fs::remove(file);
        if (c.text)
            writeFile(file, *c.text);
        TrustAnchors these = TrustAnchors::fromPemFile(file);
        EXPECT_EQ(SignedByTeam(ourTeam, these).signedByUs(bundle), c.trusted);
        EXPECT_EQ(tool({"verify", "--anchors", file, "--team", ourTeam, bundle}).status, c.trusted ? 0 : 1);
    }
}

TEST_F(Signing, CodeResourcesListsEveryFileWithItsSha256AndIsRepeatable) {
    fs::path bundle = root / "Plugin.component";
    // The SHA-256 digests of "abc" and of empty input are widely known, so the expected values do
    // not depend on the hashing code under test.
    writeFile(bundle / "Contents/abc", "abc");
    writeFile(bundle / "Contents/Empty", "");
    sign(bundle, pki().ours);
    // The signature's own files lie in the bundle but are not listed. This is what lets the second
    // signing, which finds the first one's files in place, produce the same two entries.
    const std::string first = readFile(bundle / codeResourcesPath);
    EXPECT_EQ(
        parseCodeResources(first),
        (Resources{{"Contents/Empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                   {"Contents/abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));

    // Signing again, even by someone else, lists the same files in the same bytes.
    sign(bundle, pki().theirs);
    EXPECT_EQ(readFile(bundle / codeResourcesPath), first);
}

TEST_F(Signing, TheToolRefusesBadCommandLinesAndUnsignableBundles) {
    fs::path bundle = makeBundle("Plugin");
    writeFile(root / "leaf.pem", pki().ours.certificate);
    writeFile(root / "leaf.key", pki().ours.key);
    const std::string cert = root / "leaf.pem";
    const std::string key = root / "leaf.key";
    // Certificate, key, anchors and bundle all exist, so only the shape of the command line can be
    // at fault. That is reported with status 2 and the usage text, apart from the status 1 of a
    // refusal.
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"seal", bundle},
        {"sign", "--cert", cert, bundle},
        {"sign", "--cert", cert, "--key", key, "--team", ourTeam, bundle},
        {"sign", "--cert", cert, "--key", key},
        {"sign", "--cert", cert, "--key", key, bundle, bundle},
        {"verify", bundle},
        {"verify", "--anchors", anchorsFile(), "--anchors", anchorsFile(), bundle},
        {"verify", "--anchors", anchorsFile(), "--team"},
    };
    for (const auto& arguments : usage) {
        ToolRun run = tool(arguments);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(arguments);
        EXPECT_NE(run.err.find("usage:"), std::string::npos);
    }

    // A bundle that could never verify is not signed at all.
    fs::create_symlink("Info.plist", bundle / "Contents/Link");
    ToolRun run = tool({"sign", "--cert", cert, "--key", key, bundle});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Contents/Link: symbolic link"), std::string::npos) << run.err;
    // No command above got as far as signing, so a signature found here could only come from the
    // refused run.
    EXPECT_FALSE(fs::exists(bundle / codeSignaturePath));
}

} // namespace
} // namespace vorlanti
