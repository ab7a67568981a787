// Captures what the logger writes, for tests that check log lines.
#pragma once

#include <string>

namespace zel::test {

// Points the log descriptor at a temporary file for the lifetime of the object.
class log_capture {
  public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Everything written since construction or the last clear().
    std::string text() const;
    void clear();
    // Number of lines that contain the given text.
    int count(const std::string& needle) const;

  private:
    int fd_;
    int old_fd_;
};

// A temporary directory, removed with everything in it on destruction.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

} // namespace zel::test
