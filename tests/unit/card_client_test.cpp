// The peer's T=0 card client against a fake channel: a UDP socket on loopback
// that speaks the wire format as a channel does, in front of a small scripted GSM
// card whose answers come back the way the channel relays a card's bytes (no INS
// for a command whose data the channel held back, INS + data + status for a
// reading command, RUN GSM ALGORITHM as 88 and then 60 9F 0C), optionally split
// into several packets, with NULL bytes, repeated with the same seq, or lost.
#include "peer/card_client.h"
#include "peer/peer.h"
#include "peer/peer_script.h"
#include "proto/cli_packet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::int32_t ID = 1005;
constexpr const char* KEY = "729";

bytes hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ') {
            compact += c;
        }
    }
    bytes out;
    EXPECT_TRUE(zel::peer_parse_hex(compact, out)) << text;
    return out;
}

std::int64_t mono_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ICCID 89860012345678901234 and IMSI 001011234500005 as the card files hold them.
const bytes ICCID_FILE = hex("98 68 00 21 43 65 87 09 21 43");
const bytes IMSI_FILE = hex("08 09 10 10 21 43 05 00 50");
const bytes ATR = hex("3b 99 18 00 11 88 22 33 44 55 66 77 60");

// How the fake channel relays the card's answers.
struct relay_mode {
    std::size_t split_at = 0; // a packet longer than this is cut after this many bytes
    bool null_first = false;  // a NULL byte 60 in front of every answer
    bool mute = false;        // the card never answers
    bool drop_tail = false;   // the last packet of every answer is lost
    bool repeat = true;       // every packet sent again with the same seq
    const char* name = "";
};

// A GSM card as seen through the channel: takes one whole command, returns the
// packets the channel would relay.
class fake_card {
  public:
    std::map<std::uint16_t, bytes> files = {{0x2FE2, ICCID_FILE}, {0x6F07, IMSI_FILE}};
    std::map<std::uint8_t, std::vector<bytes>> answer_for_ins; // fixed answers by INS

    std::vector<bytes> answer(const bytes& c) {
        if (c.size() < 5) {
            return {};
        }
        if (auto it = answer_for_ins.find(c[1]); it != answer_for_ins.end()) {
            return it->second;
        }
        if (c[0] != 0xA0) {
            return {hex("6e00")};
        }
        const std::uint8_t p3 = c[4];
        switch (c[1]) {
        case 0xA4: { // the channel held 3F 00 until the card's A4, which it keeps
            if (p3 != 2 || c.size() != 7) {
                return {hex("6700")};
            }
            const std::uint16_t fid = static_cast<std::uint16_t>(c[5] << 8 | c[6]);
            if (fid == 0x3F00 || fid == 0x7F20) {
                ef_ = 0;
                response_ = dir_description(fid);
                return {hex("9f16")};
            }
            if (files.count(fid) == 0) {
                return {hex("9404")};
            }
            ef_ = fid;
            response_ = hex("0000000a2fe204000a0a0a01020000");
            return {hex("9f0f")};
        }
        case 0xC0:
            if (response_.empty()) {
                return {hex("6f00")};
            }
            if (p3 > response_.size()) {
                return {hex("6700")};
            }
            return {reading(0xC0, bytes(response_.begin(), response_.begin() + p3))};
        case 0xB0: {
            response_.clear();
            if (ef_ == 0) {
                return {hex("9400")};
            }
            const bytes& f = files[ef_];
            if (p3 > f.size()) {
                return {hex("6700")};
            }
            return {reading(0xB0, bytes(f.begin(), f.begin() + p3))};
        }
        case 0x88: { // the channel relays the lone 88 and releases the RAND later
            if (p3 != 16 || c.size() != 21) {
                return {hex("6700")};
            }
            response_.clear();
            for (int i = 0; i < 4; ++i) {
                response_.push_back(c[5 + i] ^ 0xA5); // SRES
            }
            response_.insert(response_.end(), c.begin() + 13, c.end()); // Kc
            return {hex("88"), hex("60 9f 0c")};
        }
        default:
            return {hex("6d00")};
        }
    }

    static bytes dir_description(std::uint16_t fid) {
        bytes d(22, 0);
        d[2] = 0x60; // free memory 60c0: data bytes that look like NULL and INS
        d[3] = 0xC0;
        d[4] = static_cast<std::uint8_t>(fid >> 8);
        d[5] = static_cast<std::uint8_t>(fid);
        d[6] = fid == 0x3F00 ? 1 : 2;
        d[13] = 0x13;
        return d;
    }

  private:
    static bytes reading(std::uint8_t ins, const bytes& data) {
        bytes out = data;
        out.insert(out.begin(), ins);
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }

    std::uint16_t ef_ = 0;
    bytes response_;
};

// A channel on loopback UDP, served by its own thread: announces itself with a
// keep-alive, feeds each new SIM-data payload to the card, sends back its answer
// as SIM-data packets with consecutive seq, and the card's ATR on a reset.
class fake_channel {
  public:
    explicit fake_channel(zel::peer& p) : p_(p) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in me = loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
        send_packet(zel::msg_type::MSG_KEEPALIVE, ID, {});
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_channel() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    fake_channel(const fake_channel&) = delete;
    fake_channel& operator=(const fake_channel&) = delete;

    void set_mode(const relay_mode& m) {
        std::lock_guard lock(mu_);
        mode_ = m;
    }
    template <class F> void with_card(F f) {
        std::lock_guard lock(mu_);
        f(card_);
    }
    // Commands the card got, each once, in order; cleared by the call.
    std::vector<std::string> take_commands() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        out.swap(commands_);
        return out;
    }
    int resets() {
        std::lock_guard lock(mu_);
        return resets_;
    }
    // SIM data the card sends on its own; returns once the peer holds it.
    void unsolicited(const bytes& data) {
        const std::size_t before = p_.channel(ID)->sim_data.size();
        {
            std::lock_guard lock(mu_);
            send_sim_data({data});
        }
        const std::int64_t end = mono_ms() + 2000;
        while (p_.channel(ID)->sim_data.size() == before && mono_ms() < end) {
            p_.step(10);
        }
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }

    void send_packet(zel::msg_type type, std::uint32_t seq, const bytes& payload) {
        zel::seal_args a{};
        a.id = ID;
        a.key = KEY;
        a.type = type;
        a.seq = seq;
        a.payload = payload;
        a.tcp = false;
        a.cipher = nullptr;
        zel::sealed_packet out{};
        zel::seal_packet(out, a);
        sockaddr_in to = loopback(p_.udp_port());
        sendto(fd_, out.bytes.data(), static_cast<std::size_t>(out.len), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The answer's packets after the relay mode; under mu_.
    void send_sim_data(std::vector<bytes> packets) {
        if (mode_.mute) {
            return;
        }
        if (mode_.null_first && !packets.empty()) {
            packets.front().insert(packets.front().begin(), 0x60);
        }
        std::vector<bytes> cut;
        for (const auto& pk : packets) {
            if (mode_.split_at > 0 && pk.size() > mode_.split_at) {
                cut.emplace_back(pk.begin(), pk.begin() + static_cast<long>(mode_.split_at));
                cut.emplace_back(pk.begin() + static_cast<long>(mode_.split_at), pk.end());
            } else {
                cut.push_back(pk);
            }
        }
        if (mode_.drop_tail && !cut.empty()) {
            cut.pop_back();
        }
        for (const auto& pk : cut) {
            const std::uint32_t seq = next_seq_++;
            send_packet(zel::msg_type::MSG_SIM_DATA, seq, pk);
            if (mode_.repeat) {
                send_packet(zel::msg_type::MSG_SIM_DATA, seq, pk);
            }
        }
    }

    void serve() {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 10) <= 0) {
                continue;
            }
            std::array<std::uint8_t, 1024> buf{};
            ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) {
                continue;
            }
            auto packet = zel::open_datagram(
                std::span<std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), nullptr);
            if (packet.size() < static_cast<std::size_t>(zel::HEADER_LEN) ||
                !zel::packet_signature_ok(packet, KEY)) {
                continue;
            }
            const zel::packet_view v = zel::packet_fields(packet);
            std::lock_guard lock(mu_);
            if (v.type == static_cast<std::uint8_t>(zel::msg_type::MSG_RESET_SIM)) {
                ++resets_;
                send_sim_data(
                    {bytes(ATR.begin(), ATR.begin() + 5), bytes(ATR.begin() + 5, ATR.end())});
            } else if (v.type == static_cast<std::uint8_t>(zel::msg_type::MSG_SIM_DATA) &&
                       seen_.insert(v.seq).second) { // a repeat reaches the card once
                const bytes command(packet.begin() + zel::HEADER_LEN, packet.end());
                commands_.push_back(zel::peer_hex(command));
                send_sim_data(card_.answer(command));
            }
        }
    }

    zel::peer& p_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    relay_mode mode_;
    fake_card card_;
    std::vector<std::string> commands_;
    std::set<std::uint32_t> seen_;
    std::uint32_t next_seq_ = 0xfffffffe; // wraps during the test
    int resets_ = 0;
};

zel::peer_config test_config() {
    zel::peer_config c;
    c.udp_port = 0;
    c.tcp_port = 0;
    c.key = KEY;
    return c;
}

class CardClient : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(p.open(), 0) << p.error();
        ch = std::make_unique<fake_channel>(p);
        ASSERT_TRUE(
            p.wait_for([](const zel::peer_event& e) { return e.id == ID && e.type == 1; }, 2000));
    }

    zel::peer p{test_config()};
    std::unique_ptr<fake_channel> ch;
    zel::card_client c{p, ID};
};

// ---- answer-to-reset, BCD files: pure functions ----

TEST(Atr, LengthAndParse) {
    struct row {
        const char* atr;
        int length; // atr_length of the whole text
        const char* summary;
    };
    const row rows[] = {
        // TA1 and TD1 = 00 (T=0 only): no TCK.
        {"3b 99 18 00 11 88 22 33 44 55 66 77 60", 13, "T=0 TA1=18 TD1=00 hist=118822334455667760"},
        // Every interface byte of level 1, T=1 offered: TCK present and checked.
        {"3b f2 11 00 ff 81 31 fe 45 4a 43 1e", 12,
         "T=1 TA1=11 TB1=00 TC1=ff TD1=81 TD2=31 TA3=fe TB3=45 hist=4a43 TCK=1e"},
        // T=0 and T=15 (global bytes): TCK present.
        {"3b 80 80 0f 0f", 5, "T=0 TD1=80 TD2=0f TCK=0f"},
        {"3b 00", 2, "T=0"},
        {"3f 01 aa", 3, "T=0 hist=aa"}, // inverse convention's TS
        // Bytes past the end belong to what follows.
        {"3b 00 90 00", 2, "T=0"},
        {"90 00", -1, nullptr},
        {"3b", 0, nullptr},
        {"3b f2 11 00 ff 81 31 fe 45 4a 43", 0, nullptr}, // TCK missing yet
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.atr);
        const bytes b = hex(r.atr);
        EXPECT_EQ(zel::atr_length(b), r.length);
        zel::atr_info info;
        std::string why;
        const bool ok = zel::atr_parse(b, info, why);
        ASSERT_EQ(ok, r.summary != nullptr) << why;
        if (ok) {
            EXPECT_EQ(zel::atr_summary(info), r.summary);
            EXPECT_EQ(info.length, static_cast<std::size_t>(r.length));
        }
    }
    // Every prefix of a complete answer is incomplete, never "not an ATR".
    for (std::size_t n = 1; n < ATR.size(); ++n) {
        EXPECT_EQ(zel::atr_length(std::span(ATR).first(n)), 0) << n;
    }

    zel::atr_info info;
    std::string why;
    EXPECT_FALSE(zel::atr_parse(hex("3b f2 11 00 ff 81 31 fe 45 4a 43 1f"), info, why));
    EXPECT_EQ(why, "answer-to-reset 3bf21100ff8131fe454a431f: TCK 1f does not check (expected 1e)");

    // Interface bytes chained past 33 bytes: not an answer-to-reset.
    bytes longer = hex("3b ff");
    for (int i = 0; i < 8; ++i) {
        longer.insert(longer.end(), {0x11, 0x22, 0x33, 0xf0});
    }
    EXPECT_EQ(zel::atr_length(longer), -1);
    EXPECT_EQ(zel::atr_length(std::span(longer).first(20)), 0);
}

TEST(CardFiles, BcdDigits) {
    EXPECT_EQ(zel::iccid_from_file(ICCID_FILE), "89860012345678901234");
    EXPECT_EQ(zel::iccid_from_file(hex("98 44 21 43 65 87 09 21 43 f5")), "8944123456789012345");
    EXPECT_EQ(zel::iccid_from_file(hex("9a 68")), ""); // A is no digit
    EXPECT_EQ(zel::iccid_from_file(hex("f8 68")), ""); // filler only at the end
    EXPECT_EQ(zel::imsi_from_file(IMSI_FILE), "001011234500005");
    EXPECT_EQ(zel::imsi_from_file(hex("08 01 10 10 21 43 65 87 f9")), "00101123456789"); // even
    EXPECT_EQ(zel::imsi_from_file(hex("ff ff ff ff ff ff ff ff ff")), ""); // not programmed
    EXPECT_EQ(zel::imsi_from_file(hex("08 09 10 10")), ""); // shorter than its length byte
    EXPECT_EQ(zel::imsi_from_file(hex("08 0a 10 10 21 43 05 00 50")), "001011234500005");
    EXPECT_EQ(zel::imsi_from_file(hex("08 f9 10 10 21 43 05 00 50")), "");
}

// ---- the client against the fake channel ----

TEST_F(CardClient, SelectWithGetResponse) {
    auto r = c.transmit(hex("a0a4000002 3f00"));
    ASSERT_TRUE(r) << c.error();
    EXPECT_EQ(r->sw(), 0x9f16);
    EXPECT_TRUE(r->data.empty());
    EXPECT_EQ(r->exchanges, 1);

    r = c.command(hex("a0a4000002 7f20"));
    ASSERT_TRUE(r) << c.error();
    EXPECT_EQ(r->sw(), 0x9000);
    EXPECT_EQ(r->data, fake_card::dir_description(0x7f20));
    EXPECT_EQ(r->exchanges, 2);
    EXPECT_EQ(c.exchanges(), 2);
    EXPECT_GE(c.total_ms(), c.last_rtt_ms());
    EXPECT_EQ(ch->take_commands(),
              (std::vector<std::string>{"a0a40000023f00", "a0a40000027f20", "a0c0000016"}));
    EXPECT_EQ(c.discarded(), 0);
}

class CardRelay : public CardClient, public testing::WithParamInterface<relay_mode> {};

std::string mode_name(const testing::TestParamInfo<relay_mode>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Modes, CardRelay,
                         testing::Values(relay_mode{0, false, false, false, true, "whole"},
                                         relay_mode{1, false, false, false, true, "ins_alone"},
                                         relay_mode{4, false, false, false, false, "split_in_data"},
                                         relay_mode{0, true, false, false, true, "null_first"},
                                         relay_mode{2, true, false, false, true, "null_and_split"}),
                         mode_name);

TEST_P(CardRelay, ReadsIccidImsiAndRunsGsm) {
    ch->set_mode(GetParam());
    auto iccid = c.read_iccid(2000);
    ASSERT_TRUE(iccid) << c.error();
    EXPECT_EQ(*iccid, "89860012345678901234");
    EXPECT_EQ(c.exchanges(), 3);
    EXPECT_EQ(ch->take_commands(),
              (std::vector<std::string>{"a0a40000023f00", "a0a40000022fe2", "a0b000000a"}));

    auto imsi = c.read_imsi(2000);
    ASSERT_TRUE(imsi) << c.error();
    EXPECT_EQ(*imsi, "001011234500005");
    EXPECT_EQ(ch->take_commands(),
              (std::vector<std::string>{"a0a40000027f20", "a0a40000026f07", "a0b0000009"}));

    const bytes rand = hex("000102030405060708090a0b0c0d0e0f");
    auto g = c.run_gsm(std::span<const std::uint8_t, 16>(rand.data(), 16), 2000);
    ASSERT_TRUE(g) << c.error();
    EXPECT_EQ(zel::peer_hex(g->sres), "a5a4a7a6");
    EXPECT_EQ(zel::peer_hex(g->kc), "08090a0b0c0d0e0f");
    EXPECT_EQ(ch->take_commands(), (std::vector<std::string>{"a0a40000027f20",
                                                             "a08800001000"
                                                             "0102030405060708090a0b0c0d0e0f",
                                                             "a0c000000c"}));
    EXPECT_EQ(c.discarded(), 0);
}

TEST_F(CardClient, StatusWordsAndErrors) {
    auto r = c.transmit(hex("00a4000002 3f00"));
    ASSERT_TRUE(r) << c.error();
    EXPECT_EQ(r->sw(), 0x6e00) << "any status word is an answer";
    r = c.transmit(hex("a0a4000002 6f3a"));
    ASSERT_TRUE(r) << c.error();
    EXPECT_EQ(r->sw(), 0x9404);

    ch->with_card([](fake_card& card) { card.files.erase(0x2FE2); });
    EXPECT_FALSE(c.read_iccid(2000));
    EXPECT_EQ(c.error(), "SELECT 2fe2: status 9404 (file not found)");

    ch->with_card([](fake_card& card) { card.files[0x6F07] = bytes(9, 0xff); });
    EXPECT_FALSE(c.read_imsi(2000));
    EXPECT_EQ(c.error(), "EF IMSI holds no IMSI: ffffffffffffffffff");

    ch->with_card([](fake_card& card) { card.answer_for_ins[0x88] = {hex("6f00")}; });
    const bytes rand(16, 0x11);
    EXPECT_FALSE(c.run_gsm(std::span<const std::uint8_t, 16>(rand.data(), 16), 2000));
    EXPECT_EQ(c.error(), "RUN GSM ALGORITHM: status 6f00 (technical problem)");

    // A byte that is neither NULL, INS, its complement nor SW1 where a procedure
    // byte belongs.
    ch->with_card([](fake_card& card) {
        card.answer_for_ins[0xB0] = {hex("b0 01"), hex("12 90 00")};
    });
    EXPECT_FALSE(c.transmit(hex("a0b0000001")));
    EXPECT_EQ(c.error(), "answer from channel 1005 to a0b0000001 breaks T=0 at byte 12: b00112");
}

TEST_F(CardClient, SilentOrCutAnswersTimeOutInBoundedTime) {
    ASSERT_TRUE(c.transmit(hex("a0a4000002 2fe2"))) << c.error(); // EF ICCID selected

    ch->set_mode({0, false, true, false, true, "mute"});
    std::int64_t t0 = mono_ms();
    EXPECT_FALSE(c.transmit(hex("a0b000000a"), -1, 300));
    std::int64_t took = mono_ms() - t0;
    EXPECT_EQ(c.error(), "no answer from channel 1005 to a0b000000a within 300 ms");
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 1000);

    ch->set_mode({3, false, false, true, true, "lost_tail"});
    EXPECT_FALSE(c.transmit(hex("a0b000000a"), -1, 300));
    EXPECT_EQ(c.error(), "answer from channel 1005 to a0b000000a incomplete after 300 ms: b09868");
    t0 = mono_ms();
    EXPECT_FALSE(c.read_iccid(300)); // the first SELECT loses its only packet
    EXPECT_LT(mono_ms() - t0, 1000);
    EXPECT_EQ(c.error(), "no answer from channel 1005 to a0a40000023f00 within 300 ms");

    ch->set_mode({0, false, true, false, true, "mute"});
    EXPECT_FALSE(c.wait_atr(200));
    EXPECT_EQ(c.error(), "no answer-to-reset from channel 1005 within 200 ms");
}

TEST_F(CardClient, LeftoverDataIsDiscardedBeforeACommand) {
    ch->unsolicited(hex("9000"));
    auto r = c.transmit(hex("a0a4000002 3f00"));
    ASSERT_TRUE(r) << c.error();
    EXPECT_EQ(r->sw(), 0x9f16);
    EXPECT_EQ(c.discarded(), 2);
}

// A card reset just before the command: its answer-to-reset, relayed late, comes
// alone or in one batch with the answer.
TEST_F(CardClient, LateAnswerToResetBeforeTheAnswerIsSkipped) {
    bytes atr_and_sw = ATR;
    atr_and_sw.insert(atr_and_sw.end(), {0x9f, 0x16});
    for (const auto& packets :
         {std::vector<bytes>{ATR, hex("9f16")}, std::vector<bytes>{atr_and_sw}}) {
        ch->with_card([&](fake_card& card) { card.answer_for_ins[0xA4] = packets; });
        const int before = c.discarded();
        auto r = c.transmit(hex("a0a4000002 3f00"));
        ASSERT_TRUE(r) << c.error();
        EXPECT_EQ(r->sw(), 0x9f16);
        EXPECT_EQ(c.discarded() - before, static_cast<int>(ATR.size()));
    }
}

TEST_F(CardClient, BadCommandsAreRefusedUnsent) {
    struct row {
        const char* apdu;
        int le;
        const char* error;
    };
    const row rows[] = {
        {"a0b00000", -1, "a command needs at least 5 bytes (CLA INS P1 P2 P3), got a0b00000"},
        {"a0a4000002 3f", -1, "command a0a40000023f: P3 is 2 but 1 data bytes follow"},
        {"a0a4000002 3f00", 2, "command a0a40000023f00: a T=0 command carries data one way only"},
        {"a0 6c 00 00 01", -1, "command a06c000001: INS 6c is not valid in T=0"},
        {"a0 b0 00 00 01", 300, "a T=0 card sends at most 256 data bytes, not 300"},
    };
    for (const auto& r : rows) {
        EXPECT_FALSE(c.transmit(hex(r.apdu), r.le, 200));
        EXPECT_EQ(c.error(), r.error);
    }
    zel::card_client nobody(p, 7);
    EXPECT_FALSE(nobody.read_iccid());
    EXPECT_EQ(nobody.error(), "channel 7 not heard from");
    EXPECT_TRUE(ch->take_commands().empty());
}

TEST_F(CardClient, AnswerToResetAfterResetOrAlreadyReceived) {
    ch->unsolicited(hex("9000")); // stale bytes before the reset
    ASSERT_EQ(c.reset(), 0) << c.error();
    auto atr = c.wait_atr(2000); // comes in two packets
    ASSERT_TRUE(atr) << c.error();
    EXPECT_EQ(*atr, ATR);
    EXPECT_EQ(ch->resets(), 1);
    EXPECT_EQ(c.discarded(), 2);

    // One that arrived before the wait counts; bytes in front of it are skipped.
    ch->unsolicited(hex("6e00"));
    ch->unsolicited(ATR);
    atr = c.wait_atr(0);
    ASSERT_TRUE(atr) << c.error();
    EXPECT_EQ(*atr, ATR);
    EXPECT_EQ(c.discarded(), 4);

    ch->unsolicited(hex("3b f2 11 00 ff 81 31 fe 45 4a 43 1f"));
    EXPECT_FALSE(c.wait_atr(0));
    EXPECT_EQ(c.error(), "channel 1005: answer-to-reset 3bf21100ff8131fe454a431f: TCK 1f does not "
                         "check (expected 1e)");
}

// ---- script commands ----

class CardScript : public CardClient {
  protected:
    // Runs one line; its output (one line at most) goes to printed.
    zel::script_status run(const std::string& line) {
        std::FILE* out = std::tmpfile();
        message.clear();
        auto st = zel::peer_script_command(p, line, out, message);
        std::rewind(out);
        char buf[512] = "";
        printed = std::fgets(buf, sizeof buf, out) ? buf : "";
        std::fclose(out);
        return st;
    }
    std::string printed;
    std::string message;
};

TEST_F(CardScript, CommandsPrintOneLine) {
    struct row {
        const char* line;
        const char* printed; // regular expression
    };
    const row rows[] = {
        {"iccid 1005", "iccid 1005 89860012345678901234 rtt=[0-9]+ms total=[0-9]+ms\n"},
        {"imsi 1005 2000", "imsi 1005 001011234500005 rtt=[0-9]+ms total=[0-9]+ms\n"},
        {"gsm 1005 000102030405060708090a0b0c0d0e0f",
         "gsm 1005 sres=a5a4a7a6 kc=08090a0b0c0d0e0f rtt=[0-9]+ms total=[0-9]+ms\n"},
        {"atr 1005 reset", "atr 1005 3b991800118822334455667760 T=0 TA1=18 TD1=00 "
                           "hist=118822334455667760 rtt=[0-9]+ms\n"},
        {"apdu 1005 a0a40000023f00 sw=9f16", "apdu 1005 sw=9f16 data=- rtt=[0-9]+ms\n"},
        {"apdu 1005 a0c0000002 2 1000", "apdu 1005 sw=9000 data=0000 rtt=[0-9]+ms\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(run(r.line), zel::script_status::ok) << message;
        EXPECT_TRUE(std::regex_match(printed, std::regex(r.printed))) << printed;
    }
}

TEST_F(CardScript, FailuresAndBadLines) {
    EXPECT_EQ(run("apdu 1005 00a40000023f00 sw=9000"), zel::script_status::failed);
    EXPECT_EQ(message, "status word 6e00 from channel 1005, expected 9000");
    EXPECT_TRUE(std::regex_match(printed, std::regex("apdu 1005 sw=6e00 data=- rtt=[0-9]+ms\n")));

    ch->set_mode({0, false, true, false, true, "mute"});
    EXPECT_EQ(run("imsi 1005 200"), zel::script_status::failed);
    EXPECT_EQ(message, "no answer from channel 1005 to a0a40000027f20 within 200 ms");
    EXPECT_EQ(printed, "");

    for (const char* bad :
         {"iccid", "iccid *", "iccid 1005 x", "imsi 1005 100 200", "gsm 1005 0011", "gsm 1005",
          "apdu 1005", "apdu 1005 zz", "apdu 1005 a0b0000001 1 2 3", "atr 1005 reboot"}) {
        EXPECT_EQ(run(bad), zel::script_status::bad) << bad;
        EXPECT_FALSE(message.empty()) << bad;
    }
}

} // namespace
