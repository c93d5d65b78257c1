#pragma once

#include "base/install_context.h"

#include <exception>
#include <string>

namespace vorlanti {

// The text a message shows for an error: an InstallError's description, a ServerError's errorDescription,
// otherwise the error's own message. The one place that decides this, so every message words errors alike.
std::string errorText(const std::exception& error);
// The same for a caught error of any type; one that is not a std::exception has no text of its own.
std::string errorText(const std::exception_ptr& error);

// Whether the error being handled ended a change because of the context's stop request. An undo that failed
// is told all the same: the user must learn where the earlier bundles lie.
bool stoppedHere(const InstallContext& context);

} // namespace vorlanti
