/*
 * Joins fixed relative paths onto the given home, so an empty or relative home yields relative
 * folders.
 */
#include "installer/folders.h"

namespace vorlanti {

Folders::Folders(const std::filesystem::path& home)
    : components(home / "Library" / "Audio/Plug-Ins/Components"),
      vst3(home / "Library" / "Audio/Plug-Ins/VST3"),
      support(home / "Library" / "Application Support/Vorlanti") {}

} // namespace vorlanti
