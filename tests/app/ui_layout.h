#pragma once
// Checks what a user would see of a laid-out page: every visible label shows all of its text in
// the room it has, every visible button shows its whole caption, every empty text field its whole
// placeholder, and no visible widget reaches past the page's width or out of the widget that
// holds it.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace kivo {

// Lets pending layout requests run until the geometry settles.
inline void settleLayout(QWidget* page) {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (QLayout* layout = page->layout()) layout->activate();
    QCoreApplication::processEvents();
  }
}

// A readable name of `widget` for a failure message: its key, or its class and the key of the
// nearest named ancestor.
inline QString describeWidget(const QWidget* widget) {
  QString name = widget->objectName();
  if (!name.isEmpty() && !name.startsWith(QLatin1String("qt_"))) return name;
  QString owner;
  for (const QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
    if (!up->objectName().isEmpty() && !up->objectName().startsWith(QLatin1String("qt_"))) {
      owner = up->objectName();
      break;
    }
  }
  return QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" in ") + owner;
}

namespace layout_detail {

inline QString rectText(const QRect& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Parts of scroll areas (scroll bars and their holders) are the toolkit's own.
inline bool isScrollMachinery(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (qobject_cast<const QScrollBar*>(w)) return true;
    if (w->objectName() == QLatin1String("qt_scrollarea_hcontainer") ||
        w->objectName() == QLatin1String("qt_scrollarea_vcontainer")) {
      return true;
    }
  }
  return false;
}

// What a label's text needs beyond the room it has, or an empty text when it fits.
inline QString labelOverflow(const QLabel* label) {
  if (label->text().isEmpty()) return QString();
  const QSize room = label->size();
  // Labels that cut their text on purpose only need the height of their line.
  if (label->inherits("kivo::ElidedLabel") || label->inherits("kivo::TabularLabel")) {
    const int needed = label->inherits("kivo::TabularLabel") ? label->sizeHint().width() : 0;
    if (label->minimumSizeHint().height() > room.height() || needed > room.width()) {
      return QStringLiteral("needs %1x%2").arg(needed).arg(label->minimumSizeHint().height());
    }
    return QString();
  }
  if (label->hasHeightForWidth() && label->heightForWidth(room.width()) > room.height()) {
    return QStringLiteral("needs height %1 for its width").arg(label->heightForWidth(room.width()));
  }
  // A label that breaks long words has nothing more to fit than its height for its width.
  if (label->inherits("kivo::WrappingLabel")) return QString();
  // Measured as QLabel draws plain text: wrapped at word boundaries when it wraps.
  const int margin = label->margin();
  const QRect area = label->contentsRect().adjusted(margin, margin, -margin, -margin);
  const int flags = Qt::TextExpandTabs | (label->wordWrap() ? Qt::TextWordWrap : 0);
  const QRect needed = label->fontMetrics().boundingRect(
      QRect(0, 0, qMax(1, area.width()), 1 << 20), flags, label->text());
  if (needed.width() > area.width() || needed.height() > area.height()) {
    return QStringLiteral("needs %1x%2 in %3x%4")
        .arg(needed.width())
        .arg(needed.height())
        .arg(area.width())
        .arg(area.height());
  }
  return QString();
}

// What a text field's placeholder needs beyond the room the field gives its text, or an empty
// text when it shows whole. The field draws it cut with an ellipsis when it does not fit.
inline QString placeholderOverflow(const QLineEdit* field) {
  if (field->placeholderText().isEmpty() || !field->text().isEmpty()) return QString();
  QStyleOptionFrame option;
  option.initFrom(field);
  option.rect = field->rect();
  option.lineWidth = field->hasFrame()
                         ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field)
                         : 0;
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken;
  option.features = QStyleOptionFrame::None;
  QRect room = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
  room = room.marginsRemoved(field->textMargins());
  // The field keeps a small margin of its own at each side of the text.
  constexpr int kFieldTextMargin = 2;
  const int width = room.width() - 2 * kFieldTextMargin;
  const int needed = field->fontMetrics().horizontalAdvance(field->placeholderText());
  if (needed > width) return QStringLiteral("needs %1, has %2").arg(needed).arg(width);
  return QString();
}

// The visible widget inside `widget` that asks for the most width, which is what usually widens
// it, for a failure message.
inline QString widestInside(const QWidget* widget) {
  const QWidget* widest = nullptr;
  int most = 0;
  for (const QWidget* child : widget->findChildren<QWidget*>()) {
    if (!child->isVisibleTo(widget) || isScrollMachinery(child)) continue;
    const int wanted = qMax(child->minimumWidth(), child->minimumSizeHint().width());
    const bool shrinks = child->sizePolicy().horizontalPolicy() & QSizePolicy::ShrinkFlag;
    const int needed = shrinks ? wanted : qMax(wanted, child->sizeHint().width());
    if (needed > most) {
      most = needed;
      widest = child;
    }
  }
  return widest
             ? QStringLiteral("; widest inside: %1 needs %2").arg(describeWidget(widest)).arg(most)
             : QString();
}

}  // namespace layout_detail

// Every problem found on `page`, one line each; empty when the page shows whole.
inline QStringList layoutProblems(QWidget* page) {
  using namespace layout_detail;
  settleLayout(page);
  QStringList problems;
  const int pageWidth = page->width();
  for (QWidget* widget : page->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(page) || widget->isWindow() || isScrollMachinery(widget)) continue;
    const QString name = describeWidget(widget);
    const QRect onPage(widget->mapTo(page, QPoint(0, 0)), widget->size());
    if (onPage.left() < 0 || onPage.right() >= pageWidth) {
      problems << name + QStringLiteral(": reaches past the page's width (") + rectText(onPage) +
                      QStringLiteral(" on a page %1 wide)").arg(pageWidth) + widestInside(widget);
      continue;
    }
    // Inside the widget that holds it; a scrolled page may run past its viewport downwards.
    const QWidget* holder = widget->parentWidget();
    if (holder && holder != page) {
      const bool scrolled = qobject_cast<const QAbstractScrollArea*>(holder->parentWidget()) &&
                            holder->objectName() == QLatin1String("qt_scrollarea_viewport");
      const QRect geometry = widget->geometry();
      const QRect room = holder->rect();
      const bool outside =
          geometry.left() < room.left() || geometry.right() > room.right() ||
          (!scrolled && (geometry.top() < room.top() || geometry.bottom() > room.bottom()));
      if (outside) {
        problems << name + QStringLiteral(": out of ") + describeWidget(holder) +
                        QStringLiteral(" (") + rectText(geometry) + QStringLiteral(" in ") +
                        rectText(room) + QLatin1Char(')');
        continue;
      }
    }
    // The rows a list paints stay within its width.
    if (const auto* view = qobject_cast<const QAbstractItemView*>(widget); view && view->model()) {
      const int room = view->viewport()->width();
      for (int row = 0; row < view->model()->rowCount(); ++row) {
        const QRect rect = view->visualRect(view->model()->index(row, 0));
        if (rect.isValid() && (rect.left() < 0 || rect.right() >= room)) {
          problems << name + QStringLiteral(": row %1 out of the list (").arg(row) +
                          rectText(rect) + QStringLiteral(" in a list %1 wide)").arg(room);
        }
      }
    }
    if (const auto* field = qobject_cast<const QLineEdit*>(widget)) {
      const QString overflow = placeholderOverflow(field);
      if (!overflow.isEmpty()) {
        problems << name + QStringLiteral(": placeholder cut (") + overflow +
                        QStringLiteral("): ") + field->placeholderText();
      }
    }
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
      const QString overflow = labelOverflow(label);
      if (!overflow.isEmpty()) {
        problems << name + QStringLiteral(": text cut (") + overflow + QStringLiteral("): ") +
                        label->text().left(60);
      }
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
      if (!button->text().isEmpty() && button->sizeHint().width() > button->width()) {
        problems << name +
                        QStringLiteral(": caption cut (needs %1, has %2): ")
                            .arg(button->sizeHint().width())
                            .arg(button->width()) +
                        button->text();
      }
    }
  }
  return problems;
}

// The relative luminance of a colour as the contrast guidelines define it (0 black, 1 white).
inline double relativeLuminance(const QColor& color) {
  const auto channel = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

// The contrast ratio of two opaque colours, from 1 (the same) to 21 (black and white).
inline double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every control of `page` whose focus mark is too faint, one line each; empty when every one
// stands out. A control's mark is what focusing it changes on screen (the control, or the
// current row of a list): the pixels that change with a contrast of at least 3:1 against what
// was there before have to add up to at least a ring one pixel wide around it.
inline QStringList focusMarkProblems(QWidget* page) {
  QStringList problems;
  QWidget* window = page->window();
  window->activateWindow();
  QApplication::setActiveWindow(window);
  settleLayout(page);
  for (QWidget* control : page->findChildren<QWidget*>()) {
    if (!control->isVisible() || !control->isEnabled() ||
        !(control->focusPolicy() & Qt::TabFocus) || control->focusProxy() ||
        layout_detail::isScrollMachinery(control)) {
      continue;
    }
    for (QWidget* up = control->parentWidget(); up; up = up->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(up);
          area && area->widget() && area->widget()->isAncestorOf(control)) {
        area->ensureWidgetVisible(control, 8, 8);
      }
    }
    control->clearFocus();
    settleLayout(page);
    QRect mark = control->visibleRegion().boundingRect();
    if (auto* view = qobject_cast<QAbstractItemView*>(control); view && view->model()) {
      if (!view->currentIndex().isValid()) view->setCurrentIndex(view->model()->index(0, 0));
      mark = QRect(view->viewport()->mapTo(control, QPoint(0, 0)),
                   view->visualRect(view->currentIndex()).size())
                 .translated(view->visualRect(view->currentIndex()).topLeft());
    }
    if (mark.isEmpty()) continue;
    const QRect onWindow(control->mapTo(window, mark.topLeft()), mark.size());
    const QImage without = window->grab(onWindow).toImage();
    control->setFocus(Qt::TabFocusReason);
    settleLayout(page);
    if (QApplication::focusWidget() != control) continue;
    const QImage with = window->grab(onWindow).toImage();
    control->clearFocus();
    if (with.size() != without.size()) continue;
    int strong = 0;
    for (int y = 0; y < with.height(); ++y) {
      for (int x = 0; x < with.width(); ++x) {
        if (contrastRatio(with.pixelColor(x, y), without.pixelColor(x, y)) >= 3.0) ++strong;
      }
    }
    const int ring = 2 * (mark.width() + mark.height());
    if (strong < ring) {
      problems << describeWidget(control) +
                      QStringLiteral(": focus mark of %1 px at 3:1 or more, a ring needs %2")
                          .arg(strong)
                          .arg(ring);
    }
  }
  return problems;
}

// Saves a picture of `widget` as `<dir>/<name>.png` when the environment names a folder for
// screenshots (KIVO_SCREENSHOT_DIR); does nothing otherwise.
inline void saveScreenshot(QWidget* widget, const QString& name) {
  const QString dir = qEnvironmentVariable("KIVO_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

}  // namespace kivo
