#include "archive/inflater.h"
#include "common/zip_writer.h"

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlanti {
namespace {

// Writes deflate streams bit by bit, so that a test can make exactly the header it means.
class BitWriter {
public:
    void bits(std::uint32_t value, unsigned count) { // least significant bit first
        for (unsigned i = 0; i < count; ++i)
            bits_.push_back((value >> i) & 1u);
    }
    void code(std::uint32_t value, unsigned length) { // Huffman codes go top bit first
        for (unsigned i = length; i-- > 0;)
            bits_.push_back((value >> i) & 1u);
    }
    std::string bytes() const {
        std::string out((bits_.size() + 7) / 8, '\0');
        for (std::size_t i = 0; i < bits_.size(); ++i)
            out[i / 8] = static_cast<char>(out[i / 8] | bits_[i] << (i % 8));
        return out;
    }

private:
    std::vector<int> bits_;
};

// The canonical code of each symbol with a non-zero length: symbol -> (code, length).
std::map<unsigned, std::pair<std::uint32_t, unsigned>> canonical(const std::vector<unsigned>& lengths) {
    std::array<unsigned, 17> counts{};
    for (unsigned length : lengths)
        if (length != 0)
            ++counts[length];
    std::array<std::uint32_t, 17> next{};
    std::uint32_t code = 0;
    for (unsigned bits = 1; bits <= 16; ++bits) {
        code = (code + counts[bits - 1]) << 1;
        next[bits] = code;
    }
    std::map<unsigned, std::pair<std::uint32_t, unsigned>> codes;
    for (unsigned symbol = 0; symbol < lengths.size(); ++symbol)
        if (lengths[symbol] != 0)
            codes[symbol] = {next[lengths[symbol]]++, lengths[symbol]};
    return codes;
}

// One literal, a length-3 match, or the end of the block.
struct Symbol {
    unsigned literal = 0;
    std::optional<unsigned> distanceCode; // a match of length 3 (code 257) at this distance code's base
};

struct Dynamic {
    std::vector<unsigned> lengths;   // literal/length code lengths
    std::vector<unsigned> distances; // distance code lengths
    std::vector<Symbol> symbols;
    bool endOfBlock = true; // whether code 256 ends the block
    // Overrides, for headers that break a rule on purpose.
    std::optional<std::vector<unsigned>> codeLengthLengths; // the 19 lengths in symbol order
    std::vector<std::pair<unsigned, unsigned>>
        rawLengthSymbols; // (symbol, extra bits value) replacing the list
};

// A final dynamic block: the code-length code covers exactly the lengths used, each listed without repeats.
std::string dynamicBlock(const Dynamic& block) {
    static constexpr unsigned order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<unsigned> all = block.lengths;
    all.insert(all.end(), block.distances.begin(), block.distances.end());
    std::vector<unsigned> codeLengths(19, 0);
    if (block.codeLengthLengths) {
        codeLengths = *block.codeLengthLengths;
    } else {
        std::vector<unsigned> used;
        for (unsigned length : all)
            if (std::find(used.begin(), used.end(), length) == used.end())
                used.push_back(length);
        std::sort(used.begin(), used.end());
        // A complete code over the used values: as many as possible one bit shorter than the rest.
        unsigned bits = 0;
        while ((1u << bits) < used.size())
            ++bits;
        const unsigned shorter = (1u << bits) - static_cast<unsigned>(used.size());
        for (std::size_t i = 0; i < used.size(); ++i)
            codeLengths[used[i]] = used.size() == 1 ? 1 : i < shorter ? bits - 1 : bits;
    }

    BitWriter out;
    out.bits(1, 1);
    out.bits(2, 2);
    out.bits(static_cast<std::uint32_t>(block.lengths.size() - 257), 5);
    out.bits(static_cast<std::uint32_t>(block.distances.size() - 1), 5);
    out.bits(19 - 4, 4);
    for (unsigned symbol : order)
        out.bits(codeLengths[symbol], 3);
    const auto lengthCode = canonical(codeLengths);
    if (!block.rawLengthSymbols.empty()) {
        for (const auto& [symbol, extra] : block.rawLengthSymbols) {
            out.code(lengthCode.at(symbol).first, lengthCode.at(symbol).second);
            out.bits(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0);
        }
    } else {
        for (unsigned length : all)
            out.code(lengthCode.at(length).first, lengthCode.at(length).second);
    }
    const auto literals = canonical(block.lengths);
    const auto distances = canonical(block.distances);
    for (const Symbol& symbol : block.symbols) {
        if (!symbol.distanceCode) {
            out.code(literals.at(symbol.literal).first, literals.at(symbol.literal).second);
            continue;
        }
        out.code(literals.at(257).first, literals.at(257).second);
        const unsigned code = *symbol.distanceCode;
        out.code(distances.at(code).first, distances.at(code).second);
        out.bits(0, code >= 4 ? (code - 2) / 2 : 0);
    }
    if (block.endOfBlock)
        out.code(literals.at(256).first, literals.at(256).second);
    return out.bytes();
}

// Literal/length lengths for the bytes 0-255, end of block and code 257 that form a complete code.
std::vector<unsigned> completeLengths() {
    std::vector<unsigned> lengths(286, 0);
    for (unsigned i = 0; i < 254; ++i)
        lengths[i] = 8;
    for (unsigned i = 254; i < 258; ++i)
        lengths[i] = 9;
    return lengths;
}

// A fixed-code final block holding the given (code, length) pairs in order.
std::string fixedBlock(const std::vector<std::pair<std::uint32_t, unsigned>>& codes) {
    BitWriter out;
    out.bits(1, 1);
    out.bits(1, 2);
    for (const auto& [value, length] : codes)
        out.code(value, length);
    return out.bytes();
}

constexpr std::pair<std::uint32_t, unsigned> fixedLiteral(unsigned char byte) {
    return byte < 144 ? std::pair{0x30u + byte, 8u} : std::pair{0x190u + byte - 144u, 9u};
}
constexpr std::pair<std::uint32_t, unsigned> fixedEnd{0, 7};

struct Outcome {
    bool whole = false; // the stream ended with nothing left over
    std::string bytes;
    std::vector<std::size_t> chunks; // the produced count of every call that went on or ended
};

Outcome inflateAll(Inflater& inflater, const std::string& stream) {
    inflater.start(std::as_bytes(std::span(stream.data(), stream.size())));
    Outcome outcome;
    std::vector<unsigned char> room(65536);
    for (;;) {
        const Inflater::Result result = inflater.inflate(room);
        if (result.step == Inflater::Step::failed)
            return outcome;
        outcome.bytes.append(reinterpret_cast<const char*>(room.data()), result.produced);
        outcome.chunks.push_back(result.produced);
        if (result.step == Inflater::Step::end) {
            outcome.whole = inflater.left() == 0;
            return outcome;
        }
    }
}

std::vector<std::pair<std::string, std::unique_ptr<Inflater>>> inflaters() {
    std::vector<std::pair<std::string, std::unique_ptr<Inflater>>> all;
    all.emplace_back("zlib", makeZlibInflater());
#if VORLANTI_HAVE_ISAL
    all.emplace_back("ISA-L", makeIsalInflater());
    // The build's own, which hands each stream to one of the two by its size: the cases hold streams on
    // both sides of that size.
    all.emplace_back("by size", makeInflater());
#endif
    return all;
}

std::string sample(std::size_t size) {
    std::string data;
    std::uint32_t state = 3;
    while (data.size() < size) {
        state = state * 1664525u + 1013904223u;
        data += (state >> 28) < 3 ? std::string(1, static_cast<char>(state >> 8))
                                  : "vst3 plugin " + std::to_string(state >> 22);
    }
    data.resize(size);
    return data;
}

// Every stream, through every inflater this build has: the same verdict, and for a whole stream the same
// bytes in the same chunks. A stream that breaks one of the format's finer rules is refused by zlib and may
// be taken by another inflater, which must then give the bytes the symbols spell.
TEST(Inflater, EveryInflaterTakesAndRefusesTheSameStreams) {
    const std::string text = sample(300'000);
    const std::vector<Symbol> abab = {{'a'}, {'b'}, {0, 0}, {0, 1}};

    std::vector<unsigned> noEndOfBlock = completeLengths();
    noEndOfBlock[256] = 0;
    noEndOfBlock[258] = 9; // keeps the code complete without it
    std::vector<unsigned> incompleteLiterals = completeLengths();
    incompleteLiterals[257] = 0;
    std::vector<unsigned> oversubscribedLiterals = completeLengths();
    oversubscribedLiterals[258] = 9;
    std::vector<unsigned> tooManyLengths = completeLengths();
    tooManyLengths.resize(287, 0);
    std::vector<unsigned> incompleteCodeLengths(19, 0);
    incompleteCodeLengths[0] = 2, incompleteCodeLengths[1] = 2, incompleteCodeLengths[8] = 2;
    incompleteCodeLengths[9] = 3;

    struct Case {
        std::string what;
        std::string stream;
        std::optional<std::string> output; // absent when refused
        bool finer = false;                // zlib refuses it; another inflater may take it and give `taken`
        std::optional<std::string> taken = std::nullopt;
    };
    const Case cases[] = {
        {"zlib level 0 (stored blocks)", test::deflated(text, 0), text},
        {"zlib level 1", test::deflated(text, 1), text},
        {"zlib level 9", test::deflated(text, 9), text},
        {"an empty stream", test::deflated("", 6), ""},
        {"a sound dynamic block", dynamicBlock({completeLengths(), {1, 1}, abab}), "abbbbbbb"},
        {"a single one-bit distance code", dynamicBlock({completeLengths(), {1}, {{'x'}, {0, 0}}}), "xxxx"},
        {"no distance codes, literals only", dynamicBlock({completeLengths(), {0}, {{'x'}, {'y'}}}), "xy"},
        {"an incomplete distance code set",
         dynamicBlock({completeLengths(), {2, 2, 2}, {{'x'}, {0, 0}}}),
         {},
         true,
         "xxxx"},
        {"an over-subscribed distance code set", dynamicBlock({completeLengths(), {1, 1, 1}, {{'x'}}}), {}},
        {"an incomplete literal/length code set",
         dynamicBlock({incompleteLiterals, {1, 1}, {{'x'}}}),
         {},
         true,
         "x"},
        {"an over-subscribed literal/length code set",
         dynamicBlock({oversubscribedLiterals, {1, 1}, {{'x'}}}),
         {}},
        {"no end-of-block code", dynamicBlock({noEndOfBlock, {1, 1}, {{'x'}}, false}), {}},
        {"more than 286 literal/length codes", dynamicBlock({tooManyLengths, {1, 1}, {{'x'}}}), {}},
        {"an incomplete code-length code",
         dynamicBlock({.lengths = completeLengths(),
                       .distances = {1, 1},
                       .symbols = {{'x'}},
                       .codeLengthLengths = incompleteCodeLengths}),
         {},
         true,
         "x"},
        {"a repeat with no length before it",
         dynamicBlock({.lengths = completeLengths(),
                       .distances = {1, 1},
                       .symbols = {{'x'}},
                       .codeLengthLengths =
                           std::vector<unsigned>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
                       .rawLengthSymbols = {{16, 0}}}),
         {}},
        {"a repeat past the end of the lengths",
         dynamicBlock({.lengths = completeLengths(),
                       .distances = {1, 1},
                       .symbols = {{'x'}},
                       .codeLengthLengths =
                           std::vector<unsigned>{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                       .rawLengthSymbols = {{8, 0}, {18, 127}, {18, 127}, {18, 127}}}),
         {}},
        {"a distance before the first byte", dynamicBlock({completeLengths(), {1, 1}, {{'x'}, {0, 1}}}), {}},
        {"a fixed block", fixedBlock({fixedLiteral('o'), fixedLiteral('k'), fixedEnd}), "ok"},
        {"fixed literal/length code 286", fixedBlock({fixedLiteral('o'), {0xC6, 8}, fixedEnd}), {}},
        {"fixed distance code 30",
         fixedBlock({fixedLiteral('o'), fixedLiteral('o'), {1, 7}, {30, 5}, fixedEnd}),
         {}},
        {"a stored block whose length does not match its complement",
         std::string("\x01\x03\x00\xfc\xfe"
                     "abc",
                     8),
         {}},
        {"block type 3", std::string("\x07\x00", 2), {}},
        {"bytes after the end", test::deflated("plugin", 6) + "xy", {}},
        {"a truncated stream", test::deflated(text, 6).substr(0, 5000), {}},
        {"no bytes at all", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Outcome> first;
        for (const auto& [name, inflater] : inflaters()) {
            SCOPED_TRACE(name);
            const Outcome outcome = inflateAll(*inflater, c.stream);
            if (c.finer && name != "zlib") {
                if (outcome.whole) {
                    EXPECT_EQ(outcome.bytes, c.taken);
                }
                continue;
            }
            EXPECT_EQ(outcome.whole, c.output.has_value());
            if (c.output && outcome.whole) {
                EXPECT_EQ(outcome.bytes, *c.output);
                for (std::size_t i = 0; i + 1 < outcome.chunks.size(); ++i)
                    EXPECT_EQ(outcome.chunks[i], 65536u) << "chunk " << i;
            }
            if (first && first->whole && outcome.whole) {
                EXPECT_EQ(outcome.chunks, first->chunks);
            }
            first = outcome;
        }
    }
}

TEST(Inflater, ThisBuildsCrc32IsZipsCrc32) {
    const std::string text = sample(1'000'003);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(crc32(0, {bytes, text.size()}), test::crc32Of(text));
    // Continued in pieces as the chunk writer does.
    const std::uint32_t halves = crc32(crc32(0, {bytes, 400'001}), {bytes + 400'001, text.size() - 400'001});
    EXPECT_EQ(halves, test::crc32Of(text));
    EXPECT_EQ(crc32(0, {}), 0u);
}

} // namespace
} // namespace vorlanti
