/*
 * Runs a privacy check in two sections: a geo-IP service gives the exit's IP, country and time
 * zone, and a DNS-leak service reports which resolvers carried a burst of probe lookups. Core
 * holds the dependencies, the scheduler and the last result; run hands a shared pointer to Core
 * into the coroutine, so the state lives as long as any check still running. A failing section
 * leaves an error text in the result and logs a telemetry warning, and the other section still
 * runs. Each result is cached for reuse. A lazily built process-wide instance uses shared
 * dependencies that tests can swap.
 */
#include "app/services/stealth/stealth_check_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/services/deployment.h"
#include "app/services/http/http_client.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

// Country codes are upper-cased before they are compared with this, so an answer of "ru" matches
// too.
const QString kRussia = QStringLiteral("RU");
constexpr int kErrorFieldLimit = 200;

QString noDnsLeakServiceText() {
  return QStringLiteral("no DNS-leak test service in this deployment");
}

// Returned by reference so that shared() and resetSharedForTesting read and replace the same slot;
// it stays null until the first shared().
StealthCheckService*& sharedInstance() {
  static StealthCheckService* instance = nullptr;
  return instance;
}

// Instances replaced by resetSharedForTesting. They are never freed (their checks may still be
// running), and this list keeps them reachable so that a leak checker reports only real leaks.
// The list itself is never destroyed, so it still holds them when the checker runs at exit.
std::vector<StealthCheckService*>& retiredInstances() {
  static auto* retired = new std::vector<StealthCheckService*>();
  return *retired;
}

// The dependencies that the next shared() builds from; default-constructed unless
// resetSharedForTesting set them.
StealthCheckService::Dependencies& sharedDependencies() {
  static StealthCheckService::Dependencies dependencies;
  return dependencies;
}

// The value of `key` as text: a JSON text as it stands, anything else empty.
QString textOf(const Json& object, const char* key) {
  // A missing key, a number or null all give an empty text, and callers treat empty as missing.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return QString();
  return QString::fromStdString(it->get<std::string>());
}

// A number truncated to whole seconds, or text holding an integer.
std::optional<qint64> offsetOf(const Json& zone) {
  // nlohmann parses non-negative integers as unsigned, so positive offsets take the double branch
  // and its bound. For example 10800 gives 10800, 19800.9 gives 19800, -3.5 gives -3 and "3600"
  // gives 3600, while "3600s" gives nothing.
  const auto it = zone.find("offset");
  if (it == zone.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number()) {
    const double value = it->get<double>();
    // Anything beyond a day is no offset; the bound also keeps the conversion defined.
    if (!std::isfinite(value) || std::fabs(value) >= 86'400.0 * 366) return std::nullopt;
    return static_cast<qint64>(std::trunc(value));
  }
  if (it->is_string()) {
    bool ok = false;
    const qint64 value = QString::fromStdString(it->get<std::string>()).toLongLong(&ok);
    if (ok) return value;
  }
  return std::nullopt;
}

// Callers turn nullopt into a FormatException naming the service.
std::optional<Json> decodeJson(const QString& text) { return tryParseJson(text.toUtf8()); }

// Anchored, so the whole identifier must be 1 to 64 lowercase letters or digits: "ab12" passes,
// while "AB12", "a.b" or 65 characters fail. It is static, so it is compiled once.
const QRegularExpression& testIdPattern() {
  static const QRegularExpression regex(
      QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]{1,64}")));
  return regex;
}

QUrl serviceUrl(const QString& host, const QString& pathAndQuery) {
  // In StrictMode a malformed host or path gives an invalid URL instead of being repaired.
  return QUrl(QStringLiteral("https://") + host + pathAndQuery, QUrl::StrictMode);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Result

bool StealthCheckResult::hasRuResolver() const {
  for (const StealthDnsResolver& resolver : resolvers) {
    if (resolver.countryCode == kRussia) return true;
  }
  return false;
}

std::optional<bool> StealthCheckResult::dnsLeakSuspected() const {
  // Unknown when there is no exit, no resolver, or the exit itself is in RU. Otherwise the answer
  // is whether any resolver is in RU: an exit in DE with resolvers [DE, RU] gives true.
  if (!exit || resolvers.isEmpty() || exit->countryCode == kRussia) return std::nullopt;
  return hasRuResolver();
}

std::optional<bool> StealthCheckResult::timezoneMatches() const {
  // Offsets are compared, not zone ids, so Europe/Berlin and Europe/Paris at 3600 both match.
  if (!exit) return std::nullopt;
  return exit->utcOffsetSeconds == deviceUtcOffsetSeconds;
}

// ---------------------------------------------------------------------------------------------
// Service

struct StealthCheckService::Core {
  Dependencies deps;
  Scheduler* scheduler = nullptr;
  std::optional<StealthCheckResult> lastResult;
  // Monotonic time of the last result: its age does not change when the wall clock is set.
  qint64 lastResultElapsed = 0;

  TelemetryService& telemetry() const {
    // An injected telemetry service replaces the global instance.
    return deps.telemetry ? *deps.telemetry : TelemetryService::instance();
  }

  void reportSectionFailure(const QString& section, const QString& error) const {
    Json fields = Json::object();
    fields["section"] = section.toStdString();
    fields["error"] = error.left(kErrorFieldLimit).toStdString();
    // The event is sent without waiting for it, and its outcome has no effect on the check.
    detach(telemetry().logEvent(QStringLiteral("stealth_check_section_failed"), std::move(fields),
                                QStringLiteral("warning")));
  }

  qint64 deviceUtcOffsetSeconds() const {
    // The offset is taken at the scheduler's now, not the wall clock, so an injected scheduler
    // decides daylight saving: Europe/Berlin gives 3600 in January and 7200 in July.
    const QTimeZone zone = deps.timeZone ? *deps.timeZone : QTimeZone::systemTimeZone();
    return zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(scheduler->now(), Qt::UTC));
  }

  QCoro::Task<StealthExitInfo> fetchExitInfo();
  QCoro::Task<QList<StealthDnsResolver>> fetchDnsResolvers();
};

QCoro::Task<StealthExitInfo> StealthCheckService::Core::fetchExitInfo() {
  const QString service = deps.geoIpHost;
  QCoro::Task<QString> getting = deps.httpGet(serviceUrl(service, QStringLiteral("/")));
  // Transport and status errors are not caught here; _run turns them into exitError.
  const QString body = co_await getting;
  const std::optional<Json> answer = decodeJson(body);
  if (!answer) throw FormatException(service + QStringLiteral(" answered invalid JSON"));
  const auto success = answer->is_object() ? answer->find("success") : answer->end();
  // A missing "success" key, or any value other than true, counts as failure.
  if (!answer->is_object() || success == answer->end() || *success != true) {
    throw FormatException(service + QStringLiteral(" reported failure"));
  }

  StealthExitInfo exit;
  exit.ip = textOf(*answer, "ip");
  exit.countryCode = textOf(*answer, "country_code").toUpper();
  const auto zone = answer->find("timezone");
  if (exit.ip.isEmpty() || exit.countryCode.isEmpty() || zone == answer->end() ||
      !zone->is_object()) {
    throw FormatException(service + QStringLiteral(" payload missing fields"));
  }
  exit.timezoneId = textOf(*zone, "id");
  const std::optional<qint64> offset = offsetOf(*zone);
  // An offset of 0 (UTC) is valid; only a missing offset fails.
  if (exit.timezoneId.isEmpty() || !offset) {
    throw FormatException(service + QStringLiteral(" timezone missing"));
  }
  exit.utcOffsetSeconds = *offset;
  co_return exit;
}

QCoro::Task<QList<StealthDnsResolver>> StealthCheckService::Core::fetchDnsResolvers() {
  const QString service = deps.dnsLeakHost;
  // Its probe names would be looked up through the system's resolvers all the same: nothing at all.
  if (service.isEmpty()) throw StateError(noDnsLeakServiceText());
  QCoro::Task<QString> gettingId = deps.httpGet(serviceUrl(service, QStringLiteral("/id")));
  const QString idAnswer = co_await gettingId;
  // Trimming drops surrounding whitespace, such as a trailing newline, before the identifier is
  // checked.
  const QString testId = idAnswer.trimmed();
  // The identifier becomes part of host names and a path: only what the service is known to send.
  if (!testIdPattern().match(testId).hasMatch()) {
    throw FormatException(QStringLiteral("unexpected ") + service + QStringLiteral(" test id: ") +
                          testId);
  }

  // All probes at once; the service only needs to see the queries, so failures are just counted.
  std::vector<QCoro::Task<QStringList>> probes;
  probes.reserve(kProbeCount);
  // The probe names are "1.<id>.<service>" through "kProbeCount.<id>.<service>", new for each
  // check.
  for (int n = 1; n <= kProbeCount; ++n) {
    probes.push_back(deps.dnsLookup(QString::number(n) + QLatin1Char('.') + testId +
                                    QLatin1Char('.') + service));
  }
  int failed = 0;
  // The probes are awaited in order but are already running together; each one that throws is
  // counted once, and their addresses are discarded.
  for (QCoro::Task<QStringList>& probe : probes) {
    try {
      co_await probe;
    } catch (...) {
      ++failed;
    }
  }
  // Only a total failure is reported, and the check still asks for the result; if the service then
  // lists no resolver, the throw below ends the section.
  if (failed == kProbeCount) {
    Json fields = Json::object();
    fields["probes"] = kProbeCount;
    detach(telemetry().logEvent(QStringLiteral("stealth_check_dns_probes_failed"),
                                std::move(fields), QStringLiteral("warning")));
  }

  QCoro::Task<QString> gettingResult = deps.httpGet(
      serviceUrl(service, QStringLiteral("/dnsleak/test/") + testId + QStringLiteral("?json=2")));
  const QString resultBody = co_await gettingResult;
  const std::optional<Json> answer = decodeJson(resultBody);
  if (!answer || !answer->is_array()) {
    throw FormatException(QStringLiteral("unexpected ") + service +
                          QStringLiteral(" result payload"));
  }
  QList<StealthDnsResolver> resolvers;
  // Entries that are not objects, not of type "dns", or have no text "ip" are skipped; an entry
  // with no country keeps an empty code.
  for (const Json& entry : *answer) {
    if (!entry.is_object()) continue;
    const auto type = entry.find("type");
    if (type == entry.end() || *type != "dns") continue;
    StealthDnsResolver resolver;
    resolver.ip = textOf(entry, "ip");
    if (resolver.ip.isEmpty()) continue;
    resolver.countryCode = textOf(entry, "country").toUpper();
    resolvers << resolver;
  }
  // Seeing no resolver makes the dns section fail rather than succeed with an empty list.
  if (resolvers.isEmpty()) throw StateError(service + QStringLiteral(" saw no resolver queries"));
  co_return resolvers;
}

QString StealthCheckService::noDnsLeakServiceError() {
  // The same StateError that fetchDnsResolvers throws when no DNS-leak host is configured, passed
  // through errorText.
  return errorText(StateError(noDnsLeakServiceText()));
}

StealthCheckService::StealthCheckService() : StealthCheckService(Dependencies()) {}

StealthCheckService::StealthCheckService(Dependencies dependencies)
    : _core(std::make_shared<Core>()) {
  _core->deps = std::move(dependencies);
  // This is set before the default functions are built, because they capture the scheduler by
  // reference.
  _core->scheduler = _core->deps.scheduler ? _core->deps.scheduler : &Scheduler::main();
  if (!_core->deps.httpGet) {
    // Only missing functions get the production ones; the HTTP one also trusts the extra CA
    // certificates in PEM form.
    _core->deps.httpGet = _defaultHttpGet(*_core->scheduler, loadPrivacyCheckCaPem());
  }
  if (!_core->deps.dnsLookup) _core->deps.dnsLookup = _defaultDnsLookup(*_core->scheduler);
}

StealthCheckService& StealthCheckService::shared() {
  StealthCheckService*& instance = sharedInstance();
  // Never freed: checks of the instance may be suspended at process exit.
  if (!instance) instance = new StealthCheckService(sharedDependencies());
  return *instance;
}

void StealthCheckService::resetSharedForTesting(Dependencies dependencies) {
  // Clearing the slot makes the next shared() build again from the new dependencies; the old
  // instance is kept, not deleted.
  if (StealthCheckService* old = std::exchange(sharedInstance(), nullptr)) {
    retiredInstances().push_back(old);
  }
  sharedDependencies() = std::move(dependencies);
}

std::optional<StealthCheckResult> StealthCheckService::lastResult() const {
  return _core->lastResult;
}

QCoro::Task<StealthCheckResult> StealthCheckService::run(bool forceRefresh) {
  // _core goes in by value, so the running check holds its own reference to Core.
  return _run(_core, forceRefresh);
}

QCoro::Task<StealthCheckResult> StealthCheckService::_run(std::shared_ptr<Core> core,
                                                          bool forceRefresh) {
  // The cache is reused while less than kReuseMs of monotonic time has passed; forceRefresh always
  // runs a new check.
  if (!forceRefresh && core->lastResult &&
      core->scheduler->elapsed() - core->lastResultElapsed < kReuseMs) {
    StealthCheckResult cached = *core->lastResult;
    co_return cached;
  }

  StealthCheckResult result;
  try {
    // The exit section runs first, then DNS. An exit failure does not skip the DNS section.
    QCoro::Task<StealthExitInfo> exitTask = core->fetchExitInfo();
    result.exit = co_await exitTask;
  } catch (...) {
    // Any exception becomes text, and result.exit stays empty.
    result.exitError = errorText(std::current_exception());
  }
  if (result.exitError) core->reportSectionFailure(QStringLiteral("exit"), *result.exitError);

  try {
    QCoro::Task<QList<StealthDnsResolver>> dnsTask = core->fetchDnsResolvers();
    result.resolvers = co_await dnsTask;
  } catch (...) {
    result.dnsError = errorText(std::current_exception());
  }
  if (result.dnsError) core->reportSectionFailure(QStringLiteral("dns"), *result.dnsError);

  result.checkedAt = core->scheduler->now();
  result.deviceUtcOffsetSeconds = core->deviceUtcOffsetSeconds();
  // The result is cached even when both sections failed, so a failed check is also reused within
  // kReuseMs.
  core->lastResult = result;
  core->lastResultElapsed = core->scheduler->elapsed();
  co_return result;
}

// ---------------------------------------------------------------------------------------------
// Production network access

namespace {

QCoro::Task<QString> httpGetOnce(Scheduler& scheduler, QUrl url, QByteArray extraCaPem) {
  HttpRequest request;
  request.url = url;
  request.extraCaPem = std::move(extraCaPem);
  request.connectTimeoutMs = StealthCheckService::kHttpPhaseLimitMs;
  request.requestTimeoutMs = StealthCheckService::kHttpPhaseLimitMs;
  request.responseTimeoutMs = StealthCheckService::kHttpPhaseLimitMs;
  request.bodyTimeoutMs = StealthCheckService::kHttpPhaseLimitMs;
  // An answer is capped at kMaxAnswerBytes, and each HTTP phase is limited to kHttpPhaseLimitMs.
  request.maxBodyBytes = StealthCheckService::kMaxAnswerBytes;
  // The services' URLs carry nothing secret; the test identifier is single-use.
  request.redactedUrl = url.toString(QUrl::FullyEncoded);
  // No pinned address: these are public services (or, in the demo, its own on the loopback).
  HttpClient client(scheduler);
  QCoro::Task<HttpResponse> sending = client.send(std::move(request));
  const HttpResponse response = co_await sending;
  // Only 200 is accepted; any other status, including another 2xx, throws.
  if (response.statusCode != 200) {
    throw HttpException(QStringLiteral("HTTP ") + QString::number(response.statusCode),
                        url.toString(QUrl::FullyEncoded));
  }
  // Decoding is stateless, and hasError turns invalid bytes into a failure instead of accepting
  // replacement characters.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(response.body);
  if (decoder.hasError()) {
    throw FormatException(QStringLiteral("invalid UTF-8 in the answer of ") + url.host());
  }
  co_return text;
}

QCoro::Task<QStringList> lookupOnce(Scheduler& scheduler, QString host) {
  Completer<QStringList> completer(scheduler);
  // The callback is tied to the application object, so a QCoreApplication must exist for the
  // lookup to complete.
  QHostInfo::lookupHost(host, QCoreApplication::instance(), [completer](const QHostInfo& info) {
    // The captured completer is const inside the lambda, so it is copied before being completed.
    Completer<QStringList> done = completer;
    if (info.error() != QHostInfo::NoError) {
      done.completeError(std::make_exception_ptr(SocketException(info.errorString())));
      return;
    }
    QStringList addresses;
    for (const QHostAddress& address : info.addresses()) addresses << address.toString();
    done.complete(addresses);
  });
  co_return co_await completer.future();
}

}  // namespace

StealthCheckService::HttpGet StealthCheckService::_defaultHttpGet(Scheduler& scheduler,
                                                                  QByteArray extraCaPem) {
  // The scheduler is captured by reference and must outlive the function; the PEM is copied into
  // each call.
  return [&scheduler, extraCaPem](QUrl url) {
    return httpGetOnce(scheduler, std::move(url), extraCaPem);
  };
}

StealthCheckService::DnsLookup StealthCheckService::_defaultDnsLookup(Scheduler& scheduler) {
  return [&scheduler](QString host) {
    // The lookup has no timeout of its own; withTimeout bounds it to kDnsLookupLimitMs.
    return withTimeout(scheduler, lookupOnce(scheduler, host), kDnsLookupLimitMs,
                       QStringLiteral("DNS lookup"));
  };
}

}  // namespace kivo
