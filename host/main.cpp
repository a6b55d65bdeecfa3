#include <QApplication>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "engine/async/scheduler.h"
#include "host/app_delegate.h"
#include "host/main_flutter_window.h"
#include "host/single_instance.h"
#include "host/status_bar_manager.h"
#include "providers/provider_stand_ins.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // The C library gives every thread that allocates a heap of its own, up to eight per core.
  // Here some fifteen threads (serial queues, the file writers, Qt's pool that also splits large
  // paints) each keep one, with its free space, for a few kilobytes of work now and then; two
  // heaps serve them all, so what one thread frees another reuses.
  mallopt(M_ARENA_MAX, 2);
#endif
  // Regular expressions here match short texts (addresses, versions, file names), where PCRE2's
  // interpreter is as quick as its just-in-time compiler; the compiler, run on the first match
  // (the TLS backend matches file names on its first use), keeps about a quarter of a megabyte of
  // its code and of executable pages resident for the rest of the session. Qt reads the switch
  // once, before the first match; a value set from outside stands.
  if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT")) qputenv("QT_ENABLE_REGEXP_JIT", "0");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kivo B2B"));
  QApplication::setOrganizationDomain(QStringLiteral("kivonet.is"));

  // One app per user: a second launch hands the first a reopen and ends here, before it touches
  // the tunnel profiles or the shared storage.
  kivo::SingleInstance instance(kivo::SingleInstance::defaultFolder());
  const kivo::SingleInstance::Claim claim = instance.claim();
  if (claim == kivo::SingleInstance::Claim::Reopened) return 0;
  if (claim == kivo::SingleInstance::Claim::Unanswered) return 1;

  // Before anything stores preferences or telemetry there (a failure is logged; the app runs on).
  kivo::AppDelegate::makeDataFolderPrivate();

  // The tunnel providers run in-process here; the network-extension stand-in finds them by id.
  // They check an engine configuration off the main loop, as the window shares that loop.
  kivo::providers::ProviderEnvironment providers;
  providers.runEngineCheck = kivo::providers::engineChecksOnThreadPool();
  kivo::providers::registerProviderStandIns(kivo::TunnelProviderRegistry::shared(), providers);

  kivo::AppDelegate delegate(kivo::StatusBarManager::shared());
  delegate.install();
  QObject::connect(&instance, &kivo::SingleInstance::reopenRequested, &delegate,
                   &kivo::AppDelegate::reopen);

  kivo::MainFlutterWindow window;
  window.awakeFromNib();

  kivo::Scheduler::main().post([&delegate] { delegate.applicationDidFinishLaunching(); });
  return app.exec();
}
