// The reachability test with the real socket connector against a local server, on real time with
// a short limit. The service always tests port 443, so the connector is pointed at the local
// server's port instead.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QHostAddress>
#include <QTcpServer>
#include <QUdpSocket>
#include <string>
#include <vector>

#include "app/services/diagnostics/diagnostics_service.h"
#include "tests/support/in_memory_preferences.h"

namespace kivo {
namespace {

MethodTestResult testAgainstLocalPort(quint16 port) {
  const TcpConnector real = qtTcpConnector();
  TcpConnector local = [real, port](QString host, quint16, qint64) {
    return real(std::move(host), port, 2000);
  };
  DiagnosticsService service(std::make_shared<InMemoryPreferences>(), Scheduler::main(),
                             std::move(local));
  return QCoro::waitFor(service.testVless(QStringLiteral("127.0.0.1")));
}

TEST(DiagnosticsConnectorLoopback, ConnectsToAListeningServerAndIsRefusedByAClosedPort) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  const quint16 port = server.serverPort();

  const MethodTestResult reached = testAgainstLocalPort(port);
  EXPECT_TRUE(reached.success);
  EXPECT_FALSE(reached.error);
  EXPECT_GE(reached.latencyMs, 0);
  EXPECT_LT(reached.latencyMs, 2000);

  server.close();
  const MethodTestResult refused = testAgainstLocalPort(port);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, QStringLiteral("SocketException: Connection refused"));
  EXPECT_LT(refused.latencyMs, 2000);
}

// The messages of the test failures that `run` causes on this thread, kept from the test itself.
template <typename Run>
std::vector<std::string> failuresDuring(Run run) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    run();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i)
    messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

// Tests send nothing beyond the loopback: the real connector aimed at a public address is refused
// before a packet leaves (as is a datagram), and the test that tried it fails.
TEST(DiagnosticsConnectorLoopback, AnAddressBeyondTheLoopbackFailsTheTestAndSendsNothing) {
  DiagnosticsService service(std::make_shared<InMemoryPreferences>(), Scheduler::main(),
                             qtTcpConnector());
  MethodTestResult result;
  const std::vector<std::string> refused = failuresDuring(
      [&] { result = QCoro::waitFor(service.testVless(QStringLiteral("203.0.113.10"))); });
  ASSERT_FALSE(refused.empty());
  for (const std::string& message : refused) {
    EXPECT_NE(message.find("connect() to 203.0.113.10:443: tests send nothing beyond the loopback"),
              std::string::npos)
        << message;
  }
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, QStringLiteral("SocketException: Network unreachable"));

  QUdpSocket datagram;
  qint64 sent = 0;
  const std::vector<std::string> dropped = failuresDuring(
      [&] { sent = datagram.writeDatagram("x", QHostAddress(QStringLiteral("192.0.2.1")), 53); });
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("192.0.2.1:53: tests send nothing beyond the loopback"),
            std::string::npos)
      << dropped[0];
  EXPECT_EQ(sent, -1);
  // The loopback itself stays open.
  EXPECT_EQ(datagram.writeDatagram("x", QHostAddress::LocalHost, 9), 1);
}

}  // namespace
}  // namespace kivo
