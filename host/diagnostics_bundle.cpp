/*
 * Gathers log tails into one labelled text. Each file is opened, its last limitBytes are read, and
 * it is added as a section only once per real file. The host's logs come from the working
 * directory. The engine's files are tried in three folders; the one under the temporary directory
 * is reached only through trustedTemporaryFile's ownership and link checks.
 */
#include "host/diagnostics_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <algorithm>

namespace kivo {
namespace {

// lstat does not follow a final symbolic link, so a link is reported as itself and fails both type
// tests. A missing entry, or one owned by someone other than the effective user, also gives false.
bool isOwnEntry(const QString& path, bool directory) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  if (st.st_uid != ::geteuid()) return false;
  return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);  // a link is neither
}

class BundleBuilder {
 public:
  BundleBuilder(qint64 limitBytes, const std::function<void(const QString&)>& log)
      : limit_(limitBytes), log_(log) {}

  void appendFile(const QString& label, const QString& path) {
    const QFileInfo info(path);
    // A missing file is skipped without a log line. This includes the empty path that a refused
    // trustedTemporaryFile turns into.
    if (!info.exists()) return;
    // Keyed by the file itself, so the same file reached through two folders is shown once.
    const QString key = info.canonicalFilePath();
    if (used_.contains(key)) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return failed(label, file.errorString());
    const qint64 size = file.size();
    // Only the tail is kept: a 300,000-byte file with a 262,144 limit is read from offset 37,856
    // to its end, and a smaller file is read whole.
    if (size > limit_ && !file.seek(size - limit_)) return failed(label, file.errorString());
    const QByteArray bytes = file.read(limit_);
    if (bytes.isEmpty() && file.error() != QFileDevice::NoError) {
      return failed(label, file.errorString());
    }
    // An empty file adds no section and is not marked as used, so the same file under a later
    // label is checked again.
    if (bytes.isEmpty()) return;
    used_.insert(key);
    sections_ << QStringLiteral("=== ") + label + QStringLiteral(" ===\n") +
                     QString::fromUtf8(bytes);
  }

  void appendText(const QString& label, const std::optional<QString>& text) {
    if (text && !text->isEmpty())
      sections_ << QStringLiteral("=== ") + label + QStringLiteral(" ===\n") + *text;
  }

  QString text() const { return sections_.join(QStringLiteral("\n\n")); }

 private:
  void failed(const QString& label, const QString& error) {
    if (log_)
      log_(QStringLiteral("[DIAGNOSTICS] failed to read ") + label + QStringLiteral(": ") + error);
  }

  const qint64 limit_;
  const std::function<void(const QString&)>& log_;
  QSet<QString> used_;
  QStringList sections_;
};

}  // namespace

// Clamps the request: 1,000 gives 4,096, none gives 65,536, and 1,000,000 gives 262,144.
qint64 debugLogTailBytes(std::optional<qint64> maxBytes) {
  return std::clamp(maxBytes.value_or(kDebugLogTailDefaultBytes), kDebugLogTailMinBytes,
                    kDebugLogBytes);
}

QString buildDiagnosticsBundle(const DiagnosticsInputs& inputs, DiagnosticsForm form,
                               qint64 limitBytes, const std::function<void(const QString&)>& log) {
  BundleBuilder bundle(limitBytes, log);
  const QString& w = inputs.workingDirectory;
  const auto in = [](const QString& folder, const char* name) {
    return folder + QLatin1Char('/') + QLatin1String(name);
  };
  bundle.appendFile(QStringLiteral("packet_tunnel_debug_log"), in(w, "debug_log.txt"));
  bundle.appendFile(QStringLiteral("packet_tunnel_debug_log_previous"), in(w, "debug_log.1.txt"));
  bundle.appendFile(QStringLiteral("native_app_log"), in(w, "native_app_log.txt"));
  bundle.appendFile(QStringLiteral("native_app_log_previous"), in(w, "native_app_log.1.txt"));
  bundle.appendFile(QStringLiteral("last_error"), in(w, "last_error.txt"));

  // Each xray folder adds the same labels. A file already seen through another folder is left out
  // by the builder's set of canonical paths.
  const auto appendXrayFolder = [&](const QString& folder, bool temporary) {
    const auto file = [&](const char* name) -> QString {
      if (!temporary) return in(folder, name);
      return trustedTemporaryFile(folder, QLatin1String(name)).value_or(QString());
    };
    bundle.appendFile(QStringLiteral("xray_debug_log"), file("debug_log.txt"));
    bundle.appendFile(QStringLiteral("xray_debug_log_previous"), file("debug_log.1.txt"));
    if (form == DiagnosticsForm::Full) {
      bundle.appendFile(QStringLiteral("xray_runtime_config"), file("runtime-config.json"));
    }
    bundle.appendFile(QStringLiteral("xray_last_error"), file("last_error.txt"));
  };
  appendXrayFolder(inputs.xrayDirectory, false);
  // The working directory is searched a second time for the engine's files, which may lie beside
  // the host's logs.
  appendXrayFolder(w, false);
  appendXrayFolder(inputs.engineTemporaryDirectory, true);

  bundle.appendText(QStringLiteral("extension_recent_events"), inputs.recentEvents);
  bundle.appendText(QStringLiteral("extension_working_directory"),
                    inputs.extensionWorkingDirectory);
  return bundle.text();
}

std::optional<QString> trustedTemporaryFile(const QString& folder, const QString& name) {
  const QString parent = QFileInfo(folder).path();
  // The parent, the folder and the file are each checked, so a link or a foreign entry at any of
  // the three levels is refused.
  if (!isOwnEntry(parent, true) || !isOwnEntry(folder, true)) return std::nullopt;
  const QString path = folder + QLatin1Char('/') + name;
  if (!isOwnEntry(path, false)) return std::nullopt;
  return path;
}

}  // namespace kivo
