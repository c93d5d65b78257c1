#include "install/error_text.h"
#include "service/server.h"
#include "service/web.h"
#include "support/install_fixtures.h"
#include "support/local_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

namespace vorlanti {
namespace {

using namespace std::chrono_literals;
using test::LocalServer;

// The pace window the table runs with: a trickle ends after about this long, not after a minute.
constexpr auto window = 1s;

// A gzip stream made piece by piece, for answers that unfold on the client's side.
class Gzip {
public:
    Gzip() {
        if (deflateInit2(&stream_, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2");
        }
    }
    ~Gzip() { deflateEnd(&stream_); }
    Gzip(const Gzip&) = delete;
    Gzip& operator=(const Gzip&) = delete;

    // The compressed form of `input`, flushed so that the client can decode it at once; `last` ends the
    // stream.
    std::string feed(std::string_view input, bool last = false) {
        std::string output;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream_.avail_in = static_cast<uInt>(input.size());
        char buffer[65536];
        int result = Z_OK;
        do {
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = sizeof buffer;
            result = deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH);
            output.append(buffer, sizeof buffer - stream_.avail_out);
        } while (stream_.avail_out == 0 || (last && result != Z_STREAM_END));
        return output;
    }

private:
    z_stream stream_{};
};

std::string gzipped(std::string_view whole) {
    return Gzip().feed(whole, true);
}

// Peak resident memory of this process so far.
std::size_t peakMemory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// A service and a download server that mean harm, each route one hostile answer.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        auto& http = local.http;
        // A JSON answer that never ends and unfolds a thousandfold: megabytes of spaces, gzipped.
        http.Get("/bomb/api/helper/plugins", [](const httplib::Request&, httplib::Response& res) {
            auto gzip = std::make_shared<Gzip>();
            res.set_header("Content-Encoding", "gzip");
            res.set_chunked_content_provider(
                "application/octet-stream", [gzip](std::size_t offset, httplib::DataSink& sink) {
                    std::string piece = gzip->feed(offset == 0 ? R"({"version":"v","plugins":[],)"
                                                               : std::string(1 << 20, ' '));
                    return sink.write(piece.data(), piece.size());
                });
        });
        // A plain answer one byte over the limit, and one without end.
        const std::string big = R"({"version":"v","plugins":[])" + std::string(Server::answerLimit, ' ') + "}";
        http.Get("/big/api/helper/plugins", [big](const httplib::Request&, httplib::Response& res) {
            res.set_content(big, "application/octet-stream");
        });
        http.Get("/endless/api/helper/plugins", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t, httplib::DataSink& sink) {
                                                 std::string piece(1 << 20, '[');
                                                 return sink.write(piece.data(), piece.size());
                                             });
        });
        // 400,000 keys in one object (the list the holdings need is not among them).
        std::string keys = R"({"version":"v")";
        for (int i = 0; i < 400000; ++i) {
            keys += ",\"k" + std::to_string(i) + "\":0";
        }
        keys += "}";
        http.Get("/keys/api/helper/plugins", [keys](const httplib::Request&, httplib::Response& res) {
            res.set_content(keys, "application/octet-stream");
        });
        // 800,000 empty objects in the list of plug-ins.
        std::string objects = R"({"version":"v","plugins":[{})";
        for (int i = 1; i < 800000; ++i) {
            objects += ",{}";
        }
        objects += "]}";
        http.Get("/objects/api/helper/plugins", [objects](const httplib::Request&, httplib::Response& res) {
            res.set_content(objects, "application/octet-stream");
        });
        // Ten bytes every 50 ms: never silent, but far below the pace.
        auto trickle = [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t offset, httplib::DataSink& sink) {
                                                 std::this_thread::sleep_for(50ms);
                                                 std::string piece = offset == 0 ? "{" : "          ";
                                                 return sink.write(piece.data(), piece.size());
                                             });
        };
        http.Get("/trickle/api/helper/plugins", trickle);
        http.Get("/trickle.zip", trickle);
        auto toFile = [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/passwd", 302);
        };
        http.Get("/file/api/helper/plugins", toFile);
        http.Get("/file.zip", toFile);
        // A real archive, gzipped by the server unasked: taken as sent, it is no zip.
        const std::string archive = test::bundleZip("Foo.vst3", "b1");
        http.Get("/gzipped.zip", [this, archive](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            downloadEncodings.push_back(req.get_header_value("Accept-Encoding"));
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzipped(archive), "application/octet-stream");
        });
        // A body cut off after ten of its thousand bytes, and a sound archive for a disk that fills.
        http.Get("/cut.zip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write("PK34567890", 10);
                                         return false;
                                     });
        });
        // An archive larger than any disk, told by its length: it must be refused before its body comes.
        http.Get("/huge.zip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(std::size_t{4'000'000'000'000'000}, "application/octet-stream",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         static const std::string zeros(1 << 16, '\0');
                                         return sink.write(zeros.data(), zeros.size());
                                     });
        });
        http.Get("/sound.zip", [archive](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive, "application/octet-stream");
        });
        local.start();
    }

    Server service(const std::string& prefix) { return Server(local.url(prefix), web); }

    Installer installer(FileSystem files = {}) const { return Installer(home.folders, web, home.verdict, files); }

    Holdings holding(const std::string& path) const {
        return Holdings{.version = "v", .plugins = {test::held("p1", "b1", {{"vst3", local.base() + path}}, "Foo")}};
    }

    LocalServer local;
    std::shared_ptr<Web> web = std::make_shared<Web>(Web::Settings{.window = window});
    test::Home home{Platform::macOS};
    std::mutex mutex;
    std::vector<std::string> downloadEncodings;
};

TEST_F(Hostile, AnswersEndWithTheirOwnErrorInBoundedMemory) {
    struct Case {
        const char* prefix;
        const char* error; // a part of the error text
    };
    const Case cases[] = {
        {"/bomb", "the server's answer is too large"},
        {"/big", "the server's answer is too large"},
        {"/endless", "the server's answer is too large"},
        {"/keys", "\"plugins\" is missing"},
        {"/objects", "\"plugins[0].plugin_id\" is missing"},
        {"/trickle", "the request timed out"},
        {"/file", "the address file:///etc/passwd is not an http or https address"},
    };
    const std::size_t before = peakMemory();
    for (const auto& c : cases) {
        try {
            service(c.prefix).holdings("credential", std::nullopt);
            ADD_FAILURE() << c.prefix << " gave holdings";
        } catch (const std::exception& error) {
            EXPECT_NE(errorText(error).find(c.error), std::string::npos) << c.prefix << ": " << errorText(error);
        }
    }
    // Handled whole, the bomb and the endless answers alone would need gigabytes. What the parser builds for
    // the largest bodies the limit lets through, with the sanitizers' own overhead, stays far below this.
    EXPECT_LT(peakMemory() - before, std::size_t{768} << 20);
}

TEST_F(Hostile, DownloadsEndWithTheirOwnErrorAndLeaveNoStaging) {
    struct Case {
        const char* path;
        const char* reason; // a part of the reason sentence
        FileSystem files = {};
    };
    const Case cases[] = {
        {"/gzipped.zip", "Foo: its download could not be unpacked"},
        {"/trickle.zip", "Foo: the request timed out"},
        {"/file.zip", "Foo: the address file:///etc/passwd is not an http or https address"},
        {"/cut.zip", "Foo: transfer closed with 990 bytes remaining to read"},
        {"/huge.zip", " (it needs 4.0 PB, "},
        {"/sound.zip", "Foo: there is not enough free space on ",
         test::failing({.op = FileOp::write, .error = std::errc::no_space_on_device})},
    };
    for (const auto& c : cases) {
        Outcome outcome = installer(c.files).apply(holding(c.path));
        ASSERT_EQ(outcome.reasons.size(), 1u) << c.path;
        EXPECT_NE(outcome.reasons[0].find(c.reason), std::string::npos) << c.path << ": " << outcome.reasons[0];
        EXPECT_EQ(outcome.failed, std::vector<std::string>{"Foo"});
        EXPECT_TRUE(home.stagingEntries().empty()) << c.path;
        EXPECT_TRUE(home.pluginFolders().empty()) << c.path;
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(downloadEncodings, std::vector<std::string>{""}); // no encoding was asked for
}

} // namespace
} // namespace vorlanti
