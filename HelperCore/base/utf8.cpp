#include "base/utf8.h"

namespace vorlanti {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool continuation(unsigned char byte) {
    return byte >= 0x80 && byte <= 0xBF;
}

} // namespace

std::string decodeUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The well-formed sequences as the Unicode standard tables them: the lead byte fixes the length and
        // the range of the second byte, which is what excludes overlong forms, surrogates and values past
        // U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        if (length == 0) {
            text += replacement;
            ++i;
            continue;
        }
        // Take as many bytes as still fit the sequence; a sequence cut short is one maximal subpart and
        // becomes one replacement, and the byte that broke it starts afresh.
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const auto byte = static_cast<unsigned char>(bytes[i + taken]);
            const bool fits = taken == 1 ? byte >= low && byte <= high : continuation(byte);
            if (!fits)
                break;
            ++taken;
        }
        if (taken == length)
            text.append(bytes.substr(i, length));
        else
            text += replacement;
        i += taken;
    }
    return text;
}

} // namespace vorlanti
