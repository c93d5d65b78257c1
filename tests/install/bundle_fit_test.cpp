// Whether an unpacked bundle carries a module that a host on this computer can load, before it is placed.

#include "base/install_error.h"
#include "install/bundle_fit.h"
#include "support/files.h"
#include "support/install_fixtures.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

using namespace test;

const std::string prefix = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n";

struct Case {
    const char* what;
    std::map<std::string, std::string> files; // path under the bundle folder to content
    std::string failure;                      // empty: it fits
};

// Writes the files into a bundle folder named `name` and checks it with `format`'s rule for x86-64.
std::string verdict(const Format& format, const std::string& name, const Case& c) {
    TempFolder root("bundle-fit");
    const fs::path bundle = root / name;
    fs::create_directories(bundle);
    for (const auto& [path, content] : c.files)
        writeFile(bundle / path, content);
    try {
        checkFits(FileSystem(), format, bundle, processorNamed("x86_64"));
        return "";
    } catch (const InstallError& error) {
        EXPECT_TRUE(error.is<InstallError::NotForThisComputer>());
        return error.description();
    }
}

TEST(BundleFit, Vst3OnLinuxNeedsItsOwnNamedModuleForThisMachine) {
    const Format vst3{"vst3", "/h/.vst3", "vst3", ModuleRule::vst3Linux, false};
    const std::string module = "Contents/x86_64-linux/Foo.so";
    const auto unfit = [](const std::string& detail) {
        return "it is not made for this computer (" + detail + ")";
    };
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

TEST(BundleFit, Lv2NeedsEveryModuleItsManifestNames) {
    const Format lv2{"lv2", "/h/.lv2", "lv2", ModuleRule::lv2, false};
    const auto unfit = [](const std::string& detail) {
        return "it is not made for this computer (" + detail + ")";
    };
    const auto manifest = [](const std::string& body) { return prefix + body; };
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

TEST(BundleFit, MachinesAndTheRuleOfMacBundles) {
    EXPECT_EQ(processorNamed("aarch64"), (Processor{"aarch64", aarch64, 2}));
    EXPECT_EQ(processorNamed("sparc64"), std::nullopt);

    // A processor we know no modules of fits nothing; a macOS bundle is only checked by its signature.
    TempFolder root("bundle-fit");
    fs::create_directories(root / "Foo.vst3/Contents/MacOS");
    EXPECT_THROW(checkFits(FileSystem(), Format{"vst3", "/v", "vst3", ModuleRule::vst3Linux, false},
                           root / "Foo.vst3", std::nullopt),
                 InstallError);
    EXPECT_NO_THROW(checkFits(FileSystem(), Format{"vst3", "/v", "vst3"}, root / "Foo.vst3", std::nullopt));
}

} // namespace
} // namespace vorlanti
