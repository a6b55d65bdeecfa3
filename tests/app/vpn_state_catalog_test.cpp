// The model's side of the server catalog: what a connect's document may store, and how a
// refused catalog write is reported.

#include "app/state/catalog/server_catalog.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {
namespace {

// The test preferences, except that writes of keys with `prefix` are answered false without a
// failure (a store that could not write and says so).
class RefusingPreferences final : public PreferencesStore {
 public:
  RefusingPreferences(std::shared_ptr<InMemoryPreferences> inner, QString prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  std::optional<bool> getBool(const QString& key) const override { return inner_->getBool(key); }
  std::optional<qint64> getInt(const QString& key) const override { return inner_->getInt(key); }
  std::optional<double> getDouble(const QString& key) const override {
    return inner_->getDouble(key);
  }
  std::optional<QString> getString(const QString& key) const override {
    return inner_->getString(key);
  }
  std::optional<QStringList> getStringList(const QString& key) const override {
    return inner_->getStringList(key);
  }
  bool containsKey(const QString& key) const override { return inner_->containsKey(key); }
  QStringList getKeys() const override { return inner_->getKeys(); }
  QCoro::Task<bool> setBool(const QString& key, bool value) override {
    return inner_->setBool(key, value);
  }
  QCoro::Task<bool> setInt(const QString& key, qint64 value) override {
    return inner_->setInt(key, value);
  }
  QCoro::Task<bool> setDouble(const QString& key, double value) override {
    return inner_->setDouble(key, value);
  }
  QCoro::Task<bool> setString(const QString& key, const QString& value) override {
    if (key.startsWith(prefix_)) return refused();
    return inner_->setString(key, value);
  }
  QCoro::Task<bool> setStringList(const QString& key, const QStringList& value) override {
    return inner_->setStringList(key, value);
  }
  QCoro::Task<bool> remove(const QString& key) override { return inner_->remove(key); }
  QCoro::Task<bool> clear() override { return inner_->clear(); }

 private:
  static QCoro::Task<bool> refused() { co_return false; }

  std::shared_ptr<InMemoryPreferences> inner_;
  QString prefix_;
};

class VpnStateCatalogTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    activate();
  }

  QString storedCatalog() {
    for (const QString& key : prefs->getKeys()) {
      if (key.startsWith(QStringLiteral("server_catalog_"))) {
        return prefs->getString(key).value_or(QString());
      }
    }
    return {};
  }
};

// A document whose patched configuration is refused stores neither its catalog nor the selection
// it would have chosen: the previous ones stay, in the model and in the preferences.
TEST_F(VpnStateCatalogTest, ARefusedDocumentStoresNoCatalogAndNoSelection) {
  prefs->seed(QStringLiteral("selected_server"), QStringLiteral("de-frankfurt"));
  startModel();
  connectNow();
  run(model().disconnect());
  const QString catalogBefore = storedCatalog();
  ASSERT_FALSE(catalogBefore.isEmpty());
  ASSERT_EQ(model().selectedServerId, "de-frankfurt");

  // The panel drops the selected server, and its configuration names an outbound it lacks.
  Json& document = subscriptions->documents[kSubscriptionUrl];
  document["outbounds"][0]["outbounds"] = Json::array({"auto", "nl-amsterdam"});
  document["outbounds"][1]["outbounds"] = Json::array({"nl-amsterdam"});
  document["outbounds"].erase(3);
  document["available_servers"] = Json::array({Json{{"id", "nl-amsterdam"}, {"name", "NL"}}});
  document["route"]["rules"].push_back(
      Json{{"domain_suffix", Json::array({"example.org"})}, {"outbound", "nowhere"}});
  run(model().connect());

  ASSERT_TRUE(model().error.has_value());
  EXPECT_TRUE(model().error->contains(QStringLiteral("Invalid patched config")))
      << model().error->toStdString();
  EXPECT_EQ(model().selectedServerId, "de-frankfurt");
  EXPECT_EQ(prefs->getString(QStringLiteral("selected_server")), QStringLiteral("de-frankfurt"));
  EXPECT_EQ(storedCatalog(), catalogBefore);
  std::vector<QString> ids;
  for (const Server& server : model().selectableServersForCurrentMethod()) ids.push_back(server.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), QStringLiteral("de-frankfurt")), ids.end());
}

// A list shown from the model's revision: read again only when the revision moved, it holds the
// model's servers after every step that replaces them (a connect's new catalog, a refused
// document's put back), and a round of measurements leaves the revision where it was.
TEST_F(VpnStateCatalogTest, AListReadAgainOnlyWhenItsRevisionMovesStaysCurrent) {
  // Builds run inline, except while `holding`: then they wait for the held worker.
  HeldWorker held(scheduler);
  bool holding = false;
  worker = [&](std::function<void()> work) {
    return holding ? held.worker()(std::move(work)) : runInline(std::move(work));
  };
  startModel();
  const auto ids = [](const std::vector<Server>& servers) {
    QStringList result;
    for (const Server& server : servers) result << server.id;
    return result;
  };
  quint64 shownRevision = model().serversRevision();
  QStringList shown = ids(model().selectableServersForCurrentMethod());
  // As a view does: on every notification, and once more after each step.
  const auto take = [&] {
    if (model().serversRevision() == shownRevision) return;
    shownRevision = model().serversRevision();
    shown = ids(model().selectableServersForCurrentMethod());
  };
  const quint64 listener = model().addListener(take);
  const auto follow = [&](const char* step) {
    take();
    EXPECT_EQ(shown, ids(model().selectableServersForCurrentMethod())) << step;
  };

  connectNow();
  follow("connect");
  EXPECT_EQ(shown, (QStringList{"nl-amsterdam", "de-frankfurt"}));

  const quint64 beforeRound = model().serversRevision();
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("nl-amsterdam"), 40);
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("de-frankfurt"), 90);
  model().notifyListeners();
  EXPECT_EQ(model().serversRevision(), beforeRound);

  // The panel drops a server.
  run(model().disconnect());
  Json& document = subscriptions->documents[kSubscriptionUrl];
  document["available_servers"] = Json::array({document["available_servers"][1]});
  connectNow();
  follow("a smaller catalog");
  EXPECT_EQ(shown, (QStringList{"de-frankfurt"}));

  // A document whose configuration is refused: its catalog is taken for the build, and a view
  // notified while the build runs shows it; then the previous one is put back.
  run(model().disconnect());
  document["available_servers"] =
      Json::array({Json{{"id", "nl-amsterdam"}, {"name", "NL"}, {"flag", "🇳🇱"}}});
  document["route"]["rules"].push_back(
      Json{{"domain_suffix", Json::array({"example.org"})}, {"outbound", "nowhere"}});
  holding = true;
  bool ended = false;
  detach([](VpnState& state, bool& done) -> QCoro::Task<void> {
    co_await state.connect();
    done = true;
  }(model(), ended));
  // The worker first reads the document's catalog, then builds: release its pieces one by one
  // until the taken catalog is in the model and the build is held.
  for (int piece = 0; piece < 4; ++piece) {
    for (int i = 0; i < 200 && held.pending() == 0; ++i) scheduler.advance(50);
    ASSERT_EQ(held.pending(), 1u);
    if (ids(model().selectableServersForCurrentMethod()) == QStringList{"nl-amsterdam"}) break;
    held.runAll();
  }
  model().notifyListeners();
  EXPECT_EQ(shown, (QStringList{"nl-amsterdam"}));
  holding = false;
  held.runAll();
  for (int i = 0; i < 2400 && !ended; ++i) scheduler.advance(50);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(model().error.has_value());
  follow("a refused document");
  EXPECT_EQ(shown, (QStringList{"de-frankfurt"}));
  model().removeListener(listener);
}

// A catalog write that the preferences store answers with false is a failure, as for the other
// writers: no "persisted" line and no "server_catalog_persisted" record.
TEST_F(VpnStateCatalogTest, ACatalogWriteAnsweredFalseIsAFailure) {
  modelPreferences =
      std::make_shared<RefusingPreferences>(prefs, QStringLiteral("server_catalog_"));
  startModel();
  connectNow();

  EXPECT_TRUE(eventsNamed("server_catalog_persisted").empty());
  // The warning, and the exception report of the same name.
  const auto failed = eventsNamed("server_catalog_persist_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "warning");
  EXPECT_TRUE(logLines().filter(QStringLiteral("persisted ")).isEmpty());
}

// A catalog read for one account is stored for that account only: when another account becomes
// active while the connect builds its configuration, nothing is stored under either address.
TEST_F(VpnStateCatalogTest, ACatalogReadForOneAccountIsNotStoredForAnother) {
  const QString otherUrl = QStringLiteral("https://panel.test/subs/OTHER654321/config.json");
  worker = [this](std::function<void()> work) -> QCoro::Task<void> {
    co_await sleep(scheduler, 5'000);
    work();
  };
  startModel();
  const QStringList catalogsBefore = prefs->getKeys().filter(QStringLiteral("server_catalog_"));

  bool connected = false;
  detach([](VpnState& s, bool& done) -> QCoro::Task<void> {
    co_await s.connect();
    done = true;
  }(model(), connected));
  scheduler.advance(1'000);
  ASSERT_FALSE(connected) << "the build is still on the worker";
  run(model().setSubscriptionUrl(otherUrl));
  scheduler.advance(30'000);
  ASSERT_TRUE(connected);

  EXPECT_EQ(prefs->getKeys().filter(QStringLiteral("server_catalog_")), catalogsBefore);
  EXPECT_FALSE(prefs->getString(catalog::_serverCatalogKey(otherUrl)).has_value());
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("server catalog store dropped: made for another account")));
}

}  // namespace
}  // namespace kivo
