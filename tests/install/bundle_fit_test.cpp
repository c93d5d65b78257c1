// Whether an unpacked bundle carries a module that a host on this computer can load, before it is placed.

#include "base/install_error.h"
#include "install/bundle_fit.h"
#include "support/files.h"
#include "support/install_fixtures.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

using namespace test;

// Put before the manifests that use the short form lv2:binary. The row with full URIs goes without
// it, so both spellings are covered.
const std::string prefix = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n";

// One bundle to build and the exact message expected for it.
struct Case {
    const char* what;
    std::map<std::string, std::string> files; // path under the bundle folder to content
    std::string failure;                      // empty: it fits
};

// Writes the files into a bundle folder named `name` and checks it with `format`'s rule for `machine`.
std::string verdict(const Format& format, const std::string& name, const Case& c,
                    const std::string& machine = "x86_64") {
    TempFolder root("bundle-fit");
    // The folder's name matters: for VST3 and CLAP the module looked for is named after the
    // bundle.
    const fs::path bundle = root / name;
    fs::create_directories(bundle);
    for (const auto& [path, content] : c.files)
        writeFile(bundle / path, content);
    try {
        // The machine is passed in rather than taken from the computer running the tests, so the
        // results are the same everywhere.
        checkFits(FileSystem(), format, bundle, processorNamed(machine));
        return "";
    } catch (const InstallError& error) {
        // A bundle may be refused for just these two reasons. Any other InstallError fails the
        // test here, even if its text happened to match the row.
        EXPECT_TRUE(error.is<InstallError::NotForThisComputer>() || error.is<InstallError::NotAPlugin>());
        return error.description();
    }
}

// The path looked for is built from the machine and the bundle's name: Foo.vst3 on x86_64 needs
// Contents/x86_64-linux/Foo.so. A module elsewhere or under another name counts as missing, since
// a host would not look there.
TEST(BundleFit, Vst3OnLinuxNeedsItsOwnNamedModuleForThisMachine) {
    const Format vst3{"vst3", "/h/.vst3", "vst3", ModuleRule::vst3Linux, false};
    const std::string module = "Contents/x86_64-linux/Foo.so";
    const auto unfit = [](const std::string& detail) {
        return "it is not made for this computer (" + detail + ")";
    };
    // The file must be ELF first, then fit the processor in both machine and word size, then be a
    // shared library. In the last row the literal is split after \x7f because E is a hex digit,
    // and the escape would otherwise take it in.
    const std::vector<Case> cases = {
        {"a shared object for this machine", {{module, x86Module()}}, ""},
        {"a macOS build only", {{"Contents/MacOS/Foo", "code"}}, unfit(module + " is missing")},
        {"a module under another name",
         {{"Contents/x86_64-linux/Bar.so", x86Module()}},
         unfit(module + " is missing")},
        {"another machine's folder",
         {{"Contents/aarch64-linux/Foo.so", elfModule(aarch64)}},
         unfit(module + " is missing")},
        {"another machine's module in this machine's folder",
         {{module, elfModule(aarch64)}},
         unfit(module + " is made for another kind of processor")},
        {"a 32-bit module",
         {{module, elfModule(x86_64, 1)}},
         unfit(module + " is made for another kind of processor")},
        {"a program, not a library",
         {{module, elfModule(x86_64, 2, 2)}},
         unfit(module + " is not a shared library")},
        {"not ELF at all", {{module, std::string(100, 'x')}}, unfit(module + " is not a program module")},
        {"shorter than a header",
         {{module, "\x7f"
                   "ELF"}},
         unfit(module + " is not a program module")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verdict(vst3, "Foo.vst3", c), c.failure) << c.what;
}

// LV2 has no fixed place for its modules, so the manifest decides which files are checked. Each
// file it names must be there and fit this machine, and a manifest that names none is refused,
// because a host would have nothing to load.
TEST(BundleFit, Lv2NeedsEveryModuleItsManifestNames) {
    const Format lv2{"lv2", "/h/.lv2", "lv2", ModuleRule::lv2, false};
    const auto unfit = [](const std::string& detail) {
        return "it is not made for this computer (" + detail + ")";
    };
    const auto manifest = [](const std::string& body) { return prefix + body; };
    // Names are resolved as URIs relative to the bundle, so my%20fx.so stands for the file "my
    // fx.so". Two plug-ins may share one module. In the row with ../a.so, a good a.so lies inside
    // the bundle, yet the name must still be refused for where it points. The last row ends before
    // the statement has its object.
    const std::vector<Case> cases = {
        {"one plug-in",
         {{"manifest.ttl", manifest("<urn:a> a lv2:Plugin ; lv2:binary <a.so> .\n")}, {"a.so", x86Module()}},
         ""},
        {"a full URI, a module in a subfolder and two plug-ins",
         {{"manifest.ttl", "<urn:a> <http://lv2plug.in/ns/lv2core#binary> <lib/a.so> .\n<urn:b> "
                           "<http://lv2plug.in/ns/lv2core#binary> "
                           "<lib/a.so> .\n"},
          {"lib/a.so", x86Module()}},
         ""},
        {"an escaped name",
         {{"manifest.ttl", manifest("<urn:a> lv2:binary <my%20fx.so> .\n")}, {"my fx.so", x86Module()}},
         ""},
        {"no manifest", {{"a.so", x86Module()}}, unfit("manifest.ttl is missing")},
        {"a module that is not there",
         {{"manifest.ttl", manifest("<urn:a> lv2:binary <a.so> .\n")}},
         unfit("a.so is missing")},
        {"one of two modules missing",
         {{"manifest.ttl", manifest("<urn:a> lv2:binary <a.so> .\n<urn:b> lv2:binary <b.so> .\n")},
          {"a.so", x86Module()}},
         unfit("b.so is missing")},
        {"a module for another machine",
         {{"manifest.ttl", manifest("<urn:a> lv2:binary <a.so> .\n")}, {"a.so", elfModule(aarch64)}},
         unfit("a.so is made for another kind of processor")},
        {"a module outside the bundle",
         {{"manifest.ttl", manifest("<urn:a> lv2:binary <../a.so> .\n")}, {"a.so", x86Module()}},
         unfit("manifest.ttl names a module outside the bundle")},
        {"an absolute module",
         {{"manifest.ttl", manifest("<urn:a> lv2:binary </usr/lib/a.so> .\n")}},
         unfit("manifest.ttl names a module outside the bundle")},
        {"no module named",
         {{"manifest.ttl", manifest("<urn:a> a lv2:Plugin .\n")}},
         unfit("manifest.ttl names no module")},
        {"not Turtle", {{"manifest.ttl", "<urn:a> lv2:binary"}}, unfit("manifest.ttl cannot be read")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verdict(lv2, "Foo.lv2", c), c.failure) << c.what;
}

// A CLAP module is found by the bundle's name and must be one a host's dynamic linker would load and find
// clap_entry in. The file is read only within its length, however its header lies.
TEST(BundleFit, ClapNeedsAModuleOfThisMachineThatExportsClapEntry) {
    const Format clap{"clap", "/h/.clap/Vorlanti", "clap", ModuleRule::clap, false, Placing::module};
    const std::string module = "Contents/x86_64-linux/Foo.clap";
    // Used when the module is missing, made for another processor or no shared library at all. The
    // second message, notClap, is for a module that does suit this machine but is damaged or lacks
    // a usable clap_entry.
    const auto unfit = [&](const std::string& detail) {
        return "it is not made for this computer (" + module + " " + detail + ")";
    };
    const auto notClap = [&](const std::string& detail) {
        return "it is not a CLAP plug-in (" + module + " " + detail + ")";
    };
    const auto with = [](std::vector<ElfSymbol> symbols) { return sharedObject(x86_64, 2, symbols); };
    // The good module with the 8 bytes at `at` set to `value`.
    const auto lying = [](std::size_t at, std::uint64_t value) {
        std::string bytes = clapModule();
        // Copied byte by byte because the field need not be aligned in the string. The position
        // must leave 8 bytes before the end.
        std::memcpy(bytes.data() + at, &value, sizeof value);
        return bytes;
    };
    const std::string good = clapModule();
    // The position of the symbol table among the good module's section headers. The string table
    // with the symbols' names follows it at 2.
    const std::size_t dynsym = 1;
    // Checks on the damaged rows must hold without reading past the file. An offset of 2^64 - 9
    // plus one 64-byte section header wraps round to 55, so a plain sum would look as if it lay
    // inside. A file cut to 60 bytes still shows its machine but not the whole 64-byte ELF header.
    // A string table of size 1 leaves no room for any name. For clap_entry itself, weak binding
    // and protected visibility are accepted, while undefined, hidden and local symbols cannot be
    // found by a host.
    const std::vector<Case> cases = {
        {"a good module", {{module, good}}, ""},
        {"clap_entry weak and protected", {{module, with({{"clap_entry", STB_WEAK, STV_PROTECTED}})}}, ""},
        {"other files beside it", {{module, good}, {"Contents/aarch64-linux/Foo.clap", good}}, ""},
        {"no module for this machine",
         {{"Contents/aarch64-linux/Foo.clap", sharedObject(aarch64, 2, {{"clap_entry"}})}},
         unfit("is missing")},
        {"another machine's module",
         {{module, sharedObject(aarch64, 2, {{"clap_entry"}})}},
         unfit("is made for another kind of processor")},
        {"a 32-bit module",
         {{module, sharedObject(EM_386, 1, {{"clap_entry"}})}},
         unfit("is made for another kind of processor")},
        {"not ELF", {{module, std::string(200, 'x')}}, unfit("is not a program module")},
        {"empty", {{module, ""}}, unfit("is not a program module")},
        {"a program", {{module, elfModule(x86_64, 2, 2)}}, unfit("is not a shared library")},
        {"truncated", {{module, good.substr(0, good.size() - 40)}}, notClap("is cut short or damaged")},
        {"a header cut after its machine",
         {{module, good.substr(0, 60)}},
         notClap("is cut short or damaged")},
        {"section headers said to lie far past its end",
         {{module, lying(offsetof(Elf64_Ehdr, e_shoff), ~std::uint64_t(0) - 8)}},
         notClap("is cut short or damaged")},
        {"a symbol table said to run past its end",
         {{module, lying(sectionField(good, dynsym, offsetof(Elf64_Shdr, sh_size)), 1u << 30)}},
         notClap("is cut short or damaged")},
        {"a symbol's name said to lie outside its table",
         {{module, lying(sectionField(good, 2, offsetof(Elf64_Shdr, sh_size)), 1)}},
         notClap("is cut short or damaged")},
        {"no section headers at all", {{module, elfModule(x86_64)}}, notClap("exports nothing")},
        {"no clap_entry",
         {{module, with({{"clap_init"}, {"entry"}})}},
         notClap("does not export clap_entry")},
        {"clap_entry undefined",
         {{module, with({{"clap_entry", STB_GLOBAL, STV_DEFAULT, false}})}},
         notClap("does not export clap_entry")},
        {"clap_entry hidden",
         {{module, with({{"clap_entry", STB_GLOBAL, STV_HIDDEN}})}},
         notClap("does not export clap_entry")},
        {"clap_entry local",
         {{module, with({{"clap_entry", STB_LOCAL}})}},
         notClap("does not export clap_entry")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verdict(clap, "Foo.clap", c), c.failure) << c.what;

    // The 32-bit tables of a 32-bit machine.
    const Case i686{"a module for a 32-bit machine",
                    {{"Contents/i686-linux/Foo.clap", sharedObject(EM_386, 1, {{"clap_entry"}})}},
                    ""};
    // The same kind of 32-bit module that was refused on x86_64 fits here, because the machine
    // selects the folder as well as the word size.
    EXPECT_EQ(verdict(clap, "Foo.clap", i686, "i686"), "");
}

TEST(BundleFit, MachinesAndTheRuleOfMacBundles) {
    // The last value is the ELF class, 2 for 64-bit modules.
    EXPECT_EQ(processorNamed("aarch64"), (Processor{"aarch64", aarch64, 2}));
    EXPECT_EQ(processorNamed("sparc64"), std::nullopt);

    // A processor we know no modules of fits nothing; a macOS bundle is only checked by its signature.
    TempFolder root("bundle-fit");
    // The bundle has no module in it, so the two checks below differ only in the format's rule.
    fs::create_directories(root / "Foo.vst3/Contents/MacOS");
    EXPECT_THROW(checkFits(FileSystem(), Format{"vst3", "/v", "vst3", ModuleRule::vst3Linux, false},
                           root / "Foo.vst3", std::nullopt),
                 InstallError);
    // With no rule given, the Format falls back to its default, and neither the missing module nor
    // the unknown processor matters.
    EXPECT_NO_THROW(checkFits(FileSystem(), Format{"vst3", "/v", "vst3"}, root / "Foo.vst3", std::nullopt));
}

} // namespace
} // namespace vorlanti
