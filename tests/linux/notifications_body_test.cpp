/*
 * Checks how the text of a notification body is prepared: with the flag true, angle brackets,
 * ampersands and double quotes become entities, otherwise the text stays unchanged.
 */
#include "linux/notifications_linux.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

TEST(NotificationBody, EscapedOnlyForServersThatReadMarkup) {
    const QString text = "A new build of <b>Ember</b> & \"Tide\" is installed.";
    EXPECT_EQ(BusNotifications::body(text, true),
              "A new build of &lt;b&gt;Ember&lt;/b&gt; &amp; &quot;Tide&quot; is installed.");
    EXPECT_EQ(BusNotifications::body(text, false), text);
}

} // namespace
} // namespace vorlanti
