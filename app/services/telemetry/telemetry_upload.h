#pragma once
// The pieces of the telemetry upload that need no event loop: where a sealed journal is sent and
// with which credential, the anonymised body made from a journal file, its gzip form and the
// time in a sealed file's name. TelemetryService::flushQueue runs the pass itself.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <optional>

namespace kivo {

// Where a sealed journal is posted and the bearer credential it is posted with.
struct TelemetryUploadRequest {
  QUrl uri;       // the subscription URL with the path "/api/telemetry/events"
  QString token;  // the subscription token
};

// The outcome of one sealed file's upload.
enum class BatchUpload { uploaded, failed, localOnly };

// The request for `subscriptionUrl` (path "/subs/" + token + "/config.json"; query and fragment
// are kept), or none when the URL has no usable token. A token with characters outside printable
// ASCII gives none as well: it would end up in a request header.
std::optional<TelemetryUploadRequest> telemetryUploadRequest(const QString& subscriptionUrl);

// What of one sealed journal may be uploaded.
struct TelemetryUploadBody {
  // For the platform header: the first record's platform when it is one that may be reported,
  // else "macos".
  QString platform;
  // The anonymised records of allow-listed events, one JSON line each, every line ended by a
  // line feed (UTF-8); empty when nothing may be uploaded.
  QByteArray ndjson;
  // Lines that were not valid JSON (a record cut short by a crash, say).
  int incompleteLines = 0;
};

// Reads `contents` (malformed UTF-8 replaced) line by line and anonymises every record.
TelemetryUploadBody telemetryUploadBody(const QByteArray& contents);

// `data` as a gzip stream (level 6, default window and memory). Throws Exception when zlib fails.
QByteArray gzipCompress(const QByteArray& data);

// gzipCompress on a short-lived background thread; the bytes come back on the calling thread.
QCoro::Task<QByteArray> gzipOnBackgroundThread(QByteArray data);

// The UTC milliseconds in a sealed file's name ("events-" + 1 to 15 digits + "-" …), or none for
// a name of another form. Only the file name of `path` is read.
std::optional<qint64> pendingFileTimeMs(const QString& path);

}  // namespace kivo
