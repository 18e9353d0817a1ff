// The station's window over four simulated products on real pseudo-terminals:
// every product good, one that never acknowledges a block, a product taken
// out and another put in, a port lost mid-run, "Стоп" during runs, and a log
// that cannot be written.
#include <QPushButton>
#include <QTest>
#include <set>

#include "app/station/tile_texts.h"
#include "digest/sha256.h"
#include "tests/app/modal_driver.h"
#include "tests/app/screenshots.h"
#include "tests/app/station_fixture.h"

namespace pkgflash::test {
namespace {

using app::station_window::TileColour;
using namespace std::chrono_literals;

// Slow enough that a run can be seen, and stopped, while it goes on.
sim::FaultOptions SlowFlash(std::chrono::microseconds per_block) {
  sim::FaultOptions faults;
  faults.flash_write_time = per_block;
  return faults;
}

std::multiset<std::string> Results(const std::vector<nlohmann::json>& records) {
  std::multiset<std::string> results;
  for (const nlohmann::json& record : records) results.insert(record.value("result", ""));
  return results;
}

nlohmann::json RecordOf(const std::vector<nlohmann::json>& records, const std::string& port) {
  for (const nlohmann::json& record : records) {
    if (record.value("port", "") == port) return record;
  }
  return {};
}

TEST_F(StationWindowTest, ProgramsFourProductsAndShowsEachGood) {
  StartProducts(4, [](std::size_t) { return SlowFlash(30ms); });
  OpenWindow();
  EXPECT_EQ(Label("LabelPackage"), QStringLiteral("Пакет: rack product"));
  const Bytes file = ReadFile(scratch_.path() / "product.pkg");
  const std::string sha = Sha256Hex(file).value_or("");
  EXPECT_EQ(Label("LabelDigest"), QStringLiteral("SHA-256: ") + QString::fromStdString(sha.substr(0, 12)));
  EXPECT_EQ(Label("LabelLog"), QStringLiteral("Журнал: ") + QString::fromStdString(log_path_.string()));
  EXPECT_EQ(Label("LabelTotals"), QStringLiteral("Годен: 0   Брак: 0"));

  ASSERT_TRUE(WaitFor([&] { return window_->station().status(0).entry_percent > 0; }, 10000));
  EXPECT_EQ(State(0), QStringLiteral("Программирование"));
  EXPECT_TRUE(Tile(0).texts().detail.startsWith(QStringLiteral("Файл "))) << Tile(0).texts().detail.toStdString();
  SaveScreenshot(window_.get(), QStringLiteral("programming"));

  ASSERT_TRUE(WaitFor([&] { return AllTiles(QStringLiteral("ГОДЕН")); }, 20000)) << State(0).toStdString();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Tile(i).colour(), TileColour::Good) << i;
    EXPECT_EQ(Tile(i).texts().prompt, QStringLiteral("Извлеките изделие")) << i;
    EXPECT_EQ(Tile(i).texts().counters, QStringLiteral("Годен: 1   Брак: 0")) << i;
    EXPECT_TRUE(products_[i]->FlashHoldsImage(kMotor, motor_image_)) << i;
    EXPECT_TRUE(products_[i]->FlashHoldsImage(kPanel, panel_image_)) << i;
  }
  EXPECT_EQ(Label("LabelTotals"), QStringLiteral("Годен: 4   Брак: 0"));
  EXPECT_EQ(Label("LabelLastHour"), QStringLiteral("За последний час: годен 4, брак 0"));
  SaveScreenshot(window_.get(), QStringLiteral("good"));

  // Each product once, recorded with its port's count and the package's digest.
  const std::vector<nlohmann::json> products = ProductRecords();
  ASSERT_EQ(products.size(), 4u);
  for (const auto& product : products_) {
    const nlohmann::json record = RecordOf(products, product->port_path());
    EXPECT_EQ(record.value("result", ""), "programmed") << product->port_path();
    EXPECT_EQ(record.value("station_count", 0), 1) << product->port_path();
    EXPECT_EQ(record.value("package_sha256", ""), sha);
  }
}

TEST_F(StationWindowTest, AProductThatNeverAcknowledgesIsBadWhileTheOthersAreGood) {
  StartProducts(4, [](std::size_t k) {
    sim::FaultOptions faults;
    faults.never_acknowledge = k == 1;
    return faults;
  });
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return State(1) == QStringLiteral("БРАК"); }, 20000)) << State(1).toStdString();
  ASSERT_TRUE(WaitFor([&] { return State(0) == QStringLiteral("ГОДЕН") && State(2) == QStringLiteral("ГОДЕН") &&
                                   State(3) == QStringLiteral("ГОДЕН"); },
                      10000));
  EXPECT_EQ(Tile(1).colour(), TileColour::Bad);
  EXPECT_EQ(Tile(1).texts().detail, QStringLiteral("Нет ответа от контроллера"));
  EXPECT_EQ(Tile(1).texts().prompt, QStringLiteral("Извлеките изделие"));
  EXPECT_EQ(Tile(1).texts().counters, QStringLiteral("Годен: 0   Брак: 1"));
  // The detail is in the tooltip: the controller by its description and id.
  EXPECT_TRUE(Tile(1).toolTip().contains(QStringLiteral("«motor» (01010101010101010101010101010101)")))
      << Tile(1).toolTip().toStdString();
  EXPECT_EQ(Label("LabelTotals"), QStringLiteral("Годен: 3   Брак: 1"));
  SaveScreenshot(window_.get(), QStringLiteral("one_bad"));
  EXPECT_EQ(RecordOf(ProductRecords(), products_[1]->port_path()).value("result", ""), "timeout");
  EXPECT_EQ(Results(ProductRecords()), (std::multiset<std::string>{"programmed", "programmed", "programmed", "timeout"}));
}

// A port with no product in counts, once a second, how long it has waited:
// nothing else changes on its tile meanwhile.
TEST_F(StationWindowTest, AnEmptyPortCountsHowLongItHasWaited) {
  StartProducts(1);
  products_[0]->TakeOut();
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return Tile(0).texts().detail == QStringLiteral("Время ожидания: 0:02"); }, 5000))
      << Tile(0).texts().detail.toStdString();
  EXPECT_EQ(State(0), QStringLiteral("Ожидание изделия"));
}

// A product taken out (its controllers silent for 2 s) frees the tile for
// the next, which is programmed as soon as it answers.
TEST_F(StationWindowTest, AProductTakenOutAndAnotherPutInIsProgrammed) {
  StartProducts(4);
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return AllTiles(QStringLiteral("ГОДЕН")); }, 20000));
  products_[2]->TakeOut();
  QTest::qWait(1000);
  EXPECT_EQ(State(2), QStringLiteral("ГОДЕН"));  // silent for less than 2 s: maybe still in
  ASSERT_TRUE(WaitFor([&] { return State(2) == QStringLiteral("Ожидание изделия"); }, 5000)) << State(2).toStdString();
  EXPECT_EQ(Tile(2).colour(), TileColour::Plain);
  EXPECT_EQ(Tile(2).texts().counters, QStringLiteral("Годен: 1   Брак: 0"));
  SaveScreenshot(window_.get(), QStringLiteral("taken_out"));
  products_[2]->PutIn();
  ASSERT_TRUE(WaitFor([&] { return Tile(2).texts().counters == QStringLiteral("Годен: 2   Брак: 0"); }, 10000));
  EXPECT_EQ(State(2), QStringLiteral("ГОДЕН"));
  EXPECT_TRUE(products_[2]->FlashHoldsImage(kMotor, motor_image_));
  EXPECT_TRUE(products_[2]->FlashHoldsImage(kPanel, panel_image_));
  EXPECT_EQ(Label("LabelTotals"), QStringLiteral("Годен: 5   Брак: 0"));
  const std::vector<nlohmann::json> products = ProductRecords();
  ASSERT_EQ(products.size(), 5u);
  EXPECT_EQ(products.back().value("port", ""), products_[2]->port_path());
  EXPECT_EQ(products.back().value("station_count", 0), 2);
  // The others stayed in and were not programmed again.
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(Tile(i).texts().counters, QStringLiteral("Годен: 1   Брак: 0")) << i;
}

TEST_F(StationWindowTest, ALostPortTurnsItsTileRedAndTheOthersGoOn) {
  StartProducts(4, [](std::size_t) { return SlowFlash(30ms); });
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return Tile(2).texts().show_progress; }, 10000));
  products_[2]->HangUp();
  ASSERT_TRUE(WaitFor([&] { return State(0) == QStringLiteral("ГОДЕН") && State(1) == QStringLiteral("ГОДЕН") &&
                                   State(3) == QStringLiteral("ГОДЕН") && State(2) == QStringLiteral("БРАК"); },
                      20000))
      << State(2).toStdString();
  EXPECT_EQ(Tile(2).colour(), TileColour::Bad);
  EXPECT_EQ(Tile(2).texts().detail, QStringLiteral("Потеряна связь через порт"));
  EXPECT_EQ(Tile(2).texts().counters, QStringLiteral("Годен: 0   Брак: 1"));
  // The pseudo-terminal is gone for good: the port stays unavailable, the
  // product's verdict stands, and the system's words are in the tooltip.
  ASSERT_TRUE(WaitFor([&] { return window_->station().status(2).phase == station::PortPhase::Unavailable; }, 3000));
  QTest::qWait(1200);  // a reopen that fails
  EXPECT_EQ(State(2), QStringLiteral("БРАК"));
  EXPECT_TRUE(Tile(2).toolTip().contains(QStringLiteral("Порт недоступен: "))) << Tile(2).toolTip().toStdString();
  EXPECT_EQ(Label("LabelTotals"), QStringLiteral("Годен: 3   Брак: 1"));
  SaveScreenshot(window_.get(), QStringLiteral("port_lost"));
  EXPECT_EQ(RecordOf(ProductRecords(), products_[2]->port_path()).value("result", ""), "port-lost");
}

TEST_F(StationWindowTest, StopDuringRunsCancelsThemAndRecordsThemCancelled) {
  StartProducts(4, [](std::size_t) { return SlowFlash(150ms); });
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return AllTiles(QStringLiteral("Программирование")); }, 10000));
  auto* stop = window_->findChild<QPushButton*>(QStringLiteral("ButtonStop"));
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->text(), QStringLiteral("Стоп"));
  stop->click();
  EXPECT_FALSE(window_->running());
  EXPECT_FALSE(stop->isEnabled());
  EXPECT_EQ(Label("LabelStation"), QStringLiteral("Станция остановлена"));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(window_->station().status(i).phase, station::PortPhase::Stopped) << i;
    EXPECT_EQ(State(i), QStringLiteral("Остановлено")) << i;
    EXPECT_EQ(Tile(i).texts().detail, QStringLiteral("Программирование прервано")) << i;
    EXPECT_EQ(Tile(i).texts().counters, QStringLiteral("Годен: 0   Брак: 0")) << i;
  }
  EXPECT_EQ(Label("LabelTotals"), QStringLiteral("Годен: 0   Брак: 0"));
  SaveScreenshot(window_.get(), QStringLiteral("stopped"));
  EXPECT_EQ(Results(ProductRecords()), (std::multiset<std::string>{"cancelled", "cancelled", "cancelled", "cancelled"}));
  // Nothing is sent once stopped.
  const std::size_t events = products_[0]->Events().size();
  QTest::qWait(300);
  EXPECT_EQ(products_[0]->Events().size(), events);
}

// "Стоп" with judged products in: the tiles read "Остановлено", not a
// verdict that asks for the product to be taken out of a stopped station.
TEST_F(StationWindowTest, StopAfterTheVerdictsShowsTheTilesStopped) {
  StartProducts(2);
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return AllTiles(QStringLiteral("ГОДЕН")); }, 20000));
  window_->findChild<QPushButton*>(QStringLiteral("ButtonStop"))->click();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(State(i), QStringLiteral("Остановлено")) << i;
    EXPECT_EQ(Tile(i).colour(), TileColour::Plain) << i;
    EXPECT_EQ(Tile(i).texts().detail, QStringLiteral("Последнее изделие: годен")) << i;
    EXPECT_EQ(Tile(i).texts().prompt, QString()) << i;
    EXPECT_EQ(Tile(i).texts().counters, QStringLiteral("Годен: 1   Брак: 0")) << i;
  }
}

// Adapters unplugged with the judged products in: each tile leaves its green
// within about a second, not at the next reopen or probe run.
TEST_F(StationWindowTest, PortsThatVanishAfterTheVerdictLeaveTheGreenAtOnce) {
  StartProducts(2);
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return AllTiles(QStringLiteral("ГОДЕН")); }, 20000));
  for (auto& product : products_) product->HangUp();
  ASSERT_TRUE(WaitFor([&] { return Tile(0).colour() != TileColour::Good && Tile(1).colour() != TileColour::Good; },
                      1500))
      << State(0).toStdString() << " / " << State(1).toStdString();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(State(i), QStringLiteral("Порт недоступен")) << i;
    EXPECT_EQ(Tile(i).texts().counters, QStringLiteral("Годен: 1   Брак: 0")) << i;
  }
}

#ifdef __linux__
// Every write to /dev/full fails: the first product's record cannot be
// written, so the station stops and says so; that product is not good.
TEST_F(StationWindowTest, ALogThatCannotBeWrittenStopsTheStationWithABox) {
  StartProducts(1);
  ModalDriver driver(nullptr);
  driver.AcknowledgeMessage();
  log_path_ = "/dev/full";
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return driver.AllHandled(); }, 20000));
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_TRUE(driver.messages()[0].text.startsWith(QStringLiteral("Невозможно записать журнал /dev/full !")))
      << driver.messages()[0].text.toStdString();
  EXPECT_FALSE(window_->running());
  EXPECT_EQ(State(0), QStringLiteral("БРАК"));
  EXPECT_EQ(Tile(0).texts().detail, QStringLiteral("Не удалось записать журнал"));
  EXPECT_EQ(Label("LabelTotals"), QStringLiteral("Годен: 0   Брак: 1"));
  SaveScreenshot(window_.get(), QStringLiteral("log_failed"));
}
#endif

}  // namespace
}  // namespace pkgflash::test
