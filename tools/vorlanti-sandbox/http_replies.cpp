/*
 * Turns a status and a JSON value into an httplib response. Error answers go through replyDetail,
 * which wraps the text in an object and hands it to reply for compact, single-line serialization.
 */
#include "http_replies.h"

namespace vorlanti::sandbox {

std::string serialized(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(serialized(body), "application/json");
}

void replyDetail(httplib::Response& res, int status, const std::string& detail) {
    if (status == 204 || status == 304) {
        // These statuses carry no body.
        res.status = status;
        return;
    }
    if (status == 401)
        res.set_header("WWW-Authenticate", "Bearer");
    reply(res, status, json{{"detail", detail}});
}

} // namespace vorlanti::sandbox
