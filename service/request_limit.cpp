// Per channel and type: a burst of requests, then one every interval.
#include "service/request_limit.h"

#include <algorithm>

namespace zel {

bool request_allowed(request_limit& l, std::uint8_t type, std::int64_t now_ms) {
    const auto* at = std::find(LIMITED_TYPES.begin(), LIMITED_TYPES.end(), type);
    if (at == LIMITED_TYPES.end())
        return true;
    std::int64_t& due = l.due_ms[static_cast<std::size_t>(at - LIMITED_TYPES.begin())];
    constexpr std::int64_t ahead_max = std::int64_t{REQUEST_BURST - 1} * REQUEST_INTERVAL_MS;
    if (due - now_ms > ahead_max)
        return false;
    due = std::max(due, now_ms) + REQUEST_INTERVAL_MS;
    return true;
}

} // namespace zel
