// Table-driven options: recorded from the command line, then filled in from
// the per-user and system rc files and from environment variables.
//
// Use: describe the options in a constant app_opt_spec table, call app_init()
// once at start-up, then read each value with app_opt_get(). The records and
// their texts belong to this module for the life of the process; callers keep
// the pointers app_opt_get() returns but never free or change them.
#pragma once

namespace zel {

// Value kinds of an option.
inline constexpr int APP_OPT_SWITCH = 0; // takes no value; recorded as the empty text
inline constexpr int APP_OPT_STRING = 1; // takes a value; recorded as a copy of it

// app_opt_get flags.
inline constexpr int APP_OPT_INDEXED = 1; // the index argument selects among the values

// One row of a constant option table. The table ends with a row whose every
// field is empty; that row also takes the positional words.
struct app_opt_spec {
    const char* name;     // long name and rc-file key; null in the last row
    char short_name;      // letter of the short form, or 0
    const char* env_name; // environment variable supplying a value, or null
    int kind;             // APP_OPT_SWITCH or APP_OPT_STRING
};

// The recorded value of one option. Records live in one list, newest first,
// at most one per name, and are never removed.
struct app_opt {
    char* name; // copy of the row's name; null for the positional words
    int kind;   // copy of the row's kind
    char* text; // the recorded value; null only when recording it failed
    app_opt* next;
};

// Records the options of the command line, then those still missing from
// "$HOME/.<app_name>rc", the system file "/etc/<app_name>.conf" and the rows'
// environment variables; then installs the SIGPIPE handler and the exit hook.
// Returns 0. A bad command line writes a message to standard error and exits
// with status 255. A null table skips straight to installing the handlers.
int app_init(int argc, char** argv, const app_opt_spec* table, const char* app_name);

// The option's recorded text, or null when it was never recorded (a switch
// that was given reads as the empty text). With APP_OPT_INDEXED only index 0
// has a value. A null name reads the positional words' record. The text
// belongs to the option list.
const char* app_opt_get(const char* name, int flags, int index = 0);

// Test seams. app_init's handlers (the exit hook closes every descriptor) do
// not belong in a test process, and the list's order and one-record-per-name
// rule cannot be seen through app_opt_get.
//
// app_init without installing the handlers: the command line, the rc files and
// the environment.
int app_parse(int argc, char** argv, const app_opt_spec* table, const char* app_name);
// The list's head, newest record first.
const app_opt* app_opt_list();
// Frees every record, leaving the list empty.
void app_opt_reset_for_tests();

} // namespace zel
