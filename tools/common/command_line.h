#pragma once

// The tools' command lines: `--name value` options and `--flag` switches from a table, positional words,
// and --help and --version for every tool. Adding an option is one row in the tool's table.

#include "vorlanti_version.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlanti::tools {

// A command line the tool cannot use: it prints the problem and its usage, and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Option {
    std::string name;       // with its dashes: "--server"
    bool takesValue = true; // false: a switch
    bool required = false;
};

struct Arguments {
    std::map<std::string, std::string> values; // options given with a value
    std::set<std::string> switches;            // switches given
    std::vector<std::string> words;            // everything that is not an option, in order
    bool help = false;
    bool version = false;

    bool has(const std::string& name) const { return values.contains(name) || switches.contains(name); }
    std::optional<std::string> value(const std::string& name) const {
        auto found = values.find(name);
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
};

// Reads the words after the program's name (or after its command). Every word is looked at before anything
// is found missing, so a misspelt option is named as such rather than reported as the option it was meant
// to be. --help and --version win over missing options and words.
inline Arguments parseArguments(std::span<char* const> given, std::span<const Option> options,
                                std::size_t wordsWanted) {
    Arguments arguments;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const std::string word = given[i];
        if (word == "--help" || word == "-h") {
            arguments.help = true;
            continue;
        }
        if (word == "--version") {
            arguments.version = true;
            continue;
        }
        if (!word.starts_with("-") || word == "-") {
            arguments.words.push_back(word);
            continue;
        }
        const Option* option = nullptr;
        for (const Option& candidate : options)
            if (candidate.name == word)
                option = &candidate;
        if (!option)
            throw UsageError("unknown option " + word);
        if (!option->takesValue) {
            if (!arguments.switches.insert(word).second)
                throw UsageError(word + " given twice");
            continue;
        }
        if (i + 1 >= given.size() || std::string(given[i + 1]).starts_with("--"))
            throw UsageError(word + " needs a value");
        if (!arguments.values.emplace(word, given[++i]).second)
            throw UsageError(word + " given twice");
    }
    if (arguments.help || arguments.version)
        return arguments;
    for (const Option& option : options)
        if (option.required && !arguments.has(option.name))
            throw UsageError(option.name + " is missing");
    if (arguments.words.size() < wordsWanted)
        throw UsageError(wordsWanted == 1 ? "no PATH" : "too few arguments");
    if (arguments.words.size() > wordsWanted)
        throw UsageError("unexpected argument " + arguments.words[wordsWanted]);
    return arguments;
}

inline void printVersion(const char* tool) {
    std::cout << tool << ' ' << VORLANTI_VERSION << '\n';
}

// A file the tool was told to read must be there and readable; OpenSSL's and the core's readers would
// otherwise report a missing file as one that holds nothing.
inline void requireReadable(const std::string& option, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error(option + " " + file + ": cannot be read (" + std::strerror(errno) + ")");
    std::error_code error;
    if (std::filesystem::is_directory(file, error))
        throw std::runtime_error(option + " " + file + ": cannot be read (it is a folder)");
}

} // namespace vorlanti::tools
