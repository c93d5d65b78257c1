#pragma once

#include <stdexcept>

namespace vorlanti {

// Thrown when a caller's stop token asked an operation to end before it finished. Whatever the operation had
// begun is abandoned; nothing it would have produced is returned.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("the operation was cancelled") {}
};

} // namespace vorlanti
