#include "swap/download.h"

#include "archive/install_error.h"

#include <chrono>
#include <exception>
#include <optional>

namespace vorlanti {

namespace {

// Writes the body of a 200 answer into the archive file, which it creates only once that answer has come.
class ArchiveSink : public BodySink {
public:
    ArchiveSink(const FileSystem& files, std::filesystem::path path) : files_(files), path_(std::move(path)) {}

    bool accept(const Response& response) override {
        status_ = response.status;
        if (response.status != 200) {
            return false; // an error page is not worth fetching
        }
        file_ = files_.createFile(path_);
        return true;
    }
    void write(std::string_view bytes) override { file_->write(bytes); }

    int status() const { return status_; }
    bool created() const { return file_.has_value(); }
    void close() { file_->close(); }

private:
    const FileSystem& files_;
    std::filesystem::path path_;
    std::optional<File> file_;
    int status_ = 0;
};

} // namespace

void fetchArchive(Transport& transport, const FileSystem& files, const Url& address,
                  const std::filesystem::path& archive, std::stop_token stop) {
    ArchiveSink sink(files, archive);
    try {
        Response response = transport.sendInto(Request{.url = address,
                                                       .method = "GET",
                                                       .cachePolicy = CachePolicy::useProtocolCachePolicy,
                                                       .timeout = std::chrono::seconds(60)},
                                               sink, stop);
        if (response.status != 200) {
            throw InstallError::download(address, response.status);
        }
        if (!sink.created()) {
            files.createFile(archive).close(); // a 200 whose transport never offered a body: an empty archive
        } else {
            sink.close();
        }
    } catch (...) {
        if (sink.created()) {
            try {
                files.remove(archive);
            } catch (...) {
                // The staging folder around it goes when the placing ends.
            }
        }
        throw;
    }
}

} // namespace vorlanti
