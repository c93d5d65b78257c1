#pragma once

#include "support/install_fixtures.h"
#include "swap/journal.h"

#include <filesystem>

namespace vorlanti::test {

// A fresh install of Foo.component (in a home of the macOS layout) killed after its move-in, built by hand with
// a small unsigned bundle: the bundle is in the plug-in folder, the record does not know it, and the journal
// says where it came from and which item it is (unless `placed` is false: then the item at the target is
// another). Returns the staging folder.
inline std::filesystem::path killedAfterMoveIn(const Home& home, bool placed = true) {
    const std::filesystem::path staging =
        home.folders.support / "Staging/8C1D5F0E-0000-4000-8000-000000000001";
    std::filesystem::create_directories(staging / "old");
    std::filesystem::create_directories(staging / "au/Foo.component");
    home.foreign(home.component("Foo.component"));
    const std::filesystem::path item =
        placed ? home.component("Foo.component") : staging / "au/Foo.component";
    writeJournal(FileSystem(), staging,
                 Journal{.pluginId = "foo",
                         .name = "Foo",
                         .entry = Installed{"b1", {home.component("Foo.component").string()}},
                         .steps = {{.target = home.component("Foo.component"),
                                    .bundle = staging / "au/Foo.component",
                                    .placed = FileSystem().identity(item)}}});
    return staging;
}

} // namespace vorlanti::test
