#pragma once
// A short message over the bottom of a page that goes away by itself after a few seconds; a newer
// message on the same page replaces the one shown.

#include <QFrame>
#include <QString>

#include "engine/async/scheduler.h"

class QLabel;

namespace kivo {

class SnackBar : public QFrame {
  Q_OBJECT

 public:
  static constexpr qint64 kDefaultDurationMs = 4000;

  // Shows `text` (plain text) at the bottom of `host`, normally the page, for `durationMs`.
  // Returns the bar, named "snack-bar" with its label "snack-bar-text"; the host owns it.
  static SnackBar* show(QWidget* host, const QString& text,
                        Scheduler& scheduler = Scheduler::main(),
                        qint64 durationMs = kDefaultDurationMs);
  // The bar shown on `host` now, or null.
  static SnackBar* current(const QWidget* host);

  QString text() const;
  // Hides the bar now and deletes it on a later turn.
  void dismiss();
  bool isDismissed() const { return dismissed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  SnackBar(QWidget* host, const QString& text);
  void place();

  QLabel* label_;
  Timer timer_;
  bool dismissed_ = false;
};

}  // namespace kivo
