// The status page and the metrics, written from a small status file: a file
// from a service before the "refused" column, three slots (one online, one
// empty, one switched off by the pipe), and documents with hostile text that
// must come out escaped.
#include "service/status_metrics.h"
#include "service/status_page.h"
#include "service/status_view.h"

#include "support/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

namespace zel {
namespace {

// Three slots; the file of a service from before the "refused" column.
constexpr const char* FIXTURE =
    "# zel_sim status pid=4321 state=running written=1765780000 mono=5000 started=1765779000 "
    "uptime=1000 loop_turns=77 timers=30 fds=12 peak_rss_kib=2000 channels=3\n"
    "# slot id card atr link link_state local_port port_changes tcp_reconnects present powered "
    "resets resets_failed srv_in_pkts srv_in_bytes srv_out_pkts srv_out_bytes card_in_bytes "
    "card_out_bytes repeats duplicates bad_signatures last_card_s last_server_s\n"
    "1 1001 online 3b9918 udp up 30000 1 0 1 1 2 0 7 70 8 80 81 71 9 6 1 3 -1\n"
    "2 1002 no-answer - udp up 30000 1 0 0 1 4 4 0 0 0 0 0 0 0 0 0 -1 -1\n"
    "3 1003 off-pipe 3b9918 udp down 30000 1 0 0 0 1 0 0 0 0 0 5 5 0 0 0 200 40\n"
    "# end\n";

// Writes FIXTURE into a temporary directory and parses it with status_read; the document keeps
// what was read in its own arrays, so the file is no longer needed once this returns.
std::unique_ptr<status_doc> fixture() {
    test::temp_dir dir;
    const std::string path = dir.path() + "/zel_sim.status";
    // The unnamed stream is flushed and closed at the end of this statement, so status_read opens
    // a complete file.
    std::ofstream(path) << FIXTURE;
    auto doc = std::make_unique<status_doc>();
    const char* why = nullptr;
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; on failure the reader's reason is printed and the partly read document is still
    // returned.
    EXPECT_EQ(status_read(path.c_str(), *doc, &why), 0) << why;
    return doc;
}

// A document of count slots, all online.
std::unique_ptr<status_doc> slots(int count) {
    // Builds on the fixture's header; slots(3), for example, gives slots 1 to 3 with ids 1001 to
    // 1003, each a copy of slot 1 and so online.
    auto doc = fixture();
    // Header channel count and row count are kept equal, as the printers are fed a consistent
    // document.
    doc->head.channels = doc->count = count;
    for (int i = 0; i < count; ++i) {
        doc->rows[i] = doc->rows[0];
        doc->rows[i].slot = i + 1;
        doc->rows[i].id = 1001 + i;
    }
    return doc;
}

// The fixture with hostile text in every text field of slot 1.
std::unique_ptr<status_doc> hostile() {
    // Each string must fit its field, since strcpy does no bounds check.
    auto doc = fixture();
    status_row& r = doc->rows[0];
    std::strcpy(r.card, "a\"b<c");
    // Covers angle brackets, both quotes, ampersand, backslash, a line feed, a control byte and a
    // lone byte above 0x7f, so every escaping rule of the three printers is reached.
    std::strcpy(r.atr, "<script>'&\\\n\x01\xe9");
    std::strcpy(r.link, "u\"\\");
    return doc;
}

// Runs one printer into a memory stream; the default time means written 2 s ago with the service
// alive, which is where the "2s ago" and "running" texts in the tests come from.
std::string printed(void (*print)(std::FILE*, const status_doc&, status_view_time),
                    const status_doc& doc, status_view_time t = {2, true}) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = ::open_memstream(&buf, &len);
    print(f, doc, t);
    // buf and len are only final after fclose, so the copy into the string must come after it.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The page's cell of a slot: from its <details> to its </details>.
std::string cell_of(const std::string& page, int slot) {
    // Locates the cell by its id attribute, backs up to the nearest "<details" before it, and cuts
    // up to (not including) the "</details>" after it; a slot with no cell gives "".
    const auto id = page.find("id=\"slot-" + std::to_string(slot) + "\"");
    if (id == std::string::npos)
        return "";
    const auto start = page.rfind("<details", id);
    // Searching from the id keeps an earlier cell's closing tag out of the cut.
    return page.substr(start, page.find("</details>", id) - start);
}

// Uptime 1000 plus age 2 gives 1002 s, shown as 16m42s; ages in the file grow by the age too, so
// slot 1's last card activity 3 becomes "5s ago".
TEST(StatusPage, OneCellPerSlotWithItsStateLastActivityAndEveryColumn) {
    const auto doc = fixture();
    const std::string page = printed(status_print_html, *doc);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_NE(page.find("<p id=\"service\" class=\"up\">zel_sim pid 4321 running, up 16m42s; "
                        "status written 2s ago</p>"),
              std::string::npos)
        << page;
    // Self-contained: nothing is loaded from elsewhere.
    EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href)=|@import|url\()")));

    // Slot 3's last activity: card 200 and server 40 become 202 and 42, and the more recent one,
    // 42s ago, is shown.
    const struct {
        int slot;
        const char* cell; // the cell's opening and summary
        const char* rows; // some of its rows, in order (a regex)
    } cases[] = {
        {1,
         "<details class=\"cell card-online\" id=\"slot-1\">\n<summary><span class=\"slot\">1"
         "</span><span class=\"id\" data-col=\"id\" data-kind=\"label\">1001</span><span "
         "class=\"state\" data-col=\"card\" data-kind=\"state\">online</span><span "
         "class=\"last\">5s ago</span></summary>",
         "<td data-col=\"atr\" data-kind=\"text\">3b9918</td>[\\s\\S]*"
         "<td data-col=\"last_card_s\" data-kind=\"age\">5s ago</td>[\\s\\S]*"
         "<td data-col=\"last_server_s\" data-kind=\"age\">never</td>[\\s\\S]*"
         "<td data-col=\"refused\" data-kind=\"counter\">0</td>"},
        // The empty slot: no ATR, never heard of.
        {2, "<details class=\"cell card-no-answer right\" id=\"slot-2\">",
         "<span class=\"last\">never</span>[\\s\\S]*<td data-col=\"atr\" "
         "data-kind=\"text\">-</td>[\\s\\S]*"
         "<td data-col=\"resets_failed\" data-kind=\"counter\">4</td>"},
        // The last activity is the later of card and server.
        {3, "<details class=\"cell card-off-pipe right\" id=\"slot-3\">",
         ">off-pipe</span><span class=\"last\">42s ago</span>[\\s\\S]*"
         "<td data-col=\"link_state\" data-kind=\"state\">down</td>"},
    };
    for (const auto& c : cases) {
        const std::string cell = cell_of(page, c.slot);
        // rfind at position 0 is a prefix test: the cell must start with exactly this text.
        EXPECT_EQ(cell.rfind(c.cell, 0), 0u) << cell;
        EXPECT_TRUE(std::regex_search(cell, std::regex(c.rows))) << c.slot << "\n" << cell;
        // Every column, named with its help as the title.
        for (const status_column& col : STATUS_COLUMNS)
            EXPECT_NE(cell.find(std::string("\">") + col.name + "</th><td data-col=\"" + col.name),
                      std::string::npos)
                << c.slot << " " << col.name;
    }
    // The fixture has three slots, so a fourth has no cell.
    EXPECT_EQ(cell_of(page, 4), "");

    // An age of 300 s reads as 5m00s, and a dead service switches the line to the "not running"
    // wording.
    const std::string stopped = printed(status_print_html, *doc, {300, false});
    EXPECT_NE(stopped.find("<p id=\"service\" class=\"down\">zel_sim is not running (pid 4321 "
                           "gone); this status was written 5m00s ago</p>"),
              std::string::npos);
}

// The grid's width is the slot count, capped at 16 columns.
TEST(StatusPage, GridIsSixteenWideAtMost) {
    const struct {
        int slots;
        int cols;
    } cases[] = {{1, 1}, {3, 3}, {16, 16}, {17, 16}, {128, 16}};
    for (const auto& c : cases) {
        const std::string page = printed(status_print_html, *slots(c.slots));
        EXPECT_NE(page.find("<div id=\"grid\" style=\"--cols:" + std::to_string(c.cols) + "\">"),
                  std::string::npos)
            << c.slots;
        EXPECT_NE(cell_of(page, c.slots), "") << c.slots;
    }
    // A cell in a row's right half opens its details leftwards.
    const std::string page = printed(status_print_html, *slots(128));
    // Offset 21 is just past "<details class=\"cell ". With 16 columns, slot 25 sits in column 9,
    // the right half, and slot 24 in column 8, the left half.
    EXPECT_EQ(cell_of(page, 25).find("card-online right\""), 21u);
    EXPECT_EQ(cell_of(page, 24).find("card-online\""), 21u);
}

// Control characters and line feeds become the replacement character, and each byte above 0x7f
// becomes its own numeric reference, so a two-byte sequence gives two references.
TEST(StatusPage, TextFromTheFileIsEscaped) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"3b99", "3b99"},
        {"<b>&amp;", "&lt;b&gt;&amp;amp;"},
        {"\"'", "&quot;&#39;"},
        {"a\nb\x01", "a&#xfffd;b&#xfffd;"},
        {"\xc3\xa9", "&#xc3;&#xa9;"},
    };
    for (const auto& c : cases) {
        char* buf = nullptr;
        std::size_t len = 0;
        std::FILE* f = ::open_memstream(&buf, &len);
        status_html_text(f, c.in);
        std::fclose(f);
        EXPECT_EQ(std::string(buf, len), c.out) << c.in;
        std::free(buf);
    }
    const std::string page = printed(status_print_html, *hostile());
    const std::string cell = cell_of(page, 1);
    // The card text also becomes part of the class name, escaped there too.
    EXPECT_EQ(cell.rfind("<details class=\"cell card-a&quot;b&lt;c\" id=\"slot-1\">", 0), 0u)
        << cell;
    EXPECT_NE(cell.find(">&lt;script&gt;&#39;&amp;\\&#xfffd;&#xfffd;&#xe9;</td>"),
              std::string::npos)
        << cell;
    // No unescaped tag from the file survives anywhere on the page.
    EXPECT_EQ(page.find("<script>'"), std::string::npos);
}

TEST(StatusJson, TextFromTheFileIsEscaped) {
    const std::string json = printed(status_print_json, *hostile());
    EXPECT_NE(json.find("\"card\":\"a\\\"b<c\",\"atr\":\"<script>'&\\\\\\u000a\\u0001\\u00e9\","
                        "\"link\":\"u\\\"\\\\\","),
              std::string::npos)
        << json;
}

TEST(StatusMetrics, FamiliesFromTheColumnTable) {
    // Peak memory 2000 KiB is given in bytes as 2000 * 1024 = 2048000; slot 2's atr "-" counts as
    // empty and gets no atr_info sample; its last card age -1 stays -1, while slot 1's 3 plus the
    // age 2 gives 5.
    const std::string prom = printed(status_print_prom, *fixture());
    const char* present[] = {
        "# HELP zel_sim_up 1 while the service that wrote the status file runs, 0 once it "
        "stopped\n# TYPE zel_sim_up gauge\nzel_sim_up 1\n",
        "\nzel_sim_status_age_seconds 2\n",
        "\nzel_sim_loop_turns_total 77\n",
        "\nzel_sim_peak_rss_bytes 2048000\n",
        "# HELP zel_sim_card online, resetting, no-answer, unpowered, off-keypad, off-pipe or "
        "off-server\n# TYPE zel_sim_card gauge\n"
        "zel_sim_card{slot=\"1\",id=\"1001\",card=\"online\"} 1\n"
        "zel_sim_card{slot=\"2\",id=\"1002\",card=\"no-answer\"} 1\n"
        "zel_sim_card{slot=\"3\",id=\"1003\",card=\"off-pipe\"} 1\n",
        // No sample for an empty text.
        "# TYPE zel_sim_atr_info gauge\nzel_sim_atr_info{slot=\"1\",id=\"1001\",atr=\"3b9918\"} "
        "1\nzel_sim_atr_info{slot=\"3\",id=\"1003\",atr=\"3b9918\"} 1\n#",
        "# HELP zel_sim_resets_failed_total reset sequences the card never answered\n"
        "# TYPE zel_sim_resets_failed_total counter\n"
        "zel_sim_resets_failed_total{slot=\"1\",id=\"1001\"} 0\n"
        "zel_sim_resets_failed_total{slot=\"2\",id=\"1002\"} 4\n",
        "\nzel_sim_powered{slot=\"3\",id=\"1003\"} 0\n",
        "\nzel_sim_local_port{slot=\"1\",id=\"1001\"} 30000\n",
        // Ages at the time of showing, -1 for never.
        "# TYPE zel_sim_last_card_seconds gauge\n"
        "zel_sim_last_card_seconds{slot=\"1\",id=\"1001\"} 5\n"
        "zel_sim_last_card_seconds{slot=\"2\",id=\"1002\"} -1\n",
        // The column the old file lacks.
        "zel_sim_refused_total{slot=\"3\",id=\"1003\"} 0\n",
    };
    for (const char* p : present)
        EXPECT_NE(prom.find(p), std::string::npos) << p << "\n---\n" << prom;
    // Slot and id serve as labels only and never become families of their own.
    EXPECT_EQ(prom.find("zel_sim_slot"), std::string::npos);
    EXPECT_EQ(prom.find("zel_sim_id"), std::string::npos);

    // Every sample follows the HELP and TYPE lines of its own family.
    std::string family;
    std::size_t at = 0;
    // Walks the output line by line: a HELP line names the current family, and each TYPE line and
    // sample after it must carry that name; any other shape of line fails.
    while (at < prom.size()) {
        const std::string line = prom.substr(at, prom.find('\n', at) - at);
        at += line.size() + 1;
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(# HELP (\w+) .+)")))
            family = m[1];
        else if (std::regex_match(line, m, std::regex(R"(# TYPE (\w+) (counter|gauge))")))
            EXPECT_EQ(m[1], family) << line;
        else if (std::regex_match(line, m, std::regex(R"((\w+)(\{[^}]*\})? -?\d+)")))
            EXPECT_EQ(m[1], family) << line;
        else
            ADD_FAILURE() << "not a line of the format: " << line;
    }
}

TEST(StatusMetrics, LabelValuesAreEscaped) {
    // With the service not alive, zel_sim_up is 0.
    const std::string prom = printed(status_print_prom, *hostile(), {2, false});
    EXPECT_NE(prom.find("\nzel_sim_up 0\n"), std::string::npos);
    EXPECT_NE(prom.find("zel_sim_card{slot=\"1\",id=\"1001\",card=\"a\\\"b<c\"} 1\n"),
              std::string::npos)
        << prom;
    // Label values escape only backslash, double quote and line feed; the control byte and the
    // high byte appear raw.
    EXPECT_NE(prom.find("atr=\"<script>'&\\\\\\n\x01\xe9\"} 1\n"), std::string::npos) << prom;
    EXPECT_NE(prom.find("link=\"u\\\"\\\\\"} 1\n"), std::string::npos) << prom;
}

} // namespace
} // namespace zel
