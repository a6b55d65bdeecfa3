#pragma once
// The raw per-language tables behind AppLocalizationsEn and AppLocalizationsRu. Screens use the
// getters; the tables are visible so that tests can check them entry by entry.

#include <span>

#include "app/l10n/app_localizations.h"

namespace kivo::l10n {

struct TextEntry {
  TextId id;
  const char* text;  // UTF-8
};

struct MessageEntry {
  MessageId id;
  const char* text;  // UTF-8, with %1, %2 for the placeholders
};

std::span<const TextEntry> englishTexts();
std::span<const MessageEntry> englishMessages();
std::span<const TextEntry> russianTexts();
std::span<const MessageEntry> russianMessages();

}  // namespace kivo::l10n
