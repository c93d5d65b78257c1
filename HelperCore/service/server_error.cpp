/*
 * Words a service error once, when it is built, so that `what` can return a pointer into stored
 * text.
 */
#include "service/server_error.h"

#include "base/overloaded.h"

namespace vorlanti {

namespace {

std::string describe(const ServerError::Case& value) {
    return std::visit(Overloaded{
                          [](const ServerError::SignedOut& c) { return c.refusal.message; },
                          [](const ServerError::Status& c) {
                              return "the server answered HTTP status " + std::to_string(c.code);
                          },
                          [](const ServerError::NotAWebPage& c) {
                              return "the server named " + c.address.absoluteString() +
                                     " as its sign-in page, which is not a web address";
                          },
                          [](const ServerError::TooLarge&) { return std::string("the server's answer is too large"); },
                      },
                      value);
}

} // namespace

// `describe` reads the member because the parameter has already been moved from. This relies on
// the header declaring `value_` before `description_`, as members are initialised in that order.
ServerError::ServerError(Case value) : value_(std::move(value)), description_(describe(value_)) {}

} // namespace vorlanti
