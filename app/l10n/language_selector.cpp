/*
 * A push button that shows the current language's name and a downward arrow. Clicking it pops up a
 * menu with one checkable action per language, and choosing one emits languageChosen with the code
 * "ru" or "en". The button itself does not switch anything: its text, tooltip and check marks
 * change only when setLanguage is called, normally by the owner after handling the signal.
 */
#include "app/l10n/language_selector.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTransform>

#include "app/l10n/app_localizations.h"
#include "app/widgets/icons.h"
#include "app/widgets/theme.h"

namespace kivo {

namespace {

// The language names are shown in their own language, whatever the interface speaks.
const QString kRussianName = QStringLiteral("Русский");
const QString kEnglishName = QStringLiteral("English");

}  // namespace

LanguageSelector::LanguageSelector(QWidget* parent)
    : QPushButton(parent), _face(plainLabel(QString())), _menu(new QMenu(this)) {
  setObjectName(QStringLiteral("language-selector"));
  setCursor(Qt::PointingHandCursor);
  // The row below carries the 12 px padding.
  setStyleSheet(QStringLiteral("QPushButton { padding: 0px; border-radius: 8px; }"));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(6);
  // Keeps the button at least as large as the row's padding plus its contents.
  row->setSizeConstraint(QLayout::SetMinimumSize);
  _face->setObjectName(QStringLiteral("language-selector-text"));
  // Lets clicks pass through the label to the button underneath. The arrow is set up the same way.
  _face->setAttribute(Qt::WA_TransparentForMouseEvents);
  _face->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(Theme::kWhite)));
  auto* arrow = new QLabel;
  arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
  arrow->setPixmap(
      kitPixmap(KitIcon::ChevronRight, Theme::kWhite, 18).transformed(QTransform().rotate(90)));
  row->addWidget(_face, 0, Qt::AlignVCenter);
  row->addWidget(arrow, 0, Qt::AlignVCenter);

  for (const auto& [code, name] : {std::pair{QStringLiteral("ru"), kRussianName},
                                   std::pair{QStringLiteral("en"), kEnglishName}}) {
    QAction* action = _menu->addAction(name);
    action->setObjectName(QStringLiteral("language-option-") + code);
    action->setData(code);
    // The current language carries the menu's check mark.
    action->setCheckable(true);
    // The lambda captures a copy of the code because the binding refers into a temporary list that
    // does not outlive the loop.
    connect(action, &QAction::triggered, this, [this, code = code] { emit languageChosen(code); });
  }
  connect(this, &QPushButton::clicked, this, [this] { openMenu(); });

  // An empty code shows English until the owner sets the real language.
  setLanguage(QString());
}

QString LanguageSelector::faceText() const { return _face->text(); }

void LanguageSelector::setLanguage(const QString& language) {
  // Any code other than "ru", including empty or unknown ones, is treated as English.
  const QString current =
      language == QLatin1String("ru") ? QStringLiteral("ru") : QStringLiteral("en");
  _face->setText(current == QLatin1String("ru") ? kRussianName : kEnglishName);
  // The tooltip is worded in the shown language, not necessarily the interface's.
  setToolTip(appLocalizationsFor(current).languageLabel());
  for (QAction* action : _menu->actions()) action->setChecked(action->data() == current);
}

void LanguageSelector::openMenu() {
  // The menu opens over the button itself, not below it.
  _menu->popup(mapToGlobal(QPoint(0, 0)));
}

}  // namespace kivo
