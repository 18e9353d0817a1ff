// The station window with serial numbers: two simulated products, each given
// its own value from a store, shown on its tile and in its tooltip, written
// into its flash after the image's end, and named in its records with the
// operator.
#include <QTest>
#include <algorithm>

#include "tests/app/station_fixture.h"
#include "tests/support/memory_store.h"

namespace pkgflash::test {
namespace {

using store::SerialState;

TEST_F(StationWindowTest, EachProductShowsAndHoldsItsOwnSerialNumber) {
  StartProducts(2);
  testing::MemoryStore* store = nullptr;
  adjust_setup_ = [&](app::station_window::StationSetup& setup) {
    auto owned = std::make_unique<testing::MemoryStore>();
    store = owned.get();
    ASSERT_TRUE(store->CreatePool("sn", 4711, 4800));
    setup.store = std::move(owned);
    // The panel's image is 600 bytes: the field lies after its end.
    setup.fields = {*serials::ParseSerialField("sn:2:0x300:dec:6")};
    setup.operator_name = "Petrova";
    setup.log.reset();
    Expected<std::unique_ptr<runlog::LogSession>> log =
        app::station_window::OpenStationLog(log_path_.string(), setup.store.get(), setup.operator_name);
    ASSERT_TRUE(log) << log.error().message;
    setup.log = std::move(*log);
  };
  OpenWindow();
  ASSERT_TRUE(WaitFor([&] { return AllTiles(QStringLiteral("ГОДЕН")); }, 20000)) << State(0).toStdString();

  std::vector<std::uint64_t> given;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::vector<std::uint8_t> flash = products_[i]->Flash(kPanel);
    ASSERT_GE(flash.size(), 0x306u);
    EXPECT_TRUE(std::all_of(flash.begin() + 600, flash.begin() + 0x300, [](std::uint8_t b) { return b == 0xFF; }));
    const std::string written(flash.begin() + 0x300, flash.begin() + 0x306);
    const std::uint64_t value = std::stoull(written);
    given.push_back(value);
    const QString shown = QStringLiteral("sn ") + QString::number(value);
    EXPECT_EQ(Tile(i).texts().serials, QStringLiteral("С/н: ") + shown) << i;
    EXPECT_TRUE(Tile(i).toolTip().contains(QStringLiteral("Серийные номера: ") + shown))
        << Tile(i).toolTip().toStdString();
    EXPECT_EQ(store->StateOf("sn", value), SerialState::Used);
  }
  std::sort(given.begin(), given.end());
  EXPECT_EQ(given, (std::vector<std::uint64_t>{4711, 4712}));

  for (const nlohmann::json& record : ProductRecords()) {
    EXPECT_EQ(record.value("operator", ""), "Petrova");
    EXPECT_EQ(record.value("result", ""), "programmed");
    ASSERT_TRUE(record.contains("serials"));
    const std::uint64_t value = record["serials"].value("sn", std::uint64_t{0});
    EXPECT_TRUE(value == 4711 || value == 4712) << record.dump();
  }
}

}  // namespace
}  // namespace pkgflash::test
