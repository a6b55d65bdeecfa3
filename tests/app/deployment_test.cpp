#include "app/services/deployment.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QUrl>

#include "tests/support/test_panel.h"

namespace kivo {
namespace {

bool isDocumentationAddress(const QString& text) {
  const QHostAddress address(text);
  for (const char* subnet : {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}) {
    if (address.isInSubnet(QHostAddress::parseSubnet(QString::fromLatin1(subnet)))) return true;
  }
  return false;
}

TEST(DeploymentTest, ValuesAreWellFormed) {
  EXPECT_EQ(QHostAddress(QString::fromLatin1(kDeploymentPinnedAddress)).protocol(),
            QAbstractSocket::IPv4Protocol);
  const QUrl subscription(QString::fromLatin1(kDeploymentSubscriptionUrl));
  EXPECT_EQ(subscription.scheme(), "https");
  EXPECT_EQ(subscription.host(), QString::fromLatin1(kDeploymentPanelHost));
  EXPECT_TRUE(subscription.path().endsWith("/subs/config.json"));
  ASSERT_FALSE(deploymentEgressProbeUrls().isEmpty());
  for (const QString& probe : deploymentEgressProbeUrls()) {
    const QUrl url(probe, QUrl::StrictMode);
    EXPECT_TRUE(url.isValid() && url.scheme() == "https") << probe.toStdString();
  }
}

TEST(DeploymentTest, DefaultDeploymentUsesReservedNamesAndShipsNoCa) {
  if (QByteArrayView(kDeploymentName) != "default") GTEST_SKIP() << "built for " << kDeploymentName;
  for (const char* host : {kDeploymentPanelHost, kDeploymentWebHost}) {
    EXPECT_TRUE(QByteArrayView(host).endsWith(".example.net")) << host;
  }
  EXPECT_TRUE(isDocumentationAddress(QString::fromLatin1(kDeploymentPinnedAddress)));
  for (const QString& probe : deploymentEgressProbeUrls()) {
    EXPECT_TRUE(isDocumentationAddress(QUrl(probe).host())) << probe.toStdString();
  }
  EXPECT_STREQ(kDeploymentTitleSuffix, "");
  EXPECT_FALSE(kDeploymentHasExtraCa);
  EXPECT_TRUE(loadDeploymentCaPem().isEmpty());
}

TEST(DeploymentTest, DemoDeploymentTrustsTheTestCaAndSaysSo) {
  if (QByteArrayView(kDeploymentName) != "demo") GTEST_SKIP() << "built for " << kDeploymentName;
  EXPECT_STREQ(kDeploymentPanelHost, "panel.test");
  EXPECT_STREQ(kDeploymentPinnedAddress, "127.0.0.1");
  EXPECT_STREQ(kDeploymentTitleSuffix, " (demo)");
  EXPECT_EQ(loadDeploymentCaPem(), TestPanel::testCaPem());
}

}  // namespace
}  // namespace kivo
