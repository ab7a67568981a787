// The pid file: the process id of the running service, in a file the service
// holds locked for as long as it runs, so that a second copy started on the
// same appliance finds the first and stays out before it touches anything.
//
// Use: pid_file_take() once at start-up, before any device is opened; on 1
// another process holds the file and start-up ends. pid_file_drop() as the
// service ends by itself. The lock is a POSIX record lock, which the kernel
// releases when the process ends however it ends; such a lock is also dropped
// when the process closes any descriptor of the file, so nothing else in the
// process may open it.
#pragma once

namespace zel {

// Opens (creating it with mode 0644 when missing, never through a symbolic
// link) and locks the file at path, then writes this process's id into it.
// 0: taken; 1: another process holds it, its id in *holder (0 when it cannot
// be told); -1 with errno set: it cannot be opened or locked (the parent
// folder is missing: ENOENT; not a regular file: EINVAL).
[[nodiscard]] int pid_file_take(const char* path, long* holder);

// Removes the file while it is still held, so the path never names a file a
// later service holds. The lock itself lasts until the process ends. Nothing
// when no file was taken.
void pid_file_drop();

// Test seam: forgets the file taken (closing it), as if never taken.
void pid_file_reset_for_tests();

} // namespace zel
