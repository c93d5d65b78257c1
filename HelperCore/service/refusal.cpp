#include "service/refusal.h"

namespace vorlanti {

namespace {

bool isLowerAscii(char c) {
    return c >= 'a' && c <= 'z';
}

// Length of the leading code "^[a-z]+(-[a-z]+)*: " at the start of the text, or 0 when there is none.
std::size_t leadingCodeLength(std::string_view text) {
    std::size_t i = 0;
    while (true) {
        std::size_t runStart = i;
        while (i < text.size() && isLowerAscii(text[i])) {
            ++i;
        }
        if (i == runStart) {
            return 0; // an empty run: at the start, or after a hyphen
        }
        if (i < text.size() && text[i] == '-') {
            ++i;
            continue;
        }
        break;
    }
    if (text.substr(i, 2) == ": ") {
        return i + 2;
    }
    return 0;
}

std::optional<Url> firstLink(std::string_view message) {
    std::size_t position = 0;
    while (position < message.size()) {
        std::size_t end = message.find(' ', position);
        if (end == std::string_view::npos) {
            end = message.size();
        }
        std::string_view word = message.substr(position, end - position);
        position = end + 1;
        if (!word.starts_with("https://") && !word.starts_with("http://")) {
            continue;
        }
        auto trimmable = [](char c) { return c == '.' || c == ',' || c == ';' || c == ')'; };
        while (!word.empty() && trimmable(word.front())) {
            word.remove_prefix(1);
        }
        while (!word.empty() && trimmable(word.back())) {
            word.remove_suffix(1);
        }
        return Url::parse(word); // only the first address counts, whether or not it parses
    }
    return std::nullopt;
}

} // namespace

Refusal::Refusal(std::string_view text)
    : message(text.substr(leadingCodeLength(text))), link(firstLink(message)) {}

} // namespace vorlanti
