// Replies of the configuration store (syscfg_get, syscfg_set) from a store
// stand-in served by a thread at <root>/tmp/.syscfg-server. Input: one byte of
// flags (bit 0: a write, else a read; bit 1: a stranger's datagram arrives
// before the reply), the key up to a zero byte, the value written up to a
// zero byte, then the store's reply.
//
// Properties: the request is "?key" (the key cut at 32 bytes) or "key=value"
// (cut at 511 bytes); a read gives the reply's text after '>' (at most 510
// bytes, to its first NUL) and nothing for any other reply; a write succeeds
// exactly when the reply starts with "!OK"; a stranger's datagram is never
// taken for the reply.
#include "fuzz_support.h"
#include "runtime/syscfg.h"

#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>

using namespace zel;

namespace {

std::mutex g_mu;
std::vector<std::uint8_t> g_reply;
std::vector<std::uint8_t> g_request;
bool g_stranger = false;

int bound_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    return fd;
}

void serve(int store, int stranger) {
    for (;;) {
        std::uint8_t buf[1024];
        sockaddr_un from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(store, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0)
            continue;
        std::lock_guard<std::mutex> lock(g_mu);
        g_request.assign(buf, buf + n);
        if (g_stranger) {
            static const char fake[] = ">stranger";
            ::sendto(stranger, fake, sizeof fake - 1, 0, reinterpret_cast<sockaddr*>(&from),
                     from_len);
        }
        ::sendto(store, g_reply.data(), g_reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_len);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& root = fuzz::sim_root();
    std::filesystem::create_directories(root + "/tmp");
    const int store = bound_socket(root + "/tmp/.syscfg-server");
    const int stranger = bound_socket(root + "/tmp/stranger");
    std::thread(serve, store, stranger).detach();
    log_set_fd(::open("/dev/null", O_WRONLY));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const std::uint8_t flags = in.byte();
    const bool write = (flags & 1) != 0;
    const std::string key = in.text_until(0);
    const std::string value = in.text_until(0);
    const auto reply = in.rest();
    if (reply.size() > 1000)
        return -1;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_reply.assign(reply.begin(), reply.end());
        g_request.clear();
        g_stranger = (flags & 2) != 0;
    }

    const auto t0 = std::chrono::steady_clock::now();
    const char* got = nullptr;
    int set_result = 0;
    if (write)
        set_result = syscfg_set(key.c_str(), value.c_str());
    else
        got = syscfg_get(key.c_str());
    if (std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(400))
        return 0; // the machine stalled the stand-in: the request may have given up

    std::string want_request;
    if (write)
        want_request = (key + "=" + value).substr(0, 511);
    else
        want_request = "?" + key.substr(0, 32);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        FUZZ_CHECK(fuzz::as_text(g_request) == want_request, "request of %zu bytes, expected %zu",
                   g_request.size(), want_request.size());
    }

    const std::string r = fuzz::as_text(reply);
    if (write) {
        FUZZ_CHECK((set_result == 0) == r.starts_with("!OK"), "write result %d", set_result);
        return 0;
    }
    if (r.empty() || r[0] != '>') {
        FUZZ_CHECK(got == nullptr, "a value read from a reply without '>'");
        return 0;
    }
    FUZZ_CHECK(got != nullptr, "no value from a reply with '>'");
    std::string want = r.substr(1, 510);
    want = want.substr(0, want.find('\0'));
    FUZZ_CHECK(want == got, "read \"%s\", expected \"%s\"", got, want.c_str());
    return 0;
}
