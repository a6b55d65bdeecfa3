// The connection model's settings: the routing setters and their one pattern, bypass-domain
// validation, the settings push and restore with the panel, the import of the subscription's
// settings object, the shared-settings mirror, the one-time default reset and the preference
// setters.

#include <QRegularExpression>

#include "app/services/singbox_service.h"
#include "app/state/model/live_apply_state.h"
#include "app/state/settings_sync.h"
#include "engine/channels/binary_messenger.h"
#include "tests/app/vpn_state_fixture.h"
#include "tests/support/fake_host.h"

namespace kivo {

// The live apply's pending trigger, for these tests only.
class LiveApplyStateTestPeer {
 public:
  // Resets the pending trigger through the live apply's own member, so a case starts with no apply
  // scheduled, whatever start-up or an earlier case left there.
  static void clearTrigger(LiveApplyState& liveApply) { liveApply._pendingApplyTrigger.reset(); }
};

// The model's settings internals, for these tests only.
class VpnStateSettingsAccess {
 public:
  // An empty optional means the live apply has nothing scheduled; otherwise it holds the name of
  // the change that scheduled it, such as a preference key or "bypass_list".
  static std::optional<QString> pendingApplyTrigger(const VpnState& state) {
    return state._liveApply->pendingTrigger();
  }
  static void clearApplyTrigger(VpnState& state) {
    LiveApplyStateTestPeer::clearTrigger(*state._liveApply);
  }
  // True once a change has scheduled a settings push to the panel and that push has not yet gone
  // out.
  static bool pushArmed(const VpnState& state) { return RoutingSettingsPeer::push(state).armed(); }
  // The document is moved into the model's import of the subscription's settings object, which
  // reads it from under the "_kivo_settings" key.
  static QCoro::Task<void> applyRemoteSettings(VpnState& state, nlohmann::ordered_json document) {
    return state._applyRemoteSettings(std::move(document));
  }
  // Resolves to true only when the reset changed the server or the method; a run that changes
  // nothing, or any run after the first, resolves to false.
  static QCoro::Task<bool> migrate(VpnState& state) {
    return state._applyOneTimeDefaultResetMigration();
  }
  // Runs one pass of the shared-settings mirror, which writes its texts to the backend in a fixed
  // order.
  static QCoro::Task<void> syncShared(VpnState& state) { return state._syncNativeSharedDefaults(); }
};

namespace {

using Access = VpnStateSettingsAccess;
using Reply = FakeVpnBackend::Reply;

// The list a new model starts with, in this order; comparisons with bypassDomains() are element by
// element, so both the entries and their order matter, and these entries can never be removed.
const QStringList kPresets{"chatgpt.com", "openai.com", "oaistatic.com", "oaiusercontent.com",
                           "max.ru",      "oneme.ru",   "okcdn.ru"};

class VpnStateSettingsTest : public VpnStateTest {
 protected:
  // An activated model after start-up, with the call log and the preference writes behind it.
  void startActivated() {
    // Activation comes before the start so start-up sees an account; the trigger is cleared after
    // the start so start-up's own apply does not show in later checks, and the write count is
    // taken last so newWrites() leaves out every start-up write.
    activate();
    startModel();
    Access::clearApplyTrigger(model());
    writesBefore = prefs->writes().size();
  }

  // Preference keys written since startActivated.
  QStringList newWrites() const { return prefs->writes().mid(writesBefore); }

  // Reads the live apply's pending trigger afresh on each call, so a check sees the state at that
  // moment.
  std::optional<QString> trigger() { return Access::pendingApplyTrigger(model()); }

  // Calls `check` on every notification of the model.
  void onNotify(std::function<void()> check) {
    // The listener is never removed, so it counts notifications and runs `check` for as long as
    // the model lives; `notifications` is reset only by freshModel().
    model().addListener([this, check = std::move(check)] {
      ++notifications;
      check();
    });
  }

  // A missing "settings_dirty" key counts as not dirty.
  bool dirty() const { return prefs->getBool(QStringLiteral("settings_dirty")).value_or(false); }

  // A new model with empty preferences and a new host, for one case of a table. The journal is
  // shared by the cases: newEvents() reads only what was recorded since.
  void freshModel() {
    // The old model is disposed and destroyed before its preferences, backend and subscription
    // service are replaced, so it never runs against the new ones.
    if (state) state->dispose();
    state.reset();
    prefs = std::make_shared<InMemoryPreferences>();
    backend = std::make_shared<FakeVpnBackend>(scheduler);
    subscriptions = std::make_shared<FakeSubscriptionService>(scheduler);
    notifications = 0;
    // Only the mark moves; earlier records stay in the journal, and newEvents() and newLogLines()
    // start reading from here.
    recordMark = records().size();
  }

  // Copies every record from the mark on whose "event" equals `name`, in the order they were
  // recorded.
  std::vector<Json> newEvents(const std::string& name) {
    const std::vector<Json> all = records();
    std::vector<Json> found;
    for (size_t i = recordMark; i < all.size(); ++i) {
      if (all[i]["event"] == name) found.push_back(all[i]);
    }
    return found;
  }

  // Each component_log record since the mark gives one line, its "message" field.
  QStringList newLogLines() {
    QStringList lines;
    for (const Json& record : newEvents("component_log")) {
      lines << QString::fromStdString(record["message"].get<std::string>());
    }
    return lines;
  }

  // Builds a JSON array of the strings, used where a panel list must equal a local QStringList
  // item for item.
  static Json jsonList(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items) list.push_back(item.toStdString());
    return list;
  }

  // Index into prefs->writes() where newWrites() starts; cases inside a loop reset it by hand.
  qsizetype writesBefore = 0;
  // Counts calls to the listener added by onNotify().
  int notifications = 0;
  // Journal index where newEvents() starts reading; set by freshModel() and startOnHost().
  size_t recordMark = 0;
};

// -----------------------------------------------------------------------------------------------
// Routing setters

TEST_F(VpnStateSettingsTest, RoutingSettersFollowOnePattern) {
  // panelShared marks the setting that is pushed to the panel (it sets settings_dirty and arms the
  // push); the others are checked in the shared-settings mirror instead.
  struct Case {
    const char* key;
    const char* label;
    RoutingSettings::Flag field;
    std::function<QCoro::Task<void>(VpnState&, bool)> set;
    bool panelShared;
  };
  const Case cases[] = {
      {"ru_bypass", "ruBypass", RoutingSettings::kRuBypass,
       [](VpnState& s, bool v) { return s.setRuBypass(v); }, false},
      {"ad_block", "adBlock", RoutingSettings::kAdBlock,
       [](VpnState& s, bool v) { return s.setAdBlock(v); }, false},
      {"ai_bypass", "aiBypass", RoutingSettings::kAiBypass,
       [](VpnState& s, bool v) { return s.setAiBypass(v); }, true},
  };
  startActivated();
  // Each case clears the call log, the write baseline and the trigger, so sharedWrites(),
  // newWrites() and trigger() see only this case's setter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const QString key = QString::fromLatin1(c.key);
    backend->clearCalls();
    writesBefore = prefs->writes().size();
    Access::clearApplyTrigger(model());

    // At the notification the preference and the mirror are written; the push and the live
    // apply come after it.
    bool checked = false;
    // The listener checks what is already done when the model notifies: the field and the
    // preference read false, the mirror has written all nine texts, and neither the live apply nor
    // the push has been scheduled yet.
    const quint64 listener = model().addListener([&] {
      checked = true;
      EXPECT_FALSE(RoutingSettingsPeer::of(model()).get(c.field));
      EXPECT_EQ(prefs->getBool(key), false);
      EXPECT_EQ(dirty(), c.panelShared);
      if (!c.panelShared) {
        EXPECT_EQ(backend->sharedDefaults[key], "false");
      }
      // Nine is the full mirror, so every routing setter rewrites all of it, not just its own key.
      EXPECT_EQ(backend->sharedWrites().size(), 9);
      EXPECT_FALSE(trigger().has_value());
      EXPECT_FALSE(Access::pushArmed(model()));
    });
    // The listener is removed right after the call, so later cases are not checked against this
    // case's key.
    run(c.set(model(), false));
    model().removeListener(listener);
    EXPECT_TRUE(checked);

    // The preference key is written first; only the panel-shared setting adds settings_dirty after
    // it.
    QStringList expectedWrites{key};
    if (c.panelShared) expectedWrites << QStringLiteral("settings_dirty");
    EXPECT_EQ(newWrites(), expectedWrites);
    EXPECT_EQ(trigger(), key);
    EXPECT_EQ(Access::pushArmed(model()), c.panelShared);
    // startActivated() leaves each routing flag true, so the first call logs the change "true →
    // false".
    EXPECT_TRUE(
        logLines().contains(QString::fromLatin1(c.label) + QStringLiteral(": true → false")));
    const auto changes = eventsNamed("setting_changed");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back()["fields"]["setting"], c.key);
    EXPECT_EQ(changes.back()["fields"]["value"], false);

    // The current value is not compared: the setter runs all the same.
    Access::clearApplyTrigger(model());
    // Calling again with the same value still schedules the live apply and logs "false → false".
    run(c.set(model(), false));
    EXPECT_EQ(trigger(), key);
    EXPECT_TRUE(
        logLines().contains(QString::fromLatin1(c.label) + QStringLiteral(": false → false")));
  }
}

// One failing preference write makes the setter throw before anything later runs.
TEST_F(VpnStateSettingsTest, RoutingSetterStopsAtAFailedPreferenceWrite) {
  startActivated();
  // Only the next write fails, which is the setter's own preference write.
  prefs->failNextWrites(1);
  // The Exception reaches the caller, and neither the live apply nor the mirror has been started.
  EXPECT_THROW(run(model().setRuBypass(false)), Exception);
  EXPECT_FALSE(trigger().has_value());
  EXPECT_TRUE(backend->sharedWrites().isEmpty());
}

// -----------------------------------------------------------------------------------------------
// Bypass domains

TEST_F(VpnStateSettingsTest, AddBypassDomainNormalisesAndRejects) {
  // `accepted` is the returned flag; `added` is what the list gains, which can be empty for an
  // accepted input whose normal form is already listed.
  struct Case {
    const char* input;
    bool accepted;
    QStringList added;  // what the list gains; empty: unchanged
  };
  // Run in order against one list.
  const Case cases[] = {
      {"https://WWW.Example.COM/Path?q=1", true, {"example.com"}},
      {"example.com", true, {}},  // already listed
      {"EXAMPLE.com/other", true, {}},
      {"chatgpt.com", true, {}},  // a preset is listed from the start
      {"sub.example.com", true, {"sub.example.com"}},
      {"localhost", false, {}},
      {"not a domain", false, {}},
      {"", false, {}},
      {"under_score.com", false, {}},
  };
  // All cases run against the same model, so each case's expected list builds on the ones before.
  startActivated();
  QStringList expected = kPresets;
  ASSERT_EQ(model().bypassDomains(), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    writesBefore = prefs->writes().size();
    Access::clearApplyTrigger(model());
    // runTask drives the coroutine on the fixture's scheduler and hands back its bool result.
    const bool accepted = runTask(scheduler, model().addBypassDomain(QString::fromUtf8(c.input)));
    EXPECT_EQ(accepted, c.accepted);
    // The expected list grows only by `added`; a rejected or already-listed input leaves it as it
    // was.
    expected << c.added;
    EXPECT_EQ(model().bypassDomains(), expected);
    // An unchanged list writes nothing and schedules no apply, even when the input was accepted,
    // as with "EXAMPLE.com/other", whose normal form is already listed.
    if (c.added.isEmpty()) {
      EXPECT_TRUE(newWrites().isEmpty());
      EXPECT_FALSE(trigger().has_value());
    } else {
      // A real change writes the list, then the dirty flag. The reported count is the new length:
      // seven presets plus one added domain give 8, and the later addition gives 9.
      EXPECT_EQ(newWrites(), (QStringList{"bypass_domains", "settings_dirty"}));
      EXPECT_EQ(prefs->getStringList(QStringLiteral("bypass_domains")), expected);
      EXPECT_EQ(trigger(), QStringLiteral("bypass_list"));
      const auto changes = eventsNamed("setting_changed");
      ASSERT_FALSE(changes.empty());
      EXPECT_EQ(changes.back()["fields"]["setting"], "bypass_domains");
      EXPECT_EQ(changes.back()["fields"]["count"], expected.size());
    }
  }
  // The additions that did change the list leave the settings dirty with a push armed.
  EXPECT_TRUE(dirty());
  EXPECT_TRUE(Access::pushArmed(model()));
}

// A preset stays in the list and an unknown domain is ignored; only entries the user added can go.
TEST_F(VpnStateSettingsTest, RemoveBypassDomainKeepsThePresets) {
  startActivated();
  ASSERT_TRUE(runTask(scheduler, model().addBypassDomain(QStringLiteral("example.org"))));
  // Adding a preset again changes nothing, and it still cannot be removed.
  ASSERT_TRUE(runTask(scheduler, model().addBypassDomain(QStringLiteral("openai.com"))));
  // The baseline is taken after both additions, so the removals below are measured on their own.
  writesBefore = prefs->writes().size();
  Access::clearApplyTrigger(model());

  // Removing a preset writes nothing and is reported once as blocked; an unknown domain is dropped
  // with no write and no event.
  run(model().removeBypassDomain(QStringLiteral("openai.com")));
  run(model().removeBypassDomain(QStringLiteral("unknown.net")));
  EXPECT_EQ(model().bypassDomains(), kPresets + QStringList{"example.org"});
  EXPECT_TRUE(newWrites().isEmpty());
  EXPECT_FALSE(trigger().has_value());
  const auto blocked = eventsNamed("bypass_default_remove_blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]["fields"]["domain"], "openai.com");

  // Removing a user entry writes the list and the dirty flag and schedules a bypass_list apply.
  run(model().removeBypassDomain(QStringLiteral("example.org")));
  EXPECT_EQ(model().bypassDomains(), kPresets);
  EXPECT_EQ(prefs->getStringList(QStringLiteral("bypass_domains")), kPresets);
  EXPECT_EQ(newWrites(), (QStringList{"bypass_domains", "settings_dirty"}));
  EXPECT_EQ(trigger(), QStringLiteral("bypass_list"));
}

// -----------------------------------------------------------------------------------------------
// Settings push

TEST_F(VpnStateSettingsTest, ABurstOfChangesGivesOnePushOfTheLastValues) {
  // Changes come 1500 ms apart, and each one restarts a 2000 ms wait; the push leaves exactly 2000
  // ms after the last change and carries the values from that moment.
  startActivated();
  subscriptions->pushAnswer = QStringLiteral("2026-05-01T10:00:00Z");
  run(model().setAiBypass(false));
  scheduler.advance(1500);
  ASSERT_TRUE(runTask(scheduler, model().addBypassDomain(QStringLiteral("example.org"))));
  scheduler.advance(1500);
  run(model().setAiBypass(true));
  scheduler.advance(1999);
  // 1999 ms after the last change nothing has been pushed yet.
  EXPECT_TRUE(subscriptions->pushes.empty());
  scheduler.advance(1);
  scheduler.runUntilIdle();

  ASSERT_EQ(subscriptions->pushes.size(), 1u);
  Json expected = Json::object();
  expected["ai_bypass"] = true;
  expected["bypass_domains"] = Json::array();
  // The body is compared as dumped text, so its keys and list entries must appear in this order:
  // ai_bypass, then the presets followed by the added domain.
  for (const QString& domain : kPresets) expected["bypass_domains"].push_back(domain.toStdString());
  expected["bypass_domains"].push_back("example.org");
  EXPECT_EQ(subscriptions->pushes[0].dump(), expected.dump());
  // A successful push that returns a stamp clears the dirty flag and stores that stamp as
  // settings_synced_at.
  EXPECT_FALSE(dirty());
  EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")),
            QStringLiteral("2026-05-01T10:00:00Z"));
  const auto synced = eventsNamed("settings_synced");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["fields"]["direction"], "push");

  // A further minute brings no push, since nothing has changed since the successful one.
  scheduler.advance(60'000);
  EXPECT_EQ(subscriptions->pushes.size(), 1u);
}

// The first push leaves after 2000 ms and its answer arrives 5000 ms later; the edits in that
// window must end in exactly one more push once the first has answered.
TEST_F(VpnStateSettingsTest, ChangesDuringAPushGiveExactlyOneMorePush) {
  startActivated();
  subscriptions->pushAnswer = QStringLiteral("t1");
  subscriptions->settingsDelayMs = 5000;
  run(model().setAiBypass(false));
  scheduler.advance(2000);  // the first push leaves and waits 5 s for its answer
  ASSERT_EQ(subscriptions->pushes.size(), 1u);
  // The added domain comes 3000 ms after the first change, the ai_bypass change 4500 ms after it.
  scheduler.advance(1000);
  ASSERT_TRUE(runTask(scheduler, model().addBypassDomain(QStringLiteral("mine.net"))));
  scheduler.advance(1500);
  run(model().setAiBypass(true));
  scheduler.advance(2000);  // the second timer fires while the first push is still out
  ASSERT_EQ(subscriptions->pushes.size(), 1u);

  // The first push succeeds, but the panel now holds older settings than ours: still dirty, so
  // a restore cannot overwrite the edits before their own push.
  scheduler.advance(500);
  // The first answer stores its stamp, but the flag stays set because newer local edits still wait
  // for their own push.
  ASSERT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), QStringLiteral("t1"));
  EXPECT_TRUE(dirty());

  subscriptions->pushAnswer = QStringLiteral("t2");
  // The second push leaves at some point in this minute and carries the latest values.
  scheduler.advance(60'000);
  ASSERT_EQ(subscriptions->pushes.size(), 2u);
  EXPECT_EQ(subscriptions->pushes[0]["ai_bypass"], false);
  EXPECT_EQ(subscriptions->pushes[1]["ai_bypass"], true);
  EXPECT_EQ(subscriptions->pushes[1]["bypass_domains"].back(), "mine.net");
  EXPECT_FALSE(dirty());
  EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), QStringLiteral("t2"));
}

// The panel answer carries no stamp until pushAnswer is set, so the first push counts as neither a
// success nor a failure.
TEST_F(VpnStateSettingsTest, DirtyFlagClearsOnlyOnASuccessfulPush) {
  startActivated();
  // The panel answers no time stamp: nothing is synced and nothing retries on its own.
  run(model().setAiBypass(false));
  scheduler.advance(2000);
  scheduler.runUntilIdle();
  ASSERT_EQ(subscriptions->pushes.size(), 1u);
  EXPECT_TRUE(dirty());
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("settings_synced_at")));

  // A failure is logged and reported; still dirty.
  subscriptions->settingsFailure = QStringLiteral("panel down");
  ASSERT_TRUE(runTask(scheduler, model().addBypassDomain(QStringLiteral("example.org"))));
  scheduler.advance(2000);
  scheduler.runUntilIdle();
  ASSERT_EQ(subscriptions->pushes.size(), 2u);
  EXPECT_TRUE(dirty());
  // The failure is logged as "settings push failed: " followed by the exception's text.
  EXPECT_TRUE(logLines().contains(QStringLiteral("settings push failed: Exception: panel down")));
  EXPECT_EQ(eventsNamed("settings_push_failed").size(), 1u);
  EXPECT_TRUE(eventsNamed("settings_synced").empty());

  // Ten minutes bring no retry: only the next change pushes again.
  scheduler.advance(600'000);
  EXPECT_EQ(subscriptions->pushes.size(), 2u);

  // The next change pushes again, and its success clears the flag.
  subscriptions->settingsFailure.reset();
  subscriptions->pushAnswer = QStringLiteral("t2");
  // The dirty flag is still set from the failed push; this change arms a new push, and its success
  // clears the flag.
  run(model().setAiBypass(true));
  scheduler.advance(2000);
  scheduler.runUntilIdle();
  ASSERT_EQ(subscriptions->pushes.size(), 3u);
  EXPECT_FALSE(dirty());
  EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), QStringLiteral("t2"));
}

TEST_F(VpnStateSettingsTest, NoPushWithoutAnActivatedAccount) {
  // Without activate() no push happens, yet the change still sets the dirty flag.
  startModel();  // the built-in subscription address is no account
  subscriptions->pushAnswer = QStringLiteral("t1");
  run(model().setAiBypass(false));
  scheduler.advance(10'000);
  EXPECT_TRUE(subscriptions->pushes.empty());
  EXPECT_TRUE(dirty());
}

// -----------------------------------------------------------------------------------------------
// Settings restore from the panel

TEST_F(VpnStateSettingsTest, RestoreTakesOnlyNewerPanelSettings) {
  // `synced` is seeded before the start and `updatedAt` is the panel's stamp; `taken` says whether
  // the panel's settings replace the local ones.
  struct Case {
    const char* name;
    std::optional<QString> synced;     // stored "settings_synced_at"
    std::optional<QString> updatedAt;  // the panel's stamp
    bool taken;
  };
  // A missing stamp on either side takes the panel's settings. Stamps are compared as text,
  // character by character, so a stored stamp ending in "9" outranks a panel stamp ending in "10"
  // and the panel's settings are refused.
  const Case cases[] = {
      {"newer", "2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z", true},
      {"equal", "2026-02-01T00:00:00Z", "2026-02-01T00:00:00Z", false},
      {"older", "2026-02-01T00:00:00Z", "2026-01-31T23:59:59Z", false},
      {"nothing synced yet", std::nullopt, "2026-01-01T00:00:00Z", true},
      {"no stamp on the panel", "2026-02-01T00:00:00Z", std::nullopt, true},
      // Text order, never parsed: "10" sorts before "9".
      {"text order", "2026-9", "2026-10", false},
  };
  // The restore keeps the panel's entries as they come: "Not Normalised" lands in the list
  // unchanged.
  const QStringList panelDomains{"example.org", "Not Normalised"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new model and empty preferences; the stamp is seeded before the start.
    freshModel();
    if (c.synced) prefs->seed(QStringLiteral("settings_synced_at"), *c.synced);
    startActivated();
    // The panel answers with ai_bypass off, so aiBypass() reads false exactly when the settings
    // were taken.
    subscriptions->panelSettings = SyncedSettings(false, panelDomains, c.updatedAt);

    run(model().restoreSettingsFromServer());
    EXPECT_EQ(model().aiBypass(), !c.taken);
    EXPECT_EQ(model().bypassDomains(), c.taken ? panelDomains : kPresets);
    EXPECT_EQ(prefs->getStringList(QStringLiteral("bypass_domains")).has_value(), c.taken);
    // The stored stamp becomes the panel's only when the settings were taken and the panel gave a
    // stamp; otherwise the seeded value, or nothing, stays.
    EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")),
              c.taken && c.updatedAt ? c.updatedAt : c.synced);
    EXPECT_EQ(trigger(),
              c.taken ? std::optional<QString>(QStringLiteral("settings_restore")) : std::nullopt);
    EXPECT_EQ(newEvents("settings_synced").size(), c.taken ? 1u : 0u);
    // A restore never marks the settings dirty.
    EXPECT_FALSE(dirty());
  }
}

TEST_F(VpnStateSettingsTest, RestoreOfTheSameSettingsSchedulesNoApply) {
  startActivated();
  // The panel holds the same values the model already has, so only its stamp is new.
  subscriptions->panelSettings = SyncedSettings(true, kPresets, QStringLiteral("t1"));
  run(model().restoreSettingsFromServer());
  EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), QStringLiteral("t1"));
  const auto synced = eventsNamed("settings_synced");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["fields"]["direction"], "restore");
  // Nothing changed, so no live apply is scheduled, even though the stamp is stored and the sync
  // is reported.
  EXPECT_FALSE(trigger().has_value());
}

TEST_F(VpnStateSettingsTest, StartUpTakesTheNewerPanelSettings) {
  // The stored stamp sorts before the panel's, so start-up's one read takes the panel's settings.
  prefs->seed(QStringLiteral("settings_synced_at"), QStringLiteral("t1"));
  subscriptions->panelSettings = SyncedSettings(false, {"example.org"}, QStringLiteral("t2"));
  startActivated();
  // The read at start-up finishes in the background, so the scheduler runs until idle before the
  // checks.
  scheduler.runUntilIdle();
  EXPECT_FALSE(model().aiBypass());
  EXPECT_EQ(model().bypassDomains(), QStringList{"example.org"});
  EXPECT_EQ(subscriptions->settingsFetches, 1);
}

// The settings read goes through the real service, whose requests this panel answers with one
// body; subscription documents still come from the fake's table.
QCoro::Task<HttpResponse> panelAnswer(QByteArray body) {
  // Every request gets a 200 status and the same body, ready without any wait.
  HttpResponse response;
  response.statusCode = 200;
  response.body = std::move(body);
  co_return response;
}

// Only fetchSettings goes to the SubscriptionService built here; every other call uses the fake's
// tables.
class PanelSettingsService : public FakeSubscriptionService {
 public:
  PanelSettingsService(Scheduler& scheduler, QByteArray body) : FakeSubscriptionService(scheduler) {
    SubscriptionService::Dependencies deps;
    deps.scheduler = &scheduler;
    // The executor ignores the request and answers with the fixed body.
    deps.executor = [body](HttpRequest) { return panelAnswer(body); };
    deps.loadCaPem = [] { return QByteArray("TEST-CA"); };
    // One pinned address for the host "panel.test", handed to the service with the other
    // dependencies it is built from.
    deps.pinnedAddresses =
        PinnedPanelAddresses{{QStringLiteral("panel.test"), QStringLiteral("127.0.0.1")}};
    panel_ = std::make_unique<SubscriptionService>(std::move(deps));
  }

  QCoro::Task<std::optional<SyncedSettings>> fetchSettings(QString url) override {
    return panel_->fetchSettings(std::move(url));
  }

 private:
  std::unique_ptr<SubscriptionService> panel_;
};

TEST_F(VpnStateSettingsTest, StartUpKeepsTheUsersSettingsWhenThePanelHoldsNone) {
  const struct {
    const char* body;
    bool taken;
  } cases[] = {
      {R"({})", false},
      {R"({"settings":null})", false},
      {R"({"updated_at":"2026-05-01T00:00:00Z"})", false},
      {R"({"settings":"none","updated_at":null})", false},
      // An answer that carries settings is imported as before.
      {R"({"settings":{"ai_bypass":true,"bypass_domains":["x.org"]},"updated_at":"t5"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    freshModel();
    // The new service starts with an empty document table, so both subscription documents are
    // registered again.
    subscriptions = std::make_shared<PanelSettingsService>(scheduler, QByteArray(c.body));
    subscriptions->documents[kSubscriptionUrl] = fixture("direct_minimal.json");
    subscriptions->documents[kXhttpUrl] = fixture("xhttp_minimal.json");
    // The seeded values differ from the defaults, so keeping them and replacing them can be told
    // apart.
    prefs->seed(QStringLiteral("ai_bypass"), false);
    prefs->seed(QStringLiteral("bypass_domains"), QStringList{"example.com"});
    startActivated();
    scheduler.runUntilIdle();

    EXPECT_EQ(model().aiBypass(), c.taken);
    EXPECT_EQ(model().bypassDomains(), c.taken ? QStringList{"x.org"} : QStringList{"example.com"});
    // The stored list always equals the model's list, whichever way the case went.
    EXPECT_EQ(prefs->getStringList(QStringLiteral("bypass_domains")), model().bypassDomains());
    EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")).has_value(), c.taken);
    EXPECT_EQ(newEvents("settings_synced").size(), c.taken ? 1u : 0u);
    EXPECT_EQ(newLogLines().contains(
                  QStringLiteral("settings fetch: the panel holds no settings for this account")),
              !c.taken);
    // Nothing is handed to the engine for an answer that changed nothing.
    scheduler.advance(5000);
    // After five seconds exactly one skipped live-apply event appears for the imported answer, and
    // none for the others.
    EXPECT_EQ(newEvents("config_live_apply_skipped").size(), c.taken ? 1u : 0u);
  }
}

TEST_F(VpnStateSettingsTest, RestoreIsSkippedWhileLocalChangesWait) {
  startActivated();
  // The panel's values differ from the local ones, so a restore that went through would show.
  subscriptions->panelSettings = SyncedSettings(false, {"example.org"}, QStringLiteral("t9"));

  // Dirty before the read: no read at all.
  prefs->seed(QStringLiteral("settings_dirty"), true);
  const int fetchesBefore = subscriptions->settingsFetches;
  run(model().restoreSettingsFromServer());
  EXPECT_EQ(subscriptions->settingsFetches, fetchesBefore);
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("settings restore skipped: local changes not yet pushed")));

  // Dirty by a user edit while the read is out: the answer is dropped.
  prefs->seed(QStringLiteral("settings_dirty"), false);
  subscriptions->settingsDelayMs = 1000;
  // The read is started but not driven to its end; its answer is delayed by 1000 ms.
  auto restoring = observeTask(model().restoreSettingsFromServer());
  scheduler.advance(500);
  // At 500 ms the read is still out; this edit sets the dirty flag before the answer arrives.
  ASSERT_TRUE(runTask(scheduler, model().addBypassDomain(QStringLiteral("mine.net"))));
  // When the answer comes the flag is checked again and the panel's values are dropped.
  driveUntilDone(scheduler, restoring);
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("settings restore skipped after fetch: local changes not yet pushed")));
  EXPECT_TRUE(model().aiBypass());
  EXPECT_EQ(model().bypassDomains(), kPresets + QStringList{"mine.net"});
  EXPECT_TRUE(eventsNamed("settings_synced").empty());
}

// A failing read is logged and reported, and the restore still completes normally for its caller.
TEST_F(VpnStateSettingsTest, RestoreNeverFailsToItsCaller) {
  startActivated();
  subscriptions->settingsFailure = QStringLiteral("boom");
  run(model().restoreSettingsFromServer());
  EXPECT_TRUE(logLines().contains(QStringLiteral("settings restore failed: Exception: boom")));
  const auto failures = eventsNamed("settings_restore_failed");
  ASSERT_EQ(failures.size(), 1u);
  // The event's message is the exception's text alone, without the log line's prefix.
  EXPECT_EQ(failures[0]["message"], "Exception: boom");

  // Without a subscription address there is nothing to ask.
  const int fetchesBefore = subscriptions->settingsFetches;
  // Switching to an empty address leaves no subscription to read; the switch's result is discarded
  // on purpose.
  static_cast<void>(AccountStatePeer::of(model()).switchTo(QString()));
  run(model().restoreSettingsFromServer());
  EXPECT_EQ(subscriptions->settingsFetches, fetchesBefore);
}

// -----------------------------------------------------------------------------------------------
// The subscription's settings object

TEST_F(VpnStateSettingsTest, ImportOfTheSubscriptionsSettingsObject) {
  // `applied` covers the whole path: the values are mirrored, listeners notified once, the sync
  // reported as config_restore and the live apply triggered.
  struct Case {
    const char* name;
    bool dirty;
    std::optional<QString> synced;
    Json settings;
    bool aiBypass;        // expected afterwards
    QStringList domains;  // expected afterwards
    std::optional<QString> syncedAfter;
    bool applied;  // mirrored, notified, reported and handed to the live apply
  };
  // The local list before each import: the presets plus one user entry.
  const QStringList mine = kPresets + QStringList{"mine.net"};
  const Case cases[] = {
      {"newer: both replaced, invalid entries dropped",
       false,
       "2026-01-01",
       Json{{"settings_updated_at", "2026-02-01"},
            {"ai_bypass", false},
            {"bypass_domains", Json{"HTTPS://Org.Example/x", "bad", 42, "corp.example"}}},
       false,
       {"org.example", "corp.example"},
       "2026-02-01",
       true},
      {"equal stamp", false, "2026-02-01",
       Json{{"settings_updated_at", "2026-02-01"}, {"ai_bypass", false}}, true, mine, "2026-02-01",
       false},
      {"older stamp", false, "2026-02-01",
       Json{{"settings_updated_at", "2026-01-01"}, {"bypass_domains", Json::array()}}, true, mine,
       "2026-02-01", false},
      {"local edits not yet pushed", true, std::nullopt,
       Json{{"settings_updated_at", "2027-01-01"}, {"ai_bypass", false}}, true, mine, std::nullopt,
       false},
      {"no stamp", false, std::nullopt, Json{{"ai_bypass", false}}, true, mine, std::nullopt,
       false},
      {"legacy list starts with the presets", false, std::nullopt,
       Json{{"settings_updated_at", "2026-03-01"}, {"custom_bypass_domains", Json{"Legacy.org"}}},
       true, kPresets + QStringList{"legacy.org"}, "2026-03-01", true},
      {"a list wins over the legacy list",
       false,
       std::nullopt,
       Json{{"settings_updated_at", "2026-03-01"},
            {"bypass_domains", Json{"a.org"}},
            {"custom_bypass_domains", Json{"b.org"}}},
       true,
       {"a.org"},
       "2026-03-01",
       true},
      {"nothing changes: only the stamp is kept", false, "2026-01-01",
       Json{{"settings_updated_at", "2026-04-01"},
            {"ai_bypass", true},
            {"bypass_domains", jsonList(mine)}},
       true, mine, "2026-04-01", false},
      {"a non-Boolean ai_bypass is ignored", false, std::nullopt,
       Json{{"settings_updated_at", "2026-04-01"}, {"ai_bypass", "false"}}, true, mine,
       "2026-04-01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshModel();
    // Seeding the list before the start makes the model load "mine" as its list.
    prefs->seed(QStringLiteral("bypass_domains"), mine);
    if (c.synced) prefs->seed(QStringLiteral("settings_synced_at"), *c.synced);
    startActivated();
    // The flag is seeded after the start, so start-up cannot have cleared it.
    if (c.dirty) prefs->seed(QStringLiteral("settings_dirty"), true);
    onNotify([] {});

    Json document = Json::object();
    document["_kivo_settings"] = c.settings;
    run(Access::applyRemoteSettings(model(), document));

    EXPECT_EQ(model().aiBypass(), c.aiBypass);
    EXPECT_EQ(model().bypassDomains(), c.domains);
    // An import that changes nothing leaves ai_bypass unwritten, so a missing key is read as the
    // model's default true.
    EXPECT_EQ(prefs->getBool(QStringLiteral("ai_bypass")).value_or(true), c.aiBypass);
    EXPECT_EQ(prefs->getStringList(QStringLiteral("bypass_domains")), c.domains);
    EXPECT_EQ(prefs->getString(QStringLiteral("settings_synced_at")), c.syncedAfter);
    EXPECT_EQ(notifications, c.applied ? 1 : 0);
    EXPECT_EQ(backend->sharedWrites().isEmpty(), !c.applied);
    EXPECT_EQ(trigger(), c.applied ? std::optional<QString>(QStringLiteral("settings_restore"))
                                   : std::nullopt);
    const auto synced = newEvents("settings_synced");
    ASSERT_EQ(synced.size(), c.applied ? 1u : 0u);
    if (c.applied) {
      EXPECT_EQ(synced[0]["fields"]["direction"], "config_restore");
    }
    // The import neither marks the settings for a push nor pushes.
    EXPECT_EQ(dirty(), c.dirty);
    EXPECT_FALSE(Access::pushArmed(model()));
  }
}

TEST(SettingsSyncHelpers, ImportedBypassDomains) {
  using Json = nlohmann::ordered_json;
  EXPECT_EQ(importedBypassDomains(Json::object()), std::nullopt);
  EXPECT_EQ(importedBypassDomains(Json{{"bypass_domains", "a.org"}}), std::nullopt);
  EXPECT_EQ(importedBypassDomains(Json{{"bypass_domains", Json::array()}}), QStringList{});
  EXPECT_EQ(importedBypassDomains(
                Json{{"bypass_domains", "x"}, {"custom_bypass_domains", Json::array()}}),
            kPresets);
  EXPECT_EQ(importedBypassDomains(Json{{"bypass_domains", Json{"www.A.org", "a.org"}}}),
            (QStringList{"a.org", "a.org"}));
}

// -----------------------------------------------------------------------------------------------
// Shared-settings mirror

TEST_F(VpnStateSettingsTest, MirrorWritesTextsInOrderAndStopsAtTheFirstFailure) {
  startActivated();
  VpnState& s = model();
  // These fields are set directly or through the peers, so nothing is notified or mirrored before
  // the pass below.
  s.selectedServerId = QStringLiteral("de-frankfurt");
  s.bypassMethod = QStringLiteral("xhttp");
  AccountStatePeer::of(s).setUserName(QStringLiteral("Ann"));
  ProtectionTrackerPeer::of(s).setKillSwitch(true);
  ConnectStatePeer::of(s).setManualStop(false);
  RoutingSettingsPeer::of(s).set(RoutingSettings::kRuBypass, false);
  RoutingSettingsPeer::of(s).set(RoutingSettings::kAdBlock, true);
  RoutingSettingsPeer::of(s).setDebugLogging(true);
  run(Access::syncShared(s));
  // Nine texts in a fixed order, each written as key=value, with Booleans written as "true" or
  // "false".
  EXPECT_EQ(
      backend->sharedWrites(),
      (QStringList{"selected_server=de-frankfurt", "bypass_method=xhttp",
                   "subscription_url=" + kSubscriptionUrl, "user_name=Ann", "kill_switch=true",
                   "manual_stop=false", "ru_bypass=false", "ad_block=true", "debug_logging=true"}));

  backend->clearCalls();
  // Only the user_name write fails.
  backend->setReply(QStringLiteral("setSharedDefault/user_name"),
                    Reply::failure(Exception(QStringLiteral("host gone"))));
  run(Access::syncShared(s));
  // user_name is the fourth text, so the pass makes three good writes and the failed one, then
  // stops before the rest.
  EXPECT_EQ(backend->sharedWrites().size(), 4);
  EXPECT_TRUE(
      logLines().contains(QStringLiteral("shared defaults sync failed: Exception: host gone")));
  EXPECT_EQ(eventsNamed("shared_defaults_sync_failed").size(), 1u);
}

// -----------------------------------------------------------------------------------------------
// One-time default reset

TEST_F(VpnStateSettingsTest, DefaultResetRunsOnce) {
  // The server and method go in; the values after the reset and whether anything changed are
  // expected.
  struct Case {
    const char* server;
    const char* method;
    const char* serverAfter;
    const char* methodAfter;
    bool changed;
  };
  // The server "auto" and the other listed legacy server both become the default server, and the
  // method "auto" becomes "direct"; any other server and the method "xhttp" are kept.
  const Case cases[] = {
      {"auto", "auto", "nl-amsterdam", "direct", true},
      {"il-telaviv", "xhttp", "nl-amsterdam", "xhttp", true},
      {"de-frankfurt", "auto", "de-frankfurt", "direct", true},
      {"de-frankfurt", "xhttp", "de-frankfurt", "xhttp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + std::string("/") + c.method);
    freshModel();
    VpnState& s = model();
    s.selectedServerId = QString::fromLatin1(c.server);
    s.bypassMethod = QString::fromLatin1(c.method);
    EXPECT_EQ(runTask(scheduler, Access::migrate(s)), c.changed);
    EXPECT_EQ(s.selectedServerId, c.serverAfter);
    EXPECT_EQ(s.bypassMethod, c.methodAfter);
    // The migration flag is stored in every case, even when nothing changed.
    EXPECT_EQ(prefs->getBool(QStringLiteral("migration_reset_defaults_20260414_grpc")), true);
    // selected_server is written only when the server was changed.
    EXPECT_EQ(prefs->getString(QStringLiteral("selected_server")).has_value(),
              std::string(c.server) != c.serverAfter);
    const QString line = QStringLiteral("reset legacy defaults — server:") + c.server +
                         QStringLiteral("->") + c.serverAfter + QStringLiteral(" method:") +
                         c.method + QStringLiteral("->") + c.methodAfter;
    EXPECT_EQ(newLogLines().contains(line), c.changed);

    // A later start with "auto" chosen again is left alone.
    s.selectedServerId = QStringLiteral("auto");
    s.bypassMethod = QStringLiteral("auto");
    const QStringList writes = prefs->writes();
    EXPECT_FALSE(runTask(scheduler, Access::migrate(s)));
    EXPECT_EQ(s.selectedServerId, "auto");
    EXPECT_EQ(prefs->writes(), writes);
  }
}

// -----------------------------------------------------------------------------------------------
// Preference setters

TEST_F(VpnStateSettingsTest, SetLanguageTakesOnlyANewKnownCode) {
  startActivated();
  onNotify([] {});
  // "de" is not a known code, the empty string is rejected, "RU" does not match because of case,
  // and "ru" is already the current language; none of these writes, calls the backend or notifies.
  for (const char* ignored : {"de", "", "RU", "ru"}) {
    run(model().setLanguage(QString::fromLatin1(ignored)));
  }
  EXPECT_TRUE(newWrites().isEmpty());
  EXPECT_TRUE(backend->calls().empty());
  EXPECT_EQ(notifications, 0);

  // A new known code is stored, mirrored as its single text, notified once and reported once.
  run(model().setLanguage(QStringLiteral("en")));
  EXPECT_EQ(model().appLanguage(), "en");
  EXPECT_EQ(prefs->getString(QStringLiteral("app_language")), QStringLiteral("en"));
  EXPECT_EQ(backend->sharedWrites(), QStringList{"app_language=en"});
  EXPECT_EQ(notifications, 1);
  const auto changes = eventsNamed("setting_changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["fields"]["setting"], "app_language");
  EXPECT_EQ(changes[0]["fields"]["value"], "en");
}

// Both switches go to the host, in the order they were set, and are stored and logged as "old →
// new".
TEST_F(VpnStateSettingsTest, SwitchesTheHostAcceptsAreStoredAndSent) {
  startActivated();
  run(model().setStartOnStartup(true));
  run(model().setMenuBarEnabled(false));
  EXPECT_TRUE(model().startOnStartup());
  EXPECT_FALSE(model().menuBarEnabled());
  EXPECT_EQ(prefs->getBool(QStringLiteral("start_on_startup")), true);
  EXPECT_EQ(prefs->getBool(QStringLiteral("menu_bar_enabled")), false);
  EXPECT_EQ(backend->callNames(), (QStringList{QStringLiteral("setStartOnStartup"),
                                               QStringLiteral("setMenuBarEnabled")}));
  EXPECT_TRUE(logLines().contains(QStringLiteral("startOnStartup: false → true")));
  EXPECT_TRUE(logLines().contains(QStringLiteral("menuBarEnabled: true → false")));
  EXPECT_FALSE(model().error.has_value());
  EXPECT_TRUE(eventsNamed("start_on_startup_native_failed").empty());
}

// The model on the real channel client, against a host on the other end of the messenger.
class HostRefusalTest : public VpnStateSettingsTest {
 protected:
  // The model holds the client, and the client's channel needs the messenger, so the model goes
  // first, then the client, then the host leaves, and only then the base teardown.
  void TearDown() override {
    // The model holds the client, whose channel needs the messenger: both go before it.
    if (state) state->dispose();
    state.reset();
    client.reset();
    host.leave();
    VpnStateSettingsTest::TearDown();
  }

  void startOnHost() {
    activate();
    // The handlers are registered before init(), so the mirror writes and switch calls that init
    // makes are answered true.
    host.on(QStringLiteral("setSharedDefault"), FakeHost::Reply::value(true));
    host.on(QStringLiteral("setStartOnStartup"), FakeHost::Reply::value(true));
    host.on(QStringLiteral("setMenuBarEnabled"), FakeHost::Reply::value(true));
    VpnState::Dependencies deps;
    deps.backend = client;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.probeTransport = probes;
    // A fixed random source keeps every random choice the same from run to run.
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    // init() gets up to 60 000 ms of scheduler time to finish.
    runTask(scheduler, model().init(), 60'000);
    ASSERT_TRUE(model().initialized);
    // The journal mark is set after init, so newEvents() sees only what the switch cases record.
    recordMark = records().size();
  }

  // Members are built in declaration order, so the messenger exists before the host and the client
  // that use it, and is destroyed after them.
  BinaryMessenger messenger{scheduler};
  FakeHost host{messenger};
  std::shared_ptr<SingboxService> client =
      std::make_shared<SingboxService>(messenger.peer(), scheduler);
};

// One host switch under test, with its channel method, its preference key, its model flag, its
// setter and the two fallback texts.
struct HostSwitch {
  const char* name;
  const char* method;  // the channel method of the change; "get" + its rest reads it back
  const char* preference;
  RoutingSettings::Flag field;
  std::function<QCoro::Task<void>(VpnState&, bool)> set;
  const char* refusedWithoutText;  // the client's text for a refusal without a message
  const char* answeredFalse;       // the model's text for an answer other than true
};

// `answer` is the host's reply to the change; `hostValue` is what the host reads back afterwards.
struct RefusalCase {
  const char* name;
  FakeHost::Reply answer;
  std::optional<bool> hostValue;  // what the host reads back; none: it gives no answer
  std::optional<QString> error;   // none: the change was taken
};

// Joins the switch and case names for the trace.
std::string caseName(const HostSwitch& target, const RefusalCase& refusal) {
  return std::string(target.name) + "_" + refusal.name;
}

TEST_F(HostRefusalTest, ARefusedSwitchShowsTheHostsTextAndTheHostsValue) {
  const HostSwitch switches[] = {
      {"start_at_login", "setStartOnStartup", "start_on_startup", RoutingSettings::kStartOnStartup,
       [](VpnState& s, bool v) { return s.setStartOnStartup(v); },
       "Failed to change start at login", "Start at login could not be changed"},
      {"menu_bar", "setMenuBarEnabled", "menu_bar_enabled", RoutingSettings::kMenuBarEnabled,
       [](VpnState& s, bool v) { return s.setMenuBarEnabled(v); },
       "Failed to change the menu-bar item", "The menu-bar item could not be changed"},
  };
  startOnHost();
  for (const HostSwitch& target : switches) {
    // Each switch is requested as the opposite of its current value, so a taken change always
    // differs from a refused one.
    const bool before = RoutingSettingsPeer::of(model()).get(target.field);
    const bool requested = !before;
    const RefusalCase cases[] = {
        {"refused_with_text",
         FakeHost::Reply::error(QStringLiteral("LOGIN_ITEM_ERROR"),
                                QStringLiteral("Start at login requires macOS 13 or later")),
         before, QStringLiteral("Start at login requires macOS 13 or later")},
        // The host reads back a value the model did not expect: the switch shows the host's.
        {"refused_host_differs", FakeHost::Reply::error(QStringLiteral("INVALID_ARGS")), requested,
         QString::fromUtf8(target.refusedWithoutText)},
        {"answered_false_no_readback", FakeHost::Reply::value(false), std::nullopt,
         QString::fromUtf8(target.answeredFalse)},
        {"accepted", FakeHost::Reply::value(true), std::nullopt, std::nullopt},
    };
    for (const RefusalCase& c : cases) {
      SCOPED_TRACE(caseName(target, c));
      // The flag, the preference and the error are reset to `before` for every case, so cases do
      // not carry state into each other.
      RoutingSettingsPeer::of(model()).set(target.field, before);
      prefs->seed(QString::fromUtf8(target.preference), before);
      model().error.reset();
      const QString method = QString::fromUtf8(target.method);
      // "get" plus the method with its leading "set" removed: setStartOnStartup gives
      // getStartOnStartup.
      const QString getter = QStringLiteral("get") + method.mid(3);
      host.on(method, c.answer);
      if (c.hostValue) {
        host.on(getter, FakeHost::Reply::value(*c.hostValue));
      } else {
        // Without a getter handler the host gives no answer to the read-back.
        host.clear(getter);
      }
      int notified = 0;
      const auto token = model().addListener([&] { ++notified; });
      run(target.set(model(), requested));
      scheduler.runUntilIdle();
      model().removeListener(token);

      // A refusal shows what the host read back, or `before` without a read-back; an accepted
      // change shows `requested`. For refused_host_differs the host reads back `requested`, so the
      // switch shows the new value while the error still shows the client's text.
      const bool shown = c.error ? c.hostValue.value_or(before) : requested;
      EXPECT_EQ(model().error, c.error);
      EXPECT_EQ(RoutingSettingsPeer::of(model()).get(target.field), shown);
      EXPECT_EQ(prefs->getBool(QString::fromUtf8(target.preference)), shown);
      // The host is always sent the requested value under "enabled", whatever it answers.
      EXPECT_EQ(host.callsOf(method).back().arguments.toMap().value(QStringLiteral("enabled")),
                requested);
      // Every outcome notifies listeners at least once.
      EXPECT_GE(notified, 1);
    }
  }
  // Start at login reports each of its three refusals from the setter; the menu bar only logs.
  int fromSetter = 0;
  for (const Json& record : newEvents("start_on_startup_native_failed")) {
    fromSetter += record["fields"].value("source", "") == "setter";
  }
  EXPECT_EQ(fromSetter, 3);
}

TEST_F(HostRefusalTest, AMirrorWriteTheHostRefusesStopsTheMirror) {
  startOnHost();
  // Only the ru_bypass write is refused; every other key is stored.
  host.on(QStringLiteral("setSharedDefault"), [](const QVariant& arguments) {
    return arguments.toMap().value(QStringLiteral("key")) == QStringLiteral("ru_bypass")
               ? FakeHost::Reply::error(QStringLiteral("WRITE_FAILED"), QStringLiteral("read-only"))
               : FakeHost::Reply::value(true);
  });
  const int before = host.callCount(QStringLiteral("setSharedDefault"));
  run(Access::syncShared(model()));
  scheduler.runUntilIdle();
  // Seven writes up to the refused one, none after it.
  EXPECT_EQ(host.callCount(QStringLiteral("setSharedDefault")) - before, 7);
  EXPECT_TRUE(newLogLines().contains(
      QStringLiteral("shared defaults sync failed: Exception: the host did not store ru_bypass")));
  EXPECT_EQ(newEvents("shared_defaults_sync_failed").size(), 1u);

  // The language alone: the refusal is reported.
  host.on(QStringLiteral("setSharedDefault"),
          FakeHost::Reply::error(QStringLiteral("WRITE_FAILED"), QStringLiteral("read-only")));
  run(model().setLanguage(QStringLiteral("en")));
  scheduler.runUntilIdle();
  EXPECT_EQ(newEvents("language_native_sync_failed").size(), 1u);
}

TEST_F(VpnStateSettingsTest, DebugLoggingIsMirroredAndApplied) {
  startActivated();
  bool checked = false;
  // When listeners are notified the preference and the mirror are already written, and the live
  // apply is not yet triggered.
  onNotify([&] {
    checked = true;
    EXPECT_EQ(prefs->getBool(QStringLiteral("debug_logging")), true);
    EXPECT_EQ(backend->sharedDefaults[QStringLiteral("debug_logging")], "true");
    EXPECT_FALSE(trigger().has_value());
  });
  run(model().setDebugLogging(true));
  EXPECT_TRUE(checked);
  EXPECT_EQ(trigger(), QStringLiteral("debug_logging"));
  EXPECT_TRUE(logLines().contains(QStringLiteral("debugLogging: false → true")));
  const auto changes = eventsNamed("setting_changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["fields"]["setting"], "debug_logging");
  EXPECT_EQ(changes[0]["fields"]["value"], true);
}

// -----------------------------------------------------------------------------------------------
// The host's debug tail after a connect

TEST_F(VpnStateSettingsTest, AConnectedStatusLogsTheLastLinesOfTheHostsDebugLog) {
  startActivated();
  QStringList lines;
  // Forty lines, sent with blank text before and after them.
  for (int i = 1; i <= 40; ++i) lines << QStringLiteral("line %1").arg(i);
  backend->setReply(
      QStringLiteral("getDebugLogTail"),
      Reply::of(QStringLiteral("\n  ") + lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n")));
  // Counts only tail reads that asked for 65536 bytes.
  const auto tailReads = [this] {
    int count = 0;
    for (const auto& call : backend->calls()) {
      count += call.method == QLatin1String("getDebugLogTail") &&
               call.args.value(QStringLiteral("maxBytes")) == 65536;
    }
    return count;
  };
  // Log lines starting with "NE debug tail:".
  const auto tailLines = [this] {
    return logLines().filter(QRegularExpression(QStringLiteral("^NE debug tail:")));
  };
  // The tail is read 3000 ms after a Started status: none at 2999 ms, one at 3000 ms.
  backend->pushStatus(QStringLiteral("Started"), 2);
  scheduler.advance(2999);
  EXPECT_EQ(tailReads(), 0);
  scheduler.advance(1);
  EXPECT_EQ(tailReads(), 1);
  ASSERT_EQ(tailLines().size(), 1);
  EXPECT_EQ(tailLines()[0],
            QStringLiteral("NE debug tail:\n") + lines.mid(10).join(QLatin1Char('\n')));

  // An empty tail logs nothing.
  backend->setReply(QStringLiteral("getDebugLogTail"), Reply::of(QString()));
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.runUntilIdle();
  backend->pushStatus(QStringLiteral("Started"), 2);
  scheduler.advance(3000);
  EXPECT_EQ(tailReads(), 2);
  EXPECT_EQ(tailLines().size(), 1);
}

// With every preference write failing, each setter catches the failure and shows the exception's
// text in `error` instead of throwing.
TEST_F(VpnStateSettingsTest, PreferenceSettersNeverThrow) {
  startActivated();
  prefs->setFailAllWrites(true, QStringLiteral("disk full"));
  run(model().setLanguage(QStringLiteral("en")));
  // The language stays "ru" because its write failed.
  EXPECT_EQ(model().appLanguage(), "ru");
  EXPECT_EQ(model().error, QStringLiteral("Exception: disk full"));
  model().error.reset();
  run(model().setDebugLogging(true));
  EXPECT_EQ(model().error, QStringLiteral("Exception: disk full"));
  model().error.reset();
  run(model().setMenuBarEnabled(false));
  EXPECT_EQ(model().error, QStringLiteral("Exception: disk full"));
  model().error.reset();
  run(model().setStartOnStartup(true));
  EXPECT_EQ(model().error, QStringLiteral("Exception: disk full"));
}

}  // namespace
}  // namespace kivo
