#include "host/login_item_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include "engine/files/checked_file.h"
#include "host/host_log.h"

namespace kivo {

namespace {

constexpr int kWriteErrorCode = 1;
constexpr int kRemoveErrorCode = 2;
constexpr int kProgramPathErrorCode = 3;

const QString kGroupHeader = QStringLiteral("[Desktop Entry]");

// The value of a string key: the format's escapes for backslash and the control characters.
QString escapeString(const QString& value) {
  QString escaped;
  escaped.reserve(value.size());
  for (const QChar c : value) {
    switch (c.unicode()) {
      case '\\':
        escaped += QStringLiteral("\\\\");
        break;
      case '\n':
        escaped += QStringLiteral("\\n");
        break;
      case '\t':
        escaped += QStringLiteral("\\t");
        break;
      case '\r':
        escaped += QStringLiteral("\\r");
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

PlatformError loginItemError(int code, const QString& description) {
  return PlatformError{AutostartEntry::kErrorDomain, code, description};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The autostart entry

AutostartEntry::AutostartEntry(QString autostartDirectory, QString programPath,
                               Scheduler& scheduler)
    : directory_(std::move(autostartDirectory)),
      filePath_(directory_ + QLatin1Char('/') + kFileName),
      programPath_(std::move(programPath)),
      scheduler_(scheduler) {}

std::unique_ptr<AutostartEntry> AutostartEntry::forThisProgram() {
  // GenericConfigLocation is $XDG_CONFIG_HOME, ~/.config when unset: where the session looks.
  return std::make_unique<AutostartEntry>(
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
          QStringLiteral("/autostart"),
      QCoreApplication::applicationFilePath());
}

QString AutostartEntry::execArgument(const QString& path) {
  // Quoting is undone after the string escapes, so it is applied first: inside the quotes `"`,
  // `` ` ``, `$` and `\` take a backslash, and `%` (a field code) is doubled.
  QString quoted = QStringLiteral("\"");
  for (const QChar c : path) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
        c == QLatin1Char('\\')) {
      quoted += QLatin1Char('\\');
    } else if (c == QLatin1Char('%')) {
      quoted += QLatin1Char('%');
    }
    quoted += c;
  }
  quoted += QLatin1Char('"');
  return escapeString(quoted);
}

QByteArray AutostartEntry::desktopEntry(const QString& programPath) {
  const QString entry = kGroupHeader +
                        QStringLiteral(
                            "\n"
                            "Type=Application\n"
                            "Name=Kivo B2B\n"
                            "Exec=") +
                        execArgument(programPath) + QStringLiteral("\nTerminal=false\n");
  return entry.toUtf8();
}

LoginItemStatus AutostartEntry::status() const {
  // Read through the checked reader: a pipe in the entry's place never blocks the loop, a link is
  // not followed and nothing beyond a few kilobytes is read. Anything but our own plain file is
  // an entry that does not start this program.
  const CheckedFile::Contents file = CheckedFile::read(filePath_, kMaxEntryBytes);
  if (file.status == CheckedFile::Status::Missing) return LoginItemStatus::NotRegistered;
  if (file.status != CheckedFile::Status::Read) {
    systemLog(lcLoginItem(), QStringLiteral("the autostart entry ") + filePath_ +
                                 QStringLiteral(" is not used: ") + file.error);
    return LoginItemStatus::NotFound;
  }
  std::optional<QString> exec;
  bool hidden = false;
  bool inGroup = false;
  for (const QString& raw : QString::fromUtf8(file.bytes).split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inGroup = line == kGroupHeader;
      continue;
    }
    if (!inGroup || line.startsWith(QLatin1Char('#'))) continue;
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals < 0) continue;
    const QString key = line.left(equals).trimmed();
    const QString value = line.mid(equals + 1).trimmed();
    if (key == QLatin1String("Exec")) exec = value;
    if (key == QLatin1String("Hidden")) hidden = value == QLatin1String("true");
  }
  // Hidden=true is how the desktop marks an autostart entry as switched off.
  if (hidden) return LoginItemStatus::NotRegistered;
  return exec == execArgument(programPath_) ? LoginItemStatus::Enabled : LoginItemStatus::NotFound;
}

std::optional<PlatformError> AutostartEntry::registerItem() {
  // The format has no way to write an `=` in the program's path, and a relative one would be
  // looked up on the PATH.
  if (!QDir::isAbsolutePath(programPath_) || programPath_.contains(QLatin1Char('='))) {
    return loginItemError(
        kProgramPathErrorCode,
        QStringLiteral("The program's path cannot start at login: ") + programPath_);
  }
  if (!QDir().mkpath(directory_)) {
    return loginItemError(kWriteErrorCode,
                          QStringLiteral("Could not create the folder ") + directory_);
  }
  // What stands in the entry's place and is not a plain file of a sensible size (a link, a pipe,
  // a huge file) is moved aside, never written through; a folder or an unreadable file is left.
  const CheckedFile::Contents present = CheckedFile::read(filePath_, kMaxEntryBytes);
  if (present.status == CheckedFile::Status::Folder ||
      present.status == CheckedFile::Status::Failed) {
    return loginItemError(kWriteErrorCode, QStringLiteral("Could not write the login item: ") +
                                               filePath_ + QStringLiteral(": ") + present.error);
  }
  if (present.status == CheckedFile::Status::Refused ||
      present.status == CheckedFile::Status::TooLarge) {
    QString error;
    const QString kept =
        CheckedFile::keepAside(filePath_, scheduler_.now(), kDamagedCopies, &error);
    if (kept.isEmpty()) {
      return loginItemError(kWriteErrorCode, QStringLiteral("Could not replace the login item ") +
                                                 filePath_ + QStringLiteral(": ") + error);
    }
    systemLog(lcLoginItem(), QStringLiteral("the autostart entry ") + filePath_ +
                                 QStringLiteral(" was damaged (") + present.error +
                                 QStringLiteral("); kept as ") + kept);
  }
  QSaveFile file(filePath_);
  if (!file.open(QIODevice::WriteOnly) || file.write(desktopEntry(programPath_)) < 0 ||
      !file.commit()) {
    return loginItemError(kWriteErrorCode, QStringLiteral("Could not write the login item ") +
                                               filePath_ + QStringLiteral(": ") +
                                               file.errorString());
  }
  // QSaveFile keeps the mode of a file it replaces; the entry is readable by the session.
  QFile::setPermissions(filePath_, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ReadGroup | QFileDevice::ReadOther);
  return std::nullopt;
}

std::optional<PlatformError> AutostartEntry::unregisterItem() {
  QFile file(filePath_);
  if (!file.exists() || file.remove()) return std::nullopt;
  return loginItemError(kRemoveErrorCode,
                        QStringLiteral("Could not remove the login item: ") + file.errorString());
}

// ---------------------------------------------------------------------------------------------
// The manager

LoginItemManager& LoginItemManager::shared() {
  static LoginItemManager* instance = new LoginItemManager(AutostartEntry::forThisProgram());
  return *instance;
}

LoginItemManager::LoginItemManager(std::unique_ptr<LoginItemService> service)
    : service_(std::move(service)) {}

LoginItemManager::~LoginItemManager() = default;

std::optional<PlatformError> LoginItemManager::setEnabled(bool enabled) {
  const LoginItemStatus status = service_->status();
  if (enabled) {
    if (status == LoginItemStatus::Enabled) return std::nullopt;
    auto error = service_->registerItem();
    if (!error) return std::nullopt;
    const LoginItemStatus after = service_->status();
    if (after == LoginItemStatus::Enabled || after == LoginItemStatus::RequiresApproval) {
      systemLog(lcLoginItem(), QStringLiteral("register reported an error but the item is "
                                              "registered: ") +
                                   error->description);
      return std::nullopt;
    }
    return error;
  }
  if (status == LoginItemStatus::NotRegistered) return std::nullopt;
  auto error = service_->unregisterItem();
  if (!error) return std::nullopt;
  if (service_->status() == LoginItemStatus::NotRegistered) {
    systemLog(lcLoginItem(), QStringLiteral("unregister reported an error but the item is "
                                            "gone: ") +
                                 error->description);
    return std::nullopt;
  }
  return error;
}

bool LoginItemManager::isEnabled() const {
  const LoginItemStatus status = service_->status();
  return status == LoginItemStatus::Enabled || status == LoginItemStatus::RequiresApproval;
}

}  // namespace kivo
