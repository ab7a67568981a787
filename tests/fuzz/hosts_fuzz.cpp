// The hosts file the service looks the server's name up in first
// (local_hosts). Input: the name up to a line feed, then the file.
//
// Properties: the result agrees with a plain reading of the file (lines as
// fgets gives them in a 128-byte buffer, the first ten only; the address and
// the name are the first two words, at most 45 and 95 characters); the
// address is untouched when the name is not found and otherwise the found
// word, NUL-terminated.
#include "fuzz_support.h"
#include "service/cli_net_dev.h"

#include <cctype>
#include <fcntl.h>

using namespace zel;

namespace {

// What the file says about host: the address, or nothing.
bool expected(const std::string& file, const std::string& host, std::string& addr) {
    std::size_t at = 0;
    for (int line_no = 0; line_no < 10 && at < file.size(); ++line_no) {
        // One fgets call: up to 127 bytes, ending after a line feed.
        std::size_t end = at;
        while (end < file.size() && end - at < 127 && file[end] != '\n')
            ++end;
        if (end < file.size() && end - at < 127 && file[end] == '\n')
            ++end;
        std::string line = file.substr(at, end - at);
        at = end;
        line = line.substr(0, line.find('\0')); // the C text ends at a NUL
        std::vector<std::string> words;
        std::size_t p = 0;
        while (words.size() < 2) {
            while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p])))
                ++p;
            std::size_t n = 0;
            while (p + n < line.size() && !std::isspace(static_cast<unsigned char>(line[p + n])))
                ++n;
            if (n == 0)
                break;
            words.push_back(line.substr(p, n));
            p += n;
        }
        if (words.size() < 2 || words[0].size() > 45 || words[1].size() > 95)
            continue;
        if (words[1] == host.c_str()) {
            addr = words[0];
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::sim_root();
    log_set_fd(::open("/dev/null", O_WRONLY));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::reader in(data, size);
    const std::string host = in.text_until('\n');
    const auto file = in.rest();
    fuzz::write_file(fuzz::sim_root() + "/etc/hosts", file);

    char addr[46];
    std::memset(addr, 0x5A, sizeof addr);
    const int r = local_hosts(host.c_str(), addr);
    std::string want;
    const bool found = expected(fuzz::as_text(file), host, want);
    FUZZ_CHECK((r == 0) == found, "result %d, expected %s", r, found ? "found" : "not found");
    if (!found) {
        FUZZ_CHECK(r == -1);
        for (char c : addr)
            FUZZ_CHECK(c == 0x5A, "the address was written though the name was not found");
        return 0;
    }
    FUZZ_CHECK(std::memchr(addr, '\0', sizeof addr) != nullptr && want == addr,
               "address \"%s\", expected \"%s\"", addr, want.c_str());
    return 0;
}
