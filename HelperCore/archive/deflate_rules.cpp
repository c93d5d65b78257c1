#include "archive/deflate_rules.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace vorlanti {

namespace {

// The stream's bits, least significant first, through a 64-bit buffer.
class Bits {
public:
    explicit Bits(std::span<const std::byte> input)
        : next_(reinterpret_cast<const std::uint8_t*>(input.data())), end_(next_ + input.size()) {}

    // Fills the buffer to at least 56 bits while eight bytes remain, else with what remains.
    void refill() {
        if (end_ - next_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, next_, 8);
            // Bits above the count repeat the next bytes' own bits, so the next load ORs in the same values.
            buffer_ |= word << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        while (count_ <= 56 && next_ != end_) {
            buffer_ |= static_cast<std::uint64_t>(*next_++) << count_;
            count_ += 8;
        }
    }

    // Whether eight bytes remain, so that refill() leaves at least 56 bits: enough for a length code, its
    // extra bits, a distance code and its extra bits without looking again.
    bool plenty() const { return end_ - next_ >= 8; }

    // Takes `bits` bits that are known to be there.
    std::uint32_t get(unsigned bits) {
        const std::uint32_t value = peek(bits);
        drop(bits);
        return value;
    }

    bool has(unsigned bits) {
        if (count_ < bits)
            refill();
        return count_ >= bits;
    }

    std::uint32_t peek(unsigned bits) const {
        return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << bits) - 1));
    }
    unsigned count() const { return count_; }
    void drop(unsigned bits) {
        buffer_ >>= bits;
        count_ -= bits;
    }

    // Takes `bits` bits (at most 32) into `value`; false when the stream ends first.
    bool take(unsigned bits, std::uint32_t& value) {
        if (!has(bits))
            return false;
        value = peek(bits);
        drop(bits);
        return true;
    }

    // Skips to the next byte boundary and then over `bytes` whole bytes.
    bool skipBytes(std::uint32_t bytes) {
        drop(count_ % 8);
        while (bytes > 0 && count_ >= 8) {
            drop(8);
            --bytes;
        }
        if (bytes == 0)
            return true;
        if (static_cast<std::size_t>(end_ - next_) < bytes)
            return false;
        // The buffer is empty now, but may still hold copies of the skipped bytes above its count.
        buffer_ = 0;
        next_ += bytes;
        return true;
    }

private:
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

constexpr unsigned maxBits = 15;
constexpr unsigned fastBits = 11;

// A canonical Huffman code as zlib accepts it, with a table for codes of up to ten bits and a walk through
// the counts for longer ones.
class Code {
public:
    enum class Kind { codeLengths, lengths, distances };

    // False when zlib would refuse the set: over-subscribed, or incomplete where that is not allowed. No
    // codes at all is allowed for distances (a block of literals only); any distance then fails to decode.
    bool build(const std::uint8_t* lengths, unsigned n, Kind kind) {
        counts_.fill(0);
        for (unsigned i = 0; i < n; ++i)
            ++counts_[lengths[i]];
        unsigned longest = 0;
        for (unsigned bits = 1; bits <= maxBits; ++bits)
            if (counts_[bits] != 0)
                longest = bits;
        fast_.fill(0);
        if (longest == 0)
            return kind == Kind::distances;
        int left = 1;
        for (unsigned bits = 1; bits <= maxBits; ++bits) {
            left = (left << 1) - counts_[bits];
            if (left < 0)
                return false;
        }
        if (left > 0 && (kind == Kind::codeLengths || longest != 1))
            return false;

        std::array<std::uint16_t, maxBits + 2> offsets{};
        for (unsigned bits = 1; bits <= maxBits; ++bits)
            offsets[bits + 1] = static_cast<std::uint16_t>(offsets[bits] + counts_[bits]);
        counts_[0] = 0;
        std::array<std::uint32_t, maxBits + 1> next{};
        std::uint32_t code = 0;
        for (unsigned bits = 1; bits <= maxBits; ++bits) {
            code = (code + counts_[bits - 1]) << 1;
            next[bits] = code;
        }
        for (unsigned symbol = 0; symbol < n; ++symbol) {
            const unsigned bits = lengths[symbol];
            if (bits == 0)
                continue;
            symbols_[offsets[bits]++] = static_cast<std::uint16_t>(symbol);
            const std::uint32_t value = next[bits]++;
            if (bits > fastBits)
                continue;
            // Codes are sent from their top bit down; the table is indexed by the next bits as they arrive.
            std::uint32_t reversed = 0;
            for (unsigned i = 0; i < bits; ++i)
                reversed |= ((value >> i) & 1u) << (bits - 1 - i);
            for (std::uint32_t i = reversed; i < fast_.size(); i += 1u << bits)
                fast_[i] = static_cast<std::uint16_t>(bits << 12 | symbol);
        }
        return true;
    }

    // The next symbol, or -1 for a code with no symbol or a stream that ends inside the code.
    int decode(Bits& bits) const {
        bits.has(maxBits);
        const std::uint16_t entry = fast_[bits.peek(fastBits)];
        if (entry != 0) {
            const unsigned length = entry >> 12;
            if (length > bits.count())
                return -1;
            bits.drop(length);
            return entry & 0xFFF;
        }
        return decodeLong(bits);
    }

    // The same when the buffer is known to hold a whole code.
    int decodeHaving(Bits& bits) const {
        const std::uint16_t entry = fast_[bits.peek(fastBits)];
        if (entry != 0) {
            bits.drop(entry >> 12);
            return entry & 0xFFF;
        }
        return decodeLong(bits);
    }

private:
    int decodeLong(Bits& bits) const {
        // Longer than the table: count through the lengths one bit at a time.
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned length = 1; length <= maxBits && length <= bits.count(); ++length) {
            code |= static_cast<int>(bits.peek(length) >> (length - 1));
            const int count = counts_[length];
            if (code - count < first) {
                bits.drop(length);
                return symbols_[static_cast<std::size_t>(index + code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

    std::array<std::uint16_t, maxBits + 1> counts_{};
    std::array<std::uint16_t, 320> symbols_{};
    std::array<std::uint16_t, 1u << fastBits> fast_{};
};

constexpr std::uint16_t lengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t lengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distanceBase[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                          33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                          1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t distanceExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t codeLengthOrder[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Codes {
    Code lengths;
    Code distances;
};

const Codes& fixedCodes() {
    static const Codes codes = [] {
        Codes made;
        std::array<std::uint8_t, 288> lengths{};
        for (unsigned i = 0; i < 288; ++i)
            lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        made.lengths.build(lengths.data(), 288, Code::Kind::lengths);
        std::array<std::uint8_t, 32> distances{};
        distances.fill(5);
        made.distances.build(distances.data(), 32, Code::Kind::distances);
        return made;
    }();
    return codes;
}

// Reads a dynamic block's header into `codes`; false where zlib would refuse it.
bool readDynamicCodes(Bits& bits, Codes& codes) {
    std::uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!bits.take(5, hlit) || !bits.take(5, hdist) || !bits.take(4, hclen))
        return false;
    const unsigned lengthCount = hlit + 257;
    const unsigned distanceCount = hdist + 1;
    if (lengthCount > 286 || distanceCount > 30)
        return false;

    std::array<std::uint8_t, 19> codeLengths{};
    for (unsigned i = 0; i < hclen + 4; ++i) {
        std::uint32_t length = 0;
        if (!bits.take(3, length))
            return false;
        codeLengths[codeLengthOrder[i]] = static_cast<std::uint8_t>(length);
    }
    Code lengthCode;
    if (!lengthCode.build(codeLengths.data(), 19, Code::Kind::codeLengths))
        return false;

    std::array<std::uint8_t, 286 + 30> lengths{};
    const unsigned total = lengthCount + distanceCount;
    for (unsigned have = 0; have < total;) {
        const int symbol = lengthCode.decode(bits);
        if (symbol < 0)
            return false;
        if (symbol < 16) {
            lengths[have++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t repeated = 0;
        std::uint32_t extra = 0;
        unsigned copies = 0;
        if (symbol == 16) {
            if (have == 0 || !bits.take(2, extra))
                return false;
            repeated = lengths[have - 1];
            copies = 3 + extra;
        } else if (symbol == 17) {
            if (!bits.take(3, extra))
                return false;
            copies = 3 + extra;
        } else {
            if (!bits.take(7, extra))
                return false;
            copies = 11 + extra;
        }
        if (have + copies > total)
            return false;
        for (unsigned i = 0; i < copies; ++i)
            lengths[have++] = repeated;
    }
    if (lengths[256] == 0)
        return false;
    return codes.lengths.build(lengths.data(), lengthCount, Code::Kind::lengths) &&
           codes.distances.build(lengths.data() + lengthCount, distanceCount, Code::Kind::distances);
}

} // namespace

bool followsDeflateRules(std::span<const std::byte> input) {
    Bits bits(input);
    Codes dynamic;
    std::uint64_t produced = 0;
    for (;;) {
        std::uint32_t final = 0, type = 0;
        if (!bits.take(1, final) || !bits.take(2, type))
            return false;
        const Codes* codes = nullptr;
        if (type == 0) {
            std::uint32_t length = 0, complement = 0;
            bits.drop(bits.count() % 8);
            if (!bits.take(16, length) || !bits.take(16, complement) || length != (~complement & 0xFFFF) ||
                !bits.skipBytes(length))
                return false;
            produced += length;
        } else if (type == 1) {
            codes = &fixedCodes();
        } else if (type == 2) {
            if (!readDynamicCodes(bits, dynamic))
                return false;
            codes = &dynamic;
        } else {
            return false;
        }

        while (codes != nullptr && bits.plenty()) {
            // The common case, away from the end of the input: no test for running out of bits.
            bits.refill();
            const int symbol = codes->lengths.decodeHaving(bits);
            if (symbol < 256) {
                if (symbol < 0)
                    return false;
                ++produced;
                continue;
            }
            if (symbol == 256) {
                codes = nullptr;
                break;
            }
            if (symbol > 285)
                return false;
            const unsigned index = static_cast<unsigned>(symbol) - 257;
            const unsigned length = lengthBase[index] + bits.get(lengthExtra[index]);
            const int distanceSymbol = codes->distances.decodeHaving(bits);
            if (distanceSymbol < 0 || distanceSymbol > 29)
                return false;
            if (distanceBase[distanceSymbol] + bits.get(distanceExtra[distanceSymbol]) > produced)
                return false; // before the stream's first byte
            produced += length;
        }
        while (codes != nullptr) {
            bits.refill();
            const int symbol = codes->lengths.decode(bits);
            if (symbol < 0 || symbol > 285)
                return false;
            if (symbol < 256) {
                ++produced;
                continue;
            }
            if (symbol == 256)
                break;
            std::uint32_t extra = 0;
            const unsigned index = static_cast<unsigned>(symbol) - 257;
            if (!bits.take(lengthExtra[index], extra))
                return false;
            const unsigned length = lengthBase[index] + extra;
            const int distanceSymbol = codes->distances.decode(bits);
            if (distanceSymbol < 0 || distanceSymbol > 29)
                return false;
            if (!bits.take(distanceExtra[distanceSymbol], extra))
                return false;
            if (distanceBase[distanceSymbol] + extra > produced)
                return false; // before the stream's first byte
            produced += length;
        }
        if (final != 0)
            return true;
    }
}

} // namespace vorlanti
