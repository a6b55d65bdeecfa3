#pragma once
// The Material icons of the settings and locations screens that the widget kit does not draw:
// check circle, empty radio button, information, add, play, copy, and the method and navigation
// glyphs.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kivo {

enum class ScreenIcon {
  CheckCircle,
  RadioUnchecked,
  Info,
  AddCircle,
  Bolt,       // the direct connection method
  Layers,     // the XHTTP connection method
  Pulse,      // connection diagnostics
  EyeOff,     // the privacy check
  PlayArrow,  // runs the connectivity test
  Copy,       // copies the diagnostics report
};

QPixmap screenPixmap(ScreenIcon icon, const QColor& color, int size);
QIcon screenIcon(ScreenIcon icon, const QColor& color, int size);

}  // namespace kivo
