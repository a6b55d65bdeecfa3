// The keyboard helpers: a control disabled while it works keeps the keyboard, and the Tab stops
// follow the layouts even for controls added later.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/widgets/focus.h"

namespace kivo {
namespace {

// A window of a field over a row of two buttons, shown and active.
class FocusHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.setObjectName(QStringLiteral("window"));
    column = new QVBoxLayout(&window);
    field = add(new QLineEdit, QStringLiteral("field"));
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    busy = new QPushButton;
    busy->setObjectName(QStringLiteral("busy"));
    row->addWidget(busy);
    next = new QPushButton;
    next->setObjectName(QStringLiteral("next"));
    row->addWidget(next);
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
  }

  template <typename T>
  T* add(T* widget, const QString& name) {
    widget->setObjectName(name);
    column->addWidget(widget);
    return widget;
  }

  static QString focused() {
    QWidget* widget = QApplication::focusWidget();
    return widget ? widget->objectName() : QStringLiteral("(none)");
  }

  static QStringList tabs(int count) {
    QStringList names;
    for (int i = 0; i < count; ++i) {
      QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QApplication::sendEvent(QApplication::focusWidget(), &tab);
      names << focused();
    }
    return names;
  }

  QWidget window;
  QVBoxLayout* column = nullptr;
  QLineEdit* field = nullptr;
  QPushButton* busy = nullptr;
  QPushButton* next = nullptr;
};

TEST_F(FocusHelpersTest, ABusyControlKeepsTheKeyboardAndGetsItBack) {
  busy->setFocus(Qt::TabFocusReason);
  setEnabledKeepingFocus(busy, false);
  EXPECT_FALSE(busy->isEnabled());
  EXPECT_NE(focused(), QStringLiteral("next")) << "Qt's own disabling hands it on";
  EXPECT_NE(focused(), QStringLiteral("field"));
  // Disabled again while busy: nothing changes.
  setEnabledKeepingFocus(busy, false);
  setEnabledKeepingFocus(busy, true);
  EXPECT_EQ(focused(), QStringLiteral("busy"));

  // Focus the user moved meanwhile stays where it was put.
  busy->setFocus(Qt::TabFocusReason);
  setEnabledKeepingFocus(busy, false);
  field->setFocus(Qt::MouseFocusReason);
  setEnabledKeepingFocus(busy, true);
  EXPECT_EQ(focused(), QStringLiteral("field"));

  // A control without the focus is only enabled and disabled.
  setEnabledKeepingFocus(busy, false);
  setEnabledKeepingFocus(busy, true);
  EXPECT_EQ(focused(), QStringLiteral("field"));
  EXPECT_TRUE(busy->isEnabled());
}

TEST_F(FocusHelpersTest, TabStopsFollowTheLayoutsIncludingControlsAddedLater) {
  // Made last, placed first; and one inside a scroll area between the field and the row.
  auto* top = new QPushButton;
  top->setObjectName(QStringLiteral("top"));
  column->insertWidget(0, top);
  auto* scroll = new QScrollArea;
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget;
  auto* inner = new QVBoxLayout(content);
  auto* scrolled = new QPushButton;
  scrolled->setObjectName(QStringLiteral("scrolled"));
  inner->addWidget(scrolled);
  scroll->setWidget(content);
  column->insertWidget(2, scroll);
  top->show();
  scroll->show();

  field->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(tabs(4), (QStringList{"busy", "next", "top", "scrolled"})) << "before";

  followLayoutOrder(&window);
  field->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(tabs(5), (QStringList{"scrolled", "busy", "next", "top", "field"}));
}

}  // namespace
}  // namespace kivo
