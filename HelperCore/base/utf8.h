#pragma once

#include <string>
#include <string_view>

namespace vorlanti {

// The text of `bytes` read as UTF-8, with each maximal ill-formed subsequence replaced by U+FFFD.
// Strict: overlong forms, surrogates and values past U+10FFFF are ill-formed, so no byte sequence other than
// the plain ASCII bytes themselves can decode to '.', '/' or any other ASCII character.
std::string decodeUtf8(std::string_view bytes);

} // namespace vorlanti
