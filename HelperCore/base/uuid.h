#pragma once

#include <string>

namespace vorlanti {

// A fresh random (version 4) UUID in its 36-character upper-case text form, 8-4-4-4-12 hexadecimal digits.
std::string newUuid();

} // namespace vorlanti
