#pragma once
// The home screen's large round connect button: the application icon in a 180 px circle, tinted
// by state, with a glow that pulses while a connection attempt runs, a caption under it and, while
// busy, a hint that a tap cancels. It only shows state and reports taps; the home screen decides
// what a tap does.

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>

#include "engine/async/scheduler.h"

namespace kivo {

class AppLocalizations;
class Spinner;

struct ConnectButtonState {
  bool isConnected = false;
  bool isBusy = false;
  bool isDisconnecting = false;
  // Replaces the caption the state would give.
  std::optional<QString> label;

  // Busy or disconnecting: orange, with the progress ring.
  bool showBusy() const { return isBusy || isDisconnecting; }
  // A disconnect in progress makes the button inert unless something else keeps it busy.
  bool interactive() const { return !isDisconnecting || isBusy; }
  bool operator==(const ConnectButtonState&) const = default;
};

// The caption: the label when given, else by state (busy, disconnecting, connected, idle).
QString connectButtonCaption(const AppLocalizations& strings, const ConnectButtonState& state);

// The glow around the circle: colour, blur and spread in px; none when idle.
struct ConnectButtonGlow {
  QColor color;
  qreal blur = 0;
  qreal spread = 0;
};
std::optional<ConnectButtonGlow> connectButtonGlow(const ConnectButtonState& state);

// The application icon, drawn (no image file ships with the library), `size` px square.
QImage kivoAppIcon(int size);

class ConnectButton : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFaceSize = 180;
  // Room around the circle for the widest glow (blur 30 px plus the pulse, spread 6 px).
  static constexpr int kGlowMargin = 56;
  static constexpr qint64 kPulseMs = 1500;
  static constexpr qint64 kCaptionFadeMs = 300;
  static constexpr qint64 kFrameMs = 16;

  explicit ConnectButton(const AppLocalizations& strings, Scheduler& scheduler = Scheduler::main(),
                         QWidget* parent = nullptr);

  void setState(const ConnectButtonState& state);
  const ConnectButtonState& state() const { return _state; }
  void setStrings(const AppLocalizations& strings);

  QString caption() const;
  // The cancel hint under the caption, shown while interactive and busy.
  bool showsCancelHint() const { return _state.interactive() && _state.isBusy; }
  QString cancelHint() const;
  QColor captionColor() const;

  // The pulse runs exactly while the button is busy; its value (0 to 1, eased in and out) widens
  // the glow by up to 6 px of blur.
  bool isPulsing() const { return _pulseFrames.isActive(); }
  qreal pulseValue() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 Q_SIGNALS:
  // A tap, Space or Enter while the button is interactive.
  void activated();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QRect faceRect() const;
  QRect hitRect() const;
  QFont captionFont() const;
  QFont hintFont() const;
  void updateInteraction();
  void startCaptionFade(const QColor& from);
  void placeProgress();

  const AppLocalizations* _strings;
  Scheduler* _scheduler;
  ConnectButtonState _state;
  Spinner* _progress;
  Timer _pulseFrames;
  qint64 _pulseStartedAt = 0;
  Timer _captionFrames;
  QColor _captionFrom;
  qint64 _captionFadeStartedAt = 0;
  bool _pressed = false;
};

}  // namespace kivo
