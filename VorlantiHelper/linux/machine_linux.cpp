/*
 * Finds an identifier and a display name for the computer. The identifier's derivation is left to
 * systemd, while the name is parsed here from an environment-style file before the kernel's host
 * name is tried. Nothing is cached, so each call asks the system again.
 */
#include "linux/machine_linux.h"

#include "base/text_file.h"

#include <limits.h>
#include <string_view>
#include <systemd/sd-id128.h>
#include <unistd.h>

namespace vorlanti {

namespace {

// Fixed for Vorlanti: the service sees the same identifier for a computer in every version of the helper.
constexpr sd_id128_t applicationKey =
    SD_ID128_MAKE(33, 39, f6, fa, 60, 14, 40, 51, 81, 41, ff, c6, da, 81, b5, 84);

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
        // The key must be followed directly by '=', so PRETTY_HOSTNAME_OLD=x is passed over. The
        // size is tested before the index is used.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
            continue;
        line.remove_prefix(key.size() + 1);
        std::string result;
        char quote = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            // Inside single quotes a backslash is an ordinary character, so this case comes before
            // the escape.
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    result += c;
            } else if (c == '\\' && i + 1 < line.size()) {
                result += line[++i];
            } else if (c == '"' || (c == '\'' && quote == 0)) {
                // Opens or closes a quotation. A single quote within double quotes does not get
                // here and is kept: "Lab's PC" gives Lab's PC.
                quote = quote == c ? 0 : c;
            } else if (quote == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '#')) {
                // An unquoted blank or '#' ends the value: My PC without quotes gives My.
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

std::optional<std::string> HostMachine::hardwareId() {
    sd_id128_t id{};
    if (sd_id128_get_machine_app_specific(applicationKey, &id) < 0)
        return std::nullopt;
    char text[SD_ID128_UUID_STRING_MAX];
    return std::string(sd_id128_to_uuid_string(id, text));
}

std::optional<std::string> HostMachine::name() {
    if (const auto info = readText(machineInfoFile_))
        if (auto pretty = value(*info, "PRETTY_HOSTNAME"); pretty && !pretty->empty())
            return *pretty;
    // Zeroed and passed one byte short, so the text stays terminated even if gethostname cuts a
    // long name without ending it.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
        return host;
    return std::nullopt;
}

} // namespace vorlanti
