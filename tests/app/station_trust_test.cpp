// The station's window and the trusted keys: --trust and --package-sha256 on
// its command line, packages refused in the start dialog before any port is
// opened, and a signed package programmed with its signer in the log.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include "app/station/start_dialog.h"
#include "app/station/station_setup.h"
#include "digest/sha256.h"
#include "sim/simulated_product.h"
#include "tests/app/modal_driver.h"
#include "tests/app/signed_packages.h"
#include "tests/app/station_fixture.h"

namespace pkgflash::test {
namespace {

using app::station_window::LoadStationPackage;
using app::station_window::ParseStationArguments;
using app::station_window::StationRequest;

// --trust may repeat and keeps its order; --package-sha256 takes 64 hex digits, here upper case.
// Each refused case is a usage error: a missing value, an empty key, a digest too short, and 64
// characters ending in the non-hex g.
TEST(StationTrustArguments, TakeKeysAndADigestAndRefuseBadOnes) {
  const std::string digest(64, 'A');
  const Expected<StationRequest> request =
      ParseStationArguments({"rack.pkg", "--trust", "a.pub", "--trust", "keys", "--package-sha256", digest});
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->admission.trust, (std::vector<std::string>{"a.pub", "keys"}));
  EXPECT_EQ(request->admission.package_sha256, digest);
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"--trust"}, {"--trust", ""}, {"--package-sha256"}, {"--package-sha256", "abc"},
           {"--package-sha256", std::string(63, 'a') + "g"}}) {
    const Expected<StationRequest> bad = ParseStationArguments(refused);
    ASSERT_FALSE(bad) << refused.back();
    EXPECT_EQ(bad.error().kind, ErrorKind::Usage) << refused.back();
  }
}

// Two test keys, and one single-entry package written twice: unsigned, and signed by the key named
// line.
class StationTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MakeTestKey(scratch_.path(), "line");
    other_ = MakeTestKey(scratch_.path(), "other");
    package_.Header("rack product", 1).Entry(1, "motor", 300, 1);
    unsigned_ = scratch_.Write("unsigned.pkg", package_.bytes);
    signed_ = scratch_.Write("signed.pkg", Signed(package_.bytes, key_));
  }
  ScratchDir scratch_;
  TestKey key_, other_;
  PackageBytes package_;
  std::filesystem::path unsigned_, signed_;
};

// What the station's boxes say of a package it refuses, in Russian with the reason.
TEST_F(StationTrust, RefusedPackagesSayWhyInRussian) {
  // The index is the unsigned package's last byte, so the flip changes the signed content and the
  // signature must fail as altered.
  Bytes altered = Signed(package_.bytes, key_);
  altered[package_.bytes.size() - 1] ^= 0x01;  // the last byte of the image
  const auto altered_path = scratch_.Write("altered.pkg", altered);
  const auto by_other = scratch_.Write("other.pkg", Signed(package_.bytes, other_));
  const std::string trusted = key_.public_key.string();
  const std::string signed_sha = Sha256Hex(ReadFile(signed_)).value_or("");
  struct Case {
    std::filesystem::path package;
    trust::AdmissionOptions admission;
    ErrorKind kind;
    std::string notice;  // the box's text starts with it
  };
  // Each notice holds the general refusal on its first line and the reason on the second; the
  // digest case's text goes on with the package's actual digest, so only a prefix is compared. An
  // unreadable key file is a usage error, not Untrusted.
  const std::vector<Case> cases = {
      {unsigned_, {{trusted}, {}}, ErrorKind::Untrusted, "Пакет не подписан доверенным ключом\nПакет не подписан."},
      {by_other, {{trusted}, {}}, ErrorKind::Untrusted,
       "Пакет не подписан доверенным ключом\nПакет подписан ключом, которому здесь не доверяют: " + other_.fingerprint},
      {altered_path, {{trusted}, {}}, ErrorKind::Untrusted,
       "Пакет не подписан доверенным ключом\nПакет изменён после подписи: подпись ключа " + key_.fingerprint},
      {unsigned_, {{}, signed_sha}, ErrorKind::Untrusted, "Это не тот пакет, что задан его SHA-256 !\nSHA-256 пакета: "},
      {signed_, {{(scratch_.path() / "missing.pub").string()}, {}}, ErrorKind::Usage,
       "Невозможно прочитать доверенный ключ " + (scratch_.path() / "missing.pub").string() + " !"},
  };
  for (const Case& c : cases) {
    const auto loaded = LoadStationPackage(c.package.string(), c.admission);
    ASSERT_FALSE(loaded) << c.notice;
    EXPECT_EQ(loaded.error().kind, c.kind) << c.notice;
    const QString text = app::station_window::ErrorText(loaded.error());
    EXPECT_TRUE(text.startsWith(QString::fromStdString(c.notice))) << text.toStdString();
  }
  // Admitted by its key and by its digest, in any letter case.
  std::string upper = signed_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto admitted = LoadStationPackage(signed_.string(), {{trusted}, upper});
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(admitted->signer, key_.fingerprint);
  EXPECT_EQ(admitted->sha256, signed_sha);
}

// The command line's package, refused for its signature: the box says so at
// "Начать", the dialog stays, and the product on the port hears nothing.
TEST_F(StationTrust, TheStartDialogRefusesAnUnsignedPackageBeforeAnyPortIsOpened) {
  // The product is listening on its pseudo-terminal before the dialog opens, so any write made at
  // Start would be seen as an event.
  QStandardPaths::setTestModeEnabled(true);
  QSettings settings(QString::fromStdString((scratch_.path() / "settings.ini").string()), QSettings::IniFormat);
  sim::SimulatedProduct product(std::vector<TargetId>{TargetId{}});
  std::string error;
  ASSERT_TRUE(product.Start(&error)) << error;
  StationRequest request;
  request.package = unsigned_.string();
  request.ports = {product.port_path()};
  request.log = (scratch_.path() / "station.jsonl").string();
  request.admission.trust = {key_.public_key.string()};
  app::station_window::StartDialog dialog(request, settings, {});
  dialog.show();
  ModalDriver driver(&dialog);
  driver.AcknowledgeMessage();
  dialog.findChild<QPushButton*>(QStringLiteral("ButtonStart"))->click();
  ASSERT_TRUE(driver.AllHandled());
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, QStringLiteral("Пакет не подписан доверенным ключом\nПакет не подписан."));
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  // A short wait lets stray traffic arrive; an empty event list shows the port was not written to
  // after the refusal.
  QTest::qWait(300);
  EXPECT_TRUE(product.Events().empty());
}

// signing_key_ and admission_ are set before StartProducts and OpenWindow so the fixture's package
// is signed by that key and admitted by it; every log record, not only product records, must name
// the signer.
TEST_F(StationWindowTest, ASignedPackageIsProgrammedWithItsSignerInTheLog) {
  signing_key_ = MakeTestKey(scratch_.path(), "line");
  admission_.trust = {signing_key_->public_key.string()};
  StartProducts(1);
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return AllTiles(QStringLiteral("ГОДЕН")); }, 20000)) << State(0).toStdString();
  EXPECT_TRUE(products_[0]->FlashHoldsImage(kMotor, motor_image_));
  const std::vector<nlohmann::json> records = LogRecords();
  ASSERT_FALSE(records.empty());
  for (const nlohmann::json& record : records) {
    EXPECT_EQ(record.value("package_signer", ""), signing_key_->fingerprint) << record.dump();
  }
}

}  // namespace
}  // namespace pkgflash::test
