#include "linux/machine_linux.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string_view>
#include <unistd.h>

namespace vorlanti::Host {

namespace {

// Fixed for Vorlanti: the service sees the same identifier for a computer in every version of the helper.
constexpr std::array<unsigned char, 16> applicationKey = {0x33, 0x39, 0xf6, 0xfa, 0x60, 0x14, 0x40, 0x51,
                                                          0x81, 0x41, 0xff, 0xc6, 0xda, 0x81, 0xb5, 0x84};

std::optional<std::string> readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The machine id's 16 bytes: 32 hexadecimal digits and an optional newline. Anything else, the all-zero id
// and "uninitialized" included, is no id.
std::optional<std::array<unsigned char, 16>> machineId(std::string text) {
    if (text.ends_with('\n'))
        text.pop_back();
    if (text.size() != 32)
        return std::nullopt;
    std::array<unsigned char, 16> id{};
    bool zero = true;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const int high = hexDigit(text[2 * i]), low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        id[i] = static_cast<unsigned char>(high << 4 | low);
        zero = zero && id[i] == 0;
    }
    if (zero)
        return std::nullopt;
    return id;
}

// The value of `key` in an environment-style file, with shell-like quoting undone.
std::optional<std::string> value(const std::string& text, std::string_view key) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        line.remove_prefix(key.size() + 1);
        std::string result;
        char quote = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    result += c;
            } else if (c == '\\' && i + 1 < line.size()) {
                result += line[++i];
            } else if (c == '"' || (c == '\'' && quote == 0)) {
                quote = quote == c ? 0 : c;
            } else if (quote == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '#')) {
                break;
            } else {
                result += c;
            }
        }
        return result;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> hardwareId(const std::filesystem::path& machineIdFile) {
    const std::optional<std::string> text = readText(machineIdFile);
    if (!text)
        return std::nullopt;
    const auto id = machineId(*text);
    if (!id)
        return std::nullopt;

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), id->data(), static_cast<int>(id->size()), applicationKey.data(),
              applicationKey.size(), digest.data(), &length) ||
        length < 16)
        return std::nullopt;
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);

    std::string uuid;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            uuid += '-';
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        uuid += hex;
    }
    return uuid;
}

std::optional<std::string> name(const std::filesystem::path& machineInfoFile) {
    if (const auto info = readText(machineInfoFile))
        if (auto pretty = value(*info, "PRETTY_HOSTNAME"); pretty && !pretty->empty())
            return *pretty;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
        return host;
    return std::nullopt;
}

} // namespace vorlanti::Host
