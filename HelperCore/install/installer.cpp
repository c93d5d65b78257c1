/*
 * Sets up the installer and its paced copies, and reads and writes the install record through the
 * installer's own files_.
 */
#include "install/installer.h"

#include <algorithm>
#include <stdexcept>

namespace vorlanti {

// formatsFor reads the member folders_, as the parameter is moved from by then, so folders_ must
// stay declared before formats_.
Installer::Installer(Folders folders, std::shared_ptr<Transport> transport,
                     std::shared_ptr<const Signatures> signatures, FileSystem files,
                     std::optional<Processor> machine)
    : folders_(std::move(folders)), transport_(std::move(transport)), signatures_(std::move(signatures)),
      formats_(formatsFor(folders_)), files_(std::move(files)), machine_(std::move(machine)) {
    if (!transport_ || !signatures_)
        throw std::invalid_argument("an installer needs a transport and a signature check");
}

Installer Installer::pacedBy(std::shared_ptr<WritePace> pace) const {
    Installer paced = *this;
    paced.files_ = files_.withPace(std::move(pace));
    return paced;
}

InstallRecord Installer::readRecord() const {
    // Qualified, because the member of the same name hides the free function.
    return vorlanti::readRecord(files_, recordPath());
}

void Installer::writeRecord(const InstallRecord& record) const {
    vorlanti::writeRecord(files_, recordPath(), record);
}

std::optional<std::vector<std::string>> Installer::installedBuilds() const noexcept {
    try {
        std::vector<std::string> builds;
        for (const auto& [plugin, installed] : readRecord())
            builds.push_back(installed.buildId);
        // The record is keyed by plug-in, not by build: entries with builds "b", "a", "b" come out
        // as "a", "b", "b".
        std::sort(builds.begin(), builds.end());
        return builds;
    } catch (...) {
        // An unreadable record is reported as nothing known; the check cycle asks again later.
        return std::nullopt;
    }
}

} // namespace vorlanti
