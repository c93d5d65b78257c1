#pragma once

#include "service/transport.h"
#include "wire/url.h"

#include <cstdint>
#include <optional>
#include <stop_token>

namespace vorlanti {

// How large the download at `address` is, learnt for the cost of its first byte: a request for that byte
// alone, whose 206 answer names the whole file's size; a server that sends the whole file instead tells its
// length, and its body is declined before it comes. None when the server says neither, or the request fails
// (the caller then goes on as if the size were small: it cannot tell). A stop request throws Cancelled.
std::optional<std::uint64_t> downloadSize(Transport& transport, const Url& address, std::stop_token stop);

} // namespace vorlanti
