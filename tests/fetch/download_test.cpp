/*
 * Exercises fetchArchive without a network: a ScriptedTransport plays back a status and body
 * pieces, while a FileSystem hook watches or fails the file operations. One test follows a
 * successful download from the pieces to the bytes on disk, then inspects the request that was
 * sent. The other runs a table of failures, catching whatever fetchArchive throws and handing it
 * to that case's own check. Each answer must be scripted before fetchArchive is called, and each
 * run writes into a temporary folder of its own.
 */
#include "base/install_error.h"
#include "fetch/download.h"
#include "support/file_faults.h"
#include "support/scripted_transport.h"
#include "support/temp_folder.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using test::FailOn;
using test::ScriptedTransport;
using test::TempFolder;

const Url address = *Url::parse("https://downloads.example/foo.zip");

std::string contentOf(const fs::path& file) {
    // Binary mode keeps the bytes as they are, with no newline translation on platforms that do
    // it.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FetchArchive, WritesEachPieceAsItArrives) {
    TempFolder folder;
    const fs::path archive = folder / "a.zip";
    // One write per piece, as the pieces come: the body is never gathered first.
    auto writes = std::make_shared<std::atomic<int>>(0);
    // The hook holds the shared_ptr by value, so any copy of it still adds to the counter read
    // below.
    FileSystem files([writes](FileOp op, const fs::path&) {
        if (op == FileOp::write) {
            ++*writes;
        }
        // An empty error code lets the operation go ahead.
        return std::error_code();
    });
    ScriptedTransport transport;
    std::vector<std::string> pieces = {"PK\x03\x04", std::string(70000, 'a'), "end"};
    transport.stream(200, pieces);
    fetchArchive(transport, files, address, archive);
    EXPECT_EQ(contentOf(archive), pieces[0] + pieces[1] + pieces[2]);
    EXPECT_EQ(*writes, 3);

    auto sent = transport.requests();
    // Stops the test here on a wrong count, before sent[0] is read.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, address);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_TRUE(sent[0].headers.empty());
    EXPECT_FALSE(sent[0].compressedAnswer);
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(60));
}

TEST(FetchArchive, EveryFailureLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(ScriptedTransport&)> answer;
        // Unset when the transport alone causes the failure. The full disk case fails write 2,
        // after "PK" has gone through, so there is a partial file to remove.
        std::optional<FailOn> fault;
        std::function<void(std::exception_ptr)> expect;
    };
    auto expectCode = [](std::errc code) {
        return [code](std::exception_ptr error) {
            try {
                // An exception of another type is not caught here; it escapes the check and fails
                // the test.
                std::rethrow_exception(error);
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), code);
            }
        };
    };
    const std::vector<Case> cases = {
        {"a status other than 200",
         [](ScriptedTransport& t) { t.stream(404, {"<html>not here</html>"}); }, std::nullopt,
         [](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const InstallError& e) {
                 EXPECT_EQ(e, InstallError::download(address.absoluteString(), 404));
             }
         }},
        {"a peer that goes away in the middle of the body",
         [](ScriptedTransport& t) {
             // The error comes after two pieces, when 6 bytes of body have already been delivered.
             t.stream(200, {"PK", "half"},
                      std::make_exception_ptr(TransportError(18, "transfer closed with bytes remaining")));
         },
         std::nullopt,
         [](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const TransportError& e) {
                 EXPECT_EQ(e.code(), 18);
             }
         }},
        {"a full disk", [](ScriptedTransport& t) { t.stream(200, {"PK", "more", "and more"}); },
         FailOn{.op = FileOp::write, .error = std::errc::no_space_on_device, .nth = 2},
         expectCode(std::errc::no_space_on_device)},
        {"a file that cannot be made", [](ScriptedTransport& t) { t.stream(200, {"PK"}); },
         FailOn{.op = FileOp::createFile, .error = std::errc::permission_denied},
         expectCode(std::errc::permission_denied)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ScriptedTransport transport;
        c.answer(transport);
        FileSystem files = c.fault ? test::failing(*c.fault) : FileSystem();
        std::exception_ptr error;
        try {
            fetchArchive(transport, files, address, folder / "a.zip");
        } catch (...) {
            error = std::current_exception();
        }
        // Null means fetchArchive returned normally; rethrowing a null pointer in the check would
        // be undefined.
        ASSERT_TRUE(error);
        c.expect(error);
        // Looks at the whole folder, so a leftover under any name counts, not just a.zip.
        EXPECT_TRUE(fs::is_empty(folder.path()));
    }
}

} // namespace
} // namespace vorlanti
