#include "runtime/app_opt.h"

#include "runtime/app.h"
#include "runtime/fixed_path.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

// Newest record first.
app_opt* g_opts = nullptr;

// Read buffer of the rc files: longer lines are taken in pieces of 1022 characters.
constexpr int RC_LINE_BUF = 1023;

bool is_last_row(const app_opt_spec* row) {
    return row->name == nullptr && row->short_name == '\0' && row->env_name == nullptr &&
           row->kind == 0;
}

bool takes_value(int kind) {
    return kind == APP_OPT_STRING;
}

// Blanks of the POSIX locale, whatever the process's locale is.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An absent name matches only the positional words' record.
bool same_name(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

app_opt* find_record(const char* name) {
    for (app_opt* o = g_opts; o != nullptr; o = o->next)
        if (same_name(o->name, name))
            return o;
    return nullptr;
}

const app_opt_spec* last_row(const app_opt_spec* table) {
    while (!is_last_row(table))
        ++table;
    return table;
}

// The row whose name is exactly the len characters at name, or null.
const app_opt_spec* row_by_name(const app_opt_spec* table, const char* name, std::size_t len) {
    for (const app_opt_spec* r = table; !is_last_row(r); ++r)
        if (r->name != nullptr && std::strncmp(r->name, name, len) == 0 && r->name[len] == '\0')
            return r;
    return nullptr;
}

const app_opt_spec* row_by_letter(const app_opt_spec* table, char letter) {
    for (const app_opt_spec* r = table; !is_last_row(r); ++r)
        if (r->short_name != '\0' && r->short_name == letter)
            return r;
    return nullptr;
}

// Records a value for the row: a switch records the empty text, a string a
// copy of value. The record is made on first use. 0, or -1 out of memory.
int record(const app_opt_spec* row, const char* value) {
    app_opt* o = find_record(row->name);
    if (o == nullptr) {
        o = static_cast<app_opt*>(std::calloc(1, sizeof(app_opt)));
        if (o == nullptr)
            return -1;
        if (row->name != nullptr) {
            o->name = ::strdup(row->name);
            if (o->name == nullptr) {
                std::free(o);
                return -1;
            }
        }
        o->kind = row->kind;
        o->next = g_opts;
        g_opts = o;
    }
    char* text = ::strdup(takes_value(row->kind) && value != nullptr ? value : "");
    if (text == nullptr)
        return -1;
    std::free(o->text);
    o->text = text;
    return 0;
}

[[noreturn]] void bad_command_line() {
    std::exit(255);
}

// A positional word goes to the table's last row.
void positional(const app_opt_spec* table, const char* word) {
    const app_opt_spec* row = last_row(table);
    if (!takes_value(row->kind))
        std::fputs("Warning: no argument needed!\n", stderr);
    record(row, word);
}

void parse_command_line(int argc, char** argv, const app_opt_spec* table) {
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (word[0] != '-' || word[1] == '\0') {
            positional(table, word);
            continue;
        }
        if (std::strcmp(word, "--") == 0) {
            if (i + 1 < argc)
                positional(table, argv[++i]);
            continue;
        }
        if (word[1] == '-') {
            const char* name = word + 2;
            const char* eq = std::strchr(name, '=');
            const std::size_t len =
                eq != nullptr ? static_cast<std::size_t>(eq - name) : std::strlen(name);
            const app_opt_spec* row = row_by_name(table, name, len);
            if (row == nullptr)
                return; // unknown: this word and the rest are ignored
            const char* value = nullptr;
            if (takes_value(row->kind)) {
                if (eq != nullptr) {
                    value = eq + 1;
                } else {
                    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
                    if (next == nullptr || (next[0] == '-' && next[1] != '\0')) {
                        std::fprintf(stderr, "option \"%s\" require an argument\n", word);
                        bad_command_line();
                    }
                    value = next;
                    ++i;
                }
            }
            record(row, value);
            continue;
        }
        // A cluster of short options, letter by letter.
        for (const char* p = word + 1; *p != '\0'; ++p) {
            const app_opt_spec* row = row_by_letter(table, *p);
            if (row == nullptr)
                return; // unknown letter: the rest of the command line is ignored
            const char* value = nullptr;
            if (takes_value(row->kind)) {
                if (p[1] != '\0' || i + 1 >= argc) {
                    std::fprintf(stderr, "option \"-%c\" require an argument\n", *p);
                    bad_command_line();
                }
                value = argv[++i]; // taken whatever it looks like
            }
            record(row, value);
        }
    }
}

// One line (or a piece of a long one) of an rc file; number counts the lines
// read from this file so far, this one included.
void rc_line(const app_opt_spec* table, char* line, int number) {
    while (is_blank(*line))
        ++line;
    if (*line == '\0' || *line == '#')
        return;
    std::size_t end = std::strlen(line);
    while (end > 0 && is_blank(line[end - 1]))
        --end;
    line[end] = '\0';

    char* eq = std::strchr(line, '=');
    const char* value = nullptr;
    std::size_t key_len = end;
    if (eq != nullptr) {
        value = eq + 1;
        key_len = static_cast<std::size_t>(eq - line);
        while (key_len > 0 && is_blank(line[key_len - 1]))
            --key_len;
    }
    const app_opt_spec* row = key_len > 0 ? row_by_name(table, line, key_len) : nullptr;
    // A key that takes a value but has no "=" is as unusable as an unknown
    // key, and is reported the same way.
    if (row == nullptr || (eq == nullptr && takes_value(row->kind))) {
        std::fprintf(stderr, "invalid line %d\n", number);
        return;
    }
    if (find_record(row->name) != nullptr)
        return; // already set by the command line or an earlier line or file
    record(row, value);
}

// Only a regular file is read. It is opened without waiting (a FIFO would
// hold the open until some writer came) and looked at first: a FIFO, a device
// such as /dev/zero (endless) or a folder is skipped like a file that cannot
// be opened.
std::FILE* open_rc_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    std::FILE* f = nullptr;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        f = ::fdopen(fd, "r");
    if (f == nullptr)
        ::close(fd);
    return f;
}

void read_rc_file(const app_opt_spec* table, const char* path) {
    std::FILE* f = open_rc_file(path);
    if (f == nullptr)
        return;
    char buf[RC_LINE_BUF];
    int number = 0;
    while (std::fgets(buf, sizeof buf, f) != nullptr)
        rc_line(table, buf, ++number);
    std::fclose(f);
}

void read_rc_files(const app_opt_spec* table, const char* app_name) {
    // The per-user file is not under the appliance root. A HOME too long for
    // a path is skipped like an unset one.
    if (const char* home = std::getenv("HOME"); home != nullptr) {
        char path[PATH_MAX];
        const int n = std::snprintf(path, sizeof path, "%s/.%src", home, app_name);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof path)
            read_rc_file(table, path);
    }

    // The system file: the name in place of the "%s" of its path. A name too
    // long for a path is skipped, as fixed_path would refuse it.
    char system_rc[FIXED_PATH_MAX];
    const char* fmt = PATH_SYSTEM_RC_FMT;
    const char* at = std::strstr(fmt, "%s");
    const int n = at == nullptr ? std::snprintf(system_rc, sizeof system_rc, "%s", fmt)
                                : std::snprintf(system_rc, sizeof system_rc, "%.*s%s%s",
                                                static_cast<int>(at - fmt), fmt, app_name, at + 2);
    char path[FIXED_PATH_MAX];
    if (n > 0 && static_cast<std::size_t>(n) < sizeof system_rc &&
        fixed_path(system_rc, path, sizeof path) >= 0)
        read_rc_file(table, path);
}

void read_environment(const app_opt_spec* table) {
    for (const app_opt_spec* r = table; !is_last_row(r); ++r) {
        if (r->env_name == nullptr)
            continue;
        const char* value = std::getenv(r->env_name);
        if (value == nullptr)
            continue;
        const app_opt* o = find_record(r->name);
        if (o == nullptr || o->text == nullptr)
            record(r, value);
    }
}

} // namespace

int app_parse(int argc, char** argv, const app_opt_spec* table, const char* app_name) {
    if (table == nullptr)
        return 0;
    parse_command_line(argc, argv, table);
    read_rc_files(table, app_name != nullptr ? app_name : "");
    read_environment(table);
    return 0;
}

int app_init(int argc, char** argv, const app_opt_spec* table, const char* app_name) {
    app_parse(argc, argv, table, app_name);
    app_install_handlers();
    return 0;
}

const char* app_opt_get(const char* name, int flags, int index) {
    const app_opt* o = find_record(name);
    if (o == nullptr)
        return nullptr;
    if ((flags & APP_OPT_INDEXED) != 0 && index != 0)
        return nullptr;
    return o->text;
}

const app_opt* app_opt_list() {
    return g_opts;
}

void app_opt_reset_for_tests() {
    while (g_opts != nullptr) {
        app_opt* o = g_opts;
        g_opts = o->next;
        std::free(o->name);
        std::free(o->text);
        std::free(o);
    }
}

} // namespace zel
