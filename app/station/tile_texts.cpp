/*
 * Turns one port's PortStatus, together with a small TileHistory, into the tile's texts (state,
 * detail, prompt, serials, counters, tooltip) and colour. Next carries whether a product was in
 * from one shown status to the next; the caller folds the previous status into the history before
 * showing a new one. ShowsVerdict decides whether a verdict stands, and TextsOf and ColourOf both
 * go by it, so words and colour agree. BadReason and WaitedText supply a bad product's reason and
 * the waiting time.
 */
#include "app/station/tile_texts.h"

#include <QStringList>
#include <algorithm>
#include <chrono>

#include "run/window_renderer.h"

namespace pkgflash::app::station_window {
namespace {

using station::PortPhase;
using station::PortStatus;
using station::Verdict;

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

// The technical side of a run's end, one fact a line: what the log calls the
// result, the controller, the block and the system's words. Entries and
// blocks are counted from 1, as everywhere a person reads them.
QString EndDetail(const run::RunEnded& e) {
  QStringList lines;
  const run::EndMessage message = run::EndMessageOf(e);
  if (!message.text.empty()) lines << Utf8(message.text);
  // A negative entry means no entry is known, and the file line is left out; shown numbers are
  // entry + 1, so entry 0 reads "Файл 1".
  if (e.entry >= 0) {
    lines << QStringLiteral("Файл %1: %2").arg(e.entry + 1).arg(Utf8(run::ControllerName(e.description, e.target_id)));
  }
  // A refusal with cannot_confirm has no block to name, so only a block refusal gets the block and
  // reason code.
  if (e.outcome == run::RunEnd::Refused && !e.cannot_confirm) lines << QStringLiteral("Блок %1, код причины %2").arg(e.block + 1).arg(e.refusal_reason);
  if (!e.reason.empty()) lines << QStringLiteral("Система: ") + Utf8(e.reason);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

// A failed log record outranks whatever the run's outcome was.
QString BadReason(const run::RunEnded& ended, bool log_failed) {
  if (log_failed) return QStringLiteral("Не удалось записать журнал");
  switch (ended.outcome) {
    case run::RunEnd::TimedOut:
      return QStringLiteral("Нет ответа от контроллера");
    case run::RunEnd::Refused:
      if (ended.cannot_confirm) return QStringLiteral("Загрузчик не может подтвердить прошивку");
      return QStringLiteral("Контроллер отказался принять блок %1").arg(ended.block + 1);
    case run::RunEnd::CheckFailed:
      return QStringLiteral("Прошивка в памяти не совпадает с образом");
    case run::RunEnd::PortLost:
      return QStringLiteral("Потеряна связь через порт");
    case run::RunEnd::OpenFailed:
      return QStringLiteral("Невозможно открыть порт");
    case run::RunEnd::Cancelled:
      return QStringLiteral("Программирование прервано");
    case run::RunEnd::EmptyPackage:
      return QStringLiteral("Пакет не содержит прошивок");
    case run::RunEnd::LogFailed:
      return QStringLiteral("Не удалось записать журнал");
    case run::RunEnd::Completed:
    case run::RunEnd::None:
      break;
  }
  // Completed and None reach here, so a bad verdict with no failing outcome still gets a reason.
  return QStringLiteral("Программирование не завершено");
}

QString WaitedText(run::Clock::time_point since, run::Clock::time_point now) {
  // A clock difference below zero is shown as 0:00.
  const auto seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
  const long long hours = seconds / 3600;
  const long long minutes = seconds / 60 % 60;
  const QString rest = QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
  // For 65 s this gives "1:05"; for 3725 s, hours 1, minutes 2 and rest "05" give "1:02:05".
  // Minutes are zero-padded only when hours lead.
  if (hours == 0) return QStringLiteral("%1:%2").arg(minutes).arg(rest);
  return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(rest);
}

// Unavailable and Stopped keep the previous product_in, so those phases can still tell a product
// that was in when the port was lost or the station stopped.
TileHistory Next(const TileHistory& history, const PortStatus& status) {
  TileHistory next = history;
  switch (status.phase) {
    case PortPhase::Programming:
    case PortPhase::AwaitingRemoval:
      next.product_in = true;
      break;
    case PortPhase::WaitingForProduct:
      next.product_in = false;
      break;
    case PortPhase::Unavailable:
    case PortPhase::Stopped:
      break;
  }
  return next;
}

namespace {

// A verdict stands on the tile while its product is in and the station
// watches it: awaiting removal. On a port lost, or in a station stopped, the
// tile says so instead ("Порт недоступен", "Остановлено"); only a bad product
// still in stays red there, so that it is not taken for a good one. (A run
// the stop cancelled leaves no verdict.)
bool ShowsVerdict(const PortStatus& status, const TileHistory& before) {
  // AwaitingRemoval with no verdict is the unjudged product, shown below as "Ожидание".
  if (status.phase == PortPhase::AwaitingRemoval) return status.verdict != Verdict::None;
  return status.verdict == Verdict::Bad && before.product_in &&
         (status.phase == PortPhase::Unavailable || status.phase == PortPhase::Stopped);
}

}  // namespace

TileTexts TextsOf(const PortStatus& status, const TileHistory& before, run::Clock::time_point now) {
  TileTexts texts;
  texts.counters = QStringLiteral("Годен: %1   Брак: %2").arg(status.counters.good).arg(status.counters.bad);
  QStringList tip{QStringLiteral("Порт: ") + Utf8(status.port)};
  if (status.products > 0) tip << QStringLiteral("Изделий на порту: %1").arg(status.products);
  // ended is true for any verdict on the status, whether or not the tile shows it.
  const bool ended = status.verdict != Verdict::None;
  if (status.phase == PortPhase::Unavailable && !status.unavailable_reason.empty()) {
    tip << QStringLiteral("Порт недоступен: ") + Utf8(status.unavailable_reason);
  }
  if (ShowsVerdict(status, before)) {
    texts.state = status.verdict == Verdict::Good ? QStringLiteral("ГОДЕН") : QStringLiteral("БРАК");
    // Only a bad verdict carries a reason; a good one leaves the detail empty.
    if (status.verdict != Verdict::Good) texts.detail = BadReason(status.last_end, status.last_log_failed);
    texts.prompt = QStringLiteral("Извлеките изделие");
  } else {
    switch (status.phase) {
      case PortPhase::Unavailable:
        texts.state = QStringLiteral("Порт недоступен");
        texts.detail = QStringLiteral("Проверьте подключение");
        break;
      case PortPhase::WaitingForProduct:
        texts.state = QStringLiteral("Ожидание изделия");
        // A port that waits all day still shows that it is alive.
        if (status.waiting_since) {
          texts.detail = QStringLiteral("Время ожидания: ") + WaitedText(*status.waiting_since, now);
        }
        break;
      case PortPhase::Programming:
        texts.state = QStringLiteral("Программирование");
        texts.detail = QStringLiteral("Файл %1/%2: %3")
                           .arg(status.entry + 1)
                           .arg(status.file_count)
                           .arg(Utf8(status.description));
        texts.show_progress = true;
        // A later entry's controller that has not answered yet.
        if (status.waiting_since) {
          texts.prompt = QStringLiteral("Ожидание контроллера: ") + WaitedText(*status.waiting_since, now);
        }
        break;
      case PortPhase::AwaitingRemoval:  // a product not judged
        texts.state = QStringLiteral("Ожидание");
        texts.prompt = QStringLiteral("Извлеките изделие");
        break;
      case PortPhase::Stopped:
        texts.state = QStringLiteral("Остановлено");
        // A stop with a product in reads as its good verdict, or as interrupted for anything else,
        // including a cancelled run with no verdict.
        if (before.product_in) {
          texts.detail = status.verdict == Verdict::Good ? QStringLiteral("Последнее изделие: годен")
                                                         : QStringLiteral("Программирование прервано");
        }
        break;
    }
  }
  // Outside Programming the last verdict goes into the tooltip even when the tile no longer shows
  // it, with the bad run's technical lines and a failed log record.
  if (ended && status.phase != PortPhase::Programming) {
    const QString last = status.verdict == Verdict::Good ? QStringLiteral("годен") : QStringLiteral("брак");
    tip << QStringLiteral("Последнее изделие: ") + last;
    if (status.verdict == Verdict::Bad) tip << EndDetail(status.last_end);
    if (status.last_log_failed) tip << QStringLiteral("Запись о нём не попала в журнал");
  }
  // The serials of the product in the rack: being programmed, or judged.
  if (!status.serials.empty()) {
    QStringList values;
    for (const auto& [pool, value] : status.serials) values << Utf8(pool) + QLatin1Char(' ') + QString::number(value);
    // Serials go on the tile only while a product is in, programming or under a standing verdict;
    // otherwise they appear in the tooltip marked as reserved.
    const bool product_in = status.phase == PortPhase::Programming || ShowsVerdict(status, before);
    if (product_in) texts.serials = QStringLiteral("С/н: ") + values.join(QStringLiteral(", "));
    tip << (product_in ? QStringLiteral("Серийные номера: ") : QStringLiteral("Серийные номера (зарезервированы): ")) +
               values.join(QStringLiteral(", "));
  }
  texts.tooltip = tip.join(QLatin1Char('\n'));
  return texts;
}

TileColour ColourOf(const PortStatus& status, const TileHistory& before) {
  if (ShowsVerdict(status, before)) return status.verdict == Verdict::Good ? TileColour::Good : TileColour::Bad;
  // A port lost with a bad product still in stays red through ShowsVerdict; otherwise it is grey,
  // and every other case is plain.
  return status.phase == PortPhase::Unavailable ? TileColour::Unavailable : TileColour::Plain;
}

}  // namespace pkgflash::app::station_window
