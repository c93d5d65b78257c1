#include "call_failure.h"

#include "base/cancelled.h"
#include "install/error_text.h"
#include "service/server_error.h"

namespace vorlanti {

CallFailure CallFailure::of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return {Cancelled{}, {}};
    } catch (const ServerError& failure) {
        if (const auto* out = std::get_if<ServerError::SignedOut>(&failure.value())) {
            return {SignedOut{out->refusal}, failure.errorDescription()};
        }
        if (const auto* status = std::get_if<ServerError::Status>(&failure.value())) {
            return {Status{status->code}, failure.errorDescription()};
        }
        // Any other ServerError lands here with its own description; exceptions of other types get
        // theirs from errorText.
        return {Problem{}, failure.errorDescription()};
    } catch (...) {
        return {Problem{}, errorText(std::current_exception())};
    }
}

} // namespace vorlanti
