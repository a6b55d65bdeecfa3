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
  // True when the process should end with its last window: unless the menu-bar item is wanted and
  // really shown. Without a system tray there would be no way back to the app, so it ends.
  bool applicationShouldTerminateAfterLastWindowClosed();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  bool applicationSupportsSecureRestorableState() const { return true; }

  // A reopen from the desktop (here: a second launch of the app). Like a click on the app's icon it
  // first brings a visible window to the front, then asks the reopen callback.
  void reopen();
  // True when a window of the app is on screen (shown and not minimised).
  static bool hasVisibleWindows();

  // The app's own data folder (preferences, telemetry) made private, 0700 like everything in it;
  // created when missing. False (and logged) when it cannot be.
  static bool makeDataFolderPrivate();

  // Connects the callbacks to the running QApplication (quit-on-last-window is decided here).
  void install();

 private:
  StatusBarManager& statusBar_;
};

}  // namespace kivo
