#pragma once

#include "base/file_system.h"
#include "layout/format.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorlanti {

// A processor as plug-in bundles name it, and how its ELF modules say so in their header.
struct Processor {
    // As `uname -m` gives it: x86_64, aarch64, ...; the VST3 module folder is "<name>-linux".
    std::string name;
    std::uint16_t elfMachine = 0; // e_machine
    std::uint8_t elfClass = 0;    // ELFCLASS32 or ELFCLASS64
    bool operator==(const Processor&) const = default;
};

// The machine a `uname -m` name stands for; absent for one we know no ELF header of.
std::optional<Processor> processorNamed(const std::string& name);

// This computer's machine, from uname(2); absent when it is none we know, and then no module fits.
std::optional<Processor> thisProcessor();

// The module of `bundle` that a host on `machine` loads, for the rules that name one in the bundle
// (vst3Linux, clap): Contents/<machine>-linux/<bundle name>.so, or .clap; relative to the bundle.
std::filesystem::path moduleIn(const Format& format, const std::filesystem::path& bundle,
                               const Processor& machine);

// Throws InstallError notForThisComputer when the unpacked `bundle` of `format` carries no module that a host
// on `machine` could load, as the format's ModuleRule says, or InstallError notAPlugin when it is no plug-in
// of the format; returns when it fits. File errors pass on.
void checkFits(const FileSystem& files, const Format& format, const std::filesystem::path& bundle,
               const std::optional<Processor>& machine);

} // namespace vorlanti
