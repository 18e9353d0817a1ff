// Both windows built with a machine-wide folder of trusted keys of their own
// (tests/app/CMakeLists.txt): a key in it is in force without --trust.
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/station/station_setup.h"
#include "sim/simulated_product.h"
#include "tests/app/signed_packages.h"
#include "tests/app/window_fixture.h"

namespace pkgflash::test {
namespace {

// The folder both windows read their machine-wide keys from; the test empties and refills it, so
// nothing else may rely on its contents.
const std::filesystem::path kMachineFolder = PKGFLASH_TEST_MACHINE_KEYS;

using MachinePolicy = WindowTest;

// One copied public key must decide both loaders the same way: the main window (its message and
// start button) and the station window's loader.
TEST_F(MachinePolicy, AKeyInTheMachineFolderIsInForceInBothWindowsWithoutTrust) {
  const TestKey key = MakeTestKey(scratch_.path(), "line");
  PackageBytes package;
  package.Header("product", 1).Entry(1, "motor", 300, 0x10);
  const auto unsigned_path = scratch_.Write("unsigned.pkg", package.bytes);
  const auto signed_path = scratch_.Write("signed.pkg", Signed(package.bytes, key));
  // Starting from an empty folder keeps a key left by an earlier run from changing the outcome;
  // afterwards the folder holds this one key alone.
  std::filesystem::remove_all(kMachineFolder);
  std::filesystem::create_directories(kMachineFolder);
  std::filesystem::copy_file(key.public_key, kMachineFolder / "line.pub");

  TargetId motor;
  motor.fill(1);
  sim::SimulatedProduct product(std::vector<TargetId>{motor});
  std::string error;
  ASSERT_TRUE(product.Start(&error)) << error;
  // The unsigned package is refused with a single message whose text names the folder in full.
  const std::vector<SeenMessage> seen = Load(unsigned_path, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, QStringLiteral("Пакет не подписан доверенным ключом\nПакет не подписан.\n"
                                         "На этом компьютере принимаются только пакеты, подписанные ключом из папки ") +
                              QString::fromStdString(kMachineFolder.string()) + QLatin1Char('.'));
  // A click on the disabled start button, with a real port entered, must reach no product: after
  // 300 ms the simulated product has recorded no event.
  EXPECT_FALSE(Enabled("ButtonBootCancel"));
  Control<QComboBox>("ComboBoxPort")->setEditText(QString::fromStdString(product.port_path()));
  Control<QPushButton>("ButtonBootCancel")->click();
  QTest::qWait(300);
  EXPECT_TRUE(product.Events().empty());
  // The package signed by the folder's key loads with no message and enables the start.
  EXPECT_TRUE(Load(signed_path).empty());
  EXPECT_TRUE(Enabled("ButtonBootCancel"));

  // The station loader refuses with an error of kind Untrusted whose notice names the same folder.
  const auto refused = app::station_window::LoadStationPackage(unsigned_path.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Untrusted);
  EXPECT_NE(refused.error().notice.find(kMachineFolder.string()), std::string::npos) << refused.error().notice;
  const auto admitted = app::station_window::LoadStationPackage(signed_path.string());
  ASSERT_TRUE(admitted) << admitted.error().message;
  // The admitted package carries the fingerprint of the key that signed it.
  EXPECT_EQ(admitted->signer, key.fingerprint);

  // An empty folder holds no policy.
  std::filesystem::remove_all(kMachineFolder);
  // With the folder gone, both loaders take the unsigned package without a message.
  EXPECT_TRUE(Load(unsigned_path).empty());
  EXPECT_TRUE(app::station_window::LoadStationPackage(unsigned_path.string()));
}

}  // namespace
}  // namespace pkgflash::test
