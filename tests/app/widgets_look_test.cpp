// A sample page and dialog of the kit, laid out with the application's look: every text shows
// whole and nothing reaches past the page. Set KIVO_SCREENSHOT_DIR to also save them as PNGs
// for a look by eye.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/widgets/app_bar.h"
#include "app/widgets/card.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/navigator.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/spinner.h"
#include "app/widgets/theme.h"
#include "app/widgets/toggle_switch.h"
#include "tests/app/ui_layout.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// Makes a button with the object name the checks look it up by. The "role" property is set only
// when a role is given, so an empty role leaves a plain button, and the tone is always set.
QPushButton* button(const QString& text, const QString& role, Tone tone, const QString& key) {
  auto* b = new QPushButton(text);
  b->setObjectName(key);
  if (!role.isEmpty()) b->setProperty("role", role);
  Theme::setTone(b, tone);
  return b;
}

// Builds a parentless page with samples of the kit: switch tiles, chips in a flow layout, buttons
// of several roles and tones, a status card with a spinner run by the given scheduler, and a
// banner. The test pushes it onto a navigator; object names beginning with "sample-" are what it
// searches for.
Page* samplePage(Scheduler& scheduler) {
  auto* page = new Page(QStringLiteral("Settings"));
  auto* settingsAction = new QPushButton;
  settingsAction->setObjectName(QStringLiteral("sample-action"));
  settingsAction->setProperty("role", QStringLiteral("icon"));
  settingsAction->setText(QStringLiteral("?"));
  page->appBar()->addAction(settingsAction);
  // The back button is asked for outright, although in the test this page is the only one on the
  // stack.
  page->appBar()->setBackButton(AppBar::BackButton::Shown);
  QVBoxLayout* column = page->column();

  column->addWidget(plainLabel(QStringLiteral("VPN"), QStringLiteral("section-header")));
  column->addSpacing(12);
  auto* switches = new Card;
  switches->body()->setContentsMargins(0, 4, 0, 4);
  auto* killSwitch = new SwitchTile(QStringLiteral("Kill Switch"),
                                    QStringLiteral("Blocks traffic while the VPN is down"));
  killSwitch->toggle()->setObjectName(QStringLiteral("sample-kill-switch"));
  killSwitch->setChecked(true);
  switches->body()->addWidget(killSwitch);
  switches->body()->addWidget(makeDivider());
  auto* adBlock =
      new SwitchTile(QStringLiteral("Ad Blocking"), QStringLiteral("Block ads at DNS level"));
  adBlock->toggle()->setObjectName(QStringLiteral("sample-ad-block"));
  switches->body()->addWidget(adBlock);
  auto* dimmed = new SwitchTile(QStringLiteral("Start at Login (changing)"));
  dimmed->toggle()->setObjectName(QStringLiteral("sample-dimmed"));
  // The tile is both disabled and marked dimmed, as a setting whose change is in progress, so the
  // dimmed look is covered.
  dimmed->setEnabled(false);
  setDimmed(dimmed, true);
  switches->body()->addWidget(dimmed);
  column->addWidget(switches);
  column->addSpacing(8);

  auto* chips = new Card;
  chips->body()->addWidget(plainLabel(QStringLiteral("Bypassed domains"), QStringLiteral("body")));
  auto* chipRow = new QWidget;
  auto* flow = new FlowLayout(chipRow, 6, 6);
  flow->addWidget(new Chip(QStringLiteral("chat.example.com"), Chip::Trailing::Lock));
  flow->addWidget(new Chip(QStringLiteral("cdn.example.net"), Chip::Trailing::Lock));
  flow->addWidget(new Chip(QStringLiteral("my-domain.test"), Chip::Trailing::Remove));
  // This chip's text contains markup, so the layout check and the screenshot also cover a chip
  // whose text has tags in it.
  flow->addWidget(new Chip(QStringLiteral("<b>not bold</b>"), Chip::Trailing::Remove));
  // Longer than the card: cut in the middle, the remove button stays.
  auto* longChip = new Chip(QStringLiteral("a-really-long-subdomain-name-for-testing.bypass-list-"
                                           "entries.corporate-intranet-services.example.org"),
                            Chip::Trailing::Remove);
  // The object name lets the test find this chip and check that its remove button is still
  // visible.
  longChip->setObjectName(QStringLiteral("sample-long-chip"));
  flow->addWidget(longChip);
  chips->body()->addWidget(chipRow);
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("sample-domain"));
  field->setPlaceholderText(QStringLiteral("Add domain (e.g. example.com)"));
  chips->body()->addWidget(field);
  column->addWidget(chips);
  column->addSpacing(16);

  auto* filled = new QHBoxLayout;
  filled->setSpacing(8);
  filled->addWidget(button(QStringLiteral("Primary"), QStringLiteral("primary"), Tone::None,
                           QStringLiteral("sample-primary")));
  filled->addWidget(button(QStringLiteral("Good"), QStringLiteral("primary"), Tone::Good,
                           QStringLiteral("sample-good")));
  filled->addWidget(button(QStringLiteral("Busy"), QStringLiteral("primary"), Tone::Busy,
                           QStringLiteral("sample-busy")));
  filled->addWidget(button(QStringLiteral("Error"), QStringLiteral("primary"), Tone::Error,
                           QStringLiteral("sample-error")));
  column->addLayout(filled);
  column->addSpacing(8);
  auto* others = new QHBoxLayout;
  others->setSpacing(8);
  others->addWidget(button(QStringLiteral("Tonal"), QStringLiteral("tonal"), Tone::None,
                           QStringLiteral("sample-tonal")));
  others->addWidget(button(QStringLiteral("Outlined"), QStringLiteral("outlined"), Tone::None,
                           QStringLiteral("sample-outlined")));
  others->addWidget(
      button(QStringLiteral("Text"), QString(), Tone::None, QStringLiteral("sample-text")));
  // "Chosen" is checked and is not added to the row. It goes alone, left-aligned, into the column,
  // and the test samples its fill next to an unchecked outlined button.
  auto* chosen = button(QStringLiteral("Chosen"), QStringLiteral("outlined"), Tone::None,
                        QStringLiteral("sample-chosen"));
  chosen->setCheckable(true);
  chosen->setChecked(true);
  auto* disabled = button(QStringLiteral("Disabled"), QStringLiteral("primary"), Tone::None,
                          QStringLiteral("sample-disabled"));
  disabled->setEnabled(false);
  // The row ends up holding Tonal, Outlined, Text and Disabled.
  others->addWidget(disabled);
  column->addLayout(others);
  column->addSpacing(8);
  column->addWidget(chosen, 0, Qt::AlignLeft);
  column->addSpacing(16);

  auto* status = new Card;
  // The card carries the error tone while the labels inside it set tones of their own, so both
  // show in one place.
  Theme::setTone(status, Tone::Error);
  auto* statusRow = new QHBoxLayout;
  // The spinner runs on the test's scheduler, so it only moves when that scheduler is advanced.
  auto* spinner = new Spinner(nullptr, scheduler);
  spinner->setDiameter(24);
  spinner->setStrokeWidth(2.5);
  spinner->setColor(Theme::kBusy);
  statusRow->addWidget(spinner);
  auto* connecting = plainLabel(QStringLiteral("Connecting..."), QStringLiteral("body"));
  Theme::setTone(connecting, Tone::Busy);
  statusRow->addWidget(connecting, 1);
  status->body()->addLayout(statusRow);
  auto* good = plainLabel(QStringLiteral("Connected"));
  Theme::setTone(good, Tone::Good);
  status->body()->addWidget(good);
  auto* bad = plainLabel(QStringLiteral("Could not connect. Please try again."));
  Theme::setTone(bad, Tone::Error);
  status->body()->addWidget(bad);
  // Secondary and muted text use a plain character string for the role instead of QStringLiteral.
  status->body()->addWidget(plainLabel(QStringLiteral("Secondary text"), "secondary"));
  status->body()->addWidget(plainLabel(QStringLiteral("Muted text"), "muted"));
  column->addWidget(status);
  column->addSpacing(16);

  auto* banner = new Banner;
  banner->body()->addWidget(plainLabel(QStringLiteral("Update available"), QStringLiteral("body")));
  banner->body()->addWidget(
      plainLabel(QStringLiteral("Version 1.2 (120) is ready to install."), "secondary"));
  auto* bannerActions = new QHBoxLayout;
  bannerActions->addStretch(1);
  bannerActions->addWidget(
      button(QStringLiteral("Later"), QString(), Tone::None, QStringLiteral("sample-later")));
  bannerActions->addWidget(
      button(QStringLiteral("Update"), QString(), Tone::None, QStringLiteral("sample-update")));
  banner->body()->addLayout(bannerActions);
  column->addWidget(banner);
  return page;
}

// The application's look for one test; what the application had before comes back after it.
class AppliedTheme {
 public:
  // The saved style sheet, palette and font are default member initializers, so they are read
  // before the constructor body calls Theme::apply. They therefore hold what the application had
  // before.
  AppliedTheme() { Theme::apply(*qApp); }
  // The destructor puts the style sheet back first, then the palette, then the font.
  ~AppliedTheme() {
    qApp->setStyleSheet(styleSheet_);
    QApplication::setPalette(palette_);
    QApplication::setFont(font_);
  }

 private:
  const QString styleSheet_ = qApp->styleSheet();
  const QPalette palette_ = QApplication::palette();
  const QFont font_ = QApplication::font();
};

TEST(WidgetsLookTest, SamplePageAndDialogShowWhole) {
  // The theme object outlives the inner block, so every widget made in the block is destroyed
  // while the look is still applied, and only then is the old look restored.
  const AppliedTheme theme;
  {
    // The manual scheduler drives the spinner, the snack bar's timer and the dialog's task, all in
    // virtual time.
    ManualScheduler scheduler;
    Navigator navigator(nullptr, scheduler);
    navigator.resize(520, 1080);
    Page* page = samplePage(scheduler);
    navigator.push(page);
    navigator.show();
    scheduler.advance(300);  // a spinner frame with a longer arc
    // The snack bar's message ends in a long domain with no spaces, so the layout check also
    // covers a bar whose text cannot break at words.
    SnackBar::show(page,
                   QStringLiteral("Invalid domain: a-really-long-subdomain-name-for-testing.bypass-"
                                  "list-entries.corporate-intranet-services.example.org"),
                   scheduler);

    // Problems are gathered before the screenshot is saved and checked only after it, so a page
    // with problems is still saved for a look by eye.
    const QStringList problems = layoutProblems(&navigator);
    saveScreenshot(&navigator, QStringLiteral("sample-page"));
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    auto* longChip = page->findChild<Chip*>(QStringLiteral("sample-long-chip"));
    ASSERT_NE(longChip, nullptr);
    // isVisibleTo(page) asks whether the button would show whenever the page shows, whatever the
    // window around the page is doing.
    EXPECT_TRUE(longChip->removeButton()->isVisibleTo(page));
    // A checked outlined button (a chosen chip) is filled; an unchecked one is not.
    const auto fill = [](QWidget* w) { return w->grab().toImage().pixelColor(6, w->height() / 2); };
    EXPECT_EQ(fill(page->findChild<QWidget*>(QStringLiteral("sample-chosen"))),
              Theme::kSecondaryContainer);
    EXPECT_NE(fill(page->findChild<QWidget*>(QStringLiteral("sample-outlined"))),
              Theme::kSecondaryContainer);

    // The body ends in a long account name with no spaces, the same case the wrapping-label test
    // covers. The task is kept so the dialog stays open while it is checked.
    auto answer = observeTask(showConfirmDialog(
        page,
        {QStringLiteral("Disconnect VPN?"),
         QStringLiteral("The VPN will turn off and your traffic will go directly — the services "
                        "you use will see your real IP address. Account: "
                        "konstantin.konstantinopolsky_rimsky_korsakov_operations_subsidiary"),
         QStringLiteral("Disconnect"), QStringLiteral("Cancel")},
        scheduler));
    auto* dialog = page->findChild<AlertDialog*>();
    ASSERT_NE(dialog, nullptr);
    QCoreApplication::processEvents();  // let the new window lay itself out
    const QStringList dialogProblems = layoutProblems(dialog);
    saveScreenshot(dialog, QStringLiteral("sample-dialog"));
    EXPECT_TRUE(dialogProblems.isEmpty()) << dialogProblems.join(QLatin1Char('\n')).toStdString();
    // Rejecting the dialog and running the scheduler until idle settles its task before the
    // scheduler and navigator go at the end of the block.
    dialog->reject();
    scheduler.runUntilIdle();
  }
}

// A widget's tone takes effect whenever it is set: before the widget has a parent or has been
// polished (it is styled once, when first shown), after a size was asked of it, through moves to
// new parents, and again once it shows.
TEST(WidgetsLookTest, AToneShowsWhenEverItWasSet) {
  const AppliedTheme theme;
  {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* early = plainLabel(QStringLiteral("set before it had a parent"));
    // The tone is set twice before the label has a parent; the last tone set must win.
    Theme::setTone(early, Tone::Busy);
    Theme::setTone(early, Tone::Good);
    auto* measured = plainLabel(QStringLiteral("measured, then toned"));
    (void)measured->sizeHint();
    Theme::setTone(measured, Tone::Error);
    auto* moved = new QWidget;
    auto* movedColumn = new QVBoxLayout(moved);
    // This label is toned, then put into "moved", and "moved" is then put into the window.
    auto* inner = plainLabel(QStringLiteral("toned, then moved twice"));
    Theme::setTone(inner, Tone::Busy);
    movedColumn->addWidget(inner);
    auto* shown = plainLabel(QStringLiteral("toned after it showed"));
    Theme::setTone(shown, Tone::Good);
    // The static_casts give the braced list a single element type, QWidget*.
    for (QWidget* w : {static_cast<QWidget*>(early), static_cast<QWidget*>(measured), moved,
                       static_cast<QWidget*>(shown)}) {
      column->addWidget(w);
    }
    window.show();
    // The tone changes after the window is shown, and processEvents lets the change be applied
    // before the colours are read.
    Theme::setTone(shown, Tone::Error);
    QCoreApplication::processEvents();

    // Reads the colour the label's palette holds for its foreground role, not pixels from the
    // screen.
    const auto textColour = [](QLabel* label) {
      return label->palette().color(label->foregroundRole());
    };
    EXPECT_EQ(textColour(early), Theme::toneColor(Tone::Good));
    EXPECT_EQ(textColour(measured), Theme::toneColor(Tone::Error));
    EXPECT_EQ(textColour(inner), Theme::toneColor(Tone::Busy));
    EXPECT_EQ(textColour(shown), Theme::toneColor(Tone::Error));
  }
}

}  // namespace
}  // namespace kivo
