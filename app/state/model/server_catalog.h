#pragma once
// The servers the user can choose from, the selector their outbounds sit behind, the connection
// methods the account offers, and the catalog's stored form as last written (storing the same
// catalog again reuses that text instead of encoding the list once more).

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

#include "app/models/server.h"

namespace kivo {

class PreferencesStore;

class ServerCatalog {
 public:
  // What a connect's build puts back when the document it took is refused.
  struct Before {
    std::vector<Server> servers;
    QString selectorTag;
  };
  // The stored form of one account's catalog.
  struct StoredForm {
    QString key;
    QString value;
  };

  const std::vector<Server>& servers() const { return servers_; }
  const QString& selectorTag() const { return selectorTag_; }
  const QStringList& availableMethods() const { return availableMethods_; }

  void loadMethods(const PreferencesStore& prefs);
  void setMethods(QStringList methods) { availableMethods_ = std::move(methods); }
  // Without an account every method is offered.
  void resetMethods();

  // Moves whenever the server list is replaced, so that a view of it can read it again only
  // when this moved.
  quint64 revision() const { return revision_; }
  void adoptServers(std::vector<Server> servers) {
    servers_ = std::move(servers);
    ++revision_;
  }
  void adoptSelectorTag(QString tag) { selectorTag_ = std::move(tag); }
  Before before() const { return Before{servers_, selectorTag_}; }
  void restore(Before before) {
    servers_ = std::move(before.servers);
    ++revision_;
    selectorTag_ = std::move(before.selectorTag);
  }

  // The form last stored for `subscriptionUrl`, when it was made from these servers and the
  // current selector.
  std::optional<StoredForm> storedFormFor(const QString& subscriptionUrl,
                                          const std::vector<Server>& servers) const {
    if (stored_ && stored_->subscriptionUrl == subscriptionUrl &&
        stored_->selectorTag == selectorTag_ && stored_->servers == servers) {
      return stored_->form;
    }
    return std::nullopt;
  }
  void rememberStoredForm(QString subscriptionUrl, std::vector<Server> servers, StoredForm form) {
    stored_ = Stored{std::move(subscriptionUrl), selectorTag_, std::move(servers), std::move(form)};
  }

 private:
  struct Stored {
    QString subscriptionUrl;
    QString selectorTag;
    std::vector<Server> servers;
    StoredForm form;
  };

  std::vector<Server> servers_{Server::fallback()};
  QString selectorTag_ = QStringLiteral("select");
  QStringList availableMethods_{QStringLiteral("direct"), QStringLiteral("xhttp")};
  std::optional<Stored> stored_;
  quint64 revision_ = 0;
};

}  // namespace kivo
