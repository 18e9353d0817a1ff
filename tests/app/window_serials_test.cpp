// Serial numbers from a store in the main window: each press of
// "Загрузить !" reserves the product's values before anything is sent,
// writes them into the image at their addresses, and the run's end makes
// them used with the product's record, or gives them back.
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <nlohmann/json.hpp>

#include "run/run_texts.h"
#include "sim/simulated_product.h"
#include "store/serial_store.h"
#include "tests/app/window_fixture.h"
#include "tests/support/test_stores.h"

namespace pkgflash::test {
namespace {

using sim::FaultOptions;
using sim::SimulatedProduct;
using store::SerialState;

const TargetId kMotor = [] { TargetId id; id.fill(1); return id; }();
constexpr std::uint64_t kFirstBoard = 100017;
constexpr std::uint32_t kImageSize = 1000;
constexpr std::uint32_t kAddress = 0x10;
const char* const kField = "board:1:0x10:u32le";

// The motor's image as the product must hold it with `value` at kAddress.
Bytes SerializedImage(std::uint64_t value) {
  Bytes image(kImageSize);
  for (std::uint32_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(0x10 + i);
  for (std::uint32_t i = 0; i < 4; ++i) image[kAddress + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return image;
}

class WindowSerials : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    store_ = std::make_unique<TestStore>(StoreKind::Sqlite);
    Expected<std::unique_ptr<store::SerialStore>> opened = store::OpenStore(store_->uri());
    ASSERT_TRUE(opened) << opened.error().message;
    client_ = std::move(*opened);
    ASSERT_TRUE(client_->CreatePool("board", kFirstBoard, kFirstBoard + 99));
  }
  void TearDown() override {
    WindowTest::TearDown();
    product_.reset();
    client_.reset();
    store_.reset();
  }
  void StartProduct(FaultOptions faults = {}) {
    product_ = std::make_unique<SimulatedProduct>(std::vector<TargetId>{kMotor}, faults);
    std::string error;
    ASSERT_TRUE(product_->Start(&error)) << error;
  }
  void LoadForRun() {
    PackageBytes package;
    package.Header("product", 1).Entry(1, "motor", kImageSize, 0x10);
    Load(scratch_.Write("product.pkg", package.bytes));
    ASSERT_TRUE(Enabled("ButtonBootCancel"));
    Control<QComboBox>("ComboBoxPort")->setEditText(QString::fromStdString(product_->port_path()));
  }
  // Presses "Загрузить !" and acknowledges the run's one box; its text.
  QString RunOnce() {
    ModalDriver driver(form_.get());
    driver.AcknowledgeMessage();
    Control<QPushButton>("ButtonBootCancel")->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return driver.AllHandled(); }, 30000)) << "no end of run";
    EXPECT_TRUE(driver.unexpected().isEmpty()) << driver.unexpected().join(QLatin1Char('\n')).toStdString();
    return driver.messages().empty() ? QString() : driver.messages().back().text;
  }
  store::SerialStatus Status(std::uint64_t value) {
    Expected<store::SerialStatus> status = client_->Serial("board", value);
    EXPECT_TRUE(status) << status.error().message;
    return status ? *status : store::SerialStatus{};
  }

  std::unique_ptr<TestStore> store_;
  std::unique_ptr<store::SerialStore> client_;
  std::unique_ptr<SimulatedProduct> product_;
};

TEST_F(WindowSerials, EachRunGivesItsProductTheNextValueInTheFlashAndTheStore) {
  StartProduct();
  {
    ModalDriver quiet(form_.get());  // the store opens without a box
    form_->UseStore(store_->uri(), {kField}, "Ivanova", "9.9.9-test");
  }
  LoadForRun();
  for (std::uint64_t value : {kFirstBoard, kFirstBoard + 1}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(RunOnce(), QStringLiteral("Загрузка удачно завершена !"));
    EXPECT_TRUE(product_->FlashHoldsImage(kMotor, SerializedImage(value)));
    const store::SerialStatus status = Status(value);
    EXPECT_EQ(status.state, SerialState::Used);
    ASSERT_TRUE(status.product_record);
    const nlohmann::json record = nlohmann::json::parse(*status.product_record);
    EXPECT_EQ(record["record"], "product");
    EXPECT_EQ(record["result"], "programmed");
    EXPECT_EQ(record["serials"]["board"], value);
    EXPECT_EQ(record["operator"], "Ivanova");
    EXPECT_EQ(record["port"], product_->port_path());
  }
  EXPECT_EQ(Status(kFirstBoard + 2).state, SerialState::Available);
}

// A store that cannot be opened: its box at the start and at the press,
// and the product hears nothing.
TEST_F(WindowSerials, AStoreThatCannotBeOpenedStartsNoRun) {
  StartProduct();
  const std::string unreachable = "sqlite:" + (scratch_.path() / "no-such-folder" / "store.db").string();
  {
    ModalDriver driver(form_.get());
    driver.AcknowledgeMessage();
    form_->UseStore(unreachable, {kField}, std::nullopt, "9.9.9-test");
    ASSERT_EQ(driver.messages().size(), 1u);
    EXPECT_TRUE(driver.messages()[0].text.startsWith(QStringLiteral("Невозможно открыть базу серийных номеров !\n")))
        << driver.messages()[0].text.toStdString();
    EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  }
  LoadForRun();
  EXPECT_TRUE(RunOnce().startsWith(QStringLiteral("Невозможно открыть базу серийных номеров !\n")));
  EXPECT_FALSE(form_->programming_run().run_active);
  QTest::qWait(300);  // a probe would have gone out after 100 ms
  EXPECT_TRUE(product_->Events().empty());
}

// A bootloader that cannot confirm the image is refused, and the value it
// was to get is available again.
TEST_F(WindowSerials, ARevisionOneProductIsRefusedAndItsValueGoesBack) {
  StartProduct(FaultOptions{.revision = 1});
  {
    ModalDriver quiet(form_.get());
    form_->UseStore(store_->uri(), {kField}, std::nullopt, "9.9.9-test");
  }
  LoadForRun();
  const QString text = RunOnce();
  EXPECT_TRUE(text.contains(QString::fromUtf8(run::kCannotConfirm.data(), run::kCannotConfirm.size()))) << text.toStdString();
  EXPECT_EQ(Status(kFirstBoard).state, SerialState::Available);
  for (const sim::ReceivedEvent& event : product_->Events()) EXPECT_NE(event.kind, sim::ReceivedEvent::Kind::kWriteBlock);
}

// A field the package cannot take: the package is refused in a box.
TEST_F(WindowSerials, AFieldThePackageCannotTakeRefusesThePackage) {
  {
    ModalDriver quiet(form_.get());
    form_->UseStore(store_->uri(), {"board:2:0:u32le"}, std::nullopt, "9.9.9-test");
  }
  PackageBytes package;
  package.Header("product", 1).Entry(1, "motor", kImageSize, 0x10);
  const std::vector<SeenMessage> boxes = Load(scratch_.Write("product.pkg", package.bytes), 1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Поле серийного номера не подходит к пакету !\n"))) << boxes[0].text.toStdString();
  EXPECT_FALSE(Enabled("ButtonBootCancel"));
}

}  // namespace
}  // namespace pkgflash::test
