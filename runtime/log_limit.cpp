/*
 * Limits log lines per place. take_turn lets a call write once its record's interval has passed;
 * otherwise it counts the line and queues the record on the list headed by g_queue. A relaxed
 * timer, made on first need, runs log_limit_flush, which writes each due count, unlinks that
 * record and re-arms while any records stay queued. A place's next written line first writes its
 * own waiting count and unlinks its record. g_epoch lets a reset void every static record lazily,
 * on that record's next use.
 */
#include "runtime/log_limit.h"

#include "runtime/log.h"
#include "runtime/timer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zel {
namespace {

log_limit* g_queue = nullptr; // records with a count to write
std::uint32_t g_epoch = 0;     // log_limit_reset_for_tests() calls so far
timer g_timer{};
bool g_timer_made = false;

void flush_timer(void* /*unused*/) {
    log_limit_flush();
}

void arm_timer() {
    if (!g_timer_made) {
        timer_setup(&g_timer, LOG_LIMIT_INTERVAL_MS, nullptr, flush_timer, "log_left_out");
        timer_relax(&g_timer);
        g_timer_made = true;
    }
    if (g_timer.firing == nullptr)
        timer_start(&g_timer);
}

// Walks through pointers to the links, so unlinking the head needs no special case.
void unlink(log_limit& lim) {
    for (log_limit** p = &g_queue; *p != nullptr; p = &(*p)->next) {
        if (*p == &lim) {
            *p = lim.next;
            break;
        }
    }
    lim.next = nullptr;
    lim.queued = false;
}

void write_count(log_limit& lim) {
    log_msg(lim.func, lim.file, lim.line, "%u more line(s) like \"%s\" left out",
            static_cast<unsigned>(lim.left_out), lim.what);
    lim.left_out = 0;
}

// True when the place may write a line now; a count waiting for it is
// written first. False: the line is counted instead.
bool take_turn(log_limit& lim, const char* func, const char* file, int line) {
    // A record last used before the latest reset starts again as if it had never written.
    if (lim.epoch != g_epoch) {
        lim.last_ms = 0;
        lim.left_out = 0;
        lim.epoch = g_epoch;
    }
    const std::int64_t now = timer_now_ms();
    // Example: a line at 5000 ms, then another at 5600 ms: 600 < 1000, so the second is counted
    // and its record queued.
    if (lim.last_ms != 0 && now - lim.last_ms < LOG_LIMIT_INTERVAL_MS) {
        ++lim.left_out;
        if (!lim.queued) {
            lim.queued = true;
            lim.next = g_queue;
            g_queue = &lim;
        }
        arm_timer();
        return false;
    }
    lim.func = func;
    lim.file = file;
    lim.line = line;
    if (lim.left_out > 0)
        write_count(lim);
    if (lim.queued)
        unlink(lim);
    // 0 means never written, so a clock reading of 0 is stored as 1.
    lim.last_ms = now != 0 ? now : 1;
    return true;
}

void remember(log_limit& lim, const char* text) {
    const std::size_t n = ::strnlen(text, sizeof lim.what - 1);
    std::memcpy(lim.what, text, n);
    lim.what[n] = '\0';
}

} // namespace

int log_limited_msg(log_limit& lim, const char* func, const char* file, int line,
                    const char* fmt, ...) {
    if (!take_turn(lim, func, file, line))
        return 0;
    const int saved = errno;
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg - 1, fmt, ap);
    va_end(ap);
    remember(lim, msg);
    errno = saved;
    return log_msg(func, file, line, "%s", msg);
}

int log_limited_failed(log_limit& lim, const char* func, const char* file, int line) {
    if (!take_turn(lim, func, file, line))
        return 0;
    remember(lim, "FAILED");
    return log_failed(func, file, line);
}

int log_limited_syserror(log_limit& lim, const char* func, const char* file, int line) {
    // errno is taken before take_turn runs, so the error the line reports is the caller's.
    const int saved = errno;
    if (!take_turn(lim, func, file, line))
        return 0;
    char what[sizeof lim.what];
    std::snprintf(what, sizeof what, "SYSERROR: %s", std::strerror(saved));
    remember(lim, what);
    errno = saved;
    return log_syserror(func, file, line);
}

int log_limit_flush() {
    const std::int64_t now = timer_now_ms();
    int written = 0;
    for (log_limit** p = &g_queue; *p != nullptr;) {
        log_limit& lim = **p;
        // p moves on only past a record still inside its interval; unlinking one already brings
        // the next into *p.
        if (now - lim.last_ms < LOG_LIMIT_INTERVAL_MS) {
            p = &lim.next;
            continue;
        }
        if (lim.left_out > 0) {
            write_count(lim);
            ++written;
        }
        *p = lim.next;
        lim.next = nullptr;
        lim.queued = false;
    }
    if (g_queue != nullptr)
        arm_timer();
    return written;
}

void log_limit_reset_for_tests() {
    while (g_queue != nullptr) {
        log_limit* l = g_queue;
        g_queue = l->next;
        l->next = nullptr;
        l->queued = false;
        l->left_out = 0;
    }
    if (g_timer_made)
        timer_stop(&g_timer);
    ++g_epoch;
}

} // namespace zel
