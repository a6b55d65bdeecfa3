#pragma once
// The diagnostics text handed to the application library: the ends of the host's, the providers'
// and the engines' logs and last errors, plus the providers' recent events and working directory.
// Built from files alone, off the main thread.

#include <QString>
#include <functional>
#include <optional>

namespace kivo {

// What the bundle is built from; the folders and texts are read on the main thread beforehand.
struct DiagnosticsInputs {
  QString workingDirectory;                          // the providers' working directory
  QString xrayDirectory;                             // the group's xray folder
  QString engineTemporaryDirectory;                  // the xray engine's folder under /tmp
  std::optional<QString> recentEvents;               // shared "ne_recent_events"
  std::optional<QString> extensionWorkingDirectory;  // shared "ne_working_directory", as stored
};

enum class DiagnosticsForm {
  Full,  // "getDebugLog": also the engines' runtime configurations
  Tail,  // "getDebugLogTail"
};

inline constexpr qint64 kDebugLogBytes = 262'144;
inline constexpr qint64 kDebugLogTailMinBytes = 4'096;
inline constexpr qint64 kDebugLogTailDefaultBytes = 65'536;

// The per-file limit of "getDebugLogTail": `maxBytes` (65,536 when absent) kept within
// 4,096..262,144.
qint64 debugLogTailBytes(std::optional<qint64> maxBytes);

// Sections "=== label ===\n" + the last `limitBytes` of each file, joined by a blank line; a file
// reached under two labels (two folders being the same) appears once. A file that cannot be read
// is left out and reported through `log`. The text holds engine configurations with credentials:
// it goes to the caller only, never to a log.
QString buildDiagnosticsBundle(const DiagnosticsInputs& inputs, DiagnosticsForm form,
                               qint64 limitBytes, const std::function<void(const QString&)>& log);

// A file of the engine's temporary folder, which lies under the world-writable /tmp where anyone
// may plant links and files: its path when it is a regular file of the current user, and neither
// it nor the folder nor the folder's parent is a symbolic link or another user's; none otherwise.
std::optional<QString> trustedTemporaryFile(const QString& folder, const QString& name);

}  // namespace kivo
