// Writes the zip reader's seed corpus into the folder named on the command line: small archives made by the
// tests' archive writer that between them reach every branch of the reader.
#include "common/zip_writer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vorlanti::test;

// Builds each seed in memory before it writes one file per seed, named after the seed. Returns 2
// for a wrong argument count, 1 when a file can't be written and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zip_seeds FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // A folder that already exists is fine; files in it under other names stay.
    std::filesystem::create_directories(folder);

    std::string text;
    // The lines differ only in their number, so deflate finds long matches. At 66 bytes plus one
    // or two digits each, they come to 2710 bytes.
    for (int i = 0; i < 40; ++i)
        text +=
            "<key>CFBundleIdentifier</key><string>com.vorlanti.plugin" + std::to_string(i) + "</string>\n";

    // Fields left out keep the writer's defaults. Some seeds contradict themselves on purpose:
    // "bomb" gives size 10 for 200000 bytes, "count" gives 3 for one entry, and "unknown method"
    // labels a deflate stream as method 12. The attributes carry a Unix mode in their upper 16
    // bits, hence the shift: 0100755 is an executable file, 0120777 a symbolic link and 040755 a
    // folder.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"empty", zipArchive({})},
        {"stored", zipArchive({{.name = "a.txt", .data = "hello"}})},
        {"deflated", zipArchive({{.name = "Info.plist", .data = text, .method = 8}})},
        {"bundle", zipArchive({
                       {.name = "Foo.vst3/Contents/Info.plist", .data = text, .method = 8},
                       {.name = "Foo.vst3/Contents/x86_64-linux/Foo.so",
                        .data = text + text,
                        .method = 8,
                        .attributes = 0100755u << 16},
                       {.name = "Foo.vst3/Contents/Resources/empty", .data = ""},
                   })},
        {"extras", zipArchive({{.name = "x",
                                .data = "data",
                                .method = 8,
                                .localName = "y",
                                .localExtra = "UT\x05\x00\x01\x00\x00\x00\x00",
                                .extra = "ux\x0b\x00\x01\x04\x00\x00\x00\x00\x04\x00\x00\x00\x00",
                                .comment = "c"}})},
        {"descriptors", zipArchive({{.name = "a", .data = "one", .method = 8, .dataDescriptor = true},
                                    {.name = "b", .data = "two", .dataDescriptor = true}})},
        {"comment", zipArchive({{.name = "a", .data = "one"}}, {.comment = "archive comment"})},
        {"trailing", zipArchive({{.name = "a", .data = "one"}}, {.trailing = "PK"})},
        {"symlink", zipArchive({{.name = "link", .data = "target", .attributes = 0120777u << 16}})},
        {"dotdot", zipArchive({{.name = "a/../../b", .data = "x"}})},
        {"backslash", zipArchive({{.name = "a\\b", .data = "x"}})},
        {"absolute", zipArchive({{.name = "/etc/x", .data = "x"}})},
        {"utf8", zipArchive({{.name = "caf\xC3\xA9/\xC0\xAE\xC0\xAE/bad\xFF", .data = "x"}})},
        {"duplicates",
         zipArchive({{.name = "a", .data = "first"}, {.name = "a", .data = "second", .method = 8}})},
        {"folder entry", zipArchive({{.name = "Foo.component/", .data = "", .attributes = 040755u << 16},
                                     {.name = "Foo.component/Contents/Info.plist", .data = "p"}})},
        {"unknown method",
         zipArchive({{.name = "a", .data = "one", .method = 12, .stored = deflated("one")}})},
        {"bomb", zipArchive({{.name = "a", .data = std::string(200000, 'a'), .method = 8, .size = 10}})},
        {"bad crc", zipArchive({{.name = "a", .data = "one", .method = 8, .crc = 7}})},
        {"stray", zipArchive({{.name = "a", .data = "one", .method = 8, .stored = deflated("one") + "xx"}})},
        {"count", zipArchive({{.name = "a", .data = "one"}}, {.count = 3})},
    };
    // Raw deflate streams of each block kind, for the comparison of the two inflaters: stored blocks (level
    // 0), fixed and dynamic codes, several blocks in one stream, and one long enough to span inflate chunks.
    std::string many;
    // Both constants are prime, so no number repeats within the 3000 and the text compresses far
    // less well than the lines above. It begins "0 plugin", then "7919,5831,3743 plugin".
    for (int i = 0; i < 3000; ++i)
        many += std::to_string(i * 7919 % 10007) + (i % 3 == 0 ? " plugin\n" : ",");
    // These have no zip container around them; the "raw" in their names tells them from the
    // archives.
    const std::vector<std::pair<std::string, std::string>> streams = {
        {"raw stored", deflated(text, 0)},
        {"raw fixed", deflated("abcabcabcabc", 9)},
        {"raw dynamic", deflated(text, 9)},
        {"raw blocks", deflated(many, 1)},
        {"raw long", deflated(std::string(300000, 'x') + many, 9)},
        {"raw empty", deflated("", 6)},
    };
    auto all = seeds;
    all.insert(all.end(), streams.begin(), streams.end());
    // Added last because it needs the long text, which is built after the other archives.
    all.push_back({"bundle long", zipArchive({{.name = "Foo.so", .data = many + many, .method = 8}})});
    for (const auto& [name, bytes] : all) {
        // Names must differ across both lists, since opening a file truncates it and a repeated
        // name would replace the earlier seed. Binary mode keeps newline bytes as they are.
        std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
        file << bytes;
        // A file that failed to open is caught here too, because writing to it leaves the stream
        // in a failed state. Seeds written before it remain.
        if (!file) {
            std::fprintf(stderr, "zip_seeds: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
