// platform: the few operating-system services the program needs, behind one interface. Its parts: the file
// handle (platform_file), the trusted roots (platform_roots) and the terminal (platform_console).
// Each module has one source per system (_posix, _windows). The Linux forms: the user's configuration folder
// stands for the profile's application data, a symbolic link for a reparse point, a terminal for a console.
// On Windows every name is UTF-16 and crosses this interface as UTF-8.
#pragma once

#include "cli/base/platform_file.hpp"
#include "core/secret.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmorix::cli::platform {

// Opens /dev/null onto each of descriptors 0 to 2 that is closed, so that no file or socket opened later takes a
// standard stream's number. It is opened for reading: standard input reads as empty, and what is written to
// standard output or standard error fails instead of seeming to be written. Nothing on Windows, where a file or
// socket takes no standard stream's place.
void fill_closed_standard_streams();

// Sets standard output and standard error to pass bytes unchanged, so the program's UTF-8 and its "\n" line
// ends are written as they are (Windows' C library would otherwise write "\r\n"), and a reader that goes away
// makes writes fail instead of ending the program (SIGPIPE on Linux). First thing in main.
void set_up_standard_streams();

// The program's arguments after its own name. On Windows they are read as UTF-16 from the system and given as
// UTF-8; an unpaired surrogate, which a Windows name may hold, is kept as the three bytes UTF-8 would give it,
// so that a path given as an argument comes back whole through `path_from_text`.
std::vector<std::string> arguments(int argc, char** argv);

// The value of an environment variable, in the form of `arguments`; none when it is not set.
std::optional<std::string> environment(const char* name);

// The same for a variable that holds a secret (an API key), in a buffer that is wiped when it dies, as is every
// buffer the value passed through on the way.
std::optional<core::Secret> environment_secret(const char* name);

// Sets a variable of this process's environment, or removes it for none; what the system's own readers see
// (on Windows its UTF-16 block, which the C library's copy is not).
void set_environment(const char* name, const std::optional<std::string>& value);

// The path that a text of `arguments`, `environment` or a folder listing names, and the bytes of a path in that
// form: the same bytes on Linux; on Windows UTF-16 turned into UTF-8 and back, unpaired surrogates kept.
std::filesystem::path path_from_text(std::string_view text);
std::string path_bytes(const std::filesystem::path& path);

// How the file systems of this system tell names apart: Linux's byte for byte, Windows' with letter case
// ignored. For the checks that ask which files would land on one file here; the rules a link's names follow
// are the same on every system.
enum class LetterCase { told_apart, ignored };
LetterCase file_name_letter_case();

// Hands large buffers (sealed parts, ranges) back to the system when they are freed. glibc otherwise
// raises its mmap threshold after the first large free and keeps such buffers in per-thread pools, so a
// long transfer's memory would grow with the number of threads that touched one.
void return_large_buffers();

// Raises the process's limit on open files and sockets to the most the system allows it (the soft limit to the
// hard one), as a download of many small files holds many at once. Nothing on Windows. At start.
void raise_open_file_limit();

// How many files and sockets the process may hold open at once (the soft limit); on Windows, where handles
// have no such small limit, a large bound.
std::size_t open_file_limit();

// Fills `out` from the operating system's random source (on Windows ProcessPrng where the system has it, else
// BCryptGenRandom); stops the program when it gives none.
void random_bytes(std::span<std::uint8_t> out);

// The folder that holds the program's data folder: `APPDATA`, else `XDG_CONFIG_HOME`, else `HOME` with
// ".config"; on Windows `APPDATA` only. A value that is empty or not absolute counts as not set; none when
// nothing applies.
std::optional<std::filesystem::path> config_folder();

// A path as UTF-8 text for the user, each ill-formed byte sequence (on Windows each unpaired surrogate) shown
// as U+FFFD; on Windows without the "\\?\" that `verbatim_folder` puts in front.
std::string path_text(const std::filesystem::path& path);

// The folder's path in a form to which a name from its listing can be appended and reach the system unchanged:
// on Windows the "\\?\" form of its full path, so that an entry named "notes." or "CON" is that entry and not
// its sibling "notes" or the console; on Linux the path itself.
std::filesystem::path verbatim_folder(const std::filesystem::path& folder);

// The system's text for an error number that a library had from it (errno on Linux; on Windows a system or
// Winsock error code), as UTF-8.
std::string system_error_text(long code);

// Makes the folder and its missing parents, each new one for its owner alone (0700; on Windows an access list
// that names the user alone). On Linux a folder that is there and open to others is closed to them; on Windows
// one that is there keeps its access list, which in the user's profile is the user's. Fails with the system's
// error.
tl::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder);

// Makes the folder and its missing parents as the system makes folders, for the files a download writes.
// Fails with the system's error.
tl::expected<void, std::error_code> make_folders(const std::filesystem::path& folder);

// Creates `path` only if no file of that name exists, for its owner alone (0600, or the user alone in the
// file's access list), writes all of `bytes`
// and flushes them to the disk. The first failure is the result; a partly written file stays.
tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);

// Puts `from` in place of `to` in one step, replacing a file that is there; on Windows the move is written
// through to the disk before it returns.
tl::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// Removes a file (never a folder): true when removed, false when there was none.
tl::expected<bool, std::error_code> remove_file(const std::filesystem::path& path);

// How a file is opened for reading: as the user named it (a link followed, a pipe waited for), or as a file of
// the data folder, which only ever holds regular files of ours: a link there is not followed (ELOOP), nothing
// is waited for, and anything but a regular file is refused (EISDIR for a folder, EINVAL for the rest).
enum class Opening { as_named, own_file };

// The whole file, as bytes held as a secret (sent.json holds owner tokens). Fails with the system's error.
tl::expected<core::Secret, std::error_code> read_file(const std::filesystem::path& path, Opening opening);

// Which line of a key or password file counts: the first, or the first that is not only white space.
enum class Line { first, first_not_blank };

// The longest line a key or password file may have.
inline constexpr std::size_t k_longest_line = 64 * 1024;

// That line of a text file, without its line end (a line feed, and a carriage return just before it); the rest
// of the text when no line end comes. Nothing after that line is read, and blank lines before it are dropped as
// they come, so no more than one line is held. Fails with the system's error, EILSEQ when a line read is not
// UTF-8, and EMSGSIZE when one is longer than k_longest_line.
tl::expected<core::Secret, std::error_code> read_line(const std::filesystem::path& path, Line line, Opening opening);

// Whether standard input / standard error is a terminal (on Windows: a console); a closed stream is not.
bool stdin_is_terminal();
bool stderr_is_terminal();

// Whether standard input is the pipe through which a terminal sends what is typed while it shows it: mintty's,
// as Git Bash and MSYS2 run it on Windows. Never on Linux, where such a terminal is a terminal.
bool stdin_is_terminal_pipe();

} // namespace velmorix::cli::platform
