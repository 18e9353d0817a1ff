// The programming window and the trusted keys: --trust on its command line,
// a package refused at load (from the command line and through "Обзор") so
// that no run can start, and a signed package programmed with its signer in
// the log.
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/window_arguments.h"
#include "sim/simulated_product.h"
#include "tests/app/signed_packages.h"
#include "tests/app/window_fixture.h"

namespace pkgflash::test {
namespace {

// Both spellings of the option, "--trust KEY" and "--trust=KEY", add a key, and the keys are kept
// in the order given; the one word that is not an option becomes the package.
TEST(WindowTrustArguments, TakesEveryTrustedKeyAndRefusesOneWithoutAKey) {
  const app::ParsedWindowArguments taken = app::ParseWindowArguments(
      {QStringLiteral("pkgflash-gui"), QStringLiteral("--trust"), QStringLiteral("a.pub"),
       QStringLiteral("--trust=keys"), QStringLiteral("p.pkg")});
  ASSERT_EQ(taken.error, QString());
  EXPECT_EQ(taken.arguments.trust, (QStringList{QStringLiteral("a.pub"), QStringLiteral("keys")}));
  EXPECT_EQ(taken.arguments.package, QStringLiteral("p.pkg"));
  // A bare --trust as the last word and a --trust= with nothing after it are both refused with the
  // same message.
  for (const QString& bad : {QStringLiteral("--trust"), QStringLiteral("--trust=")}) {
    EXPECT_EQ(app::ParseWindowArguments({QStringLiteral("pkgflash-gui"), bad}).error, QStringLiteral("--trust needs a KEY"));
  }
}

// A target id with every byte set to 1; each simulated product here answers for this one target
// only.
const TargetId kMotor = [] { TargetId id; id.fill(1); return id; }();

class WindowTrust : public WindowTest {
 protected:
  // Two keys are made in the scratch folder, but Open trusts only key_, so anything signed with
  // other_ must be refused.
  void SetUp() override {
    WindowTest::SetUp();
    key_ = MakeTestKey(scratch_.path(), "line");
    other_ = MakeTestKey(scratch_.path(), "other");
    // One motor entry of 700 bytes; the signed-package test later expects the flash to hold 700
    // bytes counting up from 0x10.
    package_.Header("product", 1).Entry(1, "motor", 700, 0x10);
  }
  // The window given --trust KEY (and --log LOG) and PACKAGE on its command line.
  void Open(const std::filesystem::path& package, const std::optional<std::filesystem::path>& log = {}) {
    // The arguments are built as parsing would build them and applied to the form, so loading
    // takes the same path as a real command line.
    app::WindowArguments arguments;
    arguments.trust = {PathText(key_.public_key)};
    arguments.package = PathText(package);
    if (log) arguments.log = PathText(*log);
    app::ApplyWindowArguments(*form_, arguments, "test");
  }
  TestKey key_, other_;
  PackageBytes package_;
};

TEST_F(WindowTrust, APackageNotSignedByATrustedKeyIsRefusedWithTheReason) {
  // Signing first and then flipping one bit keeps the signature but no longer matches it; that
  // reason names the trusted signer's fingerprint, not other_'s.
  Bytes altered = Signed(package_.bytes, key_);
  altered[20] ^= 0x01;  // in the header's description
  const struct {
    std::filesystem::path package;
    QString reason;
  } cases[] = {
      {scratch_.Write("unsigned.pkg", package_.bytes), QStringLiteral("Пакет не подписан.")},
      {scratch_.Write("other.pkg", Signed(package_.bytes, other_)),
       QStringLiteral("Пакет подписан ключом, которому здесь не доверяют: ") +
           QString::fromStdString(other_.fingerprint) + QLatin1Char('.')},
      {scratch_.Write("altered.pkg", altered),
       QStringLiteral("Пакет изменён после подписи: подпись ключа ") + QString::fromStdString(key_.fingerprint) +
           QStringLiteral(" не сходится с его содержимым.")},
  };
  // Each case gets its own driver and must raise exactly one box. It must also leave the form with
  // no file name, the bare package label and the run button disabled, so a refused package leaves
  // nothing loaded.
  for (const auto& c : cases) {
    ModalDriver driver(form_.get());
    driver.AcknowledgeMessage();
    Open(c.package);
    ASSERT_TRUE(driver.AllHandled()) << c.package;
    ASSERT_EQ(driver.messages().size(), 1u) << c.package;
    EXPECT_EQ(driver.messages()[0].text, QStringLiteral("Пакет не подписан доверенным ключом\n") + c.reason);
    EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка"));
    EXPECT_EQ(Text("EditFileName"), QString()) << c.package;
    EXPECT_EQ(Text("LabelPkgDesc"), QStringLiteral("Пакет:")) << c.package;
    EXPECT_FALSE(Enabled("ButtonBootCancel")) << c.package;
  }
  // Through "Обзор" as well; a key that cannot be read refuses every package.
  const std::vector<SeenMessage> seen = Load(cases[0].package, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].text.startsWith(QStringLiteral("Пакет не подписан доверенным ключом\n"))) << seen[0].text.toStdString();
  // With an unreadable key in the trusted set, even a package signed by key_ is refused, and the
  // box reports the unreadable key instead of a signature reason.
  form_->TrustKeys({(scratch_.path() / "missing.pub").string()});
  const std::vector<SeenMessage> unreadable = Load(scratch_.Write("signed.pkg", Signed(package_.bytes, key_)), 1);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_TRUE(unreadable[0].text.startsWith(QStringLiteral("Невозможно прочитать доверенный ключ "))) << unreadable[0].text.toStdString();
  EXPECT_FALSE(Enabled("ButtonBootCancel"));
}

// No run starts on a refused package: the product on the port hears nothing.
TEST_F(WindowTrust, TheProductSeesNoProbeAfterAnUnsignedPackage) {
  // The product listens on its own port only so the test can check that nothing reached it.
  sim::SimulatedProduct product(std::vector<TargetId>{kMotor});
  std::string error;
  ASSERT_TRUE(product.Start(&error)) << error;
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  Open(scratch_.Write("unsigned.pkg", package_.bytes));
  ASSERT_TRUE(driver.AllHandled());
  Control<QComboBox>("ComboBoxPort")->setEditText(QString::fromStdString(product.port_path()));
  Control<QPushButton>("ButtonBootCancel")->click();
  // Half a second gives any probe the click might send time to arrive before the product's events
  // are checked.
  QTest::qWait(500);
  EXPECT_FALSE(form_->programming_run().run_active);
  EXPECT_TRUE(product.Events().empty());
}

TEST_F(WindowTrust, ASignedPackageIsProgrammedWithItsSignerInTheLog) {
  sim::SimulatedProduct product(std::vector<TargetId>{kMotor});
  std::string error;
  ASSERT_TRUE(product.Start(&error)) << error;
  const auto log = scratch_.path() / "run.jsonl";
  // The log path is passed with the package, so every record written during the run goes to
  // run.jsonl.
  Open(scratch_.Write("signed.pkg", Signed(package_.bytes, key_)), log);
  ASSERT_TRUE(Enabled("ButtonBootCancel"));
  Control<QComboBox>("ComboBoxPort")->setEditText(QString::fromStdString(product.port_path()));
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  Control<QPushButton>("ButtonBootCancel")->click();
  // The run may take up to 30 seconds to reach its single closing box.
  ASSERT_TRUE(QTest::qWaitFor([&] { return driver.AllHandled(); }, 30000)) << "no end of run";
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, QStringLiteral("Загрузка удачно завершена !"));
  Bytes image(700);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0x10 + i);
  EXPECT_TRUE(product.FlashHoldsImage(kMotor, image));
  const Bytes bytes = ReadFile(log);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  int records = 0;
  // Each line of the log is one JSON record; every record must name the signer's fingerprint, and
  // the lines are counted as they are read.
  for (std::string line; std::getline(in, line); ++records) {
    EXPECT_EQ(nlohmann::json::parse(line).at("package_signer"), key_.fingerprint) << line;
  }
  EXPECT_EQ(records, 2);  // the entry and the product
}

}  // namespace
}  // namespace pkgflash::test
