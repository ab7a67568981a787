// Connects the upward hooks of the lower modules (the link, the SIM port, the
// GPIO driver) to the modules above them, so that no module includes one that
// includes it back. Start-up calls service_hooks_install once, before the
// first link or port is made; test fixtures call it too.
#pragma once

namespace zel {

// Installs every hook. link_bind_failed: what to do when a link's port change
// finds no local port to bind (start-up ends the process); null leaves such a
// link closed.
void service_hooks_install(void (*link_bind_failed)());

} // namespace zel
