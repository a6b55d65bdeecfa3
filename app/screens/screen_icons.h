#pragma once
// The Material icons of the settings and locations screens that the widget kit does not draw:
// check circle, cancel, error, empty radio button, information, add, play, copy, clock, system
// update, and the method and navigation glyphs.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kivo {

enum class ScreenIcon {
  CheckCircle,
  RadioUnchecked,
  Info,
  AddCircle,
  Bolt,          // the direct connection method
  Layers,        // the XHTTP connection method
  Pulse,         // connection diagnostics
  EyeOff,        // the privacy check
  PlayArrow,     // runs the connectivity test
  Copy,          // copies the diagnostics report
  Cancel,        // a failed result: a filled disc with a cross cut out
  Error,         // a bad verdict: a filled disc with an exclamation mark cut out
  Schedule,      // the time zone: a clock face
  SystemUpdate,  // an update: a phone with an arrow pointing down
};

QPixmap screenPixmap(ScreenIcon icon, const QColor& color, int size);
QIcon screenIcon(ScreenIcon icon, const QColor& color, int size);

}  // namespace kivo
