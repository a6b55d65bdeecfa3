#pragma once
// A JSON value as the channel values Qt code works with: objects as QVariantMap, arrays as
// QVariantList, text as QString; null (and anything without a Qt form) as an invalid QVariant.

#include <QVariant>
#include <nlohmann/json.hpp>

namespace kivo {

// How integers are held: every one as a qint64 (one beyond its range as a quint64), or each in the
// narrowest of int, qint64 and quint64 that holds it. The channel codec writes an int as int32
// and a qint64 as int64, so the choice shows on the wire.
enum class JsonIntegers { wide, narrowest };

QVariant jsonToVariant(const nlohmann::ordered_json& json, JsonIntegers integers);

}  // namespace kivo
