// The egress probe on loopback: which answers count as getting through, that redirects are not
// followed, and which certificates the production transport accepts.

#include "app/services/egress_probe.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <exception>
#include <memory>
#include <string>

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
    EgressProbeRoute route;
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
  EgressProbeRoute route;
  route.extraCaPem = TestPanel::testCaPem();
  route.dialAddress = QStringLiteral("127.0.0.1");
  route.totalLimitMs = 300;
  // The body limit alone would wait 12 s; the probe's own limit closes the connection.
  EXPECT_EQ(
      probe(probeTunnelEgress(Scheduler::main(), urlFor(QStringLiteral("/slow")), route)),
      QStringLiteral("TimeoutException after 0:00:00.300000: HTTP exchange timed out, uri = ") +
          urlFor(QStringLiteral("/slow")).toString());
}

// The production transport at https://127.0.0.1:<port>/ against each test certificate. The
// default deployment trusts the system's roots only, so the test CA's leaves fail there; a
// transport that trusts the test CA (as the demo deployment's does) accepts the leaf whose names
// hold the address and still refuses one made out for host names only.
struct TrustCase {
  const char* name;
  TestPanel::Certificate certificate;
  bool trustsTestCa;
  bool getsThrough;
};

class EgressProbeTrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(EgressProbeTrustTest, AcceptsOnlyACertificateForTheAddressFromATrustedCa) {
  const TrustCase& c = GetParam();
  TestPanel endpoint(c.certificate, Scheduler::main(), {0});
  endpoint.route("GET", "/", {200, {}, "ok"});
  auto transport = c.trustsTestCa ? std::make_unique<HttpEgressProbeTransport>(
                                        Scheduler::main(), TestPanel::testCaPem())
                                  : std::make_unique<HttpEgressProbeTransport>();
  QString failure;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await transport->probe(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(endpoint.port())));
    } catch (...) {
      failure = errorText(std::current_exception());
    }
  };
  QCoro::waitFor(run());
  if (c.getsThrough) {
    EXPECT_EQ(failure, QString());
    EXPECT_EQ(endpoint.requests().size(), 1);
  } else {
    EXPECT_TRUE(failure.startsWith(QStringLiteral("CertificateException: ")))
        << failure.toStdString();
    EXPECT_TRUE(endpoint.requests().isEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, EgressProbeTrustTest,
    ::testing::Values(
        TrustCase{"AddressLeafWithSystemRootsOnly", TestPanel::Certificate::Probe, false, false},
        TrustCase{"AddressLeafWithTheTestCa", TestPanel::Certificate::Probe, true, true},
        TrustCase{"HostNameLeafWithTheTestCa", TestPanel::Certificate::Panel, true, false},
        TrustCase{"HostNameLeafWithSystemRootsOnly", TestPanel::Certificate::Panel, false, false},
        TrustCase{"SelfSignedLeafWithTheTestCa", TestPanel::Certificate::Rogue, true, false}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo
