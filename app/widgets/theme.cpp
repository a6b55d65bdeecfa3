#include "app/widgets/theme.h"

#include <QApplication>
#include <QLabel>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <initializer_list>
#include <utility>

namespace kivo {

namespace {

QString hex(const QColor& color) { return color.name(QColor::HexRgb); }

QString withAlpha(QColor color, int alpha) {
  color.setAlpha(alpha);
  return Theme::css(color);
}

QString toneName(Tone tone) {
  switch (tone) {
    case Tone::Good:
      return QStringLiteral("good");
    case Tone::Busy:
      return QStringLiteral("busy");
    case Tone::Error:
      return QStringLiteral("error");
    case Tone::None:
      break;
  }
  return QString();
}

// A widget that has not been polished yet takes its rules when it is first shown; polishing it
// now would be undone and done again as it joins its screen (each move to a new parent restyles
// every widget under it that is polished).
void restyle(QWidget* widget) {
  widget->style()->unpolish(widget);
  if (widget->testAttribute(Qt::WA_WState_Polished)) widget->style()->polish(widget);
  widget->update();
}

}  // namespace

QColor Theme::toneColor(Tone tone) {
  switch (tone) {
    case Tone::Good:
      return kGood;
    case Tone::Busy:
      return kBusy;
    case Tone::Error:
      return kError;
    case Tone::None:
      break;
  }
  return kOnSurface;
}

QColor Theme::withOpacity(QColor color, qreal opacity) {
  color.setAlphaF(opacity);
  return color;
}

QString Theme::css(const QColor& color) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(color.alpha());
}

QPalette Theme::palette() {
  QPalette p;
  const QColor disabledText = QColor(kOnSurface.red(), kOnSurface.green(), kOnSurface.blue(), 97);
  p.setColor(QPalette::Window, kPage);
  p.setColor(QPalette::WindowText, kOnSurface);
  p.setColor(QPalette::Base, kPage);
  p.setColor(QPalette::AlternateBase, kCard);
  p.setColor(QPalette::Text, kOnSurface);
  p.setColor(QPalette::PlaceholderText, kGrey600);
  p.setColor(QPalette::Button, kSurfaceContainerHigh);
  p.setColor(QPalette::ButtonText, kPrimary);
  p.setColor(QPalette::BrightText, kWhite);
  p.setColor(QPalette::Highlight, kPrimary);
  p.setColor(QPalette::HighlightedText, kOnPrimary);
  p.setColor(QPalette::Link, kPrimary);
  p.setColor(QPalette::LinkVisited, kPrimary);
  p.setColor(QPalette::ToolTipBase, kSurfaceContainerHighest);
  p.setColor(QPalette::ToolTipText, kOnSurface);
  p.setColor(QPalette::Light, kSurfaceContainerHighest);
  p.setColor(QPalette::Midlight, kSurfaceContainerHigh);
  p.setColor(QPalette::Mid, kSurfaceContainer);
  p.setColor(QPalette::Dark, kPage);
  p.setColor(QPalette::Shadow, Qt::black);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabledText);
  }
  return p;
}

QFont Theme::font() {
  QFont font = QApplication::font();
  // Named outright: looking it up among the database's families would load the whole font
  // database here, before any window shows, instead of when the first text is laid out. Where
  // the family is missing, Qt's matching takes the closest sans-serif face.
  font.setFamily(QStringLiteral("DejaVu Sans"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(14);
  return font;
}

namespace {

// The application's font at each pixel size and weight.
QList<QFont> sizedFonts(std::initializer_list<std::pair<int, int>> styles) {
  QList<QFont> fonts;
  for (const auto& [pixels, weight] : styles) {
    QFont styled = Theme::font();
    styled.setPixelSize(pixels);
    styled.setWeight(QFont::Weight(weight));
    fonts.append(styled);
  }
  return fonts;
}

}  // namespace

QList<QFont> Theme::activationScreenFonts() {
  return sizedFonts({{14, 400}, {20, 600}, {20, 400}, {14, 600}, {24, 700}, {16, 600}});
}

QList<QFont> Theme::homeScreenFonts() {
  return sizedFonts({{14, 400}, {15, 500}, {13, 400}, {24, 400}, {16, 500}, {20, 400}, {14, 600}});
}

QString Theme::styleSheet() {
  const QString primary = hex(kPrimary);
  const QString onSurface = hex(kOnSurface);
  const QString disabledText = withAlpha(kOnSurface, 97);
  const QString disabledFill = withAlpha(kOnSurface, 31);

  QString s;
  // Tooltips, menus, scroll areas and scroll bars.
  s += QStringLiteral(
           "QToolTip { color: %1; background-color: %2; border: none; padding: 4px 8px; }\n"
           "QMenu { background-color: %3; color: %1; border: none; padding: 8px 0px; }\n"
           "QMenu::item { padding: 12px 24px 12px 16px; }\n"
           "QMenu::item:selected { background-color: %4; }\n"
           "QScrollArea { background: transparent; border: none; }\n"
           "QScrollBar:vertical { background: transparent; width: 8px; margin: 0px; }\n"
           "QScrollBar::handle:vertical { background: %5; border-radius: 4px; min-height: 24px; }\n"
           "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0px; }\n"
           "QScrollBar::handle:horizontal { background: %5; border-radius: 4px; min-width: 24px; "
           "}\n"
           "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }\n"
           "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
           .arg(onSurface, hex(kSurfaceContainerHighest), hex(kSurfaceContainer),
                withAlpha(kOnSurface, 20), withAlpha(kWhite, 51));

  // Frames.
  s += QStringLiteral(
           "QFrame[role=\"card\"] { background-color: %1; border: 1px solid %2; "
           "border-radius: %3px; }\n"
           "QFrame[role=\"card\"][tone=\"good\"] { border-color: %4; }\n"
           "QFrame[role=\"card\"][tone=\"busy\"] { border-color: %5; }\n"
           "QFrame[role=\"card\"][tone=\"error\"] { border-color: %6; }\n"
           "QFrame[role=\"banner\"] { background-color: %7; border: 1px solid %4; "
           "border-radius: 10px; }\n"
           "QFrame[role=\"chip\"] { background-color: %8; border: 1px solid %9; "
           "border-radius: 16px; }\n")
           .arg(hex(kCard), css(kCardBorder), QString::number(kCardRadius), withAlpha(kGood, 89),
                withAlpha(kBusy, 102), withAlpha(kError, 102), withAlpha(kGood, 31), hex(kPage),
                withAlpha(kWhite, 31));
  s += QStringLiteral(
           "QLabel[role=\"chip-text\"] { color: #FFFFFF; font-size: 13px; }\n"
           "QPushButton[role=\"chip-remove\"] { padding: 0px; border-radius: 8px; }\n"
           "QFrame[role=\"divider\"] { background-color: %1; border: none; min-height: 1px; "
           "max-height: 1px; }\n"
           "QFrame[role=\"app-bar\"] { background: transparent; border: none; }\n"
           "QFrame[role=\"snack-bar\"] { background-color: %2; border: none; "
           "border-radius: 4px; }\n"
           "QLabel[role=\"snack-bar-text\"] { color: %3; font-size: 14px; }\n"
           "QDialog[role=\"dialog\"] { background-color: %4; }\n"
           "QLabel[role=\"dialog-title\"] { color: %5; font-size: 24px; }\n"
           "QLabel[role=\"dialog-body\"] { color: %6; font-size: 14px; }\n")
           .arg(css(kCardBorder), hex(kInverseSurface), hex(kOnInverseSurface),
                hex(kSurfaceContainerHigh), onSurface, hex(kOnSurfaceVariant));

  // Buttons: without a role a button is a Material text button. Every button keeps a 2 px border,
  // transparent until it has the focus, when it becomes the focus ring: the button keeps its size
  // whether focused or not.
  const QString ring = hex(kFocusRing);
  const QString ringOnFill = hex(kFocusRingOnFill);
  s += QStringLiteral(
           "QPushButton { color: %1; background-color: transparent; "
           "border: 2px solid transparent; border-radius: 18px; padding: 8px 10px; "
           "min-height: 16px; font-weight: 600; }\n"
           "QPushButton:hover { background-color: %2; }\n"
           "QPushButton:focus { background-color: %3; border-color: %10; }\n"
           "QPushButton:pressed { background-color: %3; }\n"
           "QPushButton:disabled { color: %4; background-color: transparent; }\n"
           "QPushButton[role=\"primary\"] { background-color: %1; color: %5; "
           // The fill stays inside the ring's 2 px; its corners are rounded to the fill's own
           // height, or the style would draw it square.
           "background-clip: padding; border-radius: 16px; padding: 8px 22px; }\n"
           "QPushButton[role=\"primary\"]:hover, QPushButton[role=\"primary\"]:focus "
           "{ background-color: %6; }\n"
           "QPushButton[role=\"primary\"]:focus { border-color: %11; }\n"
           "QPushButton[role=\"tonal\"] { background-color: %7; color: %8; padding: 8px 22px; }\n"
           "QPushButton[role=\"tonal\"]:hover, QPushButton[role=\"tonal\"]:focus "
           "{ background-color: %9; }\n")
           .arg(primary, withAlpha(kPrimary, 20), withAlpha(kPrimary, 31), disabledText,
                hex(kOnPrimary), hex(kPrimary.lighter(110)), hex(kSecondaryContainer),
                hex(kOnSecondaryContainer), hex(kSecondaryContainer.lighter(120)))
           .arg(ring, ringOnFill);
  s += QStringLiteral(
           // The outline is 1 px; the focus ring takes 2 px and the padding gives way.
           "QPushButton[role=\"outlined\"] { border: 1px solid %1; padding: 9px 23px; }\n"
           "QPushButton[role=\"outlined\"]:disabled { border-color: %2; }\n"
           // A checked outlined button is a selected choice chip: filled, as Material's is.
           "QPushButton[role=\"outlined\"]:checked { background-color: %5; color: %6; "
           "border-color: %5; }\n"
           "QPushButton[role=\"outlined\"]:checked:disabled { background-color: %2; "
           "color: %4; border-color: %2; }\n"
           "QPushButton[role=\"outlined\"]:focus { border: 2px solid %7; padding: 8px 22px; }\n"
           "QPushButton[role=\"elevated\"] { background-color: %3; padding: 8px 22px; }\n"
           "QPushButton[role=\"icon\"] { padding: 6px; min-height: 0px; border-radius: 19px; }\n"
           "QPushButton[role=\"primary\"]:disabled, QPushButton[role=\"tonal\"]:disabled, "
           "QPushButton[role=\"elevated\"]:disabled { background-color: %2; color: %4; }\n")
           .arg(hex(kOutline), disabledFill, hex(kSurfaceContainerLow), disabledText,
                hex(kSecondaryContainer), hex(kOnSecondaryContainer), ring);
  // Tones after roles so that they win at equal specificity.
  for (Tone tone : {Tone::Good, Tone::Busy, Tone::Error}) {
    const QColor color = toneColor(tone);
    const QString name = toneName(tone);
    // Dark text on orange reads better than white.
    const QString onColor = tone == Tone::Busy ? QStringLiteral("#1A1A1A") : hex(kWhite);
    s += QStringLiteral(
             "QPushButton[tone=\"%1\"] { color: %2; }\n"
             "QPushButton[role=\"outlined\"][tone=\"%1\"] { border-color: %2; }\n"
             "QPushButton[role=\"outlined\"][tone=\"%1\"]:focus { border-color: %7; }\n"
             "QPushButton[role=\"primary\"][tone=\"%1\"] { background-color: %2; color: %3; }\n"
             "QPushButton[role=\"primary\"][tone=\"%1\"]:hover, "
             "QPushButton[role=\"primary\"][tone=\"%1\"]:focus { background-color: %4; }\n"
             "QPushButton[role=\"primary\"][tone=\"%1\"]:disabled { background-color: %5; "
             "color: %6; }\n")
             .arg(name, hex(color), onColor, hex(color.lighter(112)), disabledFill, disabledText,
                  ring);
  }

  // Labels.
  s += QStringLiteral(
           "QLabel { background: transparent; }\n"
           "QLabel[role=\"title\"] { color: %1; font-size: 20px; }\n"
           "QLabel[role=\"headline\"] { color: %1; font-size: 24px; font-weight: 600; }\n"
           "QLabel[role=\"body\"] { color: %1; font-size: 15px; }\n"
           "QLabel[role=\"section-header\"] { color: %2; font-size: 13px; font-weight: 600; }\n"
           "QLabel[role=\"secondary\"] { color: %3; }\n"
           "QLabel[role=\"muted\"] { color: %4; font-size: 13px; }\n"
           "QLabel[role=\"tile-title\"] { color: %1; font-size: 16px; }\n"
           "QLabel[role=\"tile-subtitle\"] { color: %4; font-size: 14px; }\n")
           .arg(hex(kWhite), hex(kGrey400), css(kTextSecondary), hex(kGrey500));
  for (Tone tone : {Tone::Good, Tone::Busy, Tone::Error}) {
    s += QStringLiteral("QLabel[tone=\"%1\"] { color: %2; }\n")
             .arg(toneName(tone), hex(toneColor(tone)));
  }

  // Text fields.
  s += QStringLiteral(
           "QLineEdit { background-color: %1; color: %2; border: 1px solid %3; "
           "border-radius: 8px; padding: 9px 11px; selection-background-color: %4; "
           "selection-color: %5; }\n"
           // The focus ring is 2 px; the padding gives way so that the text stays put.
           "QLineEdit:focus { border: 2px solid %4; padding: 8px 10px; }\n"
           "QLineEdit:disabled { color: %6; }\n")
           .arg(hex(kPage), hex(kWhite), css(kCardBorder), hex(kPrimary), hex(kOnPrimary),
                disabledText);
  return s;
}

void Theme::apply(QApplication& app) {
  // Fusion is most often the style already (the default where the desktop names none): a new
  // instance would unpolish and polish every widget there is for nothing.
  if (app.style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  }
  app.setPalette(palette());
  app.setFont(font());
  app.setStyleSheet(styleSheet());
}

void Theme::setRole(QWidget* widget, const QString& role) {
  widget->setProperty("role", role);
  restyle(widget);
}

void Theme::setTone(QWidget* widget, Tone tone) {
  widget->setProperty("tone", toneName(tone));
  restyle(widget);
}

QLabel* plainLabel(const QString& text, const QString& role, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (!role.isEmpty()) label->setProperty("role", role);
  if (role == QLatin1String("section-header")) {
    // Style sheets cannot space letters; the font keeps it through the style sheet's font rules.
    QFont font = label->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    label->setFont(font);
  }
  return label;
}

}  // namespace kivo
