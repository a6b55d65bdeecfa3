#pragma once
// The application's life-cycle callbacks: launch finished, last window closed, reopen.

#include <QObject>

namespace kivo {

class StatusBarManager;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  explicit AppDelegate(StatusBarManager& statusBar, QObject* parent = nullptr);

  void applicationDidFinishLaunching();
  // True when the process should end with its last window: only when the menu-bar item is off.
  bool applicationShouldTerminateAfterLastWindowClosed();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  bool applicationSupportsSecureRestorableState() const { return true; }

  // Connects the callbacks to the running QApplication (quit-on-last-window is decided here).
  void install();

 private:
  StatusBarManager& statusBar_;
};

}  // namespace kivo
