// The status file's layout: writing it whole and atomically, reading it back.
#include "service/status_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <variant>

namespace zel {

int status_cell(char* out, std::size_t size, const status_row& r, const status_column& c) {
    return std::visit(
        [&](auto field) {
            const auto& v = r.*field;
            using T = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_array_v<T>)
                return std::snprintf(out, size, "%s", v);
            else if constexpr (std::is_same_v<T, int>)
                return std::snprintf(out, size, "%d", v);
            else if constexpr (std::is_same_v<T, std::uint32_t>)
                return std::snprintf(out, size, "%" PRIu32, v);
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                return std::snprintf(out, size, "%" PRIu64, v);
            else
                return std::snprintf(out, size, "%lld", v);
        },
        c.field);
}

long long status_number(const status_row& r, const status_column& c) {
    return std::visit(
        [&](auto field) {
            const auto& v = r.*field;
            if constexpr (std::is_array_v<std::remove_cvref_t<decltype(v)>>)
                return 0LL;
            else
                return static_cast<long long>(v);
        },
        c.field);
}

void status_clear(status_row& r, const status_column& c) {
    std::visit([&](auto field) { std::memset(&(r.*field), 0, sizeof(r.*field)); }, c.field);
}

namespace {

// A status file is a few tens of kilobytes; anything far larger is not one.
constexpr std::size_t STATUS_FILE_MAX = 1 << 20;

constexpr const char* HEAD_PREFIX = "# zel_sim status ";
constexpr const char* END_LINE = "# end";

int write_head(std::FILE* f, const status_head& h) {
    return std::fprintf(f,
                        "%spid=%ld state=%s written=%lld mono=%lld started=%lld uptime=%lld "
                        "loop_turns=%" PRIu64 " timers=%d fds=%d peak_rss_kib=%ld channels=%d\n",
                        HEAD_PREFIX, h.pid, h.running != 0 ? "running" : "stopped", h.written,
                        h.mono, h.started, h.uptime, h.loop_turns, h.timers, h.fds, h.peak_rss_kib,
                        h.channels);
}

int write_columns(std::FILE* f) {
    if (std::fputs("#", f) < 0)
        return -1;
    for (const status_column& c : STATUS_COLUMNS)
        if (std::fprintf(f, " %s", c.name) < 0)
            return -1;
    return std::fputs("\n", f);
}

// The text of one channel line, without line feed: its length, or -1 when it
// does not fit. An empty text field is written "-", so that no field is empty.
int status_format_row(char* out, std::size_t size, const status_row& r) {
    std::size_t len = 0;
    for (const status_column& c : STATUS_COLUMNS) {
        char cell[STATUS_CELL_LEN];
        if (status_cell(cell, sizeof cell, r, c) <= 0)
            std::strcpy(cell, "-");
        const int n = std::snprintf(out + len, size - len, len == 0 ? "%s" : " %s", cell);
        if (n < 0 || static_cast<std::size_t>(n) >= size - len)
            return -1;
        len += static_cast<std::size_t>(n);
    }
    return static_cast<int>(len);
}

int write_all(std::FILE* f, const status_head& head, const status_row* rows, int count) {
    if (write_head(f, head) < 0 || write_columns(f) < 0)
        return -1;
    char line[512];
    for (int i = 0; i < count; ++i) {
        if (status_format_row(line, sizeof line, rows[i]) < 0) {
            errno = EOVERFLOW;
            return -1;
        }
        if (std::fprintf(f, "%s\n", line) < 0)
            return -1;
    }
    return std::fprintf(f, "%s\n", END_LINE);
}

// The next line of text (without its line feed) into line; false at the end.
bool next_line(const char*& p, const char* end, char* line, std::size_t size) {
    if (p >= end)
        return false;
    const char* nl =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = nl != nullptr ? nl : end;
    const auto n = static_cast<std::size_t>(stop - p);
    if (n >= size)
        return false;
    std::memcpy(line, p, n);
    line[n] = '\0';
    p = nl != nullptr ? nl + 1 : end;
    return true;
}

// Reads "key=number" from the header words; false when missing or not a number.
bool head_value(const char* line, const char* key, long long& out) {
    char pat[40];
    std::snprintf(pat, sizeof pat, " %s=", key);
    const char* at = std::strstr(line, pat);
    if (at == nullptr)
        return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(at + std::strlen(pat), &end, 10);
    return errno == 0 && (*end == ' ' || *end == '\0');
}

bool parse_head(const char* line, status_head& h) {
    if (std::strncmp(line, HEAD_PREFIX, std::strlen(HEAD_PREFIX)) != 0)
        return false;
    long long v[10];
    const char* keys[10] = {"pid",    "written",    "mono", "started",      "uptime",
                            "timers", "loop_turns", "fds",  "peak_rss_kib", "channels"};
    for (int i = 0; i < 10; ++i)
        if (!head_value(line, keys[i], v[i]))
            return false;
    h.pid = static_cast<long>(v[0]);
    h.written = v[1];
    h.mono = v[2];
    h.started = v[3];
    h.uptime = v[4];
    h.timers = static_cast<int>(v[5]);
    h.loop_turns = static_cast<std::uint64_t>(v[6]);
    h.fds = static_cast<int>(v[7]);
    h.peak_rss_kib = static_cast<long>(v[8]);
    h.channels = static_cast<int>(v[9]);
    if (std::strstr(line, " state=running") != nullptr)
        h.running = 1;
    else if (std::strstr(line, " state=stopped") != nullptr)
        h.running = 0;
    else
        return false;
    return h.channels >= 0 && h.channels <= STATUS_MAX_ROWS;
}

// Columns are only ever added at the end of a line. A file one column short
// (written by a service from before "refused" came) is read all the same,
// the missing count as 0: a new --status must not refuse the file of the
// service still running during an upgrade. Returns the columns, 0 when the
// line is not one of these.
int parse_columns(const char* line) {
    char expect[512] = "#";
    int n = 0;
    int known = 0;
    for (const status_column& c : STATUS_COLUMNS) {
        std::strcat(expect, " ");
        std::strcat(expect, c.name);
        if (++n >= STATUS_COLUMN_COUNT - 1 && std::strcmp(line, expect) == 0)
            known = n;
    }
    return known;
}

// Copies the next blank-separated word into out; false when there is none or it
// does not fit.
bool word(const char*& p, char* out, std::size_t size) {
    while (*p == ' ')
        ++p;
    std::size_t n = 0;
    while (p[n] != '\0' && p[n] != ' ')
        ++n;
    if (n == 0 || n >= size)
        return false;
    std::memcpy(out, p, n);
    out[n] = '\0';
    p += n;
    return true;
}

template <typename T> bool number(const char*& p, T& out) {
    char w[32];
    if (!word(p, w, sizeof w))
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(w, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = static_cast<T>(v);
    return true;
}

// The text fields hold lower-case names, digits and dashes only, so they can
// go into JSON and a terminal as they are.
bool plain(const char* w) {
    for (; *w != '\0'; ++w)
        if (!((*w >= 'a' && *w <= 'z') || (*w >= '0' && *w <= '9') || *w == '-'))
            return false;
    return true;
}

// Reads the next field into the column's place in r; a text field holds
// plain characters only.
bool parse_cell(const char*& p, status_row& r, const status_column& c) {
    return std::visit(
        [&](auto field) {
            auto& v = r.*field;
            if constexpr (std::is_array_v<std::remove_cvref_t<decltype(v)>>)
                return word(p, v, sizeof v) && plain(v);
            else
                return number(p, v);
        },
        c.field);
}

// Columns the file does not have (it is one short) are read as 0.
bool parse_row(const char* line, status_row& r, int columns) {
    const char* p = line;
    for (int i = 0; i < STATUS_COLUMN_COUNT; ++i) {
        if (i >= columns)
            status_clear(r, STATUS_COLUMNS[i]);
        else if (!parse_cell(p, r, STATUS_COLUMNS[i]))
            return false;
    }
    return *p == '\0';
}

} // namespace

int status_file_write(const char* path, const status_head& head, const status_row* rows,
                      int count) {
    char tmp[512];
    if (std::snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A new file every time, never through a link: whatever stands at the
    // temporary name (a crash's leftover, a link planted there, a FIFO that
    // would block the open) is removed, not written through or reused.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(tmp, flags, 0644);
    if (fd < 0 && errno == EEXIST && ::unlink(tmp) == 0)
        fd = ::open(tmp, flags, 0644);
    if (fd < 0)
        return -1;
    std::FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp);
        errno = err;
        return -1;
    }
    int rc = write_all(f, head, rows, count);
    int err = errno;
    if (std::fclose(f) != 0 && rc >= 0) {
        rc = -1;
        err = errno;
    }
    if (rc >= 0 && std::rename(tmp, path) != 0) {
        rc = -1;
        err = errno;
    }
    if (rc < 0) {
        ::unlink(tmp);
        errno = err;
        return -1;
    }
    return 0;
}

namespace {

// Parses a whole file's text. 0, or -1 with a short reason in error.
int status_parse(const char* text, std::size_t len, status_doc& out, const char** error) {
    const char* p = text;
    const char* end = text + len;
    char line[512];
    const char* why = nullptr;
    out.count = 0;
    if (!next_line(p, end, line, sizeof line) || !parse_head(line, out.head))
        why = "bad header line";
    int columns = 0;
    if (why == nullptr &&
        (!next_line(p, end, line, sizeof line) || (columns = parse_columns(line)) == 0))
        why = "unknown columns";
    while (why == nullptr) {
        if (!next_line(p, end, line, sizeof line)) {
            why = "incomplete file";
            break;
        }
        if (std::strcmp(line, END_LINE) == 0)
            break;
        if (out.count >= STATUS_MAX_ROWS || !parse_row(line, out.rows[out.count], columns)) {
            why = "bad channel line";
            break;
        }
        ++out.count;
    }
    if (why == nullptr && out.count != out.head.channels)
        why = "channel count differs from the header";
    if (why == nullptr && p != end)
        why = "text after the end line";
    if (error != nullptr)
        *error = why;
    return why == nullptr ? 0 : -1;
}

} // namespace

int status_read(const char* path, status_doc& doc, const char** error) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    // The file is replaced whole by a rename, so this descriptor keeps one
    // version from the first byte to the last.
    struct stat st {};
    char* text = nullptr;
    std::size_t len = 0;
    if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) < STATUS_FILE_MAX)
        text = static_cast<char*>(std::malloc(static_cast<std::size_t>(st.st_size) + 1));
    while (text != nullptr && len < static_cast<std::size_t>(st.st_size)) {
        const ssize_t n = ::read(fd, text + len, static_cast<std::size_t>(st.st_size) - len);
        if (n <= 0)
            break;
        len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (text == nullptr) {
        *error = "not a status file";
        return -1;
    }
    const int rc = status_parse(text, len, doc, error);
    std::free(text);
    return rc;
}

} // namespace zel
