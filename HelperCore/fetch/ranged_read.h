#pragma once

#include "base/install_context.h"
#include "service/transport.h"
#include "wire/url.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlanti {

// Reads runs of one download's bytes with single byte ranges, all held to the validator the first answer
// named (If-Range), so that every run comes from the same file. Every answer must be exactly what was asked
// for, a 206 whose Content-Range names the run and the file's size and whose body is the run's bytes: a
// server that answers the whole file (it has no ranges, or the file changed), a 416, another range, or a
// body longer or shorter than the run, ends the reading with `false`, and the caller fetches the whole file
// instead. Only single ranges are asked for, which every server that answers ranges at all answers.
class RangedRead {
public:
    RangedRead(Transport& transport, Url address, const InstallContext& context);

    // The file's last `length` bytes (all of it when it is shorter), which also tells its size and
    // validator; none when the server does not answer with them.
    std::optional<std::string> tail(std::uint64_t length);

    // Bytes `first` to `first + length` of the file, handed to `into` as they arrive; false when the answer
    // is not exactly those bytes of the same file. Throws the transport's errors but for a broken answer,
    // which counts as not exact, and Cancelled on a stop; `into`'s errors pass unchanged.
    bool read(std::uint64_t first, std::uint64_t length, const std::function<void(std::string_view)>& into);

    std::uint64_t size() const { return size_; }
    // Bytes of bodies received so far.
    std::uint64_t received() const { return received_; }
    // Requests sent so far.
    int requests() const { return requests_; }

private:
    bool fetch(const std::string& range, std::optional<std::uint64_t> first, std::uint64_t length,
               const std::function<void(std::string_view)>& into);

    Transport& transport_;
    Url address_;
    const InstallContext& context_;
    std::optional<std::string> validator_;
    std::uint64_t size_ = 0;
    std::uint64_t received_ = 0;
    int requests_ = 0;
};

} // namespace vorlanti
