#pragma once
// The library's failure types. `what()` is the full text that is shown to the user and matched
// by substring; `typeName()` is the kind reported in telemetry.

#include <QString>
#include <QVariant>
#include <exception>
#include <string>

namespace kivo {

class Error : public std::exception {
 public:
  const char* what() const noexcept override { return what_.c_str(); }
  // Full text, as `what()`.
  QString text() const { return text_; }
  // The message without the type prefix.
  const QString& message() const { return message_; }
  virtual QString typeName() const = 0;

 protected:
  Error(const QString& fullText, const QString& message);

 private:
  QString text_;
  QString message_;
  std::string what_;
};

#define KIVO_PREFIXED_ERROR(Name, Prefix)                               \
  class Name : public Error {                                           \
   public:                                                              \
    explicit Name(const QString& message = {})                          \
        : Error(QStringLiteral(Prefix) + message, message) {}           \
    QString typeName() const override { return QStringLiteral(#Name); } \
  };

KIVO_PREFIXED_ERROR(Exception, "Exception: ")
KIVO_PREFIXED_ERROR(StateError, "Bad state: ")
KIVO_PREFIXED_ERROR(ArgumentError, "Invalid argument(s): ")
KIVO_PREFIXED_ERROR(FormatException, "FormatException: ")
KIVO_PREFIXED_ERROR(SocketException, "SocketException: ")
KIVO_PREFIXED_ERROR(HandshakeException, "HandshakeException: ")
KIVO_PREFIXED_ERROR(CertificateException, "CertificateException: ")
KIVO_PREFIXED_ERROR(TlsException, "TlsException: ")
KIVO_PREFIXED_ERROR(OSError, "OSError: ")
#undef KIVO_PREFIXED_ERROR

// "TimeoutException after 0:00:45.000000: message".
class TimeoutException : public Error {
 public:
  TimeoutException(qint64 durationMs, const QString& message);
  qint64 durationMs() const { return durationMs_; }
  QString typeName() const override { return QStringLiteral("TimeoutException"); }
  // H:MM:SS.ffffff
  static QString formatDuration(qint64 durationMs);

 private:
  qint64 durationMs_;
};

// "HttpException: message, uri = <redacted uri>"; the caller passes the URI already redacted.
class HttpException : public Error {
 public:
  explicit HttpException(const QString& message, const QString& redactedUri = {});
  const QString& uri() const { return uri_; }
  QString typeName() const override { return QStringLiteral("HttpException"); }

 private:
  QString uri_;
};

// A channel error answered by the other side: code, message, details.
class PlatformException : public Error {
 public:
  PlatformException(const QString& code, const QString& message, const QVariant& details = {});
  const QString& code() const { return code_; }
  const QVariant& details() const { return details_; }
  QString typeName() const override { return QStringLiteral("PlatformException"); }

 private:
  QString code_;
  QVariant details_;
};

// No handler on the channel, or the handler answered "not implemented".
class MissingPluginException : public Error {
 public:
  explicit MissingPluginException(const QString& message);
  QString typeName() const override { return QStringLiteral("MissingPluginException"); }
};

// A failure that is only a text, shown as it stands (a host's refusal of a tunnel start arrives
// this way): what() is the text itself.
class TextFailure : public Error {
 public:
  explicit TextFailure(const QString& text) : Error(text, text) {}
  QString typeName() const override { return QStringLiteral("String"); }
};

// The host's own error object (domain, code, description).
struct PlatformError {
  QString domain;
  int code = 0;
  QString description;
};

// The text of any exception: `Error::text()` for ours, `what()` otherwise.
QString errorText(const std::exception& error);
QString errorText(std::exception_ptr error);
// The telemetry kind of any exception: the type name for ours, "Error" for other std exceptions.
QString errorTypeName(std::exception_ptr error);

// Whether `error` holds an exception of type E or of a type derived from it.
template <typename E>
bool isA(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kivo
