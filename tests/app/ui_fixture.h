#pragma once
// The screens' test bench: the real connection model on virtual time against the scripted host
// of the model's own tests, with helpers to tap widgets, find dialogs and move virtual time until
// something holds.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <functional>
#include <memory>

#include "app/app.h"
#include "app/services/diagnostics/automation_harness.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"
#include "engine/plugins/url_opener.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {

// The application's look (style sheet, palette, font) for as long as it lives, as production
// applies it at start; the previous look comes back afterwards.
class AppliedTheme {
 public:
  AppliedTheme()
      : styleSheet_(qApp->styleSheet()),
        palette_(QApplication::palette()),
        font_(QApplication::font()) {
    Theme::apply(*qApp);
  }
  ~AppliedTheme() {
    qApp->setStyleSheet(styleSheet_);
    QApplication::setPalette(palette_);
    QApplication::setFont(font_);
  }
  AppliedTheme(const AppliedTheme&) = delete;
  AppliedTheme& operator=(const AppliedTheme&) = delete;

 private:
  QString styleSheet_;
  QPalette palette_;
  QFont font_;
};

// A link opener under the test's control: records every link and answers as told.
class FakeUrlOpener final : public UrlOpener {
 public:
  QList<QUrl> opened;
  bool answer = true;
  std::function<void()> onOpen;

  QCoro::Task<bool> openUrl(const QUrl& url) override {
    opened << url;
    if (onOpen) onOpen();
    co_return answer;
  }
};

class UiTest : public VpnStateTest {
 protected:
  void TearDown() override {
    // The screens go before the model they listen to.
    app.reset();
    flushDeletes();
    VpnStateTest::TearDown();
  }

  static void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The model as the root widget takes it; the fixture keeps ownership.
  std::shared_ptr<VpnState> sharedModel() {
    return std::shared_ptr<VpnState>(&model(), [](VpnState*) {});
  }

  // The root widget on virtual time, shown, following no real application state.
  KivoVpnApp& startApp(std::function<AppRouterInputs(const VpnState&)> readInputs = {}) {
    KivoVpnApp::Options options;
    options.scheduler = &scheduler;
    options.followApplicationState = false;
    options.readRouterInputs = std::move(readInputs);
    options.automationHarness = &harness;
    app = std::make_unique<KivoVpnApp>(sharedModel(), std::move(options));
    app->resize(440, 760);
    app->show();
    return *app;
  }

  // Moves virtual time in small steps until `done` holds (or the limit passes); tells whether it
  // holds.
  bool advanceUntil(const std::function<bool()>& done, qint64 limitMs = 60'000) {
    scheduler.runUntilIdle();
    for (qint64 spent = 0; !done() && spent < limitMs; spent += 50) scheduler.advance(50);
    return done();
  }

  // An activated account, started through the root widget, showing the home screen.
  void startActivatedApp() {
    activate();
    startApp();
    ASSERT_TRUE(advanceUntil([this] { return model().initialized(); }));
    backend->clearCalls();
  }

  template <typename T = QWidget>
  T* find(const char* name) const {
    return app ? app->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }

  // The open dialog named `name` anywhere in the application, or null.
  static AlertDialog* openDialog(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<AlertDialog*>(widget);
      if (!dialog) dialog = widget->findChild<AlertDialog*>(QString::fromLatin1(name));
      if (dialog && dialog->objectName() == QLatin1String(name) && dialog->isVisible()) {
        return dialog;
      }
    }
    return nullptr;
  }

  static QString dialogBody(AlertDialog* dialog) {
    auto* body = dialog->findChild<QLabel*>(QStringLiteral("dialog-body"));
    return body ? body->text() : QString();
  }

  static void click(AlertDialog* dialog, const char* button) {
    auto* pushButton = dialog->findChild<QPushButton*>(QString::fromLatin1(button));
    ASSERT_NE(pushButton, nullptr) << button;
    pushButton->click();
  }

  // A left-button press and release at `pos` (the centre by default).
  static void tap(QWidget* widget, std::optional<QPoint> pos = std::nullopt) {
    const QPointF at = pos ? QPointF(*pos) : QPointF(widget->rect().center());
    const QPointF global = widget->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
  }

  // Makes `widget`'s window the active one, so that keyboard focus can be given and read.
  static void makeActiveWindow(QWidget* widget) {
    widget->window()->activateWindow();
    QApplication::setActiveWindow(widget->window());
    QCoreApplication::processEvents();
  }

  static void pressKey(QWidget* widget, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
  }

  static VpnProtectionSnapshot snapshot(VpnProtectionPhase phase) {
    VpnProtectionSnapshot result;
    result.phase = phase;
    return result;
  }

  AutomationHarness harness{scheduler};
  std::unique_ptr<KivoVpnApp> app;
};

}  // namespace kivo
