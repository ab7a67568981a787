// The channel table, and the cipher key the links take from the settings.
#include "service/cli.h"

namespace zel {

namespace {

// Indexed by channel index 1..MAX_CHANNELS, so slot 0 is never used; static storage starts every
// slot null.
cli* g_table[MAX_CHANNELS + 1];

} // namespace

const char* link_cipher() {
    const char* k = g_settings.cipher_key;
    // An empty key counts as no cipher, same as none.
    return (k != nullptr && k[0] != '\0') ? k : nullptr;
}

void channel_table_clear() {
    for (auto& slot : g_table)
        slot = nullptr;
}

int channel_register(int index, cli* c) {
    if (index < 1 || index > MAX_CHANNELS)
        return -1;
    // A slot held by another record is refused with -1; registering the same record again just
    // returns its index.
    if (g_table[index] != nullptr && g_table[index] != c)
        return -1;
    g_table[index] = c;
    return index;
}

void channel_unregister(cli* c) {
    if (channel_by_index(c->index) == c)
        g_table[c->index] = nullptr;
}

cli* channel_by_index(int index) {
    if (index < 1 || index > MAX_CHANNELS)
        return nullptr;
    cli* c = g_table[index];
    // A record whose own index no longer matches its slot is not returned.
    return (c != nullptr && c->index == index) ? c : nullptr;
}

cli* channel_by_id(int id) {
    // Linear scan returning the first channel with a matching id.
    for (int i = 1; i <= MAX_CHANNELS; ++i)
        if (g_table[i] != nullptr && g_table[i]->id == id)
            return g_table[i];
    return nullptr;
}

} // namespace zel
