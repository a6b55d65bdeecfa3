// Russian texts. Russian status captions end in the ellipsis character ("Подключение…").

#include "app/l10n/text_tables.h"

namespace kivo::l10n {
namespace {

// Each entry pairs a TextId with its Russian caption. Long captions are split across lines, and
// the compiler joins adjacent literals into one string, so the trailing space in each piece is the
// only gap between words: without it, "только " and "если" would run together. Product and
// technical terms such as Kill Switch, VLESS, sing-box and Wi-Fi stay in Latin script. One text
// may serve several ids: "Проверка…" is used by both diagnosticsTesting and stealthChecking, and
// "Израиль" by both locationIsrael and countryIsrael.
constexpr TextEntry kTexts[] = {
    {TextId::appTitle, "Kivo B2B"},
    {TextId::cancel, "Отмена"},
    {TextId::close, "Закрыть"},
    {TextId::back, "Назад"},
    {TextId::languageLabel, "Язык"},
    {TextId::openVpnSettings, "Открыть настройки VPN"},
    {TextId::statusConnecting, "Подключение…"},
    {TextId::statusConnected, "Подключено"},
    {TextId::statusDisconnecting, "Отключение…"},
    {TextId::statusSwitching, "Переключение…"},
    {TextId::statusDisconnected, "Отключено"},

    {TextId::accountSwitchTitle, "Сменить аккаунт?"},
    {TextId::accountSwitchBody,
     "Эта ссылка подключит приложение к другому аккаунту вместо текущего. Продолжайте, только "
     "если ссылку прислала ваша организация."},
    {TextId::accountSwitchConfirm, "Сменить аккаунт"},

    {TextId::errorInvalidActivation, "Неверный код приглашения"},
    {TextId::errorActivationExpired, "Код приглашения истёк"},
    {TextId::errorAccountDisabled, "Доступ отключён"},
    {TextId::errorCertificate, "Не удалось проверить сертификат сервера."},
    {TextId::errorPreviousSessionEnded, "Предыдущее подключение завершено. Подключитесь снова."},
    {TextId::errorNoConnection, "Нет связи. Проверьте интернет и попробуйте ещё раз."},
    {TextId::errorActivateFailed, "Не удалось активировать. Попробуйте ещё раз."},
    {TextId::errorConnectFailed, "Не удалось подключиться. Попробуйте ещё раз."},

    {TextId::networkCellular, "Мобильная сеть"},
    {TextId::networkNone, "Нет"},
    {TextId::networkUnknown, "Неизвестно"},

    {TextId::locationAmsterdam, "Амстердам"},
    {TextId::locationNewYork, "Нью-Йорк"},
    {TextId::locationStockholm, "Стокгольм"},
    {TextId::locationIsrael, "Израиль"},
    {TextId::countryNetherlands, "Нидерланды"},
    {TextId::countryUnitedStates, "США"},
    {TextId::countrySweden, "Швеция"},
    {TextId::countryIsrael, "Израиль"},

    {TextId::blockedRouteDownBypassOn,
     "Маршрут VPN недоступен. Российские сайты и исключения работают."},
    {TextId::blockedRouteDown, "Маршрут VPN недоступен. Ждём восстановления."},
    {TextId::blockedServerUnreachable,
     "Сервер недоступен из вашей сети. Интернет заблокирован для защиты (Kill Switch)."},
    {TextId::blockedInternet, "Интернет заблокирован"},

    {TextId::protectionUpdating, "Обновление защиты…"},
    {TextId::protectionFinishSetup, "Завершите настройку в параметрах VPN"},
    {TextId::protectionActive, "Защита включена — ваши правила обхода действуют"},
    {TextId::protectionOffHint, "Блокировать интернет, когда VPN недоступен"},
    {TextId::protectionUnconfirmed, "Защита не подтверждена"},

    {TextId::homeConnect, "Подключить"},
    {TextId::homeConnectVpn, "Подключить VPN"},
    {TextId::homeReconnecting, "Переподключение"},
    {TextId::homeDisconnectTitle, "Отключить VPN?"},
    {TextId::homeDisconnectBody,
     "VPN выключится, интернет пойдёт напрямую — посещаемые сервисы увидят ваш реальный "
     "IP-адрес."},
    {TextId::homeDisconnectConfirm, "Отключить"},

    {TextId::settingsTitle, "Настройки"},
    {TextId::settingsKillSwitch, "Блокировка без VPN"},
    {TextId::settingsRuBypass, "Российские сайты без VPN"},
    {TextId::settingsRuBypassSubtitle, "Подключаться к российским сайтам напрямую"},
    {TextId::settingsExtendedBypass, "Исключения"},
    {TextId::settingsExtendedBypassSubtitle, "Подключаться к выбранным сайтам без VPN"},
    {TextId::settingsBypassedDomains, "Сайты без VPN"},
    {TextId::settingsBypassListEmpty, "Список пуст. Все сайты будут открываться через VPN."},
    {TextId::settingsBypassNote,
     "Список сохраняется в аккаунте. При изменении VPN ненадолго переподключится."},
    {TextId::settingsAddDomainHint, "Домен, например x.com"},
    {TextId::settingsAddDomainTooltip, "Добавить домен"},
    {TextId::settingsAdBlock, "Блокировка рекламы"},
    {TextId::settingsAdBlockSubtitle, "Блокировать рекламу через DNS"},
    {TextId::settingsStartAtLogin, "Запуск при входе"},
    {TextId::settingsStartAtLoginSubtitle, "Открывать Kivo B2B и подключаться при входе в систему"},
    {TextId::settingsMenuBar, "Показывать в строке меню"},
    {TextId::settingsMenuBarSubtitle, "Быстрый доступ из строки меню"},
    {TextId::settingsConnectionMethod, "Способ подключения"},
    {TextId::settingsMethodDirectDescription, "Прямое подключение, подходит для Wi-Fi"},
    {TextId::settingsMethodXhttpDescription, "Для сетей с ограничениями"},
    {TextId::settingsMethodNote, "Рекомендуется прямое подключение VLESS."},
    {TextId::settingsConnectionDiagnostics, "Диагностика подключения"},
    {TextId::settingsInfo, "О приложении"},
    {TextId::settingsAppVersion, "Версия приложения"},
    {TextId::settingsVpnBackend, "VPN-модуль"},
    {TextId::settingsVpnBackendAvailable, "доступен"},

    {TextId::locationsTitle, "Серверы"},
    {TextId::locationsLatencyTimeout, "нет ответа"},

    {TextId::diagnosticsTitle, "Диагностика"},
    {TextId::diagnosticsCurrentSession, "Текущее подключение"},
    {TextId::diagnosticsNetwork, "Сеть"},
    {TextId::diagnosticsMethod, "Способ"},
    {TextId::diagnosticsServer, "Сервер"},
    {TextId::diagnosticsConnectTime, "Время подключения"},
    {TextId::diagnosticsDuration, "Длительность"},
    {TextId::diagnosticsUpload, "Отправлено"},
    {TextId::diagnosticsDownload, "Получено"},
    {TextId::diagnosticsNotConnected, "Нет подключения"},
    {TextId::diagnosticsMethodDirect, "Напрямую"},
    {TextId::diagnosticsDebug, "Отладка"},
    {TextId::diagnosticsDebugLogging, "Подробные логи"},
    {TextId::diagnosticsDebugLoggingSubtitle, "Подробный журнал sing-box. VPN переподключится."},
    {TextId::diagnosticsConnectivityTests, "Проверка подключения"},
    {TextId::diagnosticsTestConnection, "Проверить подключение"},
    {TextId::diagnosticsTesting, "Проверка…"},
    {TextId::diagnosticsTestFailed, "ошибка"},
    {TextId::diagnosticsSessionHistory, "История подключений"},
    {TextId::diagnosticsNoHistory, "Подключений пока не было"},
    {TextId::diagnosticsCopyLog, "Скопировать диагностику"},
    {TextId::diagnosticsCopied, "Диагностика скопирована"},

    {TextId::stealthTitle, "Проверка невидимости"},
    {TextId::stealthRunCheck, "Запустить проверку"},
    {TextId::stealthChecking, "Проверка…"},
    {TextId::stealthConnectFirst, "Подключите VPN, чтобы запустить проверку"},
    {TextId::stealthCheckFailed, "Проверка не удалась — повторите позже"},
    {TextId::stealthDnsUnavailable, "Недоступно: в этой сборке нет сервиса проверки утечки DNS"},
    {TextId::stealthTimezone, "Часовой пояс"},
    {TextId::stealthExitIp, "Выходной IP"},
    {TextId::stealthExitRegion, "Регион выхода"},
    {TextId::stealthDeviceTimezone, "Часовой пояс устройства"},
    {TextId::stealthTimezoneMatch, "Часовой пояс устройства совпадает с регионом выхода"},
    {TextId::stealthTimezoneAdvice,
     "Сервисы сравнивают часовой пояс устройства с вашим IP. Как сменить: iPhone/iPad — "
     "Настройки → Основные → Дата и время; Mac — Системные настройки → Основные → Дата и время; "
     "Android — Настройки → Система → Дата и время; Windows — Параметры → Время и язык → Дата и "
     "время."},
    {TextId::stealthVisibleResolvers, "Видимые резолверы"},
    {TextId::stealthDnsLeak,
     "Снаружи виден российский DNS-резолвер — возможна утечка DNS мимо туннеля"},
    {TextId::stealthDnsClean, "Снаружи не виден российский DNS-резолвер"},
    {TextId::stealthWebRtcAdvice,
     "Браузер может раскрыть ваш реальный IP через WebRTC. Проверка: при включённом VPN откройте "
     "https://browserleaks.com/webrtc — ваш реальный IP не должен отображаться. Отключение: "
     "Firefox — about:config → media.peerconnection.enabled → false; Chrome/Edge — расширение "
     "«WebRTC Control»; Safari — меню «Разработка» → Experimental Features → отключите WebRTC ICE "
     "candidates."},

    {TextId::activationSubtitle, "Введите код приглашения"},
    {TextId::activationScanQr, "Сканировать QR-код"},
    {TextId::activationActivate, "Активировать"},

    {TextId::updateRequiredTitle, "Требуется обновление"},
    {TextId::updateRequiredBody,
     "Эта версия Kivo B2B больше не поддерживается. Установите последнюю версию, чтобы "
     "продолжить пользоваться приложением. VPN продолжает работать, пока вы обновляетесь."},
    {TextId::updateNow, "Обновить"},
    {TextId::updateCheckAgain, "Проверить снова"},
    {TextId::updateHelp, "Помощь"},
    {TextId::updateStillRequired, "Для этой версии по-прежнему нужно обновление."},
    {TextId::updateCheckFailed, "Не удалось проверить обновления. Попробуйте позже."},
    {TextId::updateConnectToDownload, "Подключить VPN для загрузки"},
    {TextId::updateTurnOffVpn, "Выключить VPN"},
    {TextId::updateConnectedNote, "VPN остаётся включённым, пока вы скачиваете обновление."},
    {TextId::updateAvailableTitle, "Доступно обновление"},
    {TextId::updateLater, "Позже"},
    {TextId::updateBlockedNotice,
     "Интернет заблокирован Kill Switch. Подключите VPN, чтобы скачать обновление, или выключите "
     "VPN."},
    {TextId::updateDialogTitle, "Перед обновлением"},
    {TextId::updateDialogBody,
     "Kill Switch включён. Пока обновление устанавливается, VPN останавливается, и Kill Switch "
     "блокирует интернет, пока вы не откроете новую версию Kivo B2B и не подключитесь. Если "
     "сначала выключить VPN, интернет продолжит работать, но трафик пойдёт напрямую, пока вы "
     "снова не включите VPN."},
    {TextId::updateDialogKeepVpn, "Обновить, не выключая VPN"},
    {TextId::updateDialogTurnOff, "Выключить VPN и обновить"},
    {TextId::updateLinkFallbackNotice, "Не удалось открыть ссылку. Откройте её вручную:"},
    {TextId::updateCopyLink, "Скопировать ссылку"},
    {TextId::updateLinkCopied, "Ссылка скопирована"},
};

// Russian sentences for the MessageIds. Each has numbered placeholders that are filled with values
// at runtime. A translation may move a placeholder within the sentence, but it must keep its
// number and meaning. In stealthTzMismatch, %1 is the device's time zone and %2 is the exit
// region, so swapping the numbers would report them the wrong way round. Unit abbreviations (с,
// мин, ч, мс) carry no full stop, and durationMinutes and durationHours each take two values,
// larger unit first.
constexpr MessageEntry kMessages[] = {
    {MessageId::activationLinkCurrent, "Текущий аккаунт: %1"},
    {MessageId::durationSeconds, "%1 с"},
    {MessageId::durationMinutes, "%1 мин %2 с"},
    {MessageId::durationHours, "%1 ч %2 мин"},
    {MessageId::latency, "%1 мс"},
    {MessageId::methodUnavailable, "%1 — недоступно для вашего доступа"},
    {MessageId::invalidDomain, "Некорректный домен: %1"},
    {MessageId::stealthTzMismatch, "Несовпадение: устройство — %1, выход — %2"},
    {MessageId::updateBuildLine, "Установлена сборка %1, нужна %2 или новее"},
    {MessageId::updateAvailableBody, "Версия %1 (%2) готова к установке."},
    {MessageId::updateDeadlineBody,
     "Начиная с %1 приложение будет работать только после обновления. Обновите его заранее."},
    {MessageId::settingsUnreadable,
     "Настройки не читаются: у этого пользователя нет доступа на чтение к %1. Приложение "
     "работает с настройками по умолчанию, изменения не сохраняются."},
    {MessageId::settingsUnwritable,
     "Настройки не сохраняются: у этого пользователя нет доступа на запись к %1. Изменения "
     "действуют до закрытия приложения."},
    {MessageId::settingsDamaged,
     "Файл настроек был повреждён, поэтому настройки сброшены. Повреждённый файл сохранён: %1."},
    {MessageId::settingsFolderInPlace,
     "Настройки не читаются: на месте файла настроек %1 находится папка. Приложение работает с "
     "настройками по умолчанию, изменения не сохраняются."},
};

}  // namespace

// The span covers exactly the array's length, so adding or removing an entry needs no count kept
// in step. The array is a constexpr object with static storage, so the span stays valid for the
// whole program.
std::span<const TextEntry> russianTexts() { return kTexts; }
// Same contract as russianTexts, for the parameterised messages.
std::span<const MessageEntry> russianMessages() { return kMessages; }

}  // namespace kivo::l10n
