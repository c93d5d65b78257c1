/*
 * Turns each case of an install error into the one sentence shown for it. The constructor stores
 * the case, then runs it through a visitor that picks the wording by type and fills in the details
 * the case carries. A failed undo also quotes the error that started it, and a full volume may add
 * sizes in decimal units. The text is built once, so later reads only hand out the stored string.
 */
#include "base/install_error.h"

#include "base/overloaded.h"

#include <cstdio>
#include <iterator>

namespace vorlanti {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += separator;
        text += items[i];
    }
    return text;
}

// The text of the error that started a failed undo. Every error of the core carries the text it shows in
// what(), so this needs no knowledge of the layers above the archive.
std::string textOf(const std::exception_ptr& error) {
    // Rethrowing a null pointer is not allowed, so an absent error gets its text here.
    if (!error)
        return "an unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

// A size as people read it in a file manager: decimal units, three figures at most ("340 MB", "1.2 GB").
std::string sizeText(std::uint64_t bytes) {
    static constexpr const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000)
        return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The limit is 999.5, not 1000, because larger values would round up to four figures: 999,600
    // bytes becomes "1.0 MB", not "1000 kB".
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    // From 9.95 up, one decimal would print "10.0", so the decimal is dropped: 9,960,000 bytes
    // gives "10 MB".
    std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

// Every handler must return std::string, hence the explicit conversions of plain literals. There
// is no catch-all, so a new case does not compile until it has its wording.
std::string describe(const InstallError::Case& value) {
    return std::visit(
        Overloaded{
            [](const InstallError::Download& c) {
                return "its download failed with HTTP status " + std::to_string(c.status);
            },
            [](const InstallError::Unpack&) { return std::string("its download could not be unpacked"); },
            [](const InstallError::NoBundle& c) { return "its " + c.format + " download held no plugin"; },
            [](const InstallError::NotRestored& c) {
                return textOf(c.error) + ", and " + joined(c.kept, ", ") + " could not be put back; " +
                       "the earlier build is kept in " + c.old.string();
            },
            [](const InstallError::Unsafe&) {
                return std::string(
                    "its download holds an entry that could reach outside the folder it is unpacked into");
            },
            [](const InstallError::NotOurs&) { return std::string("it is not signed by Vorlanti"); },
            [](const InstallError::NoFiles&) { return std::string("the server listed no files for it"); },
            [](const InstallError::NotForThisComputer& c) {
                return "it is not made for this computer (" + c.detail + ")";
            },
            [](const InstallError::NotAPlugin& c) {
                return "it is not a " + c.kind + " plug-in (" + c.detail + ")";
            },
            [](const InstallError::NameTaken& c) {
                return c.target.string() + " is taken by another copy; move that copy out of " +
                       c.folder.string() + " so that this one can be installed";
            },
            [](const InstallError::NoSpace& c) {
                std::string text = "there is not enough free space on " + c.volume.string();
                // The figures appear only when both are known.
                if (c.needed && c.free)
                    text += " (it needs " + sizeText(*c.needed) + ", " + sizeText(*c.free) + " is free)";
                return text;
            },
        },
        value);
}

} // namespace

// description_ is built from value_, not from the moved-from parameter; this relies on value_
// being declared first in the class.
InstallError::InstallError(Case value) : value_(std::move(value)), description_(describe(value_)) {}

} // namespace vorlanti
