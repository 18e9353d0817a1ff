#pragma once

#include <QFrame>
#include <QString>

#include "app/station/tile_texts.h"
#include "station/station.h"

class QLabel;
class QProgressBar;

namespace pkgflash::app::station_window {

// One port of the station as the operator sees it from a few steps away: its
// name, its state in large letters on the verdict's colour, what is being
// programmed or why the product is bad, what to do next, and its counters.
class StationTile final : public QFrame {
  Q_OBJECT

 public:
  explicit StationTile(const QString& port, QWidget* parent = nullptr);

  // `now` is on the station's clock.
  void Show(const station::PortStatus& status, run::Clock::time_point now);
  // Once a second: a port that waits for a controller shows how long it has.
  void Tick(run::Clock::time_point now);

  // What the tile shows now, whole (the port name and the description may be
  // shortened on the screen to fit).
  const TileTexts& texts() const { return texts_; }
  TileColour colour() const { return colour_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ScaleFonts();
  void Elide();
  void Paint(TileColour colour);
  void ShowTexts(run::Clock::time_point now);

  QString port_;
  station::PortStatus status_;  // the last shown
  TileHistory history_;          // before it
  TileTexts texts_;
  TileColour colour_ = TileColour::Plain;
  QLabel* port_label_;
  QLabel* state_label_;
  QLabel* detail_label_;
  QProgressBar* progress_;
  QLabel* prompt_label_;
  QLabel* counters_label_;
  QLabel* serials_label_;
};

}  // namespace pkgflash::app::station_window
