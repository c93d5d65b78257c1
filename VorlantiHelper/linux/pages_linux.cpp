/*
 * Passes a page's absolute URL, converted to Qt's type, to the desktop's URL handler.
 */
#include "linux/pages_linux.h"

#include <QDesktopServices>
#include <QUrl>

namespace vorlanti {

void BrowserPages::open(const Url& page) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(page.absoluteString())));
}

} // namespace vorlanti
