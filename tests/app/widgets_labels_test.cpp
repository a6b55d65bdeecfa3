// The labels for outside texts: a chip narrower than its domain cuts it in the middle and keeps
// its remove button, the whole text stays in text() and in a tool tip shown literally, and a
// wrapping label breaks a word longer than its line.

#include <gtest/gtest.h>

#include <QPushButton>

#include "app/widgets/card.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/labels.h"

namespace kivo {
namespace {

const QString kDomain = QStringLiteral(
    "a-really-long-subdomain-name-for-testing.bypass-list-entries.corporate-intranet-services."
    "example.org");

TEST(ChipTest, NarrowChipCutsItsTextInTheMiddleAndKeepsItsRemoveButton) {
  QWidget row;
  auto* flow = new FlowLayout(&row, 6, 6);
  auto* chip = new Chip(kDomain, Chip::Trailing::Remove);
  flow->addWidget(chip);
  row.resize(300, flow->heightForWidth(300));
  row.show();
  flow->activate();

  EXPECT_LE(chip->width(), 300);
  QPushButton* remove = chip->removeButton();
  ASSERT_NE(remove, nullptr);
  EXPECT_TRUE(remove->isVisible());
  EXPECT_TRUE(chip->rect().contains(remove->geometry()));

  auto* label = chip->findChild<ElidedLabel*>(QStringLiteral("chip-text"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(chip->text(), kDomain);
  ASSERT_TRUE(label->isElided());
  const QString shown = label->shownText();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_TRUE(kDomain.startsWith(shown.section(QChar(0x2026), 0, 0)));
  EXPECT_TRUE(kDomain.endsWith(shown.section(QChar(0x2026), 1)));
  EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());

  // Wide enough: the whole domain.
  row.resize(1200, flow->heightForWidth(1200));
  flow->activate();
  EXPECT_FALSE(label->isElided());
}

TEST(LabelsTest, ToolTipsShowTextLiterally) {
  const QString tip = plainToolTip(QStringLiteral("<b>not bold</b> & more"));
  EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;not bold&lt;/b&gt; &amp; more")))
      << tip.toStdString();
}

TEST(LabelsTest, WrappingLabelBreaksAWordLongerThanItsLine) {
  WrappingLabel label(QStringLiteral("Account: ") + kDomain);
  const int oneLine = label.heightForWidth(4000);
  const int narrow = label.heightForWidth(200);
  EXPECT_GT(narrow, 2 * oneLine) << "the domain itself is broken over several lines";
  EXPECT_LT(label.minimumSizeHint().width(), 200);
  EXPECT_EQ(label.text(), QStringLiteral("Account: ") + kDomain);
}

}  // namespace
}  // namespace kivo
