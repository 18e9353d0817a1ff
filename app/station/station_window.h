#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/station/station_setup.h"
#include "run/clock.h"
#include "serials/station_serials.h"
#include "station/station.h"

class QLabel;
class QPushButton;

namespace pkgflash::app::station_window {

class StationDriver;
class StationTile;

// The station's window: a header with the package, the totals and the log,
// a "Стоп" button, and one tile per port in a grid. The package, the ports
// and the log are those of the start and cannot be changed here; the window
// shows what the station does and stops it.
class StationWindow final : public QWidget, private station::StationObserver {
  Q_OBJECT

 public:
  // Starts the station at once. `clock` and `io` (for tests) default to the
  // steady clock and the serial ports.
  explicit StationWindow(StationSetup setup, const run::Clock* clock = nullptr, station::StationIo io = {},
                         QWidget* parent = nullptr);
  ~StationWindow() override;

  // Ends the station as "Стоп" does: runs in progress are cancelled and
  // recorded as cancelled.
  void StopStation();
  bool running() const { return running_; }

  const station::Station& station() const { return *station_; }
  const std::vector<StationTile*>& tiles() const { return tiles_; }
  const std::string& log_path() const { return setup_.log_path; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnPortChanged(std::size_t port, const station::PortStatus& status) override;
  void AfterTurn();
  void ShowTotals();
  QWidget* NewHeader();
  QWidget* NewGrid();

  StationSetup setup_;  // the package outlives the station
  run::SteadyClock steady_clock_;
  const run::Clock& clock_;
  std::vector<StationTile*> tiles_;
  QLabel* package_label_ = nullptr;
  QLabel* digest_label_ = nullptr;
  QLabel* totals_label_ = nullptr;
  QLabel* hour_label_ = nullptr;
  QLabel* log_label_ = nullptr;
  QLabel* state_label_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QTimer hour_timer_;  // the last hour and the waits move on while nothing happens
  // Each port's products' serial numbers; outlives the station.
  std::unique_ptr<serials::StationSerials> serials_;
  std::unique_ptr<station::Station> station_;
  std::unique_ptr<StationDriver> driver_;
  bool running_ = false;
  bool log_failure_shown_ = false;
};

// Columns and rows of the tiles' grid: 1×1, 2×1, 2×2, 3×2, 3×3, 4×3, 4×4.
struct GridShape {
  int columns = 1;
  int rows = 1;
};
GridShape GridShapeFor(std::size_t ports);

// The window's caption.
QString StationTitle();

}  // namespace pkgflash::app::station_window
