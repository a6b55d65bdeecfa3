#pragma once
// The URL-opener plug-in: hands a link (update and support pages) to the desktop's default
// application for it.

#include <QCoro/QCoroTask>
#include <QUrl>
#include <memory>

namespace kivo {

class PluginRegistrar;

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // True when the desktop accepted the link.
  virtual QCoro::Task<bool> openUrl(const QUrl& url) = 0;
};

// Opens links with QDesktopServices. An invalid or relative URL is refused without asking.
class DesktopUrlOpener final : public UrlOpener {
 public:
  QCoro::Task<bool> openUrl(const QUrl& url) override;
};

class UrlOpenerPlugin {
 public:
  static constexpr const char* kKey = "UrlOpenerPlugin";
  // Registers a DesktopUrlOpener.
  static void registerWith(PluginRegistrar& registrar);

  explicit UrlOpenerPlugin(std::shared_ptr<UrlOpener> opener) : opener_(std::move(opener)) {}
  UrlOpener& opener() const { return *opener_; }

 private:
  std::shared_ptr<UrlOpener> opener_;
};

}  // namespace kivo
