// vorlanti-activation-token: asks the Wayland compositor of $WAYLAND_DISPLAY for an activation token, as a
// launcher does before it starts a program, and prints it. Exits 1 when the compositor offers no activation.

#include "xdg-activation-v1-client-protocol.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <wayland-client.h>

namespace {

xdg_activation_v1* activation = nullptr;
std::string token;

void announced(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
        activation = static_cast<xdg_activation_v1*>(
            wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

void removed(void*, wl_registry*, uint32_t) {}

void done(void*, xdg_activation_token_v1*, const char* text) {
    token = text;
}

} // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "vorlanti-activation-token: no Wayland display\n");
        return 1;
    }
    const wl_registry_listener registryListener{announced, removed};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    wl_display_roundtrip(display);
    if (!activation) {
        std::fprintf(stderr, "vorlanti-activation-token: the compositor offers no xdg_activation_v1\n");
        return 1;
    }
    xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
    const xdg_activation_token_v1_listener tokenListener{done};
    xdg_activation_token_v1_add_listener(request, &tokenListener, nullptr);
    xdg_activation_token_v1_commit(request);
    while (token.empty() && wl_display_dispatch(display) != -1) {
    }
    if (token.empty())
        return 1;
    std::printf("%s\n", token.c_str());
    std::fflush(stdout);
    // The token stays valid after this client is gone, for the program it is handed to.
    xdg_activation_token_v1_destroy(request);
    xdg_activation_v1_destroy(activation);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return 0;
}
