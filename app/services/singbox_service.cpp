#include "app/services/singbox_service.h"

#include <QDebug>
#include <QList>
#include <QStringList>
#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "app/services/telemetry/telemetry_service.h"
#include "engine/async/tasks.h"
#include "engine/channels/arguments.h"
#include "engine/channels/event_channel.h"
#include "engine/errors.h"
#include "engine/text.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

// Every line goes to the debug log and, without waiting, to telemetry as a component log.
void _log(const QString& message) {
  qDebug().noquote() << QStringLiteral("[SingboxService] ") + message;
  detach(
      TelemetryService::instance().recordComponentLog(QStringLiteral("singbox_service"), message));
}

void _report(std::exception_ptr error, const QString& event, Json fields) {
  detach(TelemetryService::instance().captureException(error, event, std::move(fields)));
}

bool isNull(const QVariant& value) {
  return !value.isValid() || value.typeId() == QMetaType::Nullptr;
}

std::optional<QString> textOf(const QVariant& value) {
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

std::optional<bool> boolOf(const QVariant& value) {
  if (value.typeId() != QMetaType::Bool) return std::nullopt;
  return value.toBool();
}

std::optional<QVariantMap> mapOf(const QVariant& value) {
  if (value.typeId() == QMetaType::QVariantMap) return value.toMap();
  if (value.typeId() == QMetaType::QVariantHash) {
    QVariantMap map;
    const QVariantHash hash = value.toHash();
    for (auto it = hash.cbegin(); it != hash.cend(); ++it) map.insert(it.key(), it.value());
    return map;
  }
  return std::nullopt;
}

QString missingPluginLine(const QString& operation) {
  return QStringLiteral("✗ ") + operation +
         QStringLiteral(": MissingPluginException (plugin not loaded)");
}

QString platformErrorLine(const QString& operation, const PlatformException& error) {
  const QString message = error.message().isNull() ? QStringLiteral("null") : error.message();
  return QStringLiteral("✗ ") + operation + QStringLiteral(": PlatformException code=") +
         error.code() + QStringLiteral(" msg=") + message;
}

// A real number as the product's logs print one: "1.0", "0.25", "1e+21", "NaN".
QString realText(double value) {
  if (std::isnan(value)) return QStringLiteral("NaN");
  if (std::isinf(value))
    return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  if (value == std::trunc(value) && std::fabs(value) < 1e21) {
    return QString::number(value, 'f', 0) + QStringLiteral(".0");
  }
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// The number of items of any list value the channel carries, or none for other values.
std::optional<qsizetype> listLength(const QVariant& value) {
  const QMetaType type = value.metaType();
  if (type == QMetaType::fromType<QVariantList>()) return value.toList().size();
  if (type == QMetaType::fromType<QStringList>()) return value.toStringList().size();
  if (type == QMetaType::fromType<QByteArray>()) return value.toByteArray().size();
  if (type == QMetaType::fromType<QList<qint32>>()) return value.value<QList<qint32>>().size();
  if (type == QMetaType::fromType<QList<qint64>>()) return value.value<QList<qint64>>().size();
  if (type == QMetaType::fromType<QList<double>>()) return value.value<QList<double>>().size();
  if (type == QMetaType::fromType<QList<float>>()) return value.value<QList<float>>().size();
  return std::nullopt;
}

// The guarded call: the host's answer, or null when the channel has no handler or the host
// answers with a channel error; any other failure propagates. No time limit.
QCoro::Task<QVariant> _invokeSafe(MethodChannel channel, QString method,
                                  std::optional<QVariant> arguments = std::nullopt) {
  QString callLine = QStringLiteral("→ ") + method;
  if (arguments) callLine += QStringLiteral(" args=") + SingboxService::_summarizeValue(*arguments);
  _log(callLine);
  // The answer is summarised under the call's own "key" argument: a value read by key
  // (getSharedDefault) must not reach this line in clear when its key names a secret.
  std::optional<QString> resultKey;
  if (arguments) resultKey = Arguments(*arguments).text(QStringLiteral("key"));
  try {
    QCoro::Task<QVariant> call =
        arguments ? channel.invokeMethod(method, *arguments) : channel.invokeMethod(method);
    const QVariant answer = co_await call;
    _log(QStringLiteral("← ") + method + QStringLiteral(" result=") +
         SingboxService::_summarizeValue(answer, resultKey));
    co_return answer;
  } catch (const MissingPluginException&) {
    _log(missingPluginLine(method));
  } catch (const PlatformException& error) {
    _log(platformErrorLine(method, error));
  }
  co_return QVariant();
}

// A routine read, made again and again while nothing changes (the protection state, read every
// second while the window watches it): the call and its answer are logged as any call's are, but
// only when the answer differs from the last one logged, so that an idle app writes no line per
// read. A failure is always logged, and the next answer after it again.
QCoro::Task<QVariant> _invokeRoutine(MethodChannel channel, QString method,
                                     std::shared_ptr<QString> lastLogged) {
  try {
    QCoro::Task<QVariant> call = channel.invokeMethod(method);
    const QVariant answer = co_await call;
    const QString summary = SingboxService::_summarizeValue(answer);
    if (summary != *lastLogged) {
      *lastLogged = summary;
      _log(QStringLiteral("→ ") + method);
      _log(QStringLiteral("← ") + method + QStringLiteral(" result=") + summary);
    }
    co_return answer;
  } catch (const MissingPluginException&) {
    lastLogged->clear();
    _log(missingPluginLine(method));
  } catch (const PlatformException& error) {
    lastLogged->clear();
    _log(platformErrorLine(method, error));
  }
  co_return QVariant();
}

// The two stops: "stopVPN" with or without "forceStop", false after 12 s or on any host failure.
QCoro::Task<bool> _stop(MethodChannel channel, Scheduler& scheduler, QString operation,
                        QVariant arguments) {
  _log(operation + QStringLiteral("()"));
  QVariant answer;
  try {
    QCoro::Task<QVariant> call = channel.invokeMethod(QStringLiteral("stopVPN"), arguments);
    QCoro::Task<QVariant> limited =
        withTimeout(scheduler, std::move(call), SingboxService::kStopTimeoutMs,
                    operation + QStringLiteral(" timed out"));
    answer = co_await limited;
  } catch (const TimeoutException&) {
    _log(QStringLiteral("✗ ") + operation + QStringLiteral(": timed out after 12s"));
    co_return false;
  } catch (const MissingPluginException&) {
    _log(missingPluginLine(operation));
    co_return false;
  } catch (const PlatformException& error) {
    _log(platformErrorLine(operation, error));
    co_return false;
  }
  const bool result = boolOf(answer).value_or(false);
  _log(operation + QStringLiteral(" → ") + boolText(result));
  co_return result;
}

// An event as a map, or a FormatException naming what it was instead.
QVariantMap requireMap(const QVariant& event) {
  if (auto map = mapOf(event)) return *map;
  const QString kind =
      isNull(event) ? QStringLiteral("null") : QString::fromLatin1(event.metaType().name());
  throw FormatException(QStringLiteral("expected a map event, got ") + kind);
}

// The client's view of a host stream: each event becomes a map (a conversion failure counts as
// an error), and every error is logged with "<name> stream error: " and dropped, so the stream
// goes on. The source is listened to while the returned stream has listeners, or until the
// stream is ended through `ends`.
template <typename In, typename Ends>
BroadcastStream<QVariantMap> guardedStream(Scheduler& scheduler, BroadcastStream<In> source,
                                           const QString& name, Ends& ends) {
  StreamController<QVariantMap> controller(scheduler);
  auto subscription = std::make_shared<StreamSubscription>();
  const QString errorPrefix = name + QStringLiteral(" stream error: ");
  // The hooks live inside the stream, so they reach its controller weakly; the source's
  // listener holds it strongly, so events keep flowing to listeners that kept only their
  // subscription.
  controller.setOnListen([source, subscription, errorPrefix, weak = controller.weakRef()] {
    auto target = weak.lock();
    if (!target) return;
    *subscription = source.listen(
        [controller = *target, errorPrefix](const In& event) mutable {
          if constexpr (std::is_same_v<In, QVariantMap>) {
            controller.add(event);
          } else {
            try {
              controller.add(requireMap(event));
            } catch (const Error& error) {
              _log(errorPrefix + error.text());
            }
          }
        },
        [errorPrefix](std::exception_ptr error) { _log(errorPrefix + errorText(error)); },
        [controller = *target]() mutable { controller.close(); });
  });
  controller.setOnCancel([subscription] { subscription->cancel(); });
  // Streams nobody holds any more need no ending.
  std::erase_if(ends, [](const auto& end) { return !end.controller.lock(); });
  ends.push_back({controller.weakRef(), subscription});
  return controller.stream();
}

// The "code" of a "deepLinkActivate" call: arguments are a map or absent, the code text or
// absent; anything else is a malformed call.
std::optional<QString> activationCode(const QVariant& arguments) {
  if (isNull(arguments)) return std::nullopt;
  const auto map = mapOf(arguments);
  if (!map) throw ArgumentError(QStringLiteral("deepLinkActivate arguments must be a map"));
  const QVariant code = map->value(QStringLiteral("code"));
  if (isNull(code)) return std::nullopt;
  if (code.typeId() != QMetaType::QString) {
    throw ArgumentError(QStringLiteral("deepLinkActivate code must be text"));
  }
  return code.toString();
}

}  // namespace

SingboxService::SingboxService(BinaryMessenger& messenger, Scheduler& scheduler, Worker encoder)
    : _scheduler(scheduler),
      _messenger(messenger),
      _channel(messenger, kMethodChannel, std::move(encoder)),
      _plugin(messenger),
      _deepLinkController(scheduler),
      _self(std::make_shared<SingboxService*>(this)) {
  _channel.setMethodCallHandler(
      [self = std::weak_ptr<SingboxService*>(_self)](const MethodCall& call, MethodResult result) {
        if (auto alive = self.lock()) (*alive)->_handleNativeCall(call);
        result.success();
      });
}

SingboxService::~SingboxService() {
  // The streams end with the client that made them. While listened to, a stream and its source
  // hold each other (the source's listener feeds the stream, the stream's hook holds the source),
  // so without this a stream whose listeners never cancel would stay for ever; its listeners get
  // their end of stream instead.
  for (StreamEnd& end : std::exchange(_streamEnds, {})) {
    // Taken first: once its source lets go, nothing else may hold the stream.
    auto controller = end.controller.lock();
    end.source->cancel();
    if (controller) controller->close();
  }
}

void SingboxService::_handleNativeCall(const MethodCall& call) {
  if (call.method == QLatin1String("deepLinkActivate")) {
    // The activation-code stream is closed after dispose; the host still gets its answer.
    if (_disposed) return;
    const std::optional<QString> code = activationCode(call.arguments);
    _log(QStringLiteral("deep link received: ") + _redactCode(code));
    if (code && !code->isEmpty()) _deepLinkController.add(*code);
  } else if (call.method == QLatin1String("automationRunScenario")) {
    _log(QStringLiteral("automation request ignored: not a lab build"));
  }
}

QCoro::Task<bool> SingboxService::saveConfig(QString config) {
  _log(QStringLiteral("saveConfig(") + QString::number(config.length()) +
       QStringLiteral(" bytes)"));
  QVariant answer;
  try {
    QCoro::Task<QVariant> call = _channel.invokeMethod(
        QStringLiteral("saveConfig"), QVariantMap{{QStringLiteral("config"), config}});
    answer = co_await call;
  } catch (const MissingPluginException&) {
    _log(missingPluginLine(QStringLiteral("saveConfig")));
    co_return false;
  }
  const bool result = boolOf(answer).value_or(false);
  _log(QStringLiteral("saveConfig → ") + boolText(result));
  co_return result;
}

QCoro::Task<bool> SingboxService::startVPN(bool killSwitch, QString mode) {
  const qint64 limit = mode == QLatin1String("xhttp") ? _xhttpStartTimeout : _startTimeout;
  const QString limitText = TimeoutException::formatDuration(limit);
  _log(QStringLiteral("startVPN(killSwitch=") + boolText(killSwitch) + QStringLiteral(", mode=") +
       mode + QStringLiteral(", timeout=") + limitText + QStringLiteral(")"));
  QVariant answer;
  try {
    QCoro::Task<QVariant> call = _channel.invokeMethod(
        QStringLiteral("startVPN"),
        QVariantMap{{QStringLiteral("killSwitch"), killSwitch}, {QStringLiteral("mode"), mode}});
    QCoro::Task<QVariant> limited =
        withTimeout(_scheduler, std::move(call), limit, QStringLiteral("startVPN timed out"));
    answer = co_await limited;
  } catch (const TimeoutException&) {
    _log(QStringLiteral("✗ startVPN: timed out after ") + limitText);
    throw;
  } catch (const MissingPluginException&) {
    _log(missingPluginLine(QStringLiteral("startVPN")));
    co_return false;
  } catch (const PlatformException& error) {
    _log(platformErrorLine(QStringLiteral("startVPN"), error));
    // The host's refusal is shown to the user as it stands.
    throw TextFailure(error.message().isNull() ? QStringLiteral("Failed to start VPN")
                                               : error.message());
  }
  const bool result = boolOf(answer).value_or(false);
  _log(QStringLiteral("startVPN → ") + boolText(result));
  co_return result;
}

QCoro::Task<bool> SingboxService::stopVPN() {
  return _stop(_channel, _scheduler, QStringLiteral("stopVPN"), QVariant());
}

QCoro::Task<bool> SingboxService::forceStopVPN() {
  return _stop(_channel, _scheduler, QStringLiteral("forceStopVPN"),
               QVariantMap{{QStringLiteral("forceStop"), true}});
}

QCoro::Task<QString> SingboxService::getVPNStatus() {
  _log(QStringLiteral("getVPNStatus()"));
  QCoro::Task<QVariant> call = _invokeSafe(_channel, QStringLiteral("getVPNStatus"));
  const QString status = textOf(co_await call).value_or(QStringLiteral("Stopped"));
  _log(QStringLiteral("getVPNStatus → ") + status);
  co_return status;
}

QCoro::Task<QString> SingboxService::getNetworkType() {
  _log(QStringLiteral("getNetworkType()"));
  QCoro::Task<QVariant> call = _invokeSafe(_channel, QStringLiteral("getNetworkType"));
  const QString type = textOf(co_await call).value_or(QStringLiteral("unknown"));
  _log(QStringLiteral("getNetworkType → ") + type);
  co_return type;
}

QCoro::Task<QString> SingboxService::getLastError() {
  _log(QStringLiteral("getLastError()"));
  QCoro::Task<QVariant> call = _invokeSafe(_channel, QStringLiteral("getLastError"));
  const QString error = textOf(co_await call).value_or(QString());
  _log(QStringLiteral("getLastError → ") +
       (error.isEmpty() ? QStringLiteral("(empty)")
                        : QStringLiteral("len=") + QString::number(error.length())));
  co_return error;
}

QCoro::Task<QString> SingboxService::getDebugLogTail(int maxBytes) {
  _log(QStringLiteral("getDebugLogTail(maxBytes=") + QString::number(maxBytes) +
       QStringLiteral(")"));
  QCoro::Task<QVariant> call =
      _invokeSafe(_channel, QStringLiteral("getDebugLogTail"),
                  QVariant(QVariantMap{{QStringLiteral("maxBytes"), maxBytes}}));
  const std::optional<QString> tail = textOf(co_await call);
  _log(QStringLiteral("getDebugLogTail → ") +
       (tail ? QString::number(tail->length()) + QStringLiteral(" bytes")
             : QStringLiteral("(null)")));
  co_return tail.value_or(QString());
}

QCoro::Task<std::optional<QString>> SingboxService::pingNE() {
  _log(QStringLiteral("pingNE()"));
  QCoro::Task<QVariant> call = _invokeSafe(_channel, QStringLiteral("pingNE"));
  const std::optional<QString> reply = textOf(co_await call);
  _log(QStringLiteral("pingNE → ") + reply.value_or(QStringLiteral("(null)")));
  co_return reply;
}

QCoro::Task<VpnProtectionSnapshot> SingboxService::getProtectionState() {
  QCoro::Task<QVariant> call =
      _invokeRoutine(_channel, QStringLiteral("getProtectionState"), _lastProtectionAnswer);
  co_return VpnProtectionSnapshot::fromMap(mapOf(co_await call));
}

QCoro::Task<bool> SingboxService::setKillSwitch(bool enabled) {
  _log(QStringLiteral("setKillSwitch(enabled=") + boolText(enabled) + QStringLiteral(")"));
  // The host's longest honest change (stop, restart and verify a tunnel, or a refused disable and
  // its rollback) fits well inside this limit. A host that never answers must not keep the
  // protection refreshes that wait on this change waiting for ever: running out is a failure.
  constexpr qint64 kKillSwitchTimeoutMs = 90'000;
  QVariant answer;
  try {
    QCoro::Task<QVariant> call =
        _invokeSafe(_channel, QStringLiteral("setKillSwitch"),
                    QVariant(QVariantMap{{QStringLiteral("enabled"), enabled}}));
    QCoro::Task<QVariant> limited = withTimeout(_scheduler, std::move(call), kKillSwitchTimeoutMs,
                                                QStringLiteral("setKillSwitch timed out"));
    answer = co_await limited;
  } catch (const TimeoutException&) {
    _log(QStringLiteral("✗ setKillSwitch: timed out after 90s"));
    co_return false;
  }
  co_return boolOf(answer).value_or(false);
}

QCoro::Task<bool> SingboxService::openProtectionSettings() {
  QCoro::Task<QVariant> call = _invokeSafe(_channel, QStringLiteral("openProtectionSettings"));
  co_return boolOf(co_await call).value_or(false);
}

namespace {

// The host's refusal of a switch the user sees: its text reaches the model, which shows it.
[[noreturn]] void throwRefusal(const PlatformException& error, const QString& fallback) {
  throw TextFailure(error.message().isEmpty() ? fallback : error.message());
}

}  // namespace

QCoro::Task<bool> SingboxService::setMenuBarEnabled(bool enabled) {
  _log(QStringLiteral("setMenuBarEnabled(enabled=") + boolText(enabled) + QStringLiteral(")"));
  QVariant answer;
  try {
    QCoro::Task<QVariant> call = _channel.invokeMethod(
        QStringLiteral("setMenuBarEnabled"), QVariantMap{{QStringLiteral("enabled"), enabled}});
    answer = co_await call;
  } catch (const MissingPluginException&) {
    _log(missingPluginLine(QStringLiteral("setMenuBarEnabled")));
    co_return false;
  } catch (const PlatformException& error) {
    _log(platformErrorLine(QStringLiteral("setMenuBarEnabled"), error));
    throwRefusal(error, QStringLiteral("Failed to change the menu-bar item"));
  }
  const bool result = boolOf(answer).value_or(false);
  _log(QStringLiteral("setMenuBarEnabled → ") + boolText(result));
  co_return result;
}

QCoro::Task<std::optional<bool>> SingboxService::getMenuBarEnabled() {
  QCoro::Task<QVariant> call = _invokeSafe(_channel, QStringLiteral("getMenuBarEnabled"));
  co_return boolOf(co_await call);
}

QCoro::Task<std::optional<bool>> SingboxService::getStartOnStartup() {
  QCoro::Task<QVariant> call = _invokeSafe(_channel, QStringLiteral("getStartOnStartup"));
  co_return boolOf(co_await call);
}

QCoro::Task<bool> SingboxService::setStartOnStartup(bool enabled) {
  _log(QStringLiteral("setStartOnStartup(enabled=") + boolText(enabled) + QStringLiteral(")"));
  QVariant answer;
  try {
    QCoro::Task<QVariant> call = _channel.invokeMethod(
        QStringLiteral("setStartOnStartup"), QVariantMap{{QStringLiteral("enabled"), enabled}});
    answer = co_await call;
  } catch (const MissingPluginException&) {
    _log(missingPluginLine(QStringLiteral("setStartOnStartup")));
    _report(std::current_exception(), QStringLiteral("start_on_startup_missing_plugin"),
            Json{{"enabled", enabled}});
    co_return false;
  } catch (const PlatformException& error) {
    _log(platformErrorLine(QStringLiteral("setStartOnStartup"), error));
    _report(std::current_exception(), QStringLiteral("start_on_startup_native_failed"),
            Json{{"enabled", enabled}, {"code", error.code().toStdString()}});
    throwRefusal(error, QStringLiteral("Failed to change start at login"));
  }
  const bool result = boolOf(answer).value_or(false);
  _log(QStringLiteral("setStartOnStartup → ") + boolText(result));
  co_return result;
}

QCoro::Task<QString> SingboxService::getSharedDefault(QString key) {
  _log(QStringLiteral("getSharedDefault(key=") + key + QStringLiteral(")"));
  QCoro::Task<QVariant> call = _invokeSafe(_channel, QStringLiteral("getSharedDefault"),
                                           QVariant(QVariantMap{{QStringLiteral("key"), key}}));
  const QString value = textOf(co_await call).value_or(QString());
  _log(QStringLiteral("getSharedDefault(") + key + QStringLiteral(") → ") +
       _summarizeValue(value, key));
  co_return value;
}

QCoro::Task<bool> SingboxService::setSharedDefault(QString key, QString value) {
  _log(QStringLiteral("setSharedDefault(key=") + key + QStringLiteral(", value=") +
       _summarizeValue(value, key) + QStringLiteral(")"));
  QVariant answer;
  try {
    QCoro::Task<QVariant> call = _channel.invokeMethod(
        QStringLiteral("setSharedDefault"),
        QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
    answer = co_await call;
  } catch (const MissingPluginException&) {
    _log(missingPluginLine(QStringLiteral("setSharedDefault")));
    co_return false;
  } catch (const PlatformException& error) {
    _log(platformErrorLine(QStringLiteral("setSharedDefault(") + key + QStringLiteral(")"), error));
    co_return false;
  }
  const bool result = boolOf(answer).value_or(false);
  _log(QStringLiteral("setSharedDefault(") + key + QStringLiteral(") → ") + boolText(result));
  co_return result;
}

QCoro::Task<bool> SingboxService::clearRuntimeState() {
  _log(QStringLiteral("clearRuntimeState()"));
  QVariant answer;
  try {
    QCoro::Task<QVariant> call = _channel.invokeMethod(QStringLiteral("clearRuntimeState"));
    answer = co_await call;
  } catch (const MissingPluginException&) {
    _log(missingPluginLine(QStringLiteral("clearRuntimeState")));
    co_return false;
  }
  const bool result = boolOf(answer).value_or(false);
  _log(QStringLiteral("clearRuntimeState → ") + boolText(result));
  co_return result;
}

BroadcastStream<QVariantMap> SingboxService::_pluginStream(BroadcastStream<QVariantMap> source,
                                                           const QString& name) {
  return guardedStream(_scheduler, std::move(source), name, _streamEnds);
}

BroadcastStream<QVariantMap> SingboxService::_channelStream(const QString& channel,
                                                            const QString& name) {
  return guardedStream(_scheduler, EventChannel(_messenger, channel).receiveBroadcastStream(), name,
                       _streamEnds);
}

BroadcastStream<QVariantMap> SingboxService::onStatusChanged() {
  return _pluginStream(_plugin.onStatusChanged(), QStringLiteral("onStatusChanged"));
}

BroadcastStream<QVariantMap> SingboxService::onTrafficUpdate() {
  return _pluginStream(_plugin.onTrafficUpdate(), QStringLiteral("onTrafficUpdate"));
}

BroadcastStream<QVariantMap> SingboxService::onLogMessage() {
  return _pluginStream(_plugin.onLogMessage(), QStringLiteral("onLogMessage"));
}

BroadcastStream<QVariantMap> SingboxService::onLatencyUpdate() {
  if (!_latencyStream) {
    _latencyStream = _channelStream(kLatencyEventsChannel, QStringLiteral("onLatencyUpdate"));
  }
  return *_latencyStream;
}

BroadcastStream<QVariantMap> SingboxService::onNetworkChanged() {
  if (!_networkStream) {
    _networkStream = _channelStream(kNetworkEventsChannel, QStringLiteral("onNetworkChanged"));
  }
  return *_networkStream;
}

BroadcastStream<QString> SingboxService::onDeepLink() { return _deepLinkController.stream(); }

void SingboxService::dispose() {
  _log(QStringLiteral("dispose()"));
  _disposed = true;
  _deepLinkController.close();
}

QString SingboxService::_summarizeValue(const QVariant& value, const std::optional<QString>& key) {
  if (key && _isSensitiveKey(*key)) {
    if (value.typeId() == QMetaType::QString) {
      return QStringLiteral("redacted(len=") + QString::number(value.toString().length()) +
             QStringLiteral(")");
    }
    return QStringLiteral("redacted");
  }
  if (isNull(value)) return QStringLiteral("null");
  if (value.typeId() == QMetaType::QString) {
    const QString text = value.toString();
    if (text.length() > 40) {
      return QStringLiteral("\"") + text.left(24) + QStringLiteral("...\"(len=") +
             QString::number(text.length()) + QStringLiteral(")");
    }
    return QStringLiteral("\"") + text + QStringLiteral("\"");
  }
  if (const auto map = mapOf(value)) {
    // {"key": <name>, "value": <secret>} pairs carry their secret's name in the "key" entry.
    const std::optional<QString> valueKey = textOf(map->value(QStringLiteral("key")));
    QStringList entries;
    for (auto it = map->cbegin(); it != map->cend(); ++it) {
      const bool namedByKey = it.key() == QLatin1String("value") && valueKey;
      entries << it.key() + QStringLiteral(": ") +
                     _summarizeValue(it.value(), namedByKey ? valueKey : it.key());
    }
    return QStringLiteral("{") + entries.join(QStringLiteral(", ")) + QStringLiteral("}");
  }
  if (const auto length = listLength(value)) {
    return QStringLiteral("[len=") + QString::number(*length) + QStringLiteral("]");
  }
  switch (value.typeId()) {
    case QMetaType::Bool:
      return boolText(value.toBool());
    case QMetaType::Double:
    case QMetaType::Float:
      return realText(value.toDouble());
    default:
      return value.toString();
  }
}

bool SingboxService::_isSensitiveKey(const QString& key) {
  static const QStringList kExact = {QStringLiteral("config"), QStringLiteral("subscription_url"),
                                     QStringLiteral("invite_code"), QStringLiteral("code")};
  static const QStringList kParts = {
      QStringLiteral("token"),        QStringLiteral("credential"),
      QStringLiteral("secret"),       QStringLiteral("password"),
      QStringLiteral("turn_url"),     QStringLiteral("vk_turn_username"),
      QStringLiteral("private_key"),  QStringLiteral("privkey"),
      QStringLiteral("vk_turn_link"), QStringLiteral("singbox_config")};
  const QString lower = key.toLower();
  if (kExact.contains(lower) || lower.endsWith(QLatin1String("_token"))) return true;
  for (const QString& part : kParts) {
    if (lower.contains(part)) return true;
  }
  return false;
}

QString SingboxService::_redactCode(const std::optional<QString>& code) {
  if (!code || code->isEmpty()) return QStringLiteral("(empty)");
  if (code->length() <= 4) return *code;
  return code->left(2) + QStringLiteral("...") + code->right(2);
}

}  // namespace kivo
