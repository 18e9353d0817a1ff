// The station window's layout: the grid for 1 to 16 ports, and 16 tiles on a
// 1366×768 screen with the longest texts each state can show, none cut.
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <chrono>

#include "app/station/station_window.h"
#include "app/station/tile_texts.h"
#include "tests/app/screenshots.h"
#include "tests/app/station_fixture.h"

namespace pkgflash::test {
namespace {

using app::station_window::GridShapeFor;
using station::PortPhase;
using station::PortStatus;
using station::Verdict;

TEST(StationGrid, FitsOneToSixteenPorts) {
  struct Case {
    std::size_t ports;
    int columns;
    int rows;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{2, 2, 1}, Case{3, 2, 2}, Case{4, 2, 2}, Case{5, 3, 2}, Case{6, 3, 2},
                        Case{7, 3, 3}, Case{9, 3, 3}, Case{10, 4, 3}, Case{12, 4, 3}, Case{13, 4, 4}, Case{16, 4, 4}}) {
    EXPECT_EQ(GridShapeFor(c.ports).columns, c.columns) << c.ports;
    EXPECT_EQ(GridShapeFor(c.ports).rows, c.rows) << c.ports;
  }
}

// How long a port has waited for a controller, on the station's clock: for
// a product on an empty port, for a later entry's controller while
// programming; nothing once none is awaited.
TEST(TileTexts, SayHowLongAControllerHasBeenAwaited) {
  using namespace std::chrono_literals;
  const run::Clock::time_point since{1h};
  struct Case {
    PortPhase phase;
    bool waiting;
    run::Clock::duration waited;
    QString detail;
    QString prompt;
  };
  const QString file = QStringLiteral("Файл 2/3: io");
  for (const Case& c : {
           Case{PortPhase::WaitingForProduct, true, 42s, QStringLiteral("Время ожидания: 0:42"), {}},
           Case{PortPhase::WaitingForProduct, true, 12min + 5s, QStringLiteral("Время ожидания: 12:05"), {}},
           Case{PortPhase::WaitingForProduct, true, 1h + 2min + 5s, QStringLiteral("Время ожидания: 1:02:05"), {}},
           Case{PortPhase::WaitingForProduct, true, 999ms, QStringLiteral("Время ожидания: 0:00"), {}},
           Case{PortPhase::WaitingForProduct, false, 42s, {}, {}},
           Case{PortPhase::Programming, true, 7s, file, QStringLiteral("Ожидание контроллера: 0:07")},
           Case{PortPhase::Programming, false, 7s, file, {}},
       }) {
    PortStatus status;
    status.phase = c.phase;
    status.entry = 1;
    status.file_count = 3;
    status.description = "io";
    if (c.waiting) status.waiting_since = since;
    const app::station_window::TileTexts texts = app::station_window::TextsOf(status, {}, since + c.waited);
    EXPECT_EQ(texts.detail, c.detail) << texts.detail.toStdString();
    EXPECT_EQ(texts.prompt, c.prompt) << texts.prompt.toStdString();
  }
}

// The longest texts each state shows.
const run::Clock::time_point kShownAt{std::chrono::hours(48)};
std::vector<PortStatus> LongestStatuses() {
  PortStatus base;
  base.counters = {99999, 99999};
  base.products = 199998;
  std::vector<PortStatus> statuses;
  auto add = [&](PortPhase phase, Verdict verdict, run::RunEnd outcome, bool log_failed = false) {
    PortStatus status = base;
    status.phase = phase;
    status.verdict = verdict;
    status.last_end.outcome = outcome;
    status.last_end.block = 1953;
    status.last_end.entry = 15;
    status.last_log_failed = log_failed;
    status.entry = 15;
    status.file_count = 16;
    status.description = "Контроллер привода заслонки №12";
    status.entry_percent = 73;
    status.unavailable_reason = "open /dev/ttyUSB0: No such file or directory";
    // A wait of nearly a day, on the clock the tiles are shown with.
    if (phase == PortPhase::WaitingForProduct || phase == PortPhase::Programming) {
      status.waiting_since = kShownAt - std::chrono::seconds(23 * 3600 + 59 * 60 + 59);
    }
    statuses.push_back(status);
  };
  add(PortPhase::WaitingForProduct, Verdict::None, run::RunEnd::None);
  add(PortPhase::Programming, Verdict::None, run::RunEnd::None);
  add(PortPhase::AwaitingRemoval, Verdict::Good, run::RunEnd::Completed);
  add(PortPhase::AwaitingRemoval, Verdict::Bad, run::RunEnd::Refused);
  add(PortPhase::AwaitingRemoval, Verdict::Bad, run::RunEnd::CheckFailed);
  add(PortPhase::AwaitingRemoval, Verdict::Bad, run::RunEnd::PortLost);
  add(PortPhase::Unavailable, Verdict::None, run::RunEnd::None);
  add(PortPhase::AwaitingRemoval, Verdict::Bad, run::RunEnd::Completed, true);
  return statuses;
}

// Sixteen ports named by their long by-id names (none there: the station
// finds them unavailable), then stopped, so each tile keeps the state it is given.
TEST_F(StationWindowTest, SixteenTilesShowTheirLongestTextsWholeOnASmallScreen) {
  std::vector<std::string> ports;
  for (int i = 1; i <= 16; ++i) {
    ports.push_back("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10000" + std::to_string(10 + i) + "-if00-port0");
  }
  OpenWindow(ports);
  ASSERT_EQ(window_->tiles().size(), 16u);
  EXPECT_LE(window_->minimumSizeHint().height(), 720);
  EXPECT_LE(window_->minimumSizeHint().width(), 1366);
  window_->StopStation();
  const std::vector<PortStatus> statuses = LongestStatuses();
  for (std::size_t i = 0; i < 16; ++i) {
    PortStatus status = statuses[i % statuses.size()];
    status.port = ports[i];
    Tile(i).Show(status, kShownAt);
  }
  QTest::qWait(50);  // the layout settles
  SaveScreenshot(window_.get(), QStringLiteral("sixteen"));

  const QRect window_rect = window_->rect();
  for (std::size_t i = 0; i < 16; ++i) {
    const app::station_window::StationTile& tile = Tile(i);
    const QRect tile_rect(tile.mapTo(window_.get(), QPoint(0, 0)), tile.size());
    EXPECT_TRUE(window_rect.contains(tile_rect)) << i;
    for (std::size_t j = 0; j < i; ++j) {
      const QRect other(Tile(j).mapTo(window_.get(), QPoint(0, 0)), Tile(j).size());
      EXPECT_FALSE(tile_rect.intersects(other)) << i << " and " << j;
    }
    for (const QWidget* child : tile.findChildren<QWidget*>()) {
      if (!child->isVisible()) continue;
      EXPECT_TRUE(tile.contentsRect().contains(child->geometry())) << i << " " << child->objectName().toStdString();
      const auto* label = qobject_cast<const QLabel*>(child);
      if (!label || label->text().isEmpty()) continue;
      const QFontMetrics metrics = label->fontMetrics();
      const QRect room = label->contentsRect();
      if (label->wordWrap()) {
        EXPECT_LE(label->heightForWidth(room.width()), room.height())
            << i << " " << label->objectName().toStdString() << ": " << label->text().toStdString();
      } else {
        EXPECT_LE(metrics.horizontalAdvance(label->text()), room.width())
            << i << " " << label->objectName().toStdString() << ": " << label->text().toStdString();
        EXPECT_LE(metrics.height(), room.height()) << i << " " << label->objectName().toStdString();
      }
    }
    // What the operator acts on is shown whole; only the port's name and a
    // description may be shortened (the tooltip has them).
    auto text = [&](const char* name) { return tile.findChild<QLabel*>(QLatin1String(name))->text(); };
    EXPECT_EQ(text("TileState"), tile.texts().state) << i;
    EXPECT_EQ(text("TilePrompt"), tile.texts().prompt) << i;
    EXPECT_EQ(text("TileCounters"), tile.texts().counters) << i;
    if (statuses[i % statuses.size()].phase != PortPhase::Programming) {
      EXPECT_EQ(text("TileDetail"), tile.texts().detail) << i;
    }
  }
  // The reasons, as the tiles show them.
  // Blocks and entries counted from 1: the run's block 1953 is the 1954th.
  EXPECT_EQ(Tile(3).texts().detail, QStringLiteral("Контроллер отказался принять блок 1954"));
  EXPECT_TRUE(Tile(3).toolTip().contains(QStringLiteral("Блок 1954, код причины")))
      << Tile(3).toolTip().toStdString();
  EXPECT_TRUE(Tile(3).toolTip().contains(QStringLiteral("Файл 16: "))) << Tile(3).toolTip().toStdString();
  EXPECT_EQ(Tile(4).texts().detail, QStringLiteral("Прошивка в памяти не совпадает с образом"));
  EXPECT_EQ(Tile(5).texts().detail, QStringLiteral("Потеряна связь через порт"));
  EXPECT_EQ(Tile(6).texts().state, QStringLiteral("Порт недоступен"));
  EXPECT_TRUE(Tile(6).toolTip().contains(QStringLiteral("No such file or directory")));
  EXPECT_EQ(Tile(7).texts().detail, QStringLiteral("Не удалось записать журнал"));
}

// A window with the ports as the station finds them: all unavailable.
TEST_F(StationWindowTest, PortsThatCannotBeOpenedAreShownUnavailable) {
  OpenWindow({(scratch_.path() / "ttyNONE1").string(), (scratch_.path() / "ttyNONE2").string()});
  ASSERT_TRUE(WaitFor([&] { return AllTiles(QStringLiteral("Порт недоступен")); }, 3000));
  EXPECT_EQ(Tile(0).colour(), app::station_window::TileColour::Unavailable);
  EXPECT_TRUE(Tile(0).toolTip().contains(QStringLiteral("ttyNONE1"))) << Tile(0).toolTip().toStdString();
  SaveScreenshot(window_.get(), QStringLiteral("unavailable"));
}

}  // namespace
}  // namespace pkgflash::test
