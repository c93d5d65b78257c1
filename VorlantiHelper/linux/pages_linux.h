#pragma once

#include "desktop.h"

namespace vorlanti {

// Web pages open in the desktop's browser.
class BrowserPages : public Pages {
public:
    void open(const Url& page) override;
};

} // namespace vorlanti
