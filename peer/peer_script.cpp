// Script commands of the peer program. See PEER_SCRIPT_HELP for the language.
#include "peer/peer_script.h"
#include "peer/card_client.h"
#include "peer/peer_status.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zel {

// Printed after the option text by usage through its last %s.
const char* const PEER_SCRIPT_HELP =
    "Script commands (one per line; blank lines and lines starting with # are skipped):\n"
    "  wait TYPE ID [seq=N] [arg=N] [data=HEX] [MS]\n"
    "      wait up to MS (default 5000) for a correctly signed packet of TYPE from\n"
    "      channel ID (* for any channel) that was not taken by an earlier wait.\n"
    "      TYPE is a name (simdata keepalive poweron off reset reboot disable enable\n"
    "      netcheck query reply singleport) or 'type N' (N a number or a name).\n"
    "      Duplicate SIM data (same seq within 2 s) never matches.\n"
    "  expect simdata ID HEX [MS]\n"
    "      the next SIM data from ID (not taken yet) must carry exactly HEX.\n"
    "  expect none TYPE ID MS\n"
    "      no packet of TYPE from ID may arrive within MS.\n"
    "  send simdata ID HEX [seq=N] [--twice]\n"
    "      SIM data (type 0) with the channel's next sequence number (from 1) or seq=N;\n"
    "      --twice sends the same bytes again 20 ms later, as the client repeats.\n"
    "  send keepalive|reset|reboot|query|singleport ID\n"
    "      types 1, 50, 60, 200, 202 (seq = ID).\n"
    "  send disable ID ARG      type 92 with arg ARG (0 enables the channel).\n"
    "  send netcheck ID SEQ HEX type 100 with seq SEQ and payload HEX (normally 8 bytes).\n"
    "  send type T ID [seq=N] [arg=N] [data=HEX] [--twice]\n"
    "      any header: type T (number or name), seq N (default ID), arg N (default 1).\n"
    "  sleep MS                 serve (answer, record) for MS milliseconds.\n"
    "  clear                    forget every packet received so far.\n"
    "  print table|events|status\n"
    "      the channel table, the packets not taken by a wait, or the status table\n"
    "      (as serve --status prints it).\n"
    "  echo TEXT                print TEXT.\n"
    "  quit                     end the script (exit status 0).\n"
    "Card commands: T=0 exchanges with a channel's SIM card through SIM data. Each\n"
    "prints one line ending in rtt=Nms (round trip of the last command sent; for atr\n"
    "the time from the reset or from the start of the wait), the longer ones also\n"
    "total=Nms. MS (default 5000) bounds each exchange.\n"
    "  atr ID [reset] [MS]      the card's answer-to-reset (one received before counts),\n"
    "      after a reset (type 50) when asked: 'atr ID HEX T=0 TA1=.. hist=.. rtt=Nms'.\n"
    "  iccid ID [MS]            SELECT 3F00, 2FE2, READ BINARY 10: 'iccid ID DIGITS ...'.\n"
    "  imsi ID [MS]             SELECT 7F20, 6F07, READ BINARY 9: 'imsi ID DIGITS ...'.\n"
    "  gsm ID RANDHEX [MS]      SELECT 7F20, RUN GSM ALGORITHM with the 16-byte RAND,\n"
    "      GET RESPONSE: 'gsm ID sres=HEX kc=HEX ...'.\n"
    "  apdu ID HEX [LE [MS]] [sw=XXXX]\n"
    "      one command (header and data) as given, no GET RESPONSE; LE is the number\n"
    "      of data bytes the card sends (default: P3 without data, 0 with data):\n"
    "      'apdu ID sw=XXXX data=HEX|- rtt=Nms'; sw= fails on another status word.\n"
    "      Card commands fail on a timeout, on a byte that breaks T=0 and (but for\n"
    "      apdu) on an unexpected status word, shown in hex.\n"
    "Packets go to the channel's last known address or TCP connection, so a channel\n"
    "must have sent a correctly signed packet first. HEX is pairs of hex digits, or -\n"
    "for no bytes. Numbers may be decimal or 0x hexadecimal. A failed wait, expect,\n"
    "send or card command prints why and ends the program with status 1; a bad line\n"
    "with status 2.\n";

namespace {

// Splits on spaces, tabs, CR and LF, dropping empty words. The views point into line, which must
// outlive them. "  wait  simdata 5\r" gives "wait", "simdata", "5"; a blank line gives no words,
// which the dispatcher skips.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() &&
               (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) {
            ++i;
        }
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
               line[i] != '\n') {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// Base 0 accepts decimal, 0x hexadecimal and, from a leading 0, octal: "0x10" gives 16, while "08"
// fails because parsing stops at '8'. The copy supplies the terminating NUL that strtoll needs.
// errno catches a number too large for long long, and lo and hi bound the result.
bool parse_number(std::string_view text, long long lo, long long hi, long long& out) {
    std::string s(text);
    if (s.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// A channel id, or '*' (any): nullopt in any.
bool parse_id(std::string_view text, std::optional<std::int32_t>& id) {
    if (text == "*") {
        id.reset();
        return true;
    }
    long long v = 0;
    // Any 32-bit signed value is a valid channel id.
    if (!parse_number(text, INT32_MIN, INT32_MAX, v)) {
        return false;
    }
    id = static_cast<std::int32_t>(v);
    return true;
}

// A name takes precedence over a number; a negative result from peer_type_by_name is treated as an
// unknown name. Otherwise a number from 0 to 65535 is accepted.
bool parse_type(std::string_view text, int& type) {
    type = peer_type_by_name(text);
    if (type >= 0) {
        return true;
    }
    long long v = 0;
    if (!parse_number(text, 0, 65535, v)) {
        return false;
    }
    type = static_cast<int>(v);
    return true;
}

// The criteria of one wait or expect, or the header fields of one send; an empty optional means
// "any" or "default". type stays -1 until parsed. matches compares only type & 0xff, so "type 258"
// matches packets of type 2.
struct filter {
    int type = -1;
    std::optional<std::int32_t> id;
    std::optional<std::uint32_t> seq;
    std::optional<std::uint16_t> arg;
    std::optional<std::vector<std::uint8_t>> data;
    int timeout_ms = PEER_WAIT_DEFAULT_MS;
    bool twice = false;
};

// Reads "TYPE ID" or "type T ID" from words[pos...], advancing pos.
bool parse_type_and_id(const std::vector<std::string_view>& w, std::size_t& pos, filter& f,
                       std::string& message) {
    // The "type" word is optional, so "wait type 0 5" and "wait simdata 5" parse alike.
    if (pos < w.size() && w[pos] == "type") {
        ++pos;
    }
    if (pos >= w.size()) {
        message = "missing type";
        return false;
    }
    if (!parse_type(w[pos], f.type)) {
        message = "bad type '" + std::string(w[pos]) + "'";
        return false;
    }
    ++pos;
    // The message tells a missing id apart from one that does not parse.
    if (pos >= w.size() || !parse_id(w[pos], f.id)) {
        message = pos >= w.size() ? "missing channel id" : "bad channel id";
        return false;
    }
    ++pos;
    return true;
}

// Reads the optional seq=, arg=, data=, --twice and a bare timeout.
bool parse_options(const std::vector<std::string_view>& w, std::size_t pos, filter& f,
                   bool allow_timeout, bool allow_twice, std::string& message) {
    // Options may come in any order, and a later one replaces an earlier one of the same kind. A
    // bare number is a timeout only where allowed; elsewhere it is "unexpected".
    for (; pos < w.size(); ++pos) {
        std::string_view o = w[pos];
        long long v = 0;
        if (o.starts_with("seq=")) {
            // The range lets a negative seq wrap: seq=-1 becomes 4294967295.
            if (!parse_number(o.substr(4), INT32_MIN, UINT32_MAX, v)) {
                message = "bad seq";
                return false;
            }
            f.seq = static_cast<std::uint32_t>(v);
        } else if (o.starts_with("arg=")) {
            if (!parse_number(o.substr(4), 0, 65535, v)) {
                message = "bad arg";
                return false;
            }
            f.arg = static_cast<std::uint16_t>(v);
        } else if (o.starts_with("data=")) {
            std::vector<std::uint8_t> bytes;
            if (!peer_parse_hex(o.substr(5), bytes)) {
                message = "bad hex";
                return false;
            }
            f.data = std::move(bytes);
        } else if (allow_twice && o == "--twice") {
            f.twice = true;
        } else if (allow_timeout && parse_number(o, 0, INT32_MAX, v)) {
            f.timeout_ms = static_cast<int>(v);
        } else {
            message = "unexpected '" + std::string(o) + "'";
            return false;
        }
    }
    return true;
}

// Badly signed packets and duplicate SIM data never match, whatever the filter. A criterion left
// empty matches any value.
bool matches(const filter& f, const peer_event& e) {
    return e.sig_ok && !e.duplicate && e.type == (f.type & 0xff) && (!f.id || e.id == *f.id) &&
           (!f.seq || e.seq == *f.seq) && (!f.arg || e.arg == *f.arg) &&
           (!f.data || e.payload == *f.data);
}

std::string describe(const filter& f) {
    std::string s = "type " + std::to_string(f.type);
    // The name is added only when the type number has one.
    if (const char* name = peer_type_name(f.type)) {
        s += " (" + std::string(name) + ")";
    }
    s += " from " + (f.id ? std::to_string(*f.id) : std::string("any channel"));
    if (f.seq) {
        s += " seq=" + std::to_string(*f.seq);
    }
    if (f.arg) {
        s += " arg=" + std::to_string(*f.arg);
    }
    if (f.data) {
        s += " data=" + peer_hex(*f.data);
    }
    return s;
}

// Why nothing matched: badly signed packets from the channel are the usual reason.
std::string hint(const peer& p, const filter& f) {
    // Counts every badly signed packet still kept from the channel, or from all channels for '*',
    // to explain why a wait found nothing.
    int bad = 0;
    for (const auto& e : p.events()) {
        if (!e.sig_ok && (!f.id || e.id == *f.id)) {
            ++bad;
        }
    }
    return bad ? " (" + std::to_string(bad) + " badly signed packet(s) arrived: key mismatch?)"
               : std::string();
}

script_status run_wait(peer& p, const std::vector<std::string_view>& w, std::string& message) {
    filter f;
    // pos starts past the word "wait".
    std::size_t pos = 1;
    if (!parse_type_and_id(w, pos, f, message) || !parse_options(w, pos, f, true, false, message)) {
        return script_status::bad;
    }
    if (p.wait_for([&](const peer_event& e) { return matches(f, e); }, f.timeout_ms)) {
        return script_status::ok;
    }
    // A stop signal during the wait makes the script end with status 0 instead of reporting a
    // failed wait.
    if (p.stopped()) {
        return script_status::quit;
    }
    message = "no " + describe(f) + " within " + std::to_string(f.timeout_ms) + " ms" + hint(p, f);
    return script_status::failed;
}

script_status run_expect(peer& p, const std::vector<std::string_view>& w, std::string& message) {
    filter f;
    // The filter has no payload unless data= is given, so the next SIM data from the channel is
    // taken whatever it carries. A wrong payload then fails at once instead of being skipped.
    if (w.size() >= 2 && w[1] == "simdata") {
        f.type = 0;
        // '*' parses but leaves f.id empty, so it is refused here.
        if (w.size() < 4 || !parse_id(w[2], f.id) || !f.id) {
            message = "expect simdata needs a channel id and HEX";
            return script_status::bad;
        }
        std::vector<std::uint8_t> want;
        if (!peer_parse_hex(w[3], want)) {
            message = "bad hex";
            return script_status::bad;
        }
        if (!parse_options(w, 4, f, true, false, message)) {
            return script_status::bad;
        }
        auto e = p.wait_for([&](const peer_event& ev) { return matches(f, ev); }, f.timeout_ms);
        if (!e) {
            if (p.stopped()) {
                return script_status::quit;
            }
            message = "no SIM data from " + std::to_string(*f.id) + " within " +
                      std::to_string(f.timeout_ms) + " ms" + hint(p, f);
            return script_status::failed;
        }
        if (e->payload != want) {
            message = "SIM data from " + std::to_string(*f.id) + " seq=" + std::to_string(e->seq) +
                      " is " + peer_hex(e->payload) + ", expected " + peer_hex(want);
            return script_status::failed;
        }
        return script_status::ok;
    }
    // Success means the whole timeout passed with no match; a missing MS falls back to the default
    // timeout. A match fails the line and shows the packet.
    if (w.size() >= 2 && w[1] == "none") {
        std::size_t pos = 2;
        if (!parse_type_and_id(w, pos, f, message) ||
            !parse_options(w, pos, f, true, false, message)) {
            return script_status::bad;
        }
        auto e = p.wait_for([&](const peer_event& ev) { return matches(f, ev); }, f.timeout_ms);
        if (e) {
            message = "unexpected " + describe(f) + ": " + peer_event_line(*e);
            return script_status::failed;
        }
        // A stop during the quiet period ends the script rather than counting as success.
        return p.stopped() ? script_status::quit : script_status::ok;
    }
    message = "expect simdata or expect none";
    return script_status::bad;
}

script_status run_send(peer& p, const std::vector<std::string_view>& w, std::string& message) {
    if (w.size() < 3) {
        message = "send needs a message and a channel id";
        return script_status::bad;
    }
    const std::string_view what = w[1];
    std::optional<std::int32_t> id;
    // For "send type", w[2] is the type, not the id, so the id is parsed later by
    // parse_type_and_id.
    if (what != "type") {
        if (!parse_id(w[2], id) || !id) {
            message = "bad channel id";
            return script_status::bad;
        }
    }
    int n = -1;
    // Requires the exact word count, so extra words after the fixed sends are rejected.
    auto exact = [&](std::size_t count) {
        if (w.size() != count) {
            message = "wrong number of words for send " + std::string(what);
            return false;
        }
        return true;
    };
    if (what == "simdata") {
        std::vector<std::uint8_t> data;
        if (w.size() < 4 || !peer_parse_hex(w[3], data)) {
            message = "send simdata needs HEX";
            return script_status::bad;
        }
        filter f;
        if (!parse_options(w, 4, f, false, true, message)) {
            return script_status::bad;
        }
        n = f.seq ? p.send_sim_data_seq(*id, *f.seq, data, f.twice)
                  : p.send_sim_data(*id, data, f.twice);
    } else if (what == "keepalive" || what == "reset" || what == "reboot" || what == "query" ||
               what == "singleport") {
        if (!exact(3)) {
            return script_status::bad;
        }
        // Value-initialised, so arg and payload keep seal_args' initial values. seq is the channel
        // id, as the help specifies.
        seal_args a{};
        a.id = *id;
        a.key = p.config().key;
        // Each of the five names accepted above is a type name, so the lookup yields a valid type.
        a.type = static_cast<msg_type>(peer_type_by_name(what));
        a.seq = static_cast<std::uint32_t>(*id);
        n = p.send_packet(*id, a);
    } else if (what == "disable") {
        long long arg = 0;
        if (!exact(4) || !parse_number(w[3], 0, 65535, arg)) {
            message = "send disable needs ID and ARG (0..65535)";
            return script_status::bad;
        }
        n = p.send_disable(*id, static_cast<std::uint16_t>(arg));
    } else if (what == "netcheck") {
        long long seq = 0;
        std::vector<std::uint8_t> data;
        // The seq range matches parse_options, so a negative SEQ wraps to a 32-bit value.
        if (!exact(5) || !parse_number(w[3], INT32_MIN, UINT32_MAX, seq) ||
            !peer_parse_hex(w[4], data)) {
            message = "send netcheck needs ID SEQ HEX";
            return script_status::bad;
        }
        n = p.send_net_check(*id, static_cast<std::uint32_t>(seq), data);
    } else if (what == "type") {
        // pos = 1 lets parse_type_and_id skip the word "type" at w[1] and read T and ID.
        filter f;
        std::size_t pos = 1;
        if (!parse_type_and_id(w, pos, f, message) ||
            !parse_options(w, pos, f, false, true, message)) {
            return script_status::bad;
        }
        if (!f.id) {
            message = "send needs one channel id";
            return script_status::bad;
        }
        // Set so the error message below can name the channel, since id was not parsed earlier on
        // this path.
        id = f.id;
        seal_args a{};
        a.id = *f.id;
        a.key = p.config().key;
        a.type = static_cast<msg_type>(f.type);
        a.seq = f.seq ? *f.seq : static_cast<std::uint32_t>(*f.id);
        // Unlike the fixed sends, a raw header defaults arg to 1.
        a.arg = f.arg ? *f.arg : 1;
        if (f.data) {
            a.payload = *f.data;
        }
        n = p.send_packet(*f.id, a, f.twice);
    } else {
        message = "unknown message '" + std::string(what) + "'";
        return script_status::bad;
    }
    // A negative result from any of the sends is a failure, and the peer's error text explains it.
    if (n < 0) {
        message = "send " + std::string(what) + " to " + std::to_string(*id) + ": " + p.error();
        return script_status::failed;
    }
    return script_status::ok;
}

// A channel id for a card command: one channel, not '*'.
bool parse_card_id(const std::vector<std::string_view>& w, std::int32_t& id, std::string& message) {
    // w[0] always exists here because the dispatcher has skipped empty lines.
    std::optional<std::int32_t> v;
    if (w.size() < 2 || !parse_id(w[1], v) || !v) {
        message = std::string(w[0]) + " needs one channel id";
        return false;
    }
    id = *v;
    return true;
}

// Optional trailing timeout at w[pos]; nothing else may follow.
bool parse_card_timeout(const std::vector<std::string_view>& w, std::size_t pos, int& timeout_ms,
                        std::string& message) {
    long long v = 0;
    // At most one word may follow pos, and it must be a timeout from 0 to INT32_MAX. "iccid 5
    // 2000" sets 2000 ms, while "iccid 5 2000 x" is refused.
    if (pos + 1 < w.size() || (pos < w.size() && !parse_number(w[pos], 0, INT32_MAX, v))) {
        message = "unexpected '" + std::string(w[pos < w.size() ? pos : w.size() - 1]) + "'";
        return false;
    }
    if (pos < w.size()) {
        timeout_ms = static_cast<int>(v);
    }
    return true;
}

// rtt is the round trip of the last command; total, when asked for, comes from the client's
// total_ms.
std::string timing(const card_client& c, bool with_total) {
    std::string s = " rtt=" + std::to_string(c.last_rtt_ms()) + "ms";
    if (with_total) {
        s += " total=" + std::to_string(c.total_ms()) + "ms";
    }
    return s;
}

script_status card_failed(const peer& p, const card_client& c, std::string& message) {
    // A stop signal that cut an exchange short ends the script with status 0 instead of a card
    // failure.
    if (p.stopped()) {
        return script_status::quit;
    }
    message = c.error();
    return script_status::failed;
}

script_status run_card(peer& p, const std::vector<std::string_view>& w, std::FILE* out,
                       std::string& message) {
    const std::string_view cmd = w[0];
    std::int32_t id = 0;
    if (!parse_card_id(w, id, message)) {
        return script_status::bad;
    }
    // A new client is made for each card command.
    card_client c(p, id);
    int timeout_ms = CARD_WAIT_DEFAULT_MS;
    // Output begins "CMD ID " and each branch appends its result and timings.
    std::string line = std::string(cmd) + " " + std::to_string(id) + " ";

    if (cmd == "atr") {
        std::size_t pos = 2;
        // The optional "reset" must come right after the id and before the timeout.
        const bool reset = pos < w.size() && w[pos] == "reset";
        if (reset) {
            ++pos;
        }
        if (!parse_card_timeout(w, pos, timeout_ms, message)) {
            return script_status::bad;
        }
        // The reset is sent first, so wait_atr waits for the answer the reset produces.
        if (reset && c.reset() < 0) {
            return card_failed(p, c, message);
        }
        auto atr = c.wait_atr(timeout_ms);
        if (!atr) {
            return card_failed(p, c, message);
        }
        atr_info info;
        std::string why;
        atr_parse(*atr, info, why); // wait_atr returns parsed answers only
        line += peer_hex(*atr) + " " + atr_summary(info) + timing(c, false);
    } else if (cmd == "iccid" || cmd == "imsi") {
        if (!parse_card_timeout(w, 2, timeout_ms, message)) {
            return script_status::bad;
        }
        auto digits = cmd == "iccid" ? c.read_iccid(timeout_ms) : c.read_imsi(timeout_ms);
        if (!digits) {
            return card_failed(p, c, message);
        }
        line += *digits + timing(c, true);
    } else if (cmd == "gsm") {
        std::vector<std::uint8_t> rand;
        // The RAND must be exactly GSM_RAND_LEN bytes, 16 as the message states, for the
        // fixed-size span below.
        if (w.size() < 3 || !peer_parse_hex(w[2], rand) || rand.size() != GSM_RAND_LEN) {
            message = "gsm needs a channel id and a RAND of 16 bytes (32 hex digits)";
            return script_status::bad;
        }
        if (!parse_card_timeout(w, 3, timeout_ms, message)) {
            return script_status::bad;
        }
        auto g = c.run_gsm(std::span<const std::uint8_t, GSM_RAND_LEN>(rand.data(), GSM_RAND_LEN),
                           timeout_ms);
        if (!g) {
            return card_failed(p, c, message);
        }
        line += "sres=" + peer_hex(g->sres) + " kc=" + peer_hex(g->kc) + timing(c, true);
    } else { // apdu
        std::vector<std::uint8_t> apdu;
        if (w.size() < 3 || !peer_parse_hex(w[2], apdu)) {
            message = "apdu needs a channel id and HEX";
            return script_status::bad;
        }
        std::optional<std::uint16_t> want;
        std::vector<long long> numbers;
        // After HEX, sw=XXXX may come anywhere, with at most two numbers: the first is LE and the
        // second is MS. "apdu 5 A0A40000023F00 0 3000 sw=9F17" gives LE 0, 3000 ms and an expected
        // 0x9F17; a third number is unexpected.
        for (std::size_t pos = 3; pos < w.size(); ++pos) {
            long long v = 0;
            std::vector<std::uint8_t> sw;
            if (w[pos].starts_with("sw=") && peer_parse_hex(w[pos].substr(3), sw) &&
                sw.size() == 2) {
                // The two bytes form the word high byte first: sw=9000 gives 0x9000.
                want = static_cast<std::uint16_t>(sw[0] << 8 | sw[1]);
            } else if (numbers.size() < 2 && parse_number(w[pos], 0, INT32_MAX, v)) {
                numbers.push_back(v);
            } else {
                message = "unexpected '" + std::string(w[pos]) + "'";
                return script_status::bad;
            }
        }
        // -1 asks transmit for the default LE: P3 without data, 0 with data.
        const int le = numbers.empty() ? -1 : static_cast<int>(numbers[0]);
        if (numbers.size() > 1) {
            timeout_ms = static_cast<int>(numbers[1]);
        }
        auto r = c.transmit(apdu, le, timeout_ms);
        if (!r) {
            return card_failed(p, c, message);
        }
        char sw[8];
        // Four lowercase hex digits, e.g. "9f17".
        std::snprintf(sw, sizeof sw, "%04x", static_cast<unsigned>(r->sw()));
        line += std::string("sw=") + sw + " data=" + (r->data.empty() ? "-" : peer_hex(r->data)) +
                timing(c, false);
        // The response line is printed before the failure, so the output still shows what the card
        // answered.
        if (want && *want != r->sw()) {
            std::fprintf(out, "%s\n", line.c_str());
            std::fflush(out);
            char expected[8];
            std::snprintf(expected, sizeof expected, "%04x", static_cast<unsigned>(*want));
            message = "status word " + std::string(sw) + " from channel " + std::to_string(id) +
                      ", expected " + expected;
            return script_status::failed;
        }
    }
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
    return script_status::ok;
}

} // namespace

// Splits the line into words and hands the command to its runner. Any other result than ok from a
// runner is passed back to the caller, which ends the script.
script_status peer_script_command(peer& p, std::string_view line, std::FILE* out,
                                  std::string& message) {
    const auto w = split_words(line);
    // A first word beginning with # marks a comment, even with leading blanks or no space after #.
    if (w.empty() || w[0].starts_with("#")) {
        return script_status::ok;
    }
    const std::string_view cmd = w[0];
    if (cmd == "wait") {
        return run_wait(p, w, message);
    }
    if (cmd == "expect") {
        return run_expect(p, w, message);
    }
    if (cmd == "send") {
        return run_send(p, w, message);
    }
    if (cmd == "atr" || cmd == "iccid" || cmd == "imsi" || cmd == "gsm" || cmd == "apdu") {
        return run_card(p, w, out, message);
    }
    if (cmd == "sleep") {
        long long ms = 0;
        if (w.size() != 2 || !parse_number(w[1], 0, INT32_MAX, ms)) {
            message = "sleep needs MS";
            return script_status::bad;
        }
        p.run_for(static_cast<int>(ms));
        return p.stopped() ? script_status::quit : script_status::ok;
    }
    // Only the exact word counts are accepted; "clear x" or "print foo" falls through to "unknown
    // command".
    if (cmd == "clear" && w.size() == 1) {
        p.clear_events();
        return script_status::ok;
    }
    if (cmd == "print" && w.size() == 2 && w[1] == "table") {
        std::fputs(p.table_text().c_str(), out);
        std::fflush(out);
        return script_status::ok;
    }
    if (cmd == "print" && w.size() == 2 && w[1] == "status") {
        std::fputs(peer_status_table(p).c_str(), out);
        std::fflush(out);
        return script_status::ok;
    }
    if (cmd == "print" && w.size() == 2 && w[1] == "events") {
        for (const auto& e : p.events()) {
            if (!e.consumed) {
                std::fprintf(out, "%s\n", peer_event_line(e).c_str());
            }
        }
        std::fflush(out);
        return script_status::ok;
    }
    if (cmd == "echo") {
        // Since only whitespace can precede the first word, the first "echo" in the line is the
        // command. Text after it keeps its inner spacing: "echo   a  b" prints "a  b".
        std::size_t at = line.find("echo") + 4;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        std::string text(line.substr(at));
        // Trailing CR and LF are dropped, so scripts with CRLF line ends echo cleanly.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        std::fprintf(out, "%s\n", text.c_str());
        std::fflush(out);
        return script_status::ok;
    }
    if (cmd == "quit" && w.size() == 1) {
        return script_status::quit;
    }
    // The whole line is quoted so that a misspelled or malformed command shows in full.
    message = "unknown command '" + std::string(line) + "'";
    return script_status::bad;
}

} // namespace zel
