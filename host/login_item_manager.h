#pragma once
// Starting the application at login. The desktop's login items are XDG autostart entries: the file
// is.kivonet.vpn.desktop in $XDG_CONFIG_HOME/autostart (~/.config/autostart) runs this program
// when the session starts.

#include <QString>
#include <memory>
#include <optional>

#include "engine/async/scheduler.h"
#include "engine/errors.h"

namespace kivo {

enum class LoginItemStatus { NotRegistered, Enabled, RequiresApproval, NotFound };

// The application's login item as the system keeps it.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() const = 0;
  // None on success.
  virtual std::optional<PlatformError> registerItem() = 0;
  virtual std::optional<PlatformError> unregisterItem() = 0;
};

// The XDG autostart entry of this program.
class AutostartEntry final : public LoginItemService {
 public:
  static inline const QString kFileName = QStringLiteral("is.kivonet.vpn.desktop");
  static inline const QString kErrorDomain = QStringLiteral("LoginItem");

  // An entry is a few lines; anything far beyond is not one this program wrote.
  static constexpr qint64 kMaxEntryBytes = 64 * 1024;
  // How many entries found damaged are kept beside it.
  static constexpr int kDamagedCopies = 3;

  // The entry in `autostartDirectory` that starts `programPath`; `scheduler` names damaged copies.
  AutostartEntry(QString autostartDirectory, QString programPath,
                 Scheduler& scheduler = Scheduler::main());
  // The session's autostart folder and the running program (never a path taken from input).
  static std::unique_ptr<AutostartEntry> forThisProgram();

  // The file's full content for `programPath`.
  static QByteArray desktopEntry(const QString& programPath);
  // `path` as the program of an Exec value: quoted, with the characters the format reserves
  // escaped.
  static QString execArgument(const QString& path);

  const QString& filePath() const { return filePath_; }

  // Enabled when the file starts this program; NotFound when it starts another one (a moved or
  // another copy); NotRegistered when there is none or the desktop is told to ignore it.
  LoginItemStatus status() const override;
  // Writes the file (0644), creating the folder when needed.
  std::optional<PlatformError> registerItem() override;
  std::optional<PlatformError> unregisterItem() override;

 private:
  const QString directory_;
  const QString filePath_;
  const QString programPath_;
  Scheduler& scheduler_;
};

class LoginItemManager {
 public:
  static LoginItemManager& shared();
  explicit LoginItemManager(std::unique_ptr<LoginItemService> service);
  ~LoginItemManager();

  // Registers or unregisters the login item; an error the service reports is ignored when the
  // status afterwards is what was asked for. None on success.
  std::optional<PlatformError> setEnabled(bool enabled);
  // The login item starts the application (or will once the user approves it).
  bool isEnabled() const;
  LoginItemStatus status() const { return service_->status(); }

 private:
  std::unique_ptr<LoginItemService> service_;
};

}  // namespace kivo
