// The egress probe on loopback: which answers count as getting through, that redirects are not
// followed, and that the production transport trusts only the system's roots.

#include "app/services/egress_probe.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <exception>

#include "engine/errors.h"
#include "tests/support/test_panel.h"

namespace kivo {
namespace {

class EgressProbeTest : public ::testing::Test {
 protected:
  QUrl urlFor(const QString& path) const {
    return QUrl(QStringLiteral("https://panel.test:%1%2").arg(panel.port()).arg(path));
  }

  // The error text of the probe, or an empty text when it got through. QCoro::waitFor never
  // returns from a throwing task, so the failure is caught inside.
  QString probe(QCoro::Task<void> task) {
    QString failure;
    auto run = [&](QCoro::Task<void> probing) -> QCoro::Task<void> {
      try {
        co_await probing;
      } catch (...) {
        failure = errorText(std::current_exception());
      }
    };
    QCoro::waitFor(run(std::move(task)));
    return failure;
  }

  QString probeLoopback(const QString& path) {
    EgressProbeTestRoute route;
    route.extraCaPem = TestPanel::testCaPem();
    route.dialAddress = QStringLiteral("127.0.0.1");
    return probe(probeTunnelEgress(Scheduler::main(), urlFor(path), route));
  }

  TestPanel panel;
};

TEST_F(EgressProbeTest, SuccessAndRedirectGetThroughWithoutFollowing) {
  panel.route("GET", "/", {200, {}, "ok"});
  panel.route("GET", "/moved", TestPanel::redirect("https://elsewhere.test/"));
  EXPECT_EQ(probeLoopback(QStringLiteral("/")), QString());
  EXPECT_EQ(probeLoopback(QStringLiteral("/moved")), QString());
  ASSERT_EQ(panel.requests().size(), 2);
  EXPECT_EQ(panel.requests()[1].path(), "/moved");
  EXPECT_EQ(panel.requests()[1].method, "GET");
}

TEST_F(EgressProbeTest, OtherStatusesFailNamingTheStatusAndTheAddress) {
  EXPECT_EQ(probeLoopback(QStringLiteral("/missing")),
            QStringLiteral("HttpException: Unexpected HTTP status 404, uri = ") +
                urlFor(QStringLiteral("/missing")).toString());
  panel.route("GET", "/broken", {503, {}, "down"});
  EXPECT_TRUE(probeLoopback(QStringLiteral("/broken")).contains("Unexpected HTTP status 503"));
}

TEST_F(EgressProbeTest, AProbeOverItsWholeLimitIsClosedAtOnce) {
  TestPanel::Answer stall{200, {}, QByteArray(4000, 'x')};
  stall.behaviour = TestPanel::Behaviour::StallMidBody;
  stall.stallAfter = 100;
  panel.route("GET", "/slow", stall);
  EgressProbeTestRoute route;
  route.extraCaPem = TestPanel::testCaPem();
  route.dialAddress = QStringLiteral("127.0.0.1");
  route.totalLimitMs = 300;
  // The body limit alone would wait 12 s; the probe's own limit closes the connection.
  EXPECT_EQ(
      probe(probeTunnelEgress(Scheduler::main(), urlFor(QStringLiteral("/slow")), route)),
      QStringLiteral("TimeoutException after 0:00:00.300000: HTTP exchange timed out, uri = ") +
          urlFor(QStringLiteral("/slow")).toString());
}

TEST_F(EgressProbeTest, ProductionTransportTrustsOnlyTheSystemsRoots) {
  panel.route("GET", "/", {200, {}, "ok"});
  HttpEgressProbeTransport transport;
  const QString failure =
      probe(transport.probe(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(panel.port()))));
  EXPECT_TRUE(failure.startsWith(QStringLiteral("CertificateException: ")))
      << failure.toStdString();
}

}  // namespace
}  // namespace kivo
