#include "models/words.h"

namespace vorlanti {

const Words& Words::of(Platform platform) {
    static const Words mac{
        .computer = "Mac",
        .iconPlace = "the menu bar",
        .loginItems = "macOS's login items",
        .pushService = "Apple's push service",
        .credentialStore = "keychain",
        .fallbackName = "Mac",
    };
    // On Linux the computer's name comes from its host name; the fallback stands only for a system that
    // gives no host name at all.
    static const Words linuxDesktop{
        .computer = "computer",
        .iconPlace = "the panel",
        .loginItems = "the desktop's autostart settings",
        .pushService = "the push service",
        .credentialStore = "keyring",
        .fallbackName = "Linux computer",
    };
    return platform == Platform::linuxDesktop ? linuxDesktop : mac;
}

} // namespace vorlanti
