#pragma once
// The one way to read JSON that comes from outside the process (panel answers, subscription
// documents, provider replies, stored files): a nesting limit, and every failure of the JSON
// library turned into a short FormatException that names the document and a byte offset, never a
// piece of its text.

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kivo {

// Deeper documents are refused before they are parsed: copying, printing or destroying a value is
// recursive, so a few kilobytes of "[[[[…" would otherwise end the process on a stack overflow.
inline constexpr int kJsonMaxDepth = 128;

// Parses `text` as one JSON value. Throws FormatException "<what> is not valid JSON (at byte N)",
// "<what> nests deeper than 128 levels" or "<what> holds a number out of range".
nlohmann::ordered_json parseJson(std::string_view text,
                                 const QString& what = QStringLiteral("JSON document"),
                                 int maxDepth = kJsonMaxDepth);
nlohmann::ordered_json parseJson(const QByteArray& bytes,
                                 const QString& what = QStringLiteral("JSON document"),
                                 int maxDepth = kJsonMaxDepth);

// The same, answering none where parseJson throws.
std::optional<nlohmann::ordered_json> tryParseJson(std::string_view text,
                                                   int maxDepth = kJsonMaxDepth);
std::optional<nlohmann::ordered_json> tryParseJson(const QByteArray& bytes,
                                                   int maxDepth = kJsonMaxDepth);

// The deepest nesting of arrays and objects in `text`, counting only brackets outside strings.
// Exact for valid JSON; for anything else a figure the parser then refuses anyway. Stops counting
// once `limit` is passed.
int jsonNestingDepth(std::string_view text, int limit = kJsonMaxDepth);

// Whether `text` is one JSON value that the JSON library accepts and that nests no deeper than
// `maxDepth`: the same answer as `jsonNestingDepth(text) <= maxDepth` together with the library's
// `accept`, in one pass that builds nothing. For a reader that only has to know a text is JSON
// before storing it, which the library's own check makes several times slower on megabytes.
bool isJsonText(std::string_view text, int maxDepth = kJsonMaxDepth);

// The short text of a failure of the JSON library, for callers that read values with typed
// accessors (`get<T>()`, `at()`): the kind of failure, without the library's own message, which
// may quote the document.
QString jsonLibraryFailure(const nlohmann::ordered_json::exception& error);

}  // namespace kivo
