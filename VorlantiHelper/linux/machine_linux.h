#pragma once

#include "desktop.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vorlanti {

// What the service learns of this computer.
class HostMachine : public Machine {
public:
    // `machineInfoFile` holds the pretty host name (normally /etc/machine-info).
    explicit HostMachine(std::filesystem::path machineInfoFile = "/etc/machine-info")
        : machineInfoFile_(std::move(machineInfoFile)) {}

    // A stable identifier of this computer for the service, made from the machine id (/etc/machine-id), or
    // nothing when that holds no valid id. The machine id itself must not leave the computer, so what is sent
    // is systemd's application-specific id of it for our fixed application key (HMAC-SHA256 keyed with the
    // machine id, cut to 128 bits and marked as a version 4 UUID), written as a lower-case UUID.
    std::optional<std::string> hardwareId() override;

    // The computer's name as its user knows it: the pretty host name in the machine info file, else the host
    // name; nothing when the system has neither.
    std::optional<std::string> name() override;

private:
    std::filesystem::path machineInfoFile_;
};

} // namespace vorlanti
