/*
 * Writes each request as JSON through compact, which turns a failed dump into
 * std::invalid_argument, so callers need not know the JSON library's exceptions.
 */
#include "wire/request_bodies.h"

#include "base/hex.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vorlanti {

namespace {

std::string compact(const nlohmann::json& body) {
    try {
        return body.dump();
    } catch (const nlohmann::json::exception& error) {
        throw std::invalid_argument(std::string("the request could not be written (") + error.what() + ")");
    }
}

} // namespace

std::string signInCodeBody(std::string_view hardwareId, std::string_view name) {
    return compact({{"hardware_id", hardwareId}, {"name", name}});
}

std::string tokenPollBody(std::string_view deviceCode) {
    // Both pairs of braces count: a list holding one key-value pair becomes an object, while a
    // single pair of braces would give a two-element array.
    return compact({{"device_code", deviceCode}});
}

std::string installsBody(const std::vector<std::string>& buildIds) {
    return compact({{"build_ids", buildIds}});
}

std::string pushTokenBody(std::span<const std::uint8_t> token) {
    return compact({{"token", lowerHex(token)}});
}

} // namespace vorlanti
