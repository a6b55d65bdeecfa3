#include "app/services/deployment.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QUrl>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/demo_documents.h"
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
  // The egress proof's address and the stall check's confirmation address.
  ASSERT_GE(deploymentEgressProbeUrls().size(), 2);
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
  // The probes and the privacy check's public services trust the system's roots alone.
  EXPECT_FALSE(kDeploymentEgressProbeTrustsCa);
  EXPECT_TRUE(loadEgressProbeCaPem().isEmpty());
  EXPECT_STREQ(kDeploymentGeoIpHost, "ipwho.is");
  EXPECT_STREQ(kDeploymentDnsLeakHost, "bash.ws");
  EXPECT_FALSE(kDeploymentPrivacyCheckTrustsCa);
  EXPECT_TRUE(loadPrivacyCheckCaPem().isEmpty());
}

TEST(DeploymentTest, DemoDeploymentTrustsTheTestCaAndSaysSo) {
  if (QByteArrayView(kDeploymentName) != "demo") GTEST_SKIP() << "built for " << kDeploymentName;
  EXPECT_STREQ(kDeploymentPanelHost, "panel.test");
  EXPECT_STREQ(kDeploymentPinnedAddress, "127.0.0.1");
  EXPECT_STREQ(kDeploymentTitleSuffix, " (demo)");
  EXPECT_EQ(loadDeploymentCaPem(), TestPanel::testCaPem());
  EXPECT_EQ(loadEgressProbeCaPem(), TestPanel::testCaPem());
  EXPECT_EQ(deploymentEgressProbeUrls(), demo::probeUrls());
  EXPECT_EQ(QString::fromLatin1(kDeploymentGeoIpHost), demo::geoIpHost());
  EXPECT_STREQ(kDeploymentDnsLeakHost, "");
  EXPECT_EQ(loadPrivacyCheckCaPem(), TestPanel::testCaPem());
}

nlohmann::json deploymentFile(const char* name) {
  std::ifstream in(std::string(KIVO_TEST_SUPPORT_DIR "/../../deployment/") + name);
  return nlohmann::json::parse(in);
}

// Whatever this build was made for, the shipped files say what the demo and a default build
// trust, and the demo's probe addresses are where the demo panel program answers them.
TEST(DeploymentFiles, DemoProbesGoToTheDemoPanelAndOnlyTheDemoTrustsTheTestCa) {
  const nlohmann::json demoFile = deploymentFile("demo.json");
  QStringList demoProbes;
  for (const auto& url : demoFile.at("egress_probe_urls")) {
    demoProbes << QString::fromStdString(url.get<std::string>());
  }
  EXPECT_EQ(demoProbes, demo::probeUrls());
  EXPECT_EQ(demoFile.at("egress_probe_trusts_ca"), true);
  EXPECT_EQ(demoFile.at("ca_certificate"), "../tests/support/certs/test-ca.crt");

  EXPECT_EQ(QString::fromStdString(demoFile.at("privacy_check_geo_ip_host")), demo::geoIpHost());
  EXPECT_EQ(demoFile.at("privacy_check_dns_leak_host"), "");
  EXPECT_EQ(demoFile.at("privacy_check_trusts_ca"), true);

  const nlohmann::json defaultFile = deploymentFile("default.json");
  EXPECT_TRUE(defaultFile.at("ca_certificate").is_null());
  EXPECT_EQ(defaultFile.value("egress_probe_trusts_ca", false), false);
  EXPECT_GE(defaultFile.at("egress_probe_urls").size(), 2u);
}

// Every address text in `value` that something dials or asks (a string that reads as an IP
// address, or a URL or host with one), with where it was found.
void collectAddresses(const nlohmann::ordered_json& value, const std::string& at,
                      std::vector<std::pair<std::string, QHostAddress>>& found) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The tunnel's own interface addresses are the device's, never a destination.
      if (it.key() == "inbounds") continue;
      collectAddresses(it.value(), at + "/" + it.key(), found);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      collectAddresses(value[i], at + "/" + std::to_string(i), found);
    }
  } else if (value.is_string()) {
    const QString text = QString::fromStdString(value.get<std::string>());
    QHostAddress address(text);
    if (address.isNull()) address = QHostAddress(QUrl(text).host());
    if (address.isNull()) address = QHostAddress(QUrl(QStringLiteral("https://") + text).host());
    if (!address.isNull()) found.push_back({at, address});
  }
}

// The demo sends nothing beyond the loopback: its deployment's panel, probes and privacy-check
// services, and every server and resolver of its documents, are loopback addresses.
TEST(DeploymentFiles, EveryAddressOfTheDemoIsOnTheLoopback) {
  std::vector<std::pair<std::string, QHostAddress>> found;
  collectAddresses(nlohmann::ordered_json(deploymentFile("demo.json")), "demo.json", found);
  collectAddresses(demo::subscriptionDocument(), "subscription.json", found);
  collectAddresses(demo::xhttpSubscriptionDocument(), "subscription_v2.json", found);
  // The pinned address, two probes, the geo-IP service; two servers and two resolvers in each
  // document.
  EXPECT_GE(found.size(), 12u);
  for (const auto& [where, address] : found) {
    EXPECT_TRUE(address.isLoopback()) << where << ": " << address.toString().toStdString();
  }
}

}  // namespace
}  // namespace kivo
