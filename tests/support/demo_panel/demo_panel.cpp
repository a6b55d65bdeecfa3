/*
 * Builds the demo panel's HTTP answers. Small helpers make JSON or plain-text answers and token
 * paths, and `logged` wraps each responder so every request is reported in one line with the token
 * masked. The DemoPanel constructor reads both subscription documents once, prebuilds the
 * activation answer and registers a 404 catch-all before the specific routes, because the most
 * recently added matching route wins. Settings reads and writes share `settings_` and
 * `updatedAt_`, stamped from the scheduler's clock. The static `installProbeRoutes` serves the
 * probe endpoints on a separate TestPanel and keeps no state.
 */
#include "tests/support/demo_panel/demo_panel.h"

#include <QDateTime>
#include <QTimeZone>

#include "tests/support/demo_documents.h"

namespace kivo::demo {

namespace {

using Json = nlohmann::ordered_json;

// `dump()` with no indent gives compact JSON, and ordered_json keeps keys in insertion order, so
// answers list their fields exactly as built.
TestPanel::Answer jsonAnswer(int status, const Json& body) {
  return {status, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump())};
}

TestPanel::Answer plainAnswer(int status, const QByteArray& body) {
  return {status, {{"Content-Type", "text/plain"}}, body};
}

// For example, ("/subs/", "/config.json") gives "/subs/<token>/config.json", and the empty default
// suffix gives the settings path "/api/settings/<token>".
QByteArray tokenPath(const char* prefix, const char* suffix = "") {
  return QByteArray(prefix) + kSubscriptionToken + suffix;
}

// Wraps a responder so that its request and answer are logged.
TestPanel::Responder logged(const DemoPanel::Log& log, TestPanel::Responder responder) {
  // With no log function the responder is returned unwrapped, so nothing is formatted per request.
  if (!log) return responder;
  return [log, responder = std::move(responder)](const TestPanel::Request& request) {
    TestPanel::Answer answer = responder(request);
    // The token stands in for the member's password; it stays out of the log.
    QByteArray target = request.target;
    // `replace` masks every occurrence, including one in a query string.
    target.replace(kSubscriptionToken, "<token>");
    // The three strings fill %1 to %3, then status and size fill %4 and %5, e.g. "panel.test GET
    // /subs/<token>/config.json -> 200 (N bytes)"; a request without a host shows "-".
    log(QStringLiteral("%1 %2 %3 -> %4 (%5 bytes)")
            .arg(QString::fromLatin1(request.host.isEmpty() ? QByteArray("-") : request.host),
                 QString::fromLatin1(request.method), QString::fromUtf8(target))
            .arg(answer.status)
            .arg(answer.body.size()));
    return answer;
  };
}

}  // namespace

DemoPanel::DemoPanel(TestPanel& panel, Scheduler& scheduler, Log log)
    : scheduler_(scheduler), log_(std::move(log)) {
  // The documents are read here, so a missing or malformed file throws from the constructor rather
  // than on a request; each route then returns a copy of its prebuilt answer.
  const TestPanel::Answer first = jsonAnswer(200, subscriptionDocument());
  const TestPanel::Answer second = jsonAnswer(200, xhttpSubscriptionDocument());
  const TestPanel::Answer activation = jsonAnswer(
      200, Json{{"subscription_url", subscriptionUrl().toStdString()}, {"name", kMemberName}});

  // The most recently added matching route answers, so the catch-all comes first.
  panel.routePrefixWith("", "/", logged(log_, [](const TestPanel::Request&) {
                          return plainAnswer(404, "Not Found");
                        }));
  panel.routeWith("GET", QByteArray("/activate/") + kInviteCode,
                  logged(log_, [activation](const TestPanel::Request&) { return activation; }));
  panel.routeWith("GET", tokenPath("/subs/", "/config.json"),
                  logged(log_, [first](const TestPanel::Request&) { return first; }));
  panel.routeWith("GET", tokenPath("/subs/v2/", "/config.json"),
                  logged(log_, [second](const TestPanel::Request&) { return second; }));
  panel.routeWith("GET", tokenPath("/api/settings/"),
                  logged(log_, [this](const TestPanel::Request&) { return readSettings(); }));
  panel.routeWith(
      "PUT", tokenPath("/api/settings/"),
      logged(log_, [this](const TestPanel::Request& request) { return writeSettings(request); }));
  // Telemetry is accepted with 202 and an empty body; nothing is stored.
  panel.routeWith("POST", "/api/telemetry/events", logged(log_, [](const TestPanel::Request&) {
                    return TestPanel::Answer{202, {}, {}};
                  }));
}

TestPanel::Answer DemoPanel::readSettings() const {
  // Until the first successful PUT there is nothing to return.
  if (!settings_) return plainAnswer(404, "No settings");
  return jsonAnswer(200, Json{{"settings", *settings_}, {"updated_at", updatedAt_}});
}

TestPanel::Answer DemoPanel::writeSettings(const TestPanel::Request& request) {
  // With exceptions off, invalid JSON parses to a discarded value, which fails `is_object`, so a
  // malformed body gets 400 instead of throwing.
  const Json body = Json::parse(request.body.toStdString(), nullptr, false);
  if (!body.is_object()) return plainAnswer(400, "Expected a JSON object");

  // A write names the settings it changes; the others keep their value.
  Json settings = settings_.value_or(Json{{"bypass_domains", Json::array()}, {"ai_bypass", true}});
  // The first write starts from an empty bypass list and ai_bypass true. A key of the wrong type
  // is ignored: {"ai_bypass": "no"} leaves the value as it was but still counts as a write and
  // moves updated_at.
  if (const auto it = body.find("bypass_domains"); it != body.end() && it->is_array()) {
    settings["bypass_domains"] = *it;
  }
  if (const auto it = body.find("ai_bypass"); it != body.end() && it->is_boolean()) {
    settings["ai_bypass"] = *it;
  }
  settings_ = std::move(settings);
  // The stamp comes from the scheduler's clock, read as milliseconds since the epoch, not from the
  // wall clock, and is written as UTC ISO 8601 with milliseconds.
  updatedAt_ = QDateTime::fromMSecsSinceEpoch(scheduler_.now(), QTimeZone::utc())
                   .toString(Qt::ISODateWithMs)
                   .toStdString();
  return jsonAnswer(200, Json{{"updated_at", updatedAt_}});
}

void DemoPanel::installProbeRoutes(TestPanel& probes, Log log) {
  // The catch-all goes first for the same reason as in the constructor: the later, specific routes
  // win.
  probes.routePrefixWith("", "/", logged(log, [](const TestPanel::Request&) {
                           return plainAnswer(404, "Not Found");
                         }));
  // The egress probe only looks at the status; the privacy check reads the exit from it.
  probes.routeWith(
      "GET", "/", logged(log, [](const TestPanel::Request&) {
        // The offset is in seconds for the current instant, so it follows daylight saving (3600 or
        // 7200); 3600 is used when the system cannot resolve the zone.
        const QTimeZone zone(kExitTimeZone);
        const qint64 offset =
            zone.isValid() ? zone.offsetFromUtc(QDateTime::currentDateTimeUtc()) : 3600;
        return jsonAnswer(200, Json{{"success", true},
                                    {"ip", kExitAddress},
                                    {"country_code", kExitCountry},
                                    {"timezone", {{"id", kExitTimeZone}, {"offset", offset}}}});
      }));
  probes.routeWith(
      "GET", "/resolve", logged(log, [](const TestPanel::Request& request) {
        // The shape of a resolver's JSON answer; the app only looks at the status.
        QByteArray name = "example.com";
        // With no '?', `indexOf` gives -1 and `mid(0)` takes the whole path, which has no "name="
        // pair, so the name stays "example.com".
        const QByteArray query = request.target.mid(request.target.indexOf('?') + 1);
        for (const QByteArray& pair : query.split('&')) {
          // `mid(5)` skips "name=", and the value is percent-decoded. If the name appears more
          // than once, the last one wins.
          if (pair.startsWith("name=")) name = QByteArray::fromPercentEncoding(pair.mid(5));
        }
        const Json answer{
            {"Status", 0},
            {"Question", Json::array({{{"name", name.toStdString() + "."}, {"type", 1}}})},
            {"Answer", Json::array({{{"name", name.toStdString() + "."},
                                     {"type", 1},
                                     {"TTL", 300},
                                     {"data", "127.0.0.1"}}})}};
        TestPanel::Answer reply = jsonAnswer(200, answer);
        // Assigning the whole header list replaces jsonAnswer's application/json content type.
        reply.headers = {{"Content-Type", "application/dns-json"}};
        return reply;
      }));
}

}  // namespace kivo::demo
