// The desktop shell, the one place that knows the platform: opening a URL, file or folder with
// the user's default application, the native file and folder choosers, and the flag that keeps
// child processes windowless.
#pragma once
#include <string>
#include <vector>

namespace rvn::core {

#ifdef _WIN32
inline constexpr unsigned long NO_WINDOW = 0x08000000;  // CREATE_NO_WINDOW
#else
inline constexpr unsigned long NO_WINDOW = 0;
#endif

// Opens a URL, file or folder with the default application. Never fails the caller: returns
// false when nothing could be started.
bool open_in_desktop(const std::string& target);

// One file-type choice of a chooser: a label and blank-separated patterns ("*.mp4 *.mkv").
struct FileFilter {
  std::string label;
  std::string patterns;
};

enum class Selection { kOne, kMany };

// The chooser runs as a child process (zenity), so no window loop ever runs inside the service.
// Returns the chosen paths in the order the dialog gave them. No display, no chooser program,
// RVN_NO_DESKTOP, a cancel or the time-out all give the empty choice, silently; it never fails.
std::vector<std::string> choose_files(const std::string& title,
                                      const std::vector<FileFilter>& filters, Selection selection,
                                      double timeout_seconds);
// The chosen folder, or "" under the same rules.
std::string choose_folder(const std::string& title, double timeout_seconds);

// The chooser's command lines (without the program), pure so they can be checked without a
// desktop. The Windows pattern "*.*" means every file; zenity spells that "*".
std::vector<std::string> file_chooser_arguments(const std::string& title,
                                                const std::vector<FileFilter>& filters,
                                                Selection selection);
std::vector<std::string> folder_chooser_arguments(const std::string& title);
// The chooser's output: one path per line; blank lines dropped, each line trimmed.
std::vector<std::string> chosen_paths(const std::string& output);

}  // namespace rvn::core
