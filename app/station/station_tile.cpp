#include "app/station/station_tile.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>

#include "app/window_font.h"

namespace pkgflash::app::station_window {
namespace {

// Read from a few steps away: the state large, the rest at half its size,
// both growing with the tile (16 tiles on a 1366×768 screen get the least).
constexpr int kStatePixels = 24;
constexpr int kTextPixels = 13;
constexpr int kMaxStatePixels = 56;
constexpr int kMaxTextPixels = 24;

QFont Font(int pixels, bool bold) {
  QFont font = WindowFont();
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

QLabel* NewLabel(QWidget* parent, const char* name, const QFont& font) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setFont(font);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A by-id name without its folder: the rest is what tells two adapters apart.
QString ShownName(const QString& port) {
  const QString by_id = QStringLiteral("/dev/serial/by-id/");
  return port.startsWith(by_id) ? port.mid(by_id.size()) : port;
}

}  // namespace

StationTile::StationTile(const QString& port, QWidget* parent) : QFrame(parent), port_(ShownName(port)) {
  setObjectName(QStringLiteral("StationTile"));
  setFrameShape(QFrame::Box);
  setLineWidth(1);
  setAutoFillBackground(true);

  port_label_ = NewLabel(this, "TilePort", Font(kTextPixels, true));
  state_label_ = NewLabel(this, "TileState", Font(kStatePixels, true));
  detail_label_ = NewLabel(this, "TileDetail", Font(kTextPixels, false));
  detail_label_->setWordWrap(true);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("TileProgress"));
  progress_->setRange(0, 100);
  progress_->setTextVisible(true);
  progress_->setFont(Font(kTextPixels - 2, false));
  progress_->setFixedHeight(16);
  // The bar keeps its place when hidden, so the tile does not jump.
  QSizePolicy keep = progress_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  progress_->setSizePolicy(keep);
  prompt_label_ = NewLabel(this, "TilePrompt", Font(kTextPixels, true));
  counters_label_ = NewLabel(this, "TileCounters", Font(kTextPixels, false));
  serials_label_ = NewLabel(this, "TileSerials", Font(kTextPixels, true));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(2);
  layout->addWidget(port_label_);
  layout->addStretch(1);
  layout->addWidget(state_label_);
  layout->addWidget(detail_label_);
  layout->addWidget(progress_);
  layout->addWidget(prompt_label_);
  layout->addWidget(serials_label_);
  layout->addStretch(1);
  layout->addWidget(counters_label_);
  // The tile's size comes from the grid; its fonts follow it (ScaleFonts),
  // so the labels' own widths must not hold it wide.
  setMinimumSize(240, 140);
  for (QLabel* label : {port_label_, state_label_, detail_label_, prompt_label_, counters_label_, serials_label_}) {
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

  station::PortStatus initial;
  initial.port = port.toStdString();
  initial.phase = station::PortPhase::WaitingForProduct;
  status_ = initial;
  ShowTexts({});
}

void StationTile::Show(const station::PortStatus& status, run::Clock::time_point now) {
  history_ = Next(history_, status_);
  status_ = status;
  ShowTexts(now);
}

void StationTile::Tick(run::Clock::time_point now) {
  if (status_.waiting_since) ShowTexts(now);
}

void StationTile::ShowTexts(run::Clock::time_point now) {
  texts_ = TextsOf(status_, history_, now);
  state_label_->setText(texts_.state);
  prompt_label_->setText(texts_.prompt);
  counters_label_->setText(texts_.counters);
  serials_label_->setText(texts_.serials);
  serials_label_->setVisible(!texts_.serials.isEmpty());
  progress_->setVisible(texts_.show_progress);
  progress_->setValue(texts_.show_progress ? status_.entry_percent : 0);
  setToolTip(texts_.tooltip);
  Elide();
  Paint(ColourOf(status_, history_));
}

void StationTile::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  ScaleFonts();
  Elide();
}

void StationTile::ScaleFonts() {
  const int state = std::clamp(std::min(height() / 6, width() / 14), kStatePixels, kMaxStatePixels);
  const int text = std::clamp(state / 2, kTextPixels, kMaxTextPixels);
  if (state_label_->font().pixelSize() == state && detail_label_->font().pixelSize() == text) return;
  state_label_->setFont(Font(state, true));
  for (QLabel* label : {port_label_, prompt_label_, serials_label_}) label->setFont(Font(text, true));
  for (QLabel* label : {detail_label_, counters_label_}) label->setFont(Font(text, false));
}

// The port's name (a by-id name is long) and a description that does not fit
// end in "…"; the tooltip has them whole.
void StationTile::Elide() {
  const int width = std::max(0, contentsRect().width() - 12);
  port_label_->setText(port_label_->fontMetrics().elidedText(port_, Qt::ElideMiddle, width));
  // Two lines at most for the detail: the reasons fit in them whole, a long
  // description is cut.
  const QFontMetrics metrics = detail_label_->fontMetrics();
  QString detail = texts_.detail;
  if (metrics.horizontalAdvance(detail) > 2 * width - metrics.averageCharWidth() * 4) {
    detail = metrics.elidedText(detail, Qt::ElideRight, 2 * width - metrics.averageCharWidth() * 4);
  }
  detail_label_->setText(detail);
}

void StationTile::Paint(TileColour colour) {
  colour_ = colour;
  QPalette palette = QApplication::palette(this);
  switch (colour) {
    case TileColour::Good:
      palette.setColor(QPalette::Window, QColor(0x2e, 0x9d, 0x3c));
      palette.setColor(QPalette::WindowText, Qt::white);
      break;
    case TileColour::Bad:
      palette.setColor(QPalette::Window, QColor(0xd3, 0x2f, 0x2f));
      palette.setColor(QPalette::WindowText, Qt::white);
      break;
    case TileColour::Unavailable:
      palette.setColor(QPalette::Window, QColor(0xbd, 0xbd, 0xbd));
      break;
    case TileColour::Plain:
      break;
  }
  setPalette(palette);
}

}  // namespace pkgflash::app::station_window
