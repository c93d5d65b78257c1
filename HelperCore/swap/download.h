#pragma once

#include "base/file_system.h"
#include "service/transport.h"
#include "wire/url.h"

#include <filesystem>
#include <stop_token>

namespace vorlanti {

// Fetches a download archive into a new file at `archive`, writing each piece as it arrives, so that no
// archive is ever held in memory whatever its size. The archive is taken as the server sends it: no content
// encoding is asked for or decoded.
//
// Throws InstallError download when the answer's status is not 200 (its body is not fetched), the
// transport's error when the transfer fails (a peer that closes early, too slow a pace, a stop request), and
// the file layer's error when the file cannot be written (a full disk, say). On any failure nothing is left
// at `archive`.
void fetchArchive(Transport& transport, const FileSystem& files, const Url& address,
                  const std::filesystem::path& archive, std::stop_token stop = {});

} // namespace vorlanti
