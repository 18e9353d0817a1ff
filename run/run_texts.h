/*
 * UTF-8 texts the window renderer puts in the window's captions, progress labels, status line and
 * message boxes as a run starts, moves through its entries and ends. Each status text matches one
 * run end, and the message texts are the box bodies. The renderer joins the prefixes and pieces
 * with port names, controller names, block numbers and refusal reasons.
 */
#pragma once

#include <string_view>

namespace pkgflash::run {

// The texts the run shows, UTF-8. The cancel caption keeps the product's own
// spelling.
inline constexpr std::string_view kCaptionStart = "Загрузить !";
inline constexpr std::string_view kCaptionCancel = "Отмента";
// Prefixes end with a space and take a value straight after it: the files caption reads, for
// instance, Файлы: 2/5, and the current line takes the entry's description.
inline constexpr std::string_view kFilesPrefix = "Файлы: ";
inline constexpr std::string_view kFileDescPrefix = "Текущий: ";

inline constexpr std::string_view kStatusWaiting = "Ожидание ответа контроллера...";
inline constexpr std::string_view kStatusProgramming = "Идет программирование контроллера...";
inline constexpr std::string_view kStatusCompleted = "Пакет успешно загружен в изделие !";
inline constexpr std::string_view kStatusTimedOut = "Таймаут во время загрузки контроллера !";
inline constexpr std::string_view kStatusCancelled = "Программирование прервано !";
inline constexpr std::string_view kStatusRefused = "Контроллер отказался принять прошивку !";
inline constexpr std::string_view kStatusCheckFailed = "Прошивка в контроллере не совпадает с образом !";
inline constexpr std::string_view kStatusPortLost = "Связь с контроллером потеряна !";
inline constexpr std::string_view kStatusLogFailed = "Журнал не записан, изделие не запрограммировано !";

inline constexpr std::string_view kCaptionError = "Ошибка !";
inline constexpr std::string_view kCaptionSuccess = "Удачно !";
inline constexpr std::string_view kMessageCompleted = "Загрузка удачно завершена !";
inline constexpr std::string_view kMessageTimedOut = "Таймаут во время загрузки !";
inline constexpr std::string_view kMessageEmptyPackage = "Пакет не содержит прошивок !";
inline constexpr std::string_view kMessageOpenFailedPrefix = "Невозможно открыть порт ";
inline constexpr std::string_view kMessagePortLostPrefix = "Потеряна связь через порт ";
inline constexpr std::string_view kControllerPrefix = "Контроллер ";
// Sits between the controller's name and a block number, hence the spaces at both ends; the
// renderer adds a colon and the reason after the number.
inline constexpr std::string_view kRefusedBlock = " отказался принять блок ";
inline constexpr std::string_view kCannotConfirm =
    ": загрузчик (версия 1) не может подтвердить прошивку с серийным номером";
inline constexpr std::string_view kImageDiffers = ": прошивка в памяти не совпадает с образом";
inline constexpr std::string_view kReasonReadBackDiffers = "прочитанное из памяти не совпадает с записанным";
inline constexpr std::string_view kReasonOutsideApplication = "блок вне области программы";
inline constexpr std::string_view kReasonNotNextBlock = "блок не следующий по порядку";
// Used for refusal codes that have no text of their own, followed by the code in decimal.
inline constexpr std::string_view kReasonOther = "причина ";

}  // namespace pkgflash::run
