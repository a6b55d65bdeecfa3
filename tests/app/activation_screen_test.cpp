// The activation screen: the code field upper-cases what is typed, the button sends the trimmed
// code, shows progress and cannot be pressed while an activation runs, and a failure appears as a
// localized plain-text line.

#include "app/screens/activation_screen.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include "app/l10n/language_selector.h"
#include "app/widgets/spinner.h"
#include "tests/app/account_fixture.h"

namespace kivo {
namespace {

// Sends a press and a release for each character, with key code 0 and the character as the event
// text. Unlike setText, this passes through the field's key handling and its validator, which is
// what the upper-casing tests need.
void typeText(QWidget* widget, const QString& text) {
  for (const QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(widget, &press);
    QCoreApplication::sendEvent(widget, &release);
  }
}

// Sends a bare key with no text, used for Return; it reaches the field's submit handling the same
// way a real key press would.
void pressKey(QWidget* widget, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  QCoreApplication::sendEvent(widget, &release);
}

// Screen tests with English text, a started model and a visible ActivationScreen built on the
// fixture's model and scheduler.
class ActivationScreenTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The language is seeded before startModel so that the model starts in English and the label
    // texts below match.
    prefs->seed(QStringLiteral("app_language"), QStringLiteral("en"));
    startModel();
    screen = std::make_unique<ActivationScreen>(model(), scheduler);
    screen->resize(800, 700);
    // The screen is shown so that focus and visibility checks reflect a real window.
    screen->show();
  }

  void TearDown() override {
    // The screen is destroyed before the base teardown because it was built from the fixture's
    // model and scheduler.
    screen.reset();
    AccountTest::TearDown();
  }

  // Looks up a widget by objectName. A missing one is reported with its name, and nullptr is
  // returned.
  template <typename T>
  T* child(const char* name) {
    T* found = screen->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  std::unique_ptr<ActivationScreen> screen;
};

TEST_F(ActivationScreenTest, TypedCodeIsUpperCasedWithTheCursorKept) {
  auto* field = child<QLineEdit>("activation-code-field");
  field->setFocus();
  // Each character is upper-cased as it is typed: "5e0c" becomes "5E0C", and the cursor sits after
  // the fourth character.
  typeText(field, QStringLiteral("5e0c"));
  EXPECT_EQ(field->text(), "5E0C");
  EXPECT_EQ(field->cursorPosition(), 4);

  field->setCursorPosition(1);
  // Inserting "ab" at position 1 of "5E0C" gives "5ABE0C", and the cursor moves to 3, just after
  // the insert, not to the end.
  typeText(field, QStringLiteral("ab"));
  EXPECT_EQ(field->text(), "5ABE0C");
  EXPECT_EQ(field->cursorPosition(), 3);

  // A letter that grows when upper-cased still leaves the cursor inside the text.
  field->setText(QString());
  // "ß" upper-cases to the two characters "SS", so the cursor position is only bounded to 0..2,
  // not pinned.
  typeText(field, QStringLiteral("ß"));
  EXPECT_EQ(field->text(), "SS");
  EXPECT_GE(field->cursorPosition(), 0);
  EXPECT_LE(field->cursorPosition(), 2);

  // Calls the formatter directly: position 7 is past the end of "AB" and comes back clamped to its
  // length, 2.
  UpperCaseTextFormatter formatter;
  QString input = QStringLiteral("ab");
  int position = 7;
  EXPECT_EQ(formatter.validate(input, position), QValidator::Acceptable);
  EXPECT_EQ(input, "AB");
  EXPECT_EQ(position, 2);
}

TEST_F(ActivationScreenTest, TheButtonSendsTheTrimmedCodeAndShowsProgressWhileActivating) {
  offerAccount(QStringLiteral("5E0C7D1F"));
  // Keeps each activation running for 1000 ms of virtual time, so the busy state can be observed.
  accounts->activationDelayMs = 1000;
  auto* field = child<QLineEdit>("activation-code-field");
  auto* button = child<QPushButton>("activation-button");
  auto* progress = child<Spinner>("activation-progress");
  auto* text = child<QLabel>("activation-button-text");
  EXPECT_EQ(text->text(), "Activate");
  EXPECT_TRUE(progress->isHidden());

  // A blank field sends nothing, by button or by the return key.
  field->setText(QStringLiteral("   "));
  // A blank field of three spaces sends nothing through either path.
  button->click();
  pressKey(field, Qt::Key_Return);
  scheduler.runUntilIdle();
  EXPECT_TRUE(accounts->activationRequests.isEmpty());

  // "  5e0c7d1f " is trimmed and upper-cased to "5E0C7D1F" before the activation URL is built.
  field->setText(QStringLiteral("  5e0c7d1f "));
  button->click();
  scheduler.runUntilIdle();
  EXPECT_EQ(accounts->activationRequests, QStringList{activationUrl(QStringLiteral("5E0C7D1F"))});
  // While the activation runs, the button is disabled and the spinner replaces the button text.
  EXPECT_FALSE(button->isEnabled());
  EXPECT_FALSE(progress->isHidden());
  EXPECT_TRUE(text->isHidden());
  // Further clicks and Return presses during the run are ignored, so exactly 1 request stays
  // recorded.
  button->click();
  pressKey(field, Qt::Key_Return);
  scheduler.runUntilIdle();
  EXPECT_EQ(accounts->activationRequests.size(), 1);

  // After the 1000 ms delay the activation ends and the button goes back to its idle state.
  scheduler.advance(1000);
  EXPECT_TRUE(model().isActivated());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_TRUE(progress->isHidden());
  EXPECT_FALSE(text->isHidden());
}

TEST_F(ActivationScreenTest, AFailureIsShownAsLocalizedPlainText) {
  auto* field = child<QLineEdit>("activation-code-field");
  auto* error = child<QLabel>("activation-error");
  EXPECT_TRUE(error->isHidden());
  FakeAccountSubscriptionService::Activation expired;
  // The failure carries markup; the label must not render it as rich text.
  expired.failure = QStringLiteral("<b>Activation code expired</b>");
  accounts->activations[activationUrl(QStringLiteral("OLD"))] = expired;

  field->setText(QStringLiteral("old"));
  // "old" goes out as the upper-cased code "OLD", which matches the failure registered above.
  pressKey(field, Qt::Key_Return);
  scheduler.advance(1000);

  EXPECT_FALSE(error->isHidden());
  EXPECT_EQ(error->text(), "Activation code expired");
  // The tags are gone and the format is plain text, so any markup left over would show literally.
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  // The typed code stays for another try.
  EXPECT_EQ(field->text(), "OLD");

  // The next attempt clears the line while it runs; the language follows the model.
  run(model().setLanguage(QStringLiteral("ru")));
  // After the language switch the same failure is shown in Russian, so the label shows a localized
  // message for the failure, not the raw failure text.
  EXPECT_EQ(error->text(), "Код приглашения истёк");
  EXPECT_EQ(child<QLabel>("activation-subtitle")->text(), "Введите код приглашения");
  accounts->activationDelayMs = 1000;
  field->setText(QStringLiteral("OTHER"));
  // "OTHER" has no registered activation, so this attempt fails with a different localized
  // message.
  child<QPushButton>("activation-button")->click();
  scheduler.runUntilIdle();
  // The old message is hidden as soon as the new attempt starts, before its result is known.
  EXPECT_TRUE(error->isHidden());
  scheduler.advance(1000);
  EXPECT_EQ(error->text(), "Неверный код приглашения");
}

// An empty or blank code: neither the button nor the submit key does anything, and the keyboard
// stays in the field.
TEST_F(ActivationScreenTest, AnEmptyOrBlankCodeDoesNothing) {
  auto* field = child<QLineEdit>("activation-code-field");
  auto* error = child<QLabel>("activation-error");
  auto* button = child<QPushButton>("activation-button");
  // The window is activated so that QApplication::focusWidget reports the field and not nullptr.
  screen->activateWindow();
  QApplication::setActiveWindow(screen.get());
  for (const char* code : {"", "   "}) {
    // Quotes the code in the trace, so a failure shows whether it came from the empty or the blank
    // case.
    SCOPED_TRACE(std::string("\"") + code + "\"");
    field->setText(QString::fromLatin1(code));
    field->setFocus();
    pressKey(field, Qt::Key_Return);
    scheduler.runUntilIdle();
    button->click();
    scheduler.runUntilIdle();
    EXPECT_TRUE(error->isHidden()) << error->text().toStdString();
    EXPECT_TRUE(accounts->activationRequests.isEmpty()) << "nothing is sent";
    EXPECT_FALSE(model().activating());
    // Submitting nothing keeps keyboard focus in the field; neither the Return press nor the click
    // takes it away.
    EXPECT_EQ(QApplication::focusWidget(), field);
  }
}

TEST_F(ActivationScreenTest, AFailureGoesAwayWhenANewCodeIsTyped) {
  auto* field = child<QLineEdit>("activation-code-field");
  auto* error = child<QLabel>("activation-error");
  field->setText(QStringLiteral("WRONG"));
  pressKey(field, Qt::Key_Return);
  // "WRONG" has no registered activation, so after 1000 ms its failure is on screen.
  scheduler.advance(1000);
  ASSERT_FALSE(error->isHidden());

  // Typing any character hides the message about the earlier code.
  typeText(field, QStringLiteral("X"));
  EXPECT_TRUE(error->isHidden()) << "the message was about the code before";
  // A model notification while typing does not bring it back.
  model().notifyListeners();
  EXPECT_TRUE(error->isHidden());

  // The next attempt's own failure shows again.
  pressKey(field, Qt::Key_Return);
  // The new attempt's own failure is shown again.
  scheduler.advance(1000);
  EXPECT_FALSE(error->isHidden());
}

TEST_F(ActivationScreenTest, TheLanguageMenuMarksTheCurrentLanguage) {
  auto* selector = child<LanguageSelector>("language-selector");
  QAction* russian = selector->menu()->findChild<QAction*>(QStringLiteral("language-option-ru"));
  QAction* english = selector->menu()->findChild<QAction*>(QStringLiteral("language-option-en"));
  ASSERT_NE(russian, nullptr);
  ASSERT_NE(english, nullptr);
  EXPECT_TRUE(english->isChecked());
  EXPECT_FALSE(russian->isChecked());
  // Triggering the action changes the language; the check marks must follow after the scheduler
  // runs.
  russian->trigger();
  scheduler.runUntilIdle();
  EXPECT_TRUE(russian->isChecked());
  EXPECT_FALSE(english->isChecked());
}

TEST_F(ActivationScreenTest, TheLanguageSelectorHandsTheChoiceToTheModel) {
  auto* selector = child<LanguageSelector>("language-selector");
  EXPECT_EQ(selector->faceText(), "English");
  EXPECT_EQ(selector->toolTip(), "Language");
  QAction* russian = selector->menu()->findChild<QAction*>(QStringLiteral("language-option-ru"));
  ASSERT_NE(russian, nullptr);
  russian->trigger();
  scheduler.runUntilIdle();
  // The selector only hands the choice to the model; the model's language is what changes.
  EXPECT_EQ(model().appLanguage(), "ru");
  EXPECT_EQ(selector->faceText(), "Русский");
  EXPECT_EQ(selector->toolTip(), "Язык");
  EXPECT_EQ(child<QLabel>("activation-button-text")->text(), "Активировать");
  // No camera scanner here: the only buttons are the selector and the activate button.
  QStringList buttons;
  // isVisibleTo counts only buttons shown within the screen, so hidden buttons do not count toward
  // the expected two.
  for (auto* button : screen->findChildren<QPushButton*>()) {
    if (button->isVisibleTo(screen.get())) buttons << button->objectName();
  }
  // Sorted so the comparison does not depend on the order of the child widgets.
  buttons.sort();
  EXPECT_EQ(buttons, (QStringList{"activation-button", "language-selector"}));
}

}  // namespace
}  // namespace kivo
