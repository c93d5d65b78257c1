/*
 * Finds which known music programs are running and writes the notices that ask for them to be
 * reopened. The running applications go through open, which lower-cases each one and tests it
 * against a fixed table; the resulting names, together with the changed or withdrawn plug-ins, go
 * into notice and withdrawnNotice, which string them together with joined. Nothing is remembered
 * between calls except the constant table, so callers pass the open programs in each time.
 */
#include "models/music_programs.h"

#include <algorithm>
#include <string_view>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vorlanti {

namespace {

// Full Unicode lower case, independent of the user's language, so that for example a Turkish locale does not
// change how "I" compares.
std::string lowered(const std::optional<std::string>& text) {
    // An absent identifier or name becomes empty text, which equals no table entry and starts with
    // none, because every entry has at least one character.
    if (!text)
        return {};
    std::string out;
    icu::UnicodeString::fromUTF8(*text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// False for an empty list, which is how a row leaves out one way of recognition. An empty
// beginning would match every text.
bool startsWithAny(std::string_view text, const std::vector<std::string>& beginnings) {
    return std::any_of(beginnings.begin(), beginnings.end(),
                       [text](const std::string& beginning) { return text.starts_with(beginning); });
}

bool matches(const MusicPrograms::Row& row, const std::string& id, const std::string& name) {
    // One of the three ways is enough. The comparisons are case-sensitive, so `id` and `name` must
    // have gone through lowered: "com.steinberg.cubase14" matches Cubase by its beginning, while
    // "com.ableton.live2" misses the exact entry for Ableton Live.
    return std::find(row.identifiers.begin(), row.identifiers.end(), id) != row.identifiers.end() ||
           startsWithAny(id, row.prefixes) || startsWithAny(name, row.appNames);
}

} // namespace

const std::vector<MusicPrograms::Row>& MusicPrograms::known() {
    // Built once, at the first call, so the returned reference stays good for later callers. A
    // beginning must be long enough to keep neighbours out: a bare "muse" would also take in
    // "musescore".
    static const std::vector<Row> rows{
        {"Logic Pro", {"com.apple.logic10"}, {}, {}},
        {"GarageBand", {"com.apple.garageband10"}, {}, {}},
        {"MainStage", {"com.apple.mainstage3"}, {}, {}},
        {"Ableton Live", {"com.ableton.live"}, {}, {}},
        {"Cubase", {}, {"com.steinberg.cubase"}, {}},
        {"Studio One", {}, {"com.presonus.studio", "com.fender.studio"}, {"studio one", "studio pro"}},
        // On Linux these two are known by their Flatpak ids and their programs' names.
        {"REAPER", {"com.cockos.reaper", "fm.reaper.reaper"}, {}, {"reaper"}},
        {"Bitwig Studio",
         {"com.bitwig.studio", "com.bitwig.bitwigstudio"},
         {},
         {"bitwig-studio", "bitwig studio"}},
        {"FL Studio", {"com.image-line.flstudio"}, {}, {}},
        {"Pro Tools", {"com.avid.protools"}, {}, {}},
        // The music programs of Linux desktops, by Flatpak id or by the name of the program's file (Debian's
        // Ardour runs as ardour-7.3.0~ds0, MusE as muse4, Mixbus as mixbus8 or mixbus32c8).
        {"Ardour", {"org.ardour.ardour"}, {}, {"ardour"}},
        {"Qtractor", {"org.rncbc.qtractor"}, {}, {"qtractor"}},
        {"Zrythm", {"org.zrythm.zrythm"}, {}, {"zrythm"}},
        {"LMMS", {"io.lmms.lmms"}, {}, {"lmms"}},
        {"Carla", {"studio.kx.carla"}, {}, {"carla"}},
        {"Renoise", {"com.renoise.renoise"}, {}, {"renoise"}},
        {"MusE", {"io.github.muse_sequencer.muse"}, {}, {"muse2", "muse3", "muse4", "muse5"}},
        {"Rosegarden", {"com.rosegardenmusic.rosegarden"}, {}, {"rosegarden"}},
        {"Mixbus", {}, {"com.harrisonconsoles.mixbus"}, {"mixbus"}},
        {"Hydrogen", {"org.hydrogenmusic.hydrogen"}, {}, {"hydrogen"}},
    };
    return rows;
}

std::vector<std::string> MusicPrograms::open(const std::vector<RunningApp>& among) {
    struct Lowered {
        std::string id;
        std::string name;
    };
    std::vector<Lowered> apps;
    apps.reserve(among.size());
    for (const RunningApp& app : among)
        apps.push_back({lowered(app.identifier), lowered(app.name)});

    std::vector<std::string> names;
    // Rows outside and applications inside give table order and name a program once, even when two
    // of its processes run.
    for (const Row& row : known()) {
        if (std::any_of(apps.begin(), apps.end(),
                        [&](const Lowered& app) { return matches(row, app.id, app.name); }))
            names.push_back(row.name);
    }
    return names;
}

std::string MusicPrograms::joined(const std::vector<std::string>& items) {
    if (items.empty())
        return {};
    std::string out = items.front();
    // The separator depends on whether the item is the last: with three items, i = 1 adds ", B"
    // and i = 2 adds " and C".
    for (std::size_t i = 1; i < items.size(); ++i)
        out += (i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

std::optional<std::string> MusicPrograms::notice(const std::vector<std::string>& changed,
                                                 const std::vector<std::string>& open) {
    if (changed.empty() || open.empty())
        return std::nullopt;
    return "A new build of " + joined(changed) + " is installed. Reopen " + joined(open) + " to use it.";
}

std::optional<std::string> MusicPrograms::withdrawnNotice(const std::vector<WithdrawnBuild>& withdrawn,
                                                          const std::vector<std::string>& replaced,
                                                          const std::vector<std::string>& open,
                                                          const Words& words) {
    // Checked before `open` is looked at, so open programs alone never produce a lone reopen
    // sentence.
    if (withdrawn.empty())
        return std::nullopt;
    std::string text;
    const auto add = [&text](const std::string& sentence) {
        if (!text.empty())
            text += ' ';
        text += sentence;
    };
    for (const WithdrawnBuild& build : withdrawn) {
        const std::string name = build.displayName();
        // `replaced` must spell the names exactly as displayName does; otherwise the build is
        // reported as removed. The reason lands before the full stop, so it has to read as a
        // clause without one.
        if (std::find(replaced.begin(), replaced.end(), name) != replaced.end())
            add("Vorlanti replaced " + name + " because " + build.reason + ".");
        else
            add("Vorlanti removed " + name + " from this " + words.computer + " because " + build.reason +
                ".");
    }
    if (!open.empty())
        add("Reopen " + joined(open) + " now.");
    return text;
}

} // namespace vorlanti
