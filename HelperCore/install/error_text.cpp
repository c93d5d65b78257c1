/*
 * Words caught errors for messages and tells whether a requested stop ended the work.
 */
#include "install/error_text.h"

#include "base/install_error.h"
#include "service/server_error.h"

namespace vorlanti {

std::string errorText(const std::exception& error) {
    if (const auto* install = dynamic_cast<const InstallError*>(&error))
        return install->description();
    if (const auto* server = dynamic_cast<const ServerError*>(&error))
        return server->errorDescription();
    return error.what();
}

std::string errorText(const std::exception_ptr& error) {
    if (!error)
        return "an unknown error";
    try {
        // Rethrowing is how the pointer's error regains a type to catch.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return "an unknown error";
    }
}

bool stoppedHere(const InstallContext& context) {
    if (!context.stopRequested()) {
        return false;
    }
    // The bare throw needs an error in flight: call this only from a catch handler, or the program
    // terminates.
    try {
        throw;
    } catch (const InstallError& error) {
        return !error.is<InstallError::NotRestored>();
    } catch (...) {
        return true;
    }
}

} // namespace vorlanti
