#pragma once
// Conversions that logs, records and shared settings make everywhere: Qt text to and from the
// UTF-8 string a JSON document holds, and a Boolean as the word ("true", "false") that log lines
// and the shared settings carry.

#include <QString>
#include <string>

namespace kivo {

inline std::string utf8(const QString& text) { return text.toStdString(); }
inline QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

inline QString boolText(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace kivo
