/*
 * Builds the full texts of the error types and maps any exception to a text and a telemetry kind.
 * Each constructor composes the shown text and hands it, with the bare message, to Error, which
 * also keeps a std::string copy so what() returns a pointer that lives as long as the exception.
 * The helpers rethrow a std::exception_ptr to learn its dynamic type, with fixed labels for
 * foreign exceptions.
 */
#include "engine/errors.h"

namespace kivo {

Error::Error(const QString& fullText, const QString& message)
    : text_(fullText), message_(message), what_(fullText.toStdString()) {}

// Splits the absolute milliseconds into uncapped hours, minutes, seconds and milliseconds scaled
// to microseconds: 3723004 gives 1:02:03.004000 and -1500 gives -0:00:01.500000.
QString TimeoutException::formatDuration(qint64 durationMs) {
  const bool negative = durationMs < 0;
  const qint64 total = negative ? -durationMs : durationMs;
  const qint64 hours = total / 3'600'000;
  const qint64 minutes = (total / 60'000) % 60;
  const qint64 seconds = (total / 1000) % 60;
  const qint64 micros = (total % 1000) * 1000;
  return QStringLiteral("%1%2:%3:%4.%5")
      .arg(negative ? QStringLiteral("-") : QString())
      .arg(hours)
      .arg(minutes, 2, 10, QLatin1Char('0'))
      .arg(seconds, 2, 10, QLatin1Char('0'))
      .arg(micros, 6, 10, QLatin1Char('0'));
}

// The ": message" suffix appears only for a non-empty message, so 45000 with none reads
// "TimeoutException after 0:00:45.000000".
TimeoutException::TimeoutException(qint64 durationMs, const QString& message)
    : Error(QStringLiteral("TimeoutException after ") + formatDuration(durationMs) +
                (message.isEmpty() ? QString() : QStringLiteral(": ") + message),
            message),
      durationMs_(durationMs) {}

HttpException::HttpException(const QString& message, const QString& redactedUri)
    : Error(QStringLiteral("HttpException: ") + message +
                (redactedUri.isEmpty() ? QString() : QStringLiteral(", uri = ") + redactedUri),
            message),
      uri_(redactedUri) {}

namespace {
QString detailsText(const QVariant& details) {
  // An invalid and a null QVariant both print as null.
  return details.isValid() && !details.isNull() ? details.toString() : QStringLiteral("null");
}
}  // namespace

// The trailing null is fixed text; a null message prints as null, while an empty one prints as
// nothing.
PlatformException::PlatformException(const QString& code, const QString& message,
                                     const QVariant& details)
    : Error(
          QStringLiteral("PlatformException(%1, %2, %3, null)")
              .arg(code, message.isNull() ? QStringLiteral("null") : message, detailsText(details)),
          message),
      code_(code),
      details_(details) {}

MissingPluginException::MissingPluginException(const QString& message)
    : Error(QStringLiteral("MissingPluginException(") + message + QLatin1Char(')'), message) {}

QString errorText(const std::exception& error) {
  // Our errors give text(), which includes the type prefix; other exceptions give what() read as
  // UTF-8.
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->text();
  return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error) {
  // An empty pointer gives an empty text; rethrowing is the only way to reach the exception it
  // holds.
  if (!error) return QString();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

QString errorTypeName(std::exception_ptr error) {
  if (!error) return QStringLiteral("unknown");
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.typeName();
  } catch (const std::exception&) {
    return QStringLiteral("Error");
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

}  // namespace kivo
