#pragma once

#include <exception>
#include <string>

namespace vorlanti {

// The text a message shows for an error: an InstallError's description, a ServerError's errorDescription,
// otherwise the error's own message. The one place that decides this, so every message words errors alike.
std::string errorText(const std::exception& error);
// The same for a caught error of any type; one that is not a std::exception has no text of its own.
std::string errorText(const std::exception_ptr& error);

} // namespace vorlanti
