// Storage calls sent back to back through the real method channel, with the host's own file work
// (no inline stand-in): once everything has settled, the configuration file and the shared keys
// agree with each other and with the last call, and every reader saw the calls before it.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <iostream>
#include <optional>
#include <vector>

#include "host/vpn_manager.h"
#include "platform/dispatch/serial_queue.h"
#include "tests/host/host_fixture.h"

namespace kivo::testing {
namespace {

enum class Op { Save, Clear, SetXray, GetConfig, GetXray };

const char* name(Op op) {
  switch (op) {
    case Op::Save:
      return "saveConfig";
    case Op::Clear:
      return "clearRuntimeState";
    case Op::SetXray:
      return "setSharedDefault(xray_config)";
    case Op::GetConfig:
      return "getConfig";
    case Op::GetXray:
      return "getSharedDefault(xray_config)";
  }
  return "?";
}

struct Step {
  Op op;
  QString text;  // the configuration saved or the value set
};

// A stored text for a failure message: its length and start, or "none".
std::string shown(const std::optional<QString>& text) {
  if (!text) return "none";
  return std::to_string(text->size()) + " characters: " + text->left(48).toStdString();
}
std::string shown(const QVariant& value) {
  return value.typeId() == QMetaType::QString ? shown(std::optional(value.toString()))
                                              : value.toString().toStdString();
}

// What the group holds after the calls so far, as the last call of each kind left it.
struct Model {
  std::optional<QString> config;
  std::optional<QString> xray;
};

class StorageOrderTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(QDir().mkpath(dir.filePath("group")));
    container = QFileInfo(dir.filePath("group")).canonicalFilePath();
    ASSERT_TRUE(QDir().mkpath(dir.filePath("tmp")));

    VPNManagerDependencies deps;
    deps.scheduler = &scheduler;
    deps.sharedDefaults = shared;
    deps.statusBar = statusBar.get();
    deps.makePathMonitor = [] { return std::unique_ptr<PathMonitor>(); };
    deps.groupContainer = [this]() -> std::optional<QString> { return container; };
    deps.engineTemporaryDirectory = dir.filePath("tmp");
    // runFileWork stays the production one: the point is its ordering.
    manager = VPNManager::registerWith(registry.registrarFor(QStringLiteral("VPNManager")), deps);
  }

  // Sends every step before any answer can arrive, then lets the host's file work and the main
  // loop run until all are answered; checks each answer against the model as it stood at its call.
  void run(const std::vector<Step>& steps, const QString& trace) {
    MethodChannel channel(messenger.peer(), VPNManager::kMethodChannel);
    std::vector<TaskObserver<QVariant>> answers;
    std::vector<QVariant> expected;
    Model model = state;
    for (const Step& step : steps) {
      switch (step.op) {
        case Op::Save:
          answers.push_back(
              observeTask(channel.invokeMethod("saveConfig", QVariantMap{{"config", step.text}})));
          expected.push_back(true);
          model.config = step.text;
          break;
        case Op::Clear:
          answers.push_back(observeTask(channel.invokeMethod("clearRuntimeState")));
          expected.push_back(true);
          model = {};
          break;
        case Op::SetXray:
          answers.push_back(observeTask(channel.invokeMethod(
              "setSharedDefault", QVariantMap{{"key", "xray_config"}, {"value", step.text}})));
          expected.push_back(true);
          model.xray = step.text;
          break;
        case Op::GetConfig:
          answers.push_back(observeTask(channel.invokeMethod("getConfig")));
          expected.push_back(model.config.value_or("{}"));
          break;
        case Op::GetXray:
          answers.push_back(observeTask(
              channel.invokeMethod("getSharedDefault", QVariantMap{{"key", "xray_config"}})));
          expected.push_back(model.xray.value_or(QString()));
          break;
      }
    }
    state = model;
    settle(answers);

    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(trace.toStdString() + " step " + std::to_string(i) + " " + name(steps[i].op));
      ASSERT_TRUE(answers[i].isDone());
      ASSERT_TRUE(answers[i].hasValue()) << answers[i].errorText().toStdString();
      EXPECT_TRUE(answers[i].value() == expected[i])
          << "answered " << shown(answers[i].value()) << ", expected " << shown(expected[i]);
    }
    SCOPED_TRACE(trace.toStdString());
    const QString file = container + "/sing-box/config.json";
    if (state.config) {
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the file is missing";
      const QString stored = QString::fromUtf8(f.readAll());
      EXPECT_TRUE(stored == *state.config)
          << "file " << shown(std::optional(stored)) << ", last call " << shown(state.config);
    } else {
      EXPECT_FALSE(QFileInfo::exists(file)) << "the file is still there";
    }
    const auto key = shared->string("singbox_config");
    EXPECT_TRUE(key == state.config)
        << "key " << shown(key) << ", last call " << shown(state.config);
    const auto xray = shared->string("xray_config");
    EXPECT_TRUE(xray == state.xray)
        << "xray_config " << shown(xray) << ", last call " << shown(state.xray);
  }

  // Until every call is answered: the host's file work drained, then the main loop.
  void settle(const std::vector<TaskObserver<QVariant>>& answers) {
    for (int round = 0; round < 1000; ++round) {
      manager->fileWorkQueue().flush();
      scheduler.runUntilIdle();
      bool all = true;
      for (const auto& answer : answers) all = all && answer.isDone();
      if (all && !scheduler.hasPostedWork()) return;
    }
  }

  static std::vector<Step> randomSteps(QRandomGenerator& random, int round) {
    std::vector<Step> steps;
    const int count = 2 + int(random.bounded(6));
    for (int i = 0; i < count; ++i) {
      const auto op = static_cast<Op>(random.bounded(5));
      QString text;
      if (op == Op::Save || op == Op::SetXray) {
        // Sizes differ widely so that slow and fast writes overlap.
        const int pad = random.bounded(4) == 0 ? int(random.bounded(200'000)) : 0;
        text = QStringLiteral(R"({"round":%1,"step":%2,"pad":"%3"})")
                   .arg(round)
                   .arg(i)
                   .arg(QString(pad, QLatin1Char('x')));
      }
      steps.push_back({op, text});
    }
    return steps;
  }

  void runSeed(quint32 seed, int rounds) {
    QRandomGenerator random(seed);
    for (int round = 0; round < rounds; ++round) {
      run(randomSteps(random, round), QStringLiteral("seed %1 round %2").arg(seed).arg(round));
      if (HasFatalFailure() || HasNonfatalFailure()) {
        ADD_FAILURE() << "replay with KIVO_STORAGE_SEED=" << seed;
        return;
      }
    }
  }

  QString container;
  Model state;
};

QString config(int n) { return QStringLiteral(R"({"config":%1})").arg(n); }

// Small sequences that once went wrong, kept by name.
TEST_F(StorageOrderTest, NamedSequences) {
  const QString big = QStringLiteral(R"({"pad":"%1"})").arg(QString(300'000, QLatin1Char('x')));
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two saves, the first one slow", {{Op::Save, big}, {Op::Save, config(2)}}},
      {"clear then save", {{Op::Save, config(1)}, {Op::Clear, {}}, {Op::Save, config(3)}}},
      {"save then clear", {{Op::Save, big}, {Op::Clear, {}}}},
      {"clear then a shared setting", {{Op::SetXray, "a"}, {Op::Clear, {}}, {Op::SetXray, "b"}}},
      {"reads after writes",
       {{Op::Save, big}, {Op::GetConfig, {}}, {Op::SetXray, "c"}, {Op::GetXray, {}}}},
  };
  for (const auto& c : cases) run(c.steps, c.name);
}

// Seeded sequences: a fixed set on every run and one fresh seed, printed for replay;
// KIVO_STORAGE_SEED=<n> runs that seed alone, longer.
TEST_F(StorageOrderTest, SeededSequencesSettleOnTheLastCall) {
  bool ok = false;
  const quint32 replay = qEnvironmentVariable("KIVO_STORAGE_SEED").toUInt(&ok);
  if (ok) {
    runSeed(replay, 200);
    return;
  }
  for (quint32 seed : {1u, 2u, 3u, 4u, 5u}) runSeed(seed, 30);
  const quint32 fresh = QRandomGenerator::global()->generate();
  std::cout << "storage order: fresh seed " << fresh << " (KIVO_STORAGE_SEED=" << fresh
            << " replays it)\n";
  runSeed(fresh, 30);
}

}  // namespace
}  // namespace kivo::testing
