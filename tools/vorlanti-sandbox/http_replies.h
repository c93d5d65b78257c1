#pragma once

// How the sandbox answers: a JSON body, or a status with the "detail" that the service's errors carry.

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <string>

namespace vorlanti::sandbox {

using json = nlohmann::json;

// Every answer that is not the happy path: its status and the "detail" the body carries. Handlers throw it;
// the handler wrappers turn it into the answer.
struct Answer {
    int status;
    std::string detail;
};

// Paths and headers may hold any bytes; they are written with U+FFFD rather than failing the answer.
std::string serialized(const json& value);

void reply(httplib::Response& res, int status, const json& body);

// A status with {"detail": ...}; 204 and 304 carry no body, and a 401 names the scheme it wants.
void replyDetail(httplib::Response& res, int status, const std::string& detail);

} // namespace vorlanti::sandbox
