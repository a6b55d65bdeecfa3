// The reachability test with the real socket connector against a local server, on real time with
// a short limit. The service always tests port 443, so the connector is pointed at the local
// server's port instead.

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QHostAddress>
#include <QTcpServer>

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

}  // namespace
}  // namespace kivo
