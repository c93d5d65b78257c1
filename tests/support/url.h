#pragma once

#include "wire/url.h"

#include <string>

namespace vorlanti::test {

// An address the test knows to be valid.
inline Url url(const std::string& text) {
    return *Url::parse(text);
}

} // namespace vorlanti::test
