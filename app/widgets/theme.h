#pragma once
// The application's one look: a dark Material 3 scheme seeded from green, the page and card
// colours, the state colours, a palette and one style sheet keyed by dynamic properties.
//
// Widgets opt into a style with the `role` property and colour it with the `tone` property.
// - Frames: role "card", "banner", "chip" or "divider"; tone "good", "busy" or "error" tints the
//   border of a card.
// - Buttons: without a role a text button; role "primary" (filled), "tonal", "outlined",
//   "elevated" or "icon"; a tone fills a filled button with its colour and colours the text of
//   the others. A checkable outlined button is a choice chip, filled while checked.
// - Labels: role "title", "headline", "body", "section-header", "secondary", "muted",
//   "tile-title" or "tile-subtitle"; a tone colours the text.
// Set them with Theme::setRole / Theme::setTone so a change after the widget was shown restyles it.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace kivo {

enum class Tone { None, Good, Busy, Error };

class Theme {
 public:
  // Surfaces.
  static constexpr QColor kPage{0x0D, 0x11, 0x17};
  static constexpr QColor kCard{0x16, 0x1B, 0x22};
  static constexpr QColor kCardBorder{255, 255, 255, 26};  // white at 10 %
  static constexpr int kCardRadius = 12;

  // States.
  static constexpr QColor kGood{0x4C, 0xAF, 0x50};
  static constexpr QColor kBusy{0xFF, 0x98, 0x00};
  static constexpr QColor kError{0xFF, 0x52, 0x52};
  static constexpr QColor kLatencySlow{0xF4, 0x43, 0x36};  // a latency above 300 ms
  static constexpr QColor kGreenAccent{0x69, 0xF0, 0xAE};
  static constexpr QColor kDeepGreen{0x23, 0x86, 0x36};

  // Text and greys.
  static constexpr QColor kWhite{0xFF, 0xFF, 0xFF};
  static constexpr QColor kTextSecondary{255, 255, 255, 179};  // white at 70 %
  static constexpr QColor kGrey300{0xE0, 0xE0, 0xE0};
  static constexpr QColor kGrey400{0xBD, 0xBD, 0xBD};
  static constexpr QColor kGrey500{0x9E, 0x9E, 0x9E};
  static constexpr QColor kGrey600{0x75, 0x75, 0x75};
  static constexpr QColor kGrey700{0x61, 0x61, 0x61};

  // Tones of the Material 3 dark scheme generated from the seed #4CAF50.
  static constexpr QColor kSeed{0x4C, 0xAF, 0x50};
  static constexpr QColor kPrimary{0x88, 0xD9, 0x82};
  static constexpr QColor kOnPrimary{0x00, 0x39, 0x0F};
  static constexpr QColor kSecondaryContainer{0x3A, 0x4B, 0x37};
  static constexpr QColor kOnSecondaryContainer{0xD5, 0xE8, 0xCF};
  static constexpr QColor kSurfaceContainerLow{0x18, 0x1D, 0x18};
  static constexpr QColor kSurfaceContainer{0x1C, 0x21, 0x1B};
  static constexpr QColor kSurfaceContainerHigh{0x26, 0x2B, 0x25};
  static constexpr QColor kSurfaceContainerHighest{0x31, 0x36, 0x2F};
  static constexpr QColor kOnSurface{0xE0, 0xE4, 0xDA};
  static constexpr QColor kOnSurfaceVariant{0xC2, 0xC8, 0xBC};
  static constexpr QColor kOutline{0x8C, 0x93, 0x88};
  static constexpr QColor kInverseSurface{0xE0, 0xE4, 0xDA};
  static constexpr QColor kOnInverseSurface{0x2D, 0x32, 0x2B};

  // The focus ring: a 2 px line on the focused control's edge, in the primary green, which stands
  // out at least 3:1 from the page, the cards and the dark fills it is drawn over. A filled button
  // keeps its fill inside that edge, and its ring is white: drawn on the page around the fill, it
  // does not merge into a green fill as the primary green would.
  static constexpr QColor kFocusRing = kPrimary;
  static constexpr QColor kFocusRingOnFill = kWhite;
  static constexpr int kFocusRingWidth = 2;

  static QColor toneColor(Tone tone);

  static QPalette palette();
  static QString styleSheet();
  static QFont font();
  // The application's font at the sizes and weights the activation screen's and the home
  // screen's text asks for (the style sheet's roles and the screens' own rules), in the order the
  // screen lays them out. Start-up loads the faces of the screen it expects while it waits for the
  // model, so that laying that screen out finds them ready.
  static QList<QFont> activationScreenFonts();
  static QList<QFont> homeScreenFonts();
  // Fusion style, the palette, the font and the style sheet for the whole application.
  static void apply(QApplication& app);

  // Sets the `role` / `tone` property and restyles the widget at once.
  static void setRole(QWidget* widget, const QString& role);
  static void setTone(QWidget* widget, Tone tone);

  // "rgba(r, g, b, a)" for style sheets.
  static QString css(const QColor& color);
  // `color` with its alpha set to `opacity` (0 to 1).
  static QColor withOpacity(QColor color, qreal opacity);
};

// A label that shows its text as given (never as rich text), with an optional role.
QLabel* plainLabel(const QString& text, const QString& role = QString(), QWidget* parent = nullptr);

}  // namespace kivo
