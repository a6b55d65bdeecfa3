#include <QApplication>

#include "engine/async/scheduler.h"
#include "host/app_delegate.h"
#include "host/main_flutter_window.h"
#include "host/status_bar_manager.h"
#include "providers/provider_stand_ins.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kivo B2B"));
  QApplication::setOrganizationDomain(QStringLiteral("kivonet.is"));

  // The tunnel providers run in-process here; the network-extension stand-in finds them by id.
  kivo::providers::registerProviderStandIns();

  kivo::AppDelegate delegate(kivo::StatusBarManager::shared());
  delegate.install();

  kivo::MainFlutterWindow window;
  window.awakeFromNib();

  kivo::Scheduler::main().post([&delegate] { delegate.applicationDidFinishLaunching(); });
  return app.exec();
}
