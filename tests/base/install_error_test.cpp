/*
 * Pins down the sentences that failures are shown with, and how InstallError values compare. One
 * table drives description(), what() and errorText() against the same expected string, so the
 * three have to agree word for word. InstallError holds its case as a variant, read with is() and
 * value(), and equality takes in the payload. errorText is also tried on a ServerError, a plain
 * runtime_error and exception pointers, among them one holding an int and a null one.
 */
#include "base/install_error.h"
#include "install/error_text.h"
#include "service/server_error.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <system_error>

namespace vorlanti {
namespace {

TEST(InstallErrorTest, EachCaseHasItsDescription) {
    // The wording of filesystem_error::what() is left to the standard library, so the expected
    // text further down is built from this object instead of being spelled out.
    const std::filesystem::filesystem_error diskFull("cannot write to the file", "/h/Library/x",
                                                     std::make_error_code(std::errc::no_space_on_device));
    struct Case {
        InstallError error;
        std::string description;
    };
    // Sizes are in decimal units: 1,234,567,890 bytes reads as 1.2 GB and 987,654,321 bytes rounds
    // up to 988 MB, while binary units would give about 1.1 and 942. Without the two sizes noSpace
    // leaves out the parenthesis.
    const std::vector<Case> cases = {
        {InstallError::download("https://cdn.example/a.zip", 503),
         "its download failed with HTTP status 503"},
        {InstallError::unpack("/tmp/a.zip"), "its download could not be unpacked"},
        {InstallError::noBundle("au"), "its au download held no plugin"},
        {InstallError::unsafe(),
         "its download holds an entry that could reach outside the folder it is unpacked into"},
        {InstallError::notOurs(), "it is not signed by Vorlanti"},
        {InstallError::noFiles(), "the server listed no files for it"},
        {InstallError::noSpace("/home"), "there is not enough free space on /home"},
        {InstallError::noSpace("/", 1'234'567'890, 987'654'321),
         "there is not enough free space on / (it needs 1.2 GB, 988 MB is free)"},
        {InstallError::notForThisComputer("manifest.ttl is missing"),
         "it is not made for this computer (manifest.ttl is missing)"},
        {InstallError::notAPlugin("CLAP", "Contents/x86_64-linux/A.clap does not export clap_entry"),
         "it is not a CLAP plug-in (Contents/x86_64-linux/A.clap does not export clap_entry)"},
        {InstallError::nameTaken("/h/.vst3/A.vst3", "/h/.vst3"),
         "/h/.vst3/A.vst3 is taken by another copy; move that copy out of /h/.vst3 so that this one can be "
         "installed"},
        {InstallError::notRestored(std::make_exception_ptr(diskFull), "/s/Staging/x/old",
                                   {"/h/Library/Audio/Plug-Ins/VST3/A.vst3"}),
         std::string(diskFull.what()) +
             ", and /h/Library/Audio/Plug-Ins/VST3/A.vst3 could not be put back; " +
             "the earlier build is kept in /s/Staging/x/old"},
        // The rule applies again to an InstallError inside, and two paths are joined with ", ".
        {InstallError::notRestored(std::make_exception_ptr(InstallError::notOurs()), "/old", {"/a", "/b"}),
         "it is not signed by Vorlanti, and /a, /b could not be put back; the earlier build is kept in /old"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // what() gives a C string, so this has to compare characters; EXPECT_EQ would compare the
        // pointers.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(errorText(c.error), c.description);
    }
}

TEST(InstallErrorTest, CasesKeepTheirPayloads) {
    const InstallError error = InstallError::download("https://cdn.example/a.zip", 404);
    // An ASSERT, because std::get below would throw if the error held another case.
    ASSERT_TRUE(error.is<InstallError::Download>());
    EXPECT_EQ(std::get<InstallError::Download>(error.value()).url, "https://cdn.example/a.zip");
    EXPECT_EQ(error, InstallError::download("https://cdn.example/a.zip", 404));
    // Same case and same address, so the status alone must make the two unequal.
    EXPECT_NE(error, InstallError::download("https://cdn.example/a.zip", 500));
    EXPECT_NE(InstallError::unpack("/a"), InstallError::unpack("/b"));
}

TEST(ErrorTextTest, TakesEachErrorsOwnText) {
    EXPECT_EQ(errorText(ServerError::status(500)), ServerError::status(500).errorDescription());
    EXPECT_EQ(errorText(std::runtime_error("plain")), "plain");
    EXPECT_EQ(errorText(std::make_exception_ptr(InstallError::noFiles())),
              "the server listed no files for it");
    EXPECT_EQ(errorText(std::make_exception_ptr(ServerError::status(502))),
              ServerError::status(502).errorDescription());
    // An int is no std::exception and has no what(), so a fixed text stands in.
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "an unknown error");
    // std::rethrow_exception requires a non-null pointer, so the null one cannot take the same
    // path as the others.
    EXPECT_EQ(errorText(std::exception_ptr()), "an unknown error");
}

} // namespace
} // namespace vorlanti
