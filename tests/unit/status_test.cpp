// The status file: its layout written and read back, a reader that never sees
// half a file, the operator's table and JSON, and the service's writer fed by
// real channel events (against the peer, with a hand-set clock).
#include "service/status.h"
#include "service/status_file.h"
#include "service/status_view.h"

#include "power_bench.h"
#include "runtime/timer.h"
#include "service/callback.h"
#include "service/channel_power.h"
#include "service/cli_relay.h"
#include "service/sim_reset.h"
#include "service/slot_lines.h"
#include "support/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <variant>

namespace zel {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

status_head sample_head(int channels) {
    status_head h{};
    h.pid = 4321;
    h.running = 1;
    h.written = 1765780000;
    h.mono = 5000;
    h.started = 1765779000;
    h.uptime = 1000;
    h.loop_turns = 123456789012ULL;
    h.timers = 300;
    h.fds = 12;
    h.peak_rss_kib = 3436;
    h.channels = channels;
    return h;
}

status_row sample_row(int slot) {
    status_row r{};
    r.slot = slot;
    r.id = 1000 + slot;
    std::strcpy(r.card, "online");
    std::strcpy(r.atr, "3b991800118822334455667701");
    std::strcpy(r.link, "udp");
    std::strcpy(r.link_state, "up");
    r.local_port = 30000;
    r.port_changes = 1;
    r.tcp_reconnects = 0;
    r.present = 1;
    r.powered = 1;
    r.resets = 2;
    r.resets_failed = 0;
    r.srv_in_pkts = 7;
    r.srv_in_bytes = 70;
    r.srv_out_pkts = 8;
    r.srv_out_bytes = 80;
    r.card_in_bytes = 81;
    r.card_out_bytes = 71;
    r.repeats = 9;
    r.duplicates = 6;
    r.bad_signatures = 1;
    r.last_card_s = 3;
    r.last_server_s = -1;
    r.refused = 4;
    return r;
}

TEST(StatusFile, RowsWrittenAndReadBack) {
    test::temp_dir dir;
    const std::string path = dir.path() + "/zel_sim.status";
    status_row rows[4] = {sample_row(1), sample_row(2), sample_row(3), sample_row(128)};
    // The extremes each field can hold, and the words that stand for nothing.
    rows[1].srv_in_bytes = UINT64_MAX / 2;
    rows[1].srv_out_pkts = UINT32_MAX;
    rows[1].last_server_s = 0;
    std::strcpy(rows[2].card, "no-answer");
    std::strcpy(rows[2].atr, "-");
    std::strcpy(rows[2].link, "none");
    std::strcpy(rows[2].link_state, "down");
    rows[2].local_port = 0;
    rows[2].present = 0;
    rows[2].last_card_s = -1;
    std::strcpy(rows[3].link, "tcp");
    rows[3].tcp_reconnects = 3;
    rows[3].refused = UINT32_MAX;
    ASSERT_EQ(status_file_write(path.c_str(), sample_head(4), rows, 4), 0);
    EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0); // nothing left beside it

    const std::string text = slurp(path);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "# zel_sim status pid=4321 state=running written=1765780000 mono=5000 "
              "started=1765779000 uptime=1000 loop_turns=123456789012 timers=300 fds=12 "
              "peak_rss_kib=3436 channels=4\n");
    EXPECT_NE(text.find("\n# slot id card atr link link_state local_port port_changes "
                        "tcp_reconnects present powered resets resets_failed srv_in_pkts "
                        "srv_in_bytes srv_out_pkts srv_out_bytes card_in_bytes card_out_bytes "
                        "repeats duplicates bad_signatures last_card_s last_server_s refused\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n1 1001 online 3b991800118822334455667701 udp up 30000 1 0 1 1 2 0 7 70 "
                        "8 80 81 71 9 6 1 3 -1 4\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n3 1003 no-answer - none down 0 1 0 0 1 "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n# end\n"));

    auto doc = std::make_unique<status_doc>();
    const char* why = nullptr;
    ASSERT_EQ(status_read(path.c_str(), *doc, &why), 0) << why;
    ASSERT_EQ(doc->count, 4);
    EXPECT_EQ(doc->head.loop_turns, 123456789012ULL);
    EXPECT_EQ(doc->head.running, 1);
    // Every field comes back as it was: the document read back writes the same file.
    const std::string again = dir.path() + "/again.status";
    ASSERT_EQ(status_file_write(again.c_str(), doc->head, doc->rows, doc->count), 0);
    EXPECT_EQ(slurp(again), text);
}

// What a new row of the column table must hold to: a name that the names
// line, awk and JSON take as it is, a help line, and a value that comes back
// from the file as it went in (every column set apart from the others).
TEST(StatusFile, EveryColumnOfTheTableIsWrittenAndReadBack) {
    test::temp_dir dir;
    const std::string path = dir.path() + "/s";
    status_row row{};
    std::set<std::string> names;
    for (int i = 0; i < STATUS_COLUMN_COUNT; ++i) {
        const status_column& c = STATUS_COLUMNS[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(names.insert(c.name).second);
        EXPECT_EQ(std::string(c.name).find_first_not_of("abcdefghijklmnopqrstuvwxyz_"),
                  std::string::npos);
        EXPECT_GT(std::strlen(c.help), 0u);
        EXPECT_EQ(status_column_index(c.name), i);
        std::visit(
            [&](auto field) {
                auto& v = row.*field;
                if constexpr (std::is_array_v<std::remove_cvref_t<decltype(v)>>)
                    std::snprintf(v, sizeof v, "w%d", i);
                else
                    v = static_cast<std::remove_cvref_t<decltype(v)>>(1000 + i);
            },
            c.field);
    }
    ASSERT_EQ(status_file_write(path.c_str(), sample_head(1), &row, 1), 0);
    auto doc = std::make_unique<status_doc>();
    const char* why = nullptr;
    ASSERT_EQ(status_read(path.c_str(), *doc, &why), 0) << why;
    ASSERT_EQ(doc->count, 1);
    for (const status_column& c : STATUS_COLUMNS) {
        char want[STATUS_CELL_LEN];
        char got[STATUS_CELL_LEN];
        status_cell(want, sizeof want, row, c);
        status_cell(got, sizeof got, doc->rows[0], c);
        EXPECT_STREQ(got, want) << c.name;
    }
}

TEST(StatusFile, PartsOfAFileAreRefused) {
    test::temp_dir dir;
    const std::string path = dir.path() + "/s";
    status_row rows[2] = {sample_row(1), sample_row(2)};
    ASSERT_EQ(status_file_write(path.c_str(), sample_head(2), rows, 2), 0);
    const std::string text = slurp(path);
    auto doc = std::make_unique<status_doc>();
    const char* why = nullptr;
    // Reads the text back as a status file of its own.
    const std::string probe = dir.path() + "/probe";
    const auto read_text = [&](const std::string& t) {
        std::ofstream(probe, std::ios::binary | std::ios::trunc) << t;
        return status_read(probe.c_str(), *doc, &why);
    };
    ASSERT_EQ(read_text(text), 0);
    // Every shorter prefix is refused (the end line's own line feed aside): a
    // reader can always tell a whole file.
    for (std::size_t n = 0; n + 1 < text.size(); ++n)
        EXPECT_NE(read_text(text.substr(0, n)), 0) << n;

    const struct {
        std::string from, to, why;
    } cases[] = {
        {"channels=2", "channels=3", "channel count differs from the header"},
        {"state=running", "state=odd", "bad header line"},
        {"# slot id", "# slot ident", "unknown columns"},
        {"\n2 1002 online", "\n2 x online", "bad channel line"},
        {" 3 -1 4\n2", " 3 -1 4 7\n2", "bad channel line"},
        {" 3 -1 4\n2", " 3 -1\n2", "bad channel line"}, // a line of the old layout
        {"# end\n", "# end\nmore\n", "text after the end line"},
        {"1 1001 online", "1 1001 \"on\"line", "bad channel line"}, // nothing to escape in JSON
    };
    for (const auto& c : cases) {
        std::string bad = text;
        const auto at = bad.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        bad.replace(at, c.from.size(), c.to);
        EXPECT_NE(read_text(bad), 0) << c.to;
        EXPECT_EQ(std::string(why != nullptr ? why : ""), c.why) << c.to;
    }

    // The file of a service from before the last column came (as during an
    // upgrade) is read, the missing count as 0.
    std::string older;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("# slot ", 0) == 0 || l[0] != '#')
            l.erase(l.rfind(' ')); // the last column, "refused", and its values
        older += l + "\n";
    }
    ASSERT_EQ(read_text(older), 0) << why;
    EXPECT_EQ(doc->count, 2);
    EXPECT_EQ(doc->rows[0].refused, 0u);
    EXPECT_EQ(doc->rows[1].last_server_s, sample_row(2).last_server_s);
}

// A writer rewrites a full 128-channel file as fast as it can while readers
// open, read and parse it: every read finds one whole file.
TEST(StatusFile, ReadersNeverSeeHalfAFile) {
    test::temp_dir dir;
    const std::string path = dir.path() + "/zel_sim.status";
    std::vector<status_row> rows;
    for (int i = 1; i <= STATUS_MAX_ROWS; ++i)
        rows.push_back(sample_row(i));
    ASSERT_EQ(status_file_write(path.c_str(), sample_head(128), rows.data(), 128), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (std::uint32_t n = 0; !stop; ++n) {
            for (auto& r : rows)
                r.srv_in_pkts = n; // every version differs
            if (status_file_write(path.c_str(), sample_head(128), rows.data(), 128) == 0)
                ++writes;
        }
    });
    auto doc = std::make_unique<status_doc>();
    int reads = 0;
    int bad = 0;
    while (reads < 400 || writes < 50) {
        const char* why = nullptr;
        if (status_read(path.c_str(), *doc, &why) != 0 || doc->count != 128 ||
            doc->rows[0].srv_in_pkts != doc->rows[127].srv_in_pkts)
            ++bad;
        ++reads;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0) << reads << " reads during " << writes << " writes";
}

// Whatever stands at the temporary name is replaced, never written through:
// a link to another file (symbolic or hard) keeps that file as it was, and a
// FIFO does not block the writer. Each write runs in a child that an alarm
// ends, so a writer that blocks fails the case instead of hanging the test.
TEST(StatusFile, TemporaryNameIsAlwaysANewFile) {
    enum class planted { symlink, dangling_symlink, hard_link, fifo, stale_file };
    const struct {
        const char* what;
        planted kind;
    } cases[] = {
        {"symbolic link to another file", planted::symlink},
        {"symbolic link to nothing", planted::dangling_symlink},
        {"hard link to another file", planted::hard_link},
        {"FIFO", planted::fifo},
        {"file left by a crash", planted::stale_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::temp_dir dir;
        const std::string path = dir.path() + "/zel_sim.status";
        const std::string tmp = path + ".tmp";
        const std::string victim = dir.path() + "/victim";
        std::ofstream(victim) << "keep me\n";
        switch (c.kind) {
        case planted::symlink:
            ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
            break;
        case planted::dangling_symlink:
            ASSERT_EQ(::symlink((dir.path() + "/made").c_str(), tmp.c_str()), 0);
            break;
        case planted::hard_link:
            ASSERT_EQ(::link(victim.c_str(), tmp.c_str()), 0);
            break;
        case planted::fifo:
            ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
            break;
        case planted::stale_file:
            std::ofstream(tmp) << "half a file";
            ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
            break;
        }
        status_row rows[1] = {sample_row(1)};
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(5);
            ::umask(022);
            ::_exit(status_file_write(path.c_str(), sample_head(1), rows, 1) == 0 ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << "the writer was killed by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_EQ(slurp(victim), "keep me\n");
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/made"));
        EXPECT_NE(::access(tmp.c_str(), F_OK), 0);
        struct stat st_path {};
        ASSERT_EQ(::lstat(path.c_str(), &st_path), 0);
        EXPECT_TRUE(S_ISREG(st_path.st_mode));
        EXPECT_EQ(st_path.st_nlink, 1u);
        EXPECT_EQ(st_path.st_mode & 07777, 0644u);
        auto doc = std::make_unique<status_doc>();
        const char* why = nullptr;
        EXPECT_EQ(status_read(path.c_str(), *doc, &why), 0) << why;
    }
}

TEST(StatusView, Durations) {
    const struct {
        long long s;
        const char* text;
    } cases[] = {{0, "0s"},        {59, "59s"},       {60, "1m00s"},       {187, "3m07s"},
                 {3599, "59m59s"}, {3600, "1h00m"},   {7500, "2h05m"},     {86399, "23h59m"},
                 {86400, "1d00h"}, {356400, "4d03h"}, {8640000, "100d00h"}};
    for (const auto& c : cases) {
        char out[24];
        status_duration(out, sizeof out, c.s);
        EXPECT_STREQ(out, c.text) << c.s;
    }
}

std::string printed(void (*print)(std::FILE*, const status_doc&, status_view_time),
                    const status_doc& doc, status_view_time t) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = ::open_memstream(&buf, &len);
    print(f, doc, t);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(StatusView, TableAndJson) {
    auto doc = std::make_unique<status_doc>();
    doc->head = sample_head(2);
    doc->rows[0] = sample_row(1);
    doc->rows[1] = sample_row(5);
    std::strcpy(doc->rows[1].card, "no-answer");
    std::strcpy(doc->rows[1].atr, "-");
    doc->rows[1].last_card_s = -1;
    doc->count = 2;

    // Ages in the file count from its writing: 2 s later they are 2 s older.
    const std::string table = printed(status_print_table, *doc, {2, true});
    EXPECT_EQ(table,
              "zel_sim pid 4321 running, up 16m42s; status written 2s ago\n"
              "loop turns 123456789012, timers pending 300, descriptors watched 12, peak memory "
              "3436 KiB, 2 channels\n"
              "\n"
              "slot id     card       atr                        link             last       "
              "resets pkts in/out   drops\n"
              "1    1001   online     3b991800118822334455667701 udp up 30000     5s ago     "
              "2/0    7/8           1\n"
              "5    1005   no-answer  -                          udp up 30000     never      "
              "2/0    7/8           1\n");
    const std::string stopped = printed(status_print_table, *doc, {300, false});
    EXPECT_EQ(stopped.substr(0, stopped.find('\n')),
              "zel_sim is not running (pid 4321 gone); this status was written 5m00s ago");

    const std::string json = printed(status_print_json, *doc, {2, true});
    EXPECT_EQ(json,
              "{\"pid\":4321,\"state\":\"running\",\"running\":true,\"written\":1765780000,"
              "\"age_s\":2,\"started\":1765779000,\"uptime_s\":1002,\"loop_turns\":123456789012,"
              "\"timers\":300,\"fds\":12,\"peak_rss_kib\":3436,\"channels\":[\n"
              "{\"slot\":1,\"id\":1001,\"card\":\"online\",\"atr\":\"3b991800118822334455667701\","
              "\"link\":\"udp\",\"link_state\":\"up\",\"local_port\":30000,\"port_changes\":1,"
              "\"tcp_reconnects\":0,\"present\":true,\"powered\":true,\"resets\":2,"
              "\"resets_failed\":0,\"srv_in_pkts\":7,\"srv_in_bytes\":70,\"srv_out_pkts\":8,"
              "\"srv_out_bytes\":80,\"card_in_bytes\":81,\"card_out_bytes\":71,\"repeats\":9,"
              "\"duplicates\":6,\"bad_signatures\":1,\"last_card_s\":5,\"last_server_s\":null,"
              "\"refused\":4},\n"
              "{\"slot\":5,\"id\":1005,\"card\":\"no-answer\",\"atr\":null,\"link\":\"udp\","
              "\"link_state\":\"up\",\"local_port\":30000,\"port_changes\":1,\"tcp_reconnects\":0,"
              "\"present\":true,\"powered\":true,\"resets\":2,\"resets_failed\":0,"
              "\"srv_in_pkts\":7,\"srv_in_bytes\":70,\"srv_out_pkts\":8,\"srv_out_bytes\":80,"
              "\"card_in_bytes\":81,\"card_out_bytes\":71,\"repeats\":9,\"duplicates\":6,"
              "\"bad_signatures\":1,\"last_card_s\":null,\"last_server_s\":null,\"refused\":4}\n"
              "]}\n");
}

// The file's age is read on the process clock, the one a test puts in with
// timer_set_clock; a file dated after that clock's now was written before the
// last boot and is aged by the wall clock.
timespec g_view_now{};
void view_clock(timespec* now) {
    *now = g_view_now;
}

TEST(StatusView, AgeIsMeasuredOnTheProcessClock) {
    auto doc = std::make_unique<status_doc>();
    doc->head = sample_head(0);
    doc->head.running = 1;
    doc->head.pid = static_cast<long>(::getpid());
    g_view_now = {5000, 900000000};
    timer_set_clock(view_clock);
    const struct {
        long long mono;
        long long written_ago; // by the wall clock
        long long age_s;
    } rows[] = {
        {4990, 1000, 10}, // seconds of the process clock, the fraction dropped
        {5000, 1000, 0},
        {6000, 42, 42}, // after the clock's now: from before the last boot
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mono);
        doc->head.mono = r.mono;
        doc->head.written = static_cast<long long>(std::time(nullptr)) - r.written_ago;
        const status_view_time t = status_view_now(*doc);
        EXPECT_GE(t.age_s, r.age_s);
        EXPECT_LE(t.age_s, r.age_s + 1); // the wall clock may pass a second meanwhile
        EXPECT_TRUE(t.alive);
    }
    timer_set_clock(nullptr);
}

// The service's writer, fed by channel events against the peer.
class StatusWriter : public test::power_bench {
  protected:
    void SetUp() override {
        power_bench::SetUp();
        status_reset_for_tests();
        path_ = root_.path() + "/var/run/zel_sim.status";
    }

    // The file read back; the row of a slot.
    const status_row* row(int slot) {
        const char* why = nullptr;
        if (status_read(path_.c_str(), *doc_, &why) != 0) {
            ADD_FAILURE() << "status file: " << why;
            return nullptr;
        }
        for (int i = 0; i < doc_->count; ++i)
            if (doc_->rows[i].slot == slot)
                return &doc_->rows[i];
        ADD_FAILURE() << "no row for slot " << slot;
        return nullptr;
    }
    ino_t inode() {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::string path_;
    std::unique_ptr<status_doc> doc_ = std::make_unique<status_doc>();
};

TEST_F(StatusWriter, CountsWhatHappened) {
    net_dev* link = peer_link();
    cli* c1 = channel(1, link);
    cli* c2 = channel(2, link);
    greet(link);
    // No var/run under the root yet: the writer makes it.
    ASSERT_EQ(status_write_now(), 0);
    const status_row* r = row(1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->card, "online");
    EXPECT_STREQ(r->link, "udp");
    EXPECT_STREQ(r->link_state, "up");
    EXPECT_EQ(r->local_port, base_port_);
    const std::uint32_t repeats0 = r->repeats; // the greeting's keep-alive repeats

    // SIM data from the server, sent twice as the server does: one delivered, one dropped.
    const std::vector<std::uint8_t> cmd = {0xa0, 0xf2, 0x00, 0x00, 0x16};
    ASSERT_GT(peer_->send_sim_data(1001, cmd, /*twice=*/true), 0);
    // A packet signed with another key.
    seal_args bad{};
    bad.id = 1001;
    bad.key = "not-the-key";
    bad.type = msg_type::MSG_KEEPALIVE;
    bad.seq = 1001;
    ASSERT_GT(peer_->send_packet(1001, bad), 0);
    pump(100);
    // Card bytes to the server: one packet, repeated 20 ms later on UDP.
    const std::uint8_t answer[] = {0x9f, 0x16, 0x90, 0x00};
    send_uart_msg(c1, answer);
    pump(100);
    // Channel 2: switched off by the command pipe.
    process_ipin_info("SOFF2");
    pump(10);
    // Channel 2: more state queries at once than it answers.
    for (int i = 0; i < 10; ++i)
        peer_->send_state_query(1002);
    pump(10);

    ASSERT_EQ(status_write_now(), 0);
    r = row(1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->srv_in_pkts, 1u);
    EXPECT_EQ(r->srv_in_bytes, 5u);
    EXPECT_EQ(r->duplicates, 1u);
    EXPECT_EQ(r->bad_signatures, 1u);
    EXPECT_EQ(r->srv_out_pkts, 1u);
    EXPECT_EQ(r->srv_out_bytes, 4u);
    EXPECT_EQ(r->repeats, repeats0 + 1);
    EXPECT_EQ(r->last_server_s, 0);
    EXPECT_EQ(r->last_card_s, -1); // no SIM port: no card bytes
    r = row(2);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->card, "off-pipe");
    EXPECT_EQ(r->present, 0);
    EXPECT_EQ(r->powered, 0);
    EXPECT_EQ(r->refused, 2u);
    EXPECT_EQ(row(1)->refused, 0u);

    // A reset that the card (none here) never answers: resetting, then given up.
    handle_simrst(c1);
    status_tick();
    r = row(1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->card, "resetting");
    EXPECT_EQ(r->resets, 1u);
    pump(8100, 50);
    status_tick();
    r = row(1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->card, "no-answer");
    EXPECT_EQ(r->resets_failed, 1u);
    EXPECT_EQ(r->last_server_s, 8); // the last packet from the server, seen 8 s ago
    // The server's reset of channel 2 switches it back on: no longer off.
    handle_simrst(c2);
    status_tick();
    EXPECT_STREQ(row(2)->card, "resetting");
}

// The power shown is the power line's: the server's switch-off puts the line
// off but leaves sim_powered set, so that the keep-alives go on.
TEST_F(StatusWriter, PowerShownIsThePowerLine) {
    net_dev* link = peer_link();
    cli* c = channel(3, link);
    greet(link);
    g_settings.dev_ch_en = 1;
    const struct {
        const char* step;
        void (*act)(cli*);
        const char* card;
        int powered;
    } steps[] = {
        {"powered", [](cli* x) { set_power(x, 0); }, "online", 1},
        {"switched off by the server", [](cli* x) { channel_disable(x, 1); }, "off-server", 0},
        {"switched on by the server", [](cli* x) { channel_disable(x, 0); }, "online", 1},
        {"switched off by the command pipe", [](cli* x) { channel_off(x, power_origin::pipe); },
         "off-pipe", 0},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.step);
        st.act(c);
        ASSERT_EQ(status_write_now(), 0);
        const status_row* r = row(3);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->card, st.card);
        EXPECT_EQ(r->powered, st.powered);
    }
    g_settings.dev_ch_en = 0;
}

TEST_F(StatusWriter, RewrittenOnlyWhenSomethingChanged) {
    net_dev* link = peer_link();
    channel(1, link);
    greet(link);
    ASSERT_EQ(status_write_now(), 0);
    const ino_t first = inode();
    // Nothing changed: the checks leave the file as it is, however much time passes.
    for (int i = 0; i < 5; ++i) {
        pump(1000, 50);
        status_tick();
    }
    EXPECT_EQ(inode(), first);
    ASSERT_GT(peer_->send_sim_data(1001, std::vector<std::uint8_t>{0xa0}), 0);
    pump(50);
    status_tick();
    EXPECT_NE(inode(), first);
    EXPECT_EQ(row(1)->srv_in_pkts, 1u);
    // The request rewrites at once, changed or not.
    const ino_t second = inode();
    process_ipin_info("STATUS");
    EXPECT_NE(inode(), second);
}

TEST_F(StatusWriter, UnwritableDirectoryIsLoggedOnce) {
    channel(1);
    // A file where the directory should be: nothing can be written there.
    ASSERT_EQ(::mkdir((root_.path() + "/var").c_str(), 0755), 0);
    std::ofstream(root_.path() + "/var/run") << "not a directory";
    log_->clear();
    EXPECT_EQ(status_write_now(), -1);
    status_tick();
    status_tick();
    EXPECT_EQ(log_->count(": status file " + path_ + " cannot be written: Not a directory"), 1)
        << log_->text();
    EXPECT_EQ(log_->count("  write_file(): status.cpp: "), 1);
    // Once the directory is there the next check writes the file.
    ASSERT_EQ(::unlink((root_.path() + "/var/run").c_str()), 0);
    status_tick();
    EXPECT_NE(row(1), nullptr);
}

} // namespace
} // namespace zel
