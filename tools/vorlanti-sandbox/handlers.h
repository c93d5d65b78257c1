#pragma once

// How the sandbox's routes run their handlers: the answers they throw become a status and a "detail", and
// the helper API's endpoints first wait out a scripted delay and give way to a scripted failure.

#include "http_replies.h"
#include "request_reading.h"
#include "sandbox_state.h"

#include <functional>
#include <httplib.h>
#include <string_view>

namespace vorlanti::sandbox {

using State = Sandbox::State;
using Handler = std::function<void(State&, const httplib::Request&, httplib::Response&)>;

// Runs a handler and turns the answers it throws into their status and "detail".
httplib::Server::Handler guarded(State& state, Handler handler);

// A handler of the helper API whose next answers may be scripted to wait or to fail.
httplib::Server::Handler endpoint(State& state, std::string_view name, Handler handler);

// The routes of the helper API, of the sign-in page and of the archive downloads.
void serveHelperApi(httplib::Server& http, State& state);
// The routes of the admin API.
void serveAdminApi(httplib::Server& http, State& state);

} // namespace vorlanti::sandbox
