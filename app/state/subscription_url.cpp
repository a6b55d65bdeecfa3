/*
 * Parses subscription addresses strictly with QUrl and works on their path segments, which stay
 * percent-encoded, to check an address, shorten its token for logs, or rewrite it to the v2 form.
 * pathSegments and withSegments split and rejoin the path, so both edits can index segments from
 * the first "subs" and keep the query and the rest of the address.
 */
#include "app/state/subscription_url.h"

#include <QStringList>
#include <QUrl>

#include "app/services/deployment.h"
#include "engine/errors.h"

namespace kivo {

namespace {

// The path's segments, percent-encoding kept, without the empty one before a leading "/".
QStringList pathSegments(const QUrl& url) {
  QString path = url.path(QUrl::FullyEncoded);
  // Dropping the leading slash makes index 0 a real segment; a trailing slash still gives an empty
  // last one ("/a/" splits to "a" and "").
  if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  if (path.isEmpty()) return {};
  return path.split(QLatin1Char('/'));
}

QUrl withSegments(QUrl url, const QStringList& segments) {
  // The segments are already encoded, so tolerant mode takes their escapes as they stand; the
  // rebuilt path always starts with a slash.
  url.setPath(QLatin1Char('/') + segments.join(QLatin1Char('/')), QUrl::TolerantMode);
  return url;
}

QUrl parsed(const QString& text) { return QUrl(text, QUrl::StrictMode); }

}  // namespace

QString defaultSubscriptionUrl() { return QString::fromLatin1(kDeploymentSubscriptionUrl); }

bool isAcceptableSubscriptionUrl(const QString& url) {
  // An empty address means no account and is accepted before any parsing.
  if (url.isEmpty()) return true;
  const QUrl uri = parsed(url);
  if (!uri.isValid()) return false;
  const QString scheme = uri.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  // A URL with an http scheme but no authority, such as "http:foo", has no host and fails here.
  return !uri.host().isEmpty();
}

QString _redactSubscriptionUrl(const QString& url) {
  if (url.isEmpty()) return QStringLiteral("(empty)");
  const QUrl uri = parsed(url);
  if (!uri.isValid()) return QStringLiteral("(invalid)");
  QStringList segments = pathSegments(uri);
  const qsizetype subs = segments.indexOf(QStringLiteral("subs"));
  // Without a "subs" segment there is no token to hide, and the address comes back whole.
  if (subs < 0) return uri.toString(QUrl::FullyEncoded);
  qsizetype token = subs + 1;
  // For ".../subs/v2/abcdefghij/config.json" the token is the segment after "v2": its 10
  // characters become "abcd...ghij". Tokens of 8 or fewer stay as they are.
  if (token < segments.size() && segments[token] == QLatin1String("v2")) ++token;
  if (token < segments.size() && segments[token].size() > 8) {
    const QString& value = segments[token];
    segments[token] = value.left(4) + QStringLiteral("...") + value.right(4);
  }
  return withSegments(uri, segments).toString(QUrl::FullyEncoded);
}

QString _xhttpSubscriptionUrl(const QString& url) {
  const Exception cannotDerive(
      QStringLiteral("Invalid subscription URL: cannot derive XHTTP config URL"));
  const QUrl uri = parsed(url);
  if (!uri.isValid()) throw cannotDerive;
  const QStringList segments = pathSegments(uri);
  const qsizetype subs = segments.indexOf(QStringLiteral("subs"));
  if (subs < 0) throw cannotDerive;
  const auto segmentAt = [&segments](qsizetype index) {
    return index < segments.size() ? segments[index] : QString();
  };
  if (segmentAt(subs + 1) == QLatin1String("v2")) {
    if (subs + 3 < segments.size() && segments[subs + 3] == QLatin1String("config.json")) {
      // The v2 address is handed back as the text it came in, not re-serialised.
      return url;
    }
    throw cannotDerive;
  }
  // ".../subs/config.json" names no token at all: that is the missing token, not a bad path.
  const QString token = segmentAt(subs + 1);
  if (token.isEmpty() || token == QLatin1String("config.json")) {
    throw Exception(QStringLiteral("Invalid subscription URL: empty user token"));
  }
  if (segmentAt(subs + 2) != QLatin1String("config.json")) throw cannotDerive;
  QStringList result = segments.mid(0, subs + 1);
  result << QStringLiteral("v2") << token << QStringLiteral("config.json");
  return withSegments(uri, result).toString(QUrl::FullyEncoded);
}

}  // namespace kivo
