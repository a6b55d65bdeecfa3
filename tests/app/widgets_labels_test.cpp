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

// A 300-pixel row is far narrower than this domain, so the chip must shrink inside it: the chip's
// width stays within the row, and the remove button stays visible and inside the chip's own
// rectangle.
TEST(ChipTest, NarrowChipCutsItsTextInTheMiddleAndKeepsItsRemoveButton) {
  QWidget row;
  auto* flow = new FlowLayout(&row, 6, 6);
  auto* chip = new Chip(kDomain, Chip::Trailing::Remove);
  flow->addWidget(chip);
  // The row is given the height the flow layout asks for at that width, and activate() then places
  // the chip at 300 pixels before anything is measured.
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
  // Only the label's shown text is cut; chip->text() still returns the whole domain.
  EXPECT_EQ(chip->text(), kDomain);
  ASSERT_TRUE(label->isElided());
  const QString shown = label->shownText();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  // The shown text is split at its single U+2026 ellipsis. The part before it must be a prefix of
  // the domain and the part after it a suffix, which puts the cut in the middle.
  EXPECT_TRUE(kDomain.startsWith(shown.section(QChar(0x2026), 0, 0)));
  EXPECT_TRUE(kDomain.endsWith(shown.section(QChar(0x2026), 1)));
  // The cut must also fit in pixels: the advance of the shown text stays within the label's
  // contents width.
  EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());

  // Wide enough: the whole domain.
  row.resize(1200, flow->heightForWidth(1200));
  // At 1200 pixels the same label must stop eliding, so the cut is redone whenever the width
  // changes.
  flow->activate();
  EXPECT_FALSE(label->isElided());
}

TEST(LabelsTest, ElideMiddleKeepsBothEndsWithinTheLimit) {
  // A text that is already within the limit comes back unchanged.
  EXPECT_EQ(elideMiddle(QStringLiteral("example.com"), 48), QStringLiteral("example.com"));
  const QString domain =
      QString(150, QLatin1Char('a')) + QStringLiteral(".example.") + QString(150, QLatin1Char('b'));
  const QString cut = elideMiddle(domain, 48);
  // The 309-character text (150 + 9 + 150) is cut to exactly 48 code units, and that count
  // includes the one ellipsis.
  EXPECT_EQ(cut.size(), 48);
  EXPECT_TRUE(cut.startsWith(QStringLiteral("aaaa")));
  EXPECT_TRUE(cut.endsWith(QStringLiteral("bbbb")));
  EXPECT_EQ(cut.count(QChar(0x2026)), 1);
  // A character of two code units is never split.
  const QString flags = QString(20, QLatin1Char('x')) + QStringLiteral("🇩🇪🇩🇪🇩🇪🇩🇪🇩🇪🇩🇪🇩🇪🇩🇪");
  // Each limit from 3 up to one below the full size is tried on text that ends in surrogate pairs.
  // Every result must fit the limit, each high surrogate must be followed by a low one, and no low
  // surrogate may stand without its high one.
  for (int limit = 3; limit < flags.size(); ++limit) {
    const QString part = elideMiddle(flags, limit);
    EXPECT_LE(part.size(), limit);
    for (qsizetype i = 0; i < part.size(); ++i) {
      if (part.at(i).isHighSurrogate()) {
        ASSERT_LT(i + 1, part.size()) << limit;
        EXPECT_TRUE(part.at(i + 1).isLowSurrogate()) << limit;
      } else {
        EXPECT_FALSE(part.at(i).isLowSurrogate() && (i == 0 || !part.at(i - 1).isHighSurrogate()))
            << limit;
      }
    }
  }
}

TEST(LabelsTest, ToolTipsShowTextLiterally) {
  const QString tip = plainToolTip(QStringLiteral("<b>not bold</b> & more"));
  // Both the tags and the ampersand must come back as entities, so the tip shows them as text. The
  // check uses contains(), which allows the tip to wrap the escaped text.
  EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;not bold&lt;/b&gt; &amp; more")))
      << tip.toStdString();
}

TEST(LabelsTest, WrappingLabelBreaksAWordLongerThanItsLine) {
  WrappingLabel label(QStringLiteral("Account: ") + kDomain);
  const int oneLine = label.heightForWidth(4000);
  const int narrow = label.heightForWidth(200);
  // At 4000 pixels the text takes one line. At 200 pixels it takes more than two, which needs
  // breaks inside the domain, since the domain has no spaces.
  EXPECT_GT(narrow, 2 * oneLine) << "the domain itself is broken over several lines";
  // The minimum width hint stays under 200, so a layout may make the label narrower than the
  // domain.
  EXPECT_LT(label.minimumSizeHint().width(), 200);
  EXPECT_EQ(label.text(), QStringLiteral("Account: ") + kDomain);
}

}  // namespace
}  // namespace kivo
