/*
 * Builds the station's window around one station::Station: a header with the package, a shortened
 * digest, the totals, last-hour counts, the log path and a stop button, above a grid with one
 * StationTile per port. The constructor lays out the widgets first, so tiles_ is filled, and adds
 * per-port serial-number stages when it can. It then creates the Station with this window as its
 * observer and a StationDriver whose turns end in AfterTurn. OnPortChanged sends each status to
 * its tile and the totals, and a one-second timer keeps totals and waiting tiles moving.
 * StopStation, guarded by running_, is the one way down, reached from the button, close, the
 * destructor and a failed log.
 */
#include "app/station/station_window.h"

#include "store/serial_store.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/message_box.h"
#include "app/station/station_driver.h"
#include "app/station/station_tile.h"
#include "app/window_font.h"
#include "package/text_codec.h"
#include "version/version_text.h"

namespace pkgflash::app::station_window {
namespace {

constexpr int kHeaderPixels = 14;
// Only this many leading characters of the digest go on the header; the label's tooltip carries
// the whole string.
constexpr int kDigestDigits = 12;

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

QLabel* HeaderLabel(QWidget* parent, const char* name, bool bold) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  QFont font = WindowFont();
  font.setPixelSize(kHeaderPixels);
  font.setBold(bold);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Without a log session in the setup the station gets no log; otherwise the session pointer is
// borrowed from setup_, which is declared before station_ and so is destroyed after it.
std::optional<station::StationLog> LogOf(const StationSetup& setup) {
  if (!setup.log) return std::nullopt;
  station::StationLog log;
  log.session = setup.log.get();
  log.package_path = setup.package.path;
  log.package_sha256 = setup.package.sha256;
  log.package_signer = setup.package.signer;
  return log;
}

}  // namespace

QString StationTitle() { return QStringLiteral("Станция пакетного программирования изделий"); }

// Columns are ceil(sqrt(n)) and rows are ceil(n / columns). For example, 5 ports give 3 columns
// and (5 + 2) / 3 = 2 rows, and 16 give 4×4. Zero ports keep the default 1×1.
GridShape GridShapeFor(std::size_t ports) {
  GridShape shape;
  if (ports == 0) return shape;
  shape.columns = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(ports))));
  shape.rows = static_cast<int>((ports + shape.columns - 1) / shape.columns);
  return shape;
}

// steady_clock_ is declared before clock_, so it is already constructed when clock_ binds to it
// for lack of a given clock.
StationWindow::StationWindow(StationSetup setup, const run::Clock* clock, station::StationIo io, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), clock_(clock ? *clock : steady_clock_) {
  setObjectName(QStringLiteral("StationWindow"));
  setWindowTitle(StationTitle());
  setFont(WindowFont());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(8);
  layout->addWidget(NewHeader());
  // The grid is built before the Station exists, so a port change reported from the start onward
  // finds its tile.
  layout->addWidget(NewGrid(), 1);

  // Serial stages are made only when a store and fields are set up and the caller passed no stage
  // of its own. AddPort runs in setup_.ports order, so stage index matches port index. A failed
  // ThisProcessHolder leaves a default Holder.
  if (setup_.store && !setup_.fields.empty() && io.stage == nullptr) {
    serials_ = std::make_unique<serials::StationSerials>();
    for (const station::StationPort& port : setup_.ports) {
      store::Holder holder;
      if (Expected<store::Holder> me = store::ThisProcessHolder(port.given)) holder = std::move(*me);
      serials_->AddPort(std::make_unique<serials::ProductSerials>(*setup_.store, *setup_.package.package,
                                                                  setup_.fields, std::move(holder)));
    }
    // serials_ is declared before station_, so the stage outlives the station that uses it.
    io.stage = serials_.get();
  }
  station::StationObserver& observer = *this;
  station_ = std::make_unique<station::Station>(*setup_.package.package, setup_.ports, setup_.settings, clock_,
                                                observer, LogOf(setup_), std::move(io));
  driver_ = std::make_unique<StationDriver>(*station_, [this] { AfterTurn(); });
  connect(&hour_timer_, &QTimer::timeout, this, &StationWindow::ShowTotals);
  // A port that waits for a controller counts the time on its tile.
  connect(&hour_timer_, &QTimer::timeout, this, [this] {
    for (StationTile* tile : tiles_) tile->Tick(clock_.Now());
  });
  // One timeout each second drives both the totals, whose last-hour window moves with the clock,
  // and the tiles' waiting times.
  hour_timer_.setInterval(1000);

  // running_ is set before anything starts, so StopStation from any path tears down everything
  // started below.
  running_ = true;
  station_->Start();
  // After Start every tile is drawn from the station's status, and the totals once, before the
  // driver begins its turns.
  for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i]->Show(station_->status(i), clock_.Now());
  ShowTotals();
  driver_->Start();
  hour_timer_.start();
}

// StopStation is a no-op when already stopped, so this only halts a station still running at
// destruction.
StationWindow::~StationWindow() { StopStation(); }

QWidget* StationWindow::NewHeader() {
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("StationHeader"));
  package_label_ = HeaderLabel(header, "LabelPackage", true);
  package_label_->setText(QStringLiteral("Пакет: ") + Utf8(FieldText(setup_.package.package->description)));
  digest_label_ = HeaderLabel(header, "LabelDigest", false);
  digest_label_->setText(QStringLiteral("SHA-256: ") + Utf8(setup_.package.sha256.substr(0, kDigestDigits)));
  digest_label_->setToolTip(Utf8(setup_.package.sha256));
  totals_label_ = HeaderLabel(header, "LabelTotals", true);
  hour_label_ = HeaderLabel(header, "LabelLastHour", false);
  log_label_ = HeaderLabel(header, "LabelLog", false);
  log_label_->setText(QStringLiteral("Журнал: ") + Utf8(setup_.log_path));
  log_label_->setToolTip(Utf8(setup_.log_path));
  state_label_ = HeaderLabel(header, "LabelStation", true);
  state_label_->setText(QStringLiteral("Станция работает"));

  stop_button_ = new QPushButton(QStringLiteral("Стоп"), header);
  stop_button_->setObjectName(QStringLiteral("ButtonStop"));
  QFont button_font = LabelFont();
  button_font.setPixelSize(kHeaderPixels + 4);
  stop_button_->setFont(button_font);
  stop_button_->setMinimumSize(120, 44);
  connect(stop_button_, &QPushButton::clicked, this, &StationWindow::StopStation);

  auto* grid = new QGridLayout(header);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(24);
  grid->setVerticalSpacing(2);
  grid->addWidget(package_label_, 0, 0);
  grid->addWidget(digest_label_, 0, 1);
  grid->addWidget(totals_label_, 1, 0);
  grid->addWidget(hour_label_, 1, 1);
  grid->addWidget(log_label_, 2, 0, 1, 2);
  grid->addWidget(state_label_, 0, 2, Qt::AlignRight);
  // The button spans rows 1–2 of column 2; column 1 takes the stretch, pushing the state and
  // button to the right edge.
  grid->addWidget(stop_button_, 1, 2, 2, 1, Qt::AlignRight);
  grid->setColumnStretch(1, 1);
  return header;
}

QWidget* StationWindow::NewGrid() {
  auto* area = new QWidget(this);
  area->setObjectName(QStringLiteral("StationTiles"));
  auto* grid = new QGridLayout(area);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(6);
  const GridShape shape = GridShapeFor(setup_.ports.size());
  for (std::size_t i = 0; i < setup_.ports.size(); ++i) {
    const station::StationPort& slot = setup_.ports[i];
    // A port's label, when it has one, names the tile; otherwise the name it was given.
    auto* tile = new StationTile(Utf8(slot.label.empty() ? slot.given : slot.label), area);
    tile->setObjectName(QStringLiteral("StationTile%1").arg(i + 1));
    // Tiles fill row by row: index i goes to row i / columns and column i % columns, so with 3
    // columns the fourth port (i = 3) sits at row 1, column 0.
    grid->addWidget(tile, static_cast<int>(i) / shape.columns, static_cast<int>(i) % shape.columns);
    tiles_.push_back(tile);
  }
  // Equal stretch gives every tile the same share of the area, and each tile scales its fonts from
  // its size.
  for (int c = 0; c < shape.columns; ++c) grid->setColumnStretch(c, 1);
  for (int r = 0; r < shape.rows; ++r) grid->setRowStretch(r, 1);
  return area;
}

void StationWindow::OnPortChanged(std::size_t port, const station::PortStatus& status) {
  if (port < tiles_.size()) tiles_[port]->Show(status, clock_.Now());
  ShowTotals();
}

void StationWindow::ShowTotals() {
  // station_ is null until the Station's constructor returns; a call before that shows zeros.
  const station::Counters totals = station_ ? station_->totals() : station::Counters{};
  totals_label_->setText(QStringLiteral("Годен: %1   Брак: %2").arg(totals.good).arg(totals.bad));
  const station::Counters hour = station_ ? station_->LastHour(clock_.Now()) : station::Counters{};
  hour_label_->setText(QStringLiteral("За последний час: годен %1, брак %2").arg(hour.good).arg(hour.bad));
}

// A product whose record could not be written is not counted as programmed,
// and no more are programmed into a log that fails: the station stops and
// says why.
void StationWindow::AfterTurn() {
  // The flag is set before stopping and showing the box, so later turns with the same failure do
  // nothing.
  const std::optional<Error>& failure = station_->log_failure();
  if (!failure || log_failure_shown_) return;
  log_failure_shown_ = true;
  // The station stops before the message appears, so no product is programmed while it is on
  // screen.
  StopStation();
  QString text = QStringLiteral("Невозможно записать журнал ") + Utf8(setup_.log_path) + QStringLiteral(" !");
  if (!failure->message.empty()) text += QLatin1Char('\n') + Utf8(failure->message);
  text += QStringLiteral("\nСтанция остановлена.");
  ShowMessageBox(this, text, QStringLiteral("Ошибка !"));
}

void StationWindow::StopStation() {
  if (!running_) return;
  running_ = false;
  // The driver stops first so no turn runs on a stopping station, then the timer; the station's
  // Stop follows, and the tiles and totals are redrawn from its final statuses.
  driver_->Stop();
  hour_timer_.stop();
  station_->Stop();
  for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i]->Show(station_->status(i), clock_.Now());
  ShowTotals();
  // There is no restart from this window; the button stays disabled.
  stop_button_->setEnabled(false);
  state_label_->setText(QStringLiteral("Станция остановлена"));
}

void StationWindow::closeEvent(QCloseEvent* event) {
  StopStation();
  event->accept();
}

}  // namespace pkgflash::app::station_window
