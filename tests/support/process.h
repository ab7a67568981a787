// Starting the project's programs from tests: through the emulator of a cross
// build when there is one, with output to files, ended by PID.
#pragma once

#include <string>
#include <vector>

namespace zel::test {

// build/bin/<name> (from ZEL_BIN_DIR, which CTest sets).
std::string program_path(const std::string& name);

class process {
  public:
    process() = default;
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Starts program_path(name) with args; extra_env entries ("K=V") are added to the
    // environment. Standard output and error go to files (read with out()/err()).
    bool start(const std::string& name, const std::vector<std::string>& args,
               const std::vector<std::string>& extra_env, const std::string& work_dir);
    int pid() const { return pid_; }
    bool running();
    // Sends sig and waits up to timeout_ms; returns the exit status (0..255), 128+signal
    // when killed by a signal, or -1 when it did not end in time (it is then killed).
    int stop(int sig, int timeout_ms = 5000);
    // Waits up to timeout_ms for the process to end by itself; status as for stop().
    int wait(int timeout_ms);
    std::string out() const;
    std::string err() const;
    // Waits until out() or err() contains text.
    bool wait_output(const std::string& text, int timeout_ms, bool in_err = false) const;

  private:
    int pid_ = -1;
    int status_ = -1;
    std::string out_path_;
    std::string err_path_;
};

} // namespace zel::test
