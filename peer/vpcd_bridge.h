// The PC/SC bridge of the peer: offers the remote card of a channel to a vpcd
// reader as its virtual card, so that any PC/SC program on this machine (or on
// the vpcd host) sees the card in the appliance's slot as a card in a local
// reader.
//
// Per channel, one TCP connection to vpcd (HOST:PORT; vpcd listens, the card
// connects). The bridge connects only while the channel has a card, that is
// once the channel has relayed an answer-to-reset, and reconnects every second
// while vpcd is not there; closing the connection is how vpcd learns that the
// card is gone. On vpcd's requests:
//   ATR          the last answer-to-reset the channel relayed
//   power off    keep (the default): nothing goes to the channel, whose card
//                stays powered and online; the card is only "off for the
//                reader". pass: the channel is switched off (type 92, arg 1)
//   power on     keep: the card is still powered, so no reset: the ATR
//                request that follows is answered at once with the last
//                answer-to-reset; but a card whose last command failed (no
//                answer within the limit, or not T=0) may be in the middle
//                of it, and is reset. pass: the channel is switched on (type 92,
//                arg 0) and reset (type 50, repeated every second while no
//                answer comes, as the service takes a reset within its
//                hold-off after the last one as a longer hold-off); the ATR
//                request that follows is answered once the new answer-to-
//                reset has arrived
//   reset        the channel is reset, in both modes; likewise
//   APDU         one T=0 exchange through the service (t0_exchange of the card
//                client): the answer is the card's data and status word as the
//                card gave them, 9F xx and 61 xx included
// An APDU that no T=0 command can carry (shorter than 4 bytes, longer than
// 261, Lc not matching) is answered 67 00 without reaching the card. A card
// that does not answer within the command limit (30 s by default: the service
// relays no lone NULL byte, so a slow card looks silent), or breaks T=0, ends
// the connection: the reader reports an error and the card is offered again a
// second later. No answer-to-reset within VPCD_ATR_WAIT_MS of a reset (an
// emptied slot) ends it too, until the channel relays one again.
//
// The card leaves the reader (the connection is closed) when its channel goes
// down: at once when the channel reports its card switched off (type 11) or
// the TCP connection it used closes, and when nothing came from it for a
// keep-alive period (VPCD_KEEPALIVE_MS) and VPCD_LINK_SLACK_MS more, except
// while the bridge itself keeps the channel switched off (pass, after a power
// off: a switched-off card sends no keep-alives). It is offered again once the
// channel relays an answer-to-reset; the first keep-alive after such a loss
// asks for one with a reset.
//
// Nothing here waits: sockets are non-blocking and polled by the peer's loop
// (peer::watch), the answers are collected from the packets the peer hands
// over, and tick() runs the deadlines, so one silent card never holds up the
// other channels or the peer.
#pragma once

#include "peer/card_client.h"
#include "peer/peer.h"
#include "peer/vpcd.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel {

inline constexpr int VPCD_RECONNECT_MS = 1000;
// A reset that brought no answer-to-reset is sent again after this long.
inline constexpr int VPCD_RESET_REPEAT_MS = 1000;
// How long a reset may take to bring the answer-to-reset (the service tries
// four power-ups 2 s apart; the bridge repeats its reset every second).
inline constexpr int VPCD_ATR_WAIT_MS = 5000;
// Default limit of one command: long enough for slow cards.
inline constexpr int VPCD_COMMAND_DEFAULT_MS = 30000;
// A channel with a powered card sends a keep-alive at least this often; one
// silent for that long and the slack is down.
inline constexpr int VPCD_KEEPALIVE_MS = 30000;
inline constexpr int VPCD_LINK_SLACK_MS = 1000;

// What the reader's power off does to the channel.
enum class vpcd_power {
    keep, // the slot stays powered; power on answers with the last ATR
    pass, // switched off (type 92 arg 1); power on switches on and resets
};

struct vpcd_options {
    int command_ms = VPCD_COMMAND_DEFAULT_MS;
    vpcd_power power = vpcd_power::keep;
};

// "keep" or "pass". false on anything else.
bool vpcd_parse_power(std::string_view text, vpcd_power& out);

struct vpcd_channel {
    std::int32_t id = 0;
    int port = VPCD_DEFAULT_PORT;
};

// "ID" or "ID=PORT" as given to --pcsc. false on anything else.
bool vpcd_parse_channel(std::string_view text, vpcd_channel& out);

class vpcd_bridge {
  public:
    vpcd_bridge(peer& p, std::string host, std::vector<vpcd_channel> channels,
                vpcd_options options = {});
    ~vpcd_bridge();
    vpcd_bridge(const vpcd_bridge&) = delete;
    vpcd_bridge& operator=(const vpcd_bridge&) = delete;

    // Every packet the peer receives (chained from peer::on_event).
    void packet(const peer_event& e);
    // Runs what is due: connection attempts and answer deadlines. Call after
    // each peer step.
    void tick();
    // Milliseconds until tick has something to do, at most VPCD_RECONNECT_MS.
    int next_due_ms() const;

    // The channel's connection to vpcd is up.
    bool connected(std::int32_t id) const;
    // The channel's last answer-to-reset (empty: no card).
    std::vector<std::uint8_t> atr(std::int32_t id) const;

    std::function<void(const std::string&)> on_note;

  private:
    struct link;
    void note(const link& l, const std::string& text);
    void try_connect(link& l);
    void on_ready(link& l, short revents);
    void drop(link& l, const std::string& why, int retry_ms = VPCD_RECONNECT_MS);
    void flush(link& l);
    void answer(link& l, std::span<const std::uint8_t> payload);
    void process(link& l);
    void on_sim_data(link& l, std::span<const std::uint8_t> payload);
    void card_atr(link& l, std::vector<std::uint8_t> atr);
    void lose_card(link& l, const std::string& why);
    std::int64_t link_lost_at(const link& l) const;
    void rewatch(link& l);
    link* find(std::int32_t id);
    const link* find(std::int32_t id) const;

    peer& p_;
    std::string host_;
    vpcd_options opt_;
    std::vector<std::unique_ptr<link>> links_;
};

} // namespace zel
