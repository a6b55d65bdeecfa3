#include "app/services/telemetry/telemetry_upload.h"

#include <zlib.h>

#include <QCoroFuture>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <optional>

#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_allow_lists.h"
#include "app/services/telemetry/telemetry_anonymizer.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

constexpr char kUploadPath[] = "/api/telemetry/events";

bool isHeaderSafe(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() < 0x21 || c.unicode() > 0x7e) return false;
  }
  return true;
}

std::optional<Json> parseLine(const QString& line) { return tryParseJson(line.toUtf8()); }

// A sealed file as the upload reads it: gone, unreadable, or what of it may be uploaded.
struct SealedRead {
  bool vanished = false;
  std::optional<QString> failure;
  TelemetryUploadBody body;
};

// Runs on the journal's file worker: reads the file and anonymises its records there.
SealedRead readSealedFile(const QString& path) {
  SealedRead read;
  if (!QFileInfo::exists(path)) {
    read.vanished = true;
    return read;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    read.failure = file.errorString();
    return read;
  }
  const QByteArray contents = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    read.failure = file.errorString();
    return read;
  }
  read.body = telemetryUploadBody(contents);
  return read;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure pieces

std::optional<TelemetryUploadRequest> telemetryUploadRequest(const QString& subscriptionUrl) {
  QString token;
  try {
    token = SubscriptionService::_extractSubscriptionToken(subscriptionUrl);
  } catch (const Exception&) {
    return std::nullopt;
  }
  if (!isHeaderSafe(token)) return std::nullopt;
  QUrl uri(subscriptionUrl);
  uri.setPath(QString::fromLatin1(kUploadPath));
  return TelemetryUploadRequest{std::move(uri), std::move(token)};
}

TelemetryUploadBody telemetryUploadBody(const QByteArray& contents) {
  TelemetryUploadBody body;
  body.platform = QStringLiteral("macos");
  bool platformRead = false;
  const QStringList lines = QString::fromUtf8(contents).split(QLatin1Char('\n'));
  for (const QString& line : lines) {
    if (line.trimmed().isEmpty()) continue;
    const std::optional<Json> record = parseLine(line);
    if (!platformRead) {
      // Only the first non-blank line names the platform. The header carries it as it stands,
      // so it must be one of the names the anonymised records may carry too.
      platformRead = true;
      if (record && record->is_object()) {
        const auto platform = record->find("platform");
        if (platform != record->end() && platform->is_string() &&
            isAllowedValue(kAnonymousPlatforms,
                           std::string_view(platform->get_ref<const std::string&>()))) {
          body.platform = QString::fromStdString(platform->get<std::string>());
        }
      }
    }
    if (!record) {
      ++body.incompleteLines;
      continue;
    }
    if (!record->is_object()) continue;
    const Json anonymous = anonymousDiagnostic(*record);
    if (anonymous["event"] == kAnonymousFallbackEvent) continue;
    body.ndjson += QByteArray::fromStdString(anonymous.dump());
    body.ndjson += '\n';
  }
  return body;
}

QByteArray gzipCompress(const QByteArray& data) {
  z_stream stream{};
  // 31: a window of 2^15 with the gzip header and trailer; 8: zlib's default memory level.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Exception(QStringLiteral("gzip: cannot start compression"));
  }
  QByteArray out;
  out.resize(qsizetype(deflateBound(&stream, uLong(data.size()))));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  stream.avail_in = uInt(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const uLong written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw Exception(QStringLiteral("gzip: compression failed"));
  out.resize(qsizetype(written));
  return out;
}

std::optional<qint64> pendingFileTimeMs(const QString& path) {
  static const QRegularExpression pattern(QStringLiteral("^events-([0-9]{1,15})-"));
  const QRegularExpressionMatch match = pattern.match(QFileInfo(path).fileName());
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(1).toLongLong();
}

QCoro::Task<QByteArray> gzipOnBackgroundThread(QByteArray data) {
  // The worker hands back no exception (QtConcurrent would wrap it): a failure comes back as none.
  QFuture<std::optional<QByteArray>> compressing =
      QtConcurrent::run([data]() -> std::optional<QByteArray> {
        try {
          return gzipCompress(data);
        } catch (...) {
          return std::nullopt;
        }
      });
  const std::optional<QByteArray> compressed = co_await compressing;
  if (!compressed) throw Exception(QStringLiteral("gzip: compression failed"));
  co_return *compressed;
}

// ---------------------------------------------------------------------------------------------
// The pass

QCoro::Task<void> TelemetryService::flushQueue(QString reason) {
  if (!_uploadEnabled || !_initialized || _flushing) co_return;
  if (!_context.subscriptionUrl || _context.subscriptionUrl->isEmpty()) co_return;
  _flushing = true;
  try {
    QCoro::Task<void> pass = _flushPendingFiles(std::move(reason));
    co_await pass;
  } catch (...) {
    _flushing = false;
    throw;
  }
  _flushing = false;
}

QCoro::Task<void> TelemetryService::_flushPendingFiles(QString reason) {
  Json fields = Json::object();
  fields["reason"] = reason.toStdString();
  QCoro::Task<void> recording = logEvent(QStringLiteral("telemetry_flush_requested"),
                                         std::move(fields), QStringLiteral("debug"));
  co_await recording;

  QCoro::Task<QStringList> sealing = sealJournal();
  const QStringList sealed = co_await sealing;

  // Paths of files that are gone (uploaded, deleted, dropped by the overflow) are forgotten.
  _localOnlyPaths.intersect(QSet<QString>(sealed.begin(), sealed.end()));

  int uploaded = 0;
  QStringList localOnly;
  for (const QString& path : sealed) {
    if (uploaded >= kUploadFilesPerPass) break;
    BatchUpload result = BatchUpload::localOnly;
    if (!_localOnlyPaths.contains(path)) {
      QCoro::Task<BatchUpload> uploading = _uploadPendingFile(path);
      result = co_await uploading;
    }
    if (result == BatchUpload::failed) break;  // the queue drains in order: retried next pass
    if (result == BatchUpload::uploaded) {
      QCoro::Task<void> deleting = _deletePendingFile(path);
      co_await deleting;
      ++uploaded;
    } else {
      _localOnlyPaths.insert(path);
      localOnly.append(path);
    }
  }

  // Files with nothing to send go once the panel took something in this pass (the connection
  // works, nothing is lost that could ever be sent), or else after a day.
  const qint64 now = _scheduler.now();
  for (const QString& path : localOnly) {
    bool expired = uploaded > 0;
    if (!expired) {
      const std::optional<qint64> sealedAt = pendingFileTimeMs(path);
      expired = sealedAt && now - *sealedAt > kLocalOnlyRetentionMs;
    }
    if (!expired) continue;
    _localOnlyPaths.remove(path);
    QCoro::Task<void> deleting = _deletePendingFile(path);
    co_await deleting;
  }
}

QCoro::Task<void> TelemetryService::_deletePendingFile(QString path) {
  // Removed on the journal's file worker like the rest of its file work; the outcome comes back
  // to the loop, which logs it or reports the failure.
  struct Removal {
    bool removed = false;
    bool gone = false;
    QString error;
  };
  std::function<Removal()> removing = [path] {
    Removal removal;
    QFile file(path);
    removal.removed = file.remove();
    if (removal.removed) return removal;
    removal.error = file.errorString();
    removal.gone = !QFileInfo::exists(path);
    return removal;
  };
  QCoro::Task<Removal> done = _withFileOp<Removal>(std::move(removing));
  const Removal removal = co_await done;
  if (removal.removed) co_return;
  if (removal.gone) {
    qDebug().noquote() << "[TelemetryService] pending file already removed (" + path +
                              "): " + removal.error;
    co_return;
  }
  throw OSError(QStringLiteral("Cannot delete %1: %2").arg(path, removal.error));
}

// The POST of one compressed batch.
HttpRequest TelemetryService::_batchRequest(const TelemetryUploadRequest& target,
                                            const QString& platform, QByteArray compressed) {
  HttpRequest request;
  request.method = "POST";
  request.url = target.uri;
  request.headers = {
      {"authorization", "Bearer " + target.token.toLatin1()},
      {"content-type", "application/x-ndjson"},
      {"content-encoding", "gzip"},
      {"X-KivoVPN-Platform", platform.toLatin1()},
  };
  request.body = std::move(compressed);
  request.connectTimeoutMs = kUploadConnectTimeoutMs;
  request.responseTimeoutMs = kUploadResponseTimeoutMs;
  request.bodyTimeoutMs = kUploadBodyTimeoutMs;
  request.maxBodyBytes = kUploadMaxAnswerBytes;
  if (target.uri.scheme() == QLatin1String("https")) request.extraCaPem = _uploadCaPem();
  request.redactedUrl =
      target.uri.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
          .toString();
  return request;
}

QByteArray TelemetryService::_uploadCaPem() {
  if (!_caPemBytes) _caPemBytes = _deps.loadCaPem();
  return *_caPemBytes;
}

QCoro::Task<BatchUpload> TelemetryService::_uploadPendingFile(QString path) {
  const std::optional<TelemetryUploadRequest> target =
      telemetryUploadRequest(_context.subscriptionUrl.value_or(QString()));
  if (!target) {
    qDebug().noquote() << "[TelemetryService] diagnostic upload skipped: no subscription token";
    co_return BatchUpload::failed;
  }
  // The file is read on the journal's file worker, in turn with the journal's other file work,
  // and its records are anonymised there too (a full file takes tens of milliseconds): the loop
  // never waits on the disk or on that work.
  SealedRead read;
  try {
    QCoro::Task<SealedRead> done = _withFileOp<SealedRead>([path] { return readSealedFile(path); });
    read = co_await done;
  } catch (...) {
    read.failure = errorText(std::current_exception());
  }
  if (read.vanished) {
    qDebug().noquote() << "[TelemetryService] pending file vanished before upload: " + path;
    co_return BatchUpload::failed;
  }
  if (read.failure) {
    qDebug().noquote() << "[TelemetryService] pending file unreadable, dropping upload (" + path +
                              "): " + *read.failure;
    co_return BatchUpload::failed;
  }

  const TelemetryUploadBody& body = read.body;
  for (int i = 0; i < body.incompleteLines; ++i) {
    qDebug().noquote() << "[TelemetryService] discarded incomplete diagnostic event";
  }
  if (body.ndjson.isEmpty()) co_return BatchUpload::localOnly;
  QCoro::Task<BatchUpload> sending = _sendBatch(*target, body);
  co_return co_await sending;
}

QCoro::Task<BatchUpload> TelemetryService::_sendBatch(TelemetryUploadRequest target,
                                                      TelemetryUploadBody body) {
  try {
    QCoro::Task<QByteArray> compressing = _deps.gzipWorker(body.ndjson);
    QByteArray compressed = co_await compressing;
    HttpRequest request = _batchRequest(target, body.platform, std::move(compressed));

    QCoro::Task<HttpResponse> sending = _deps.uploadExecutor(std::move(request));
    const HttpResponse response = co_await sending;
    if (response.statusCode >= 200 && response.statusCode <= 299) co_return BatchUpload::uploaded;
    qDebug().noquote() << "[TelemetryService] diagnostic upload refused: HTTP " +
                              QString::number(response.statusCode);
    co_return BatchUpload::failed;
  } catch (...) {
    qDebug().noquote() << "[TelemetryService] diagnostic upload failed: " +
                              errorTypeName(std::current_exception());
  }
  co_return BatchUpload::failed;
}

}  // namespace kivo
