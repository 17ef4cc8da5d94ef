#include "App/Strings.h"

#include <QHash>

#include <utility>

namespace tavro::app {
namespace {

// The Russian vocabulary, in display order. Keys are unique.
constexpr std::pair<const char*, const char*> kRussian[] = {
    {"Connections", "Подключения"},
    {"Profile", "Профиль"},
    {"Import", "Импорт"},
    {"System", "Система"},
    {"Auto-reconnect", "Переподключение"},
    {"Language", "Язык"},
    {"Theme", "Тема"},
    {"Auto", "Авто"},
    {"Light", "Светлая"},
    {"Dark", "Тёмная"},
    {"No connections", "Нет подключений"},
    {"Double-click to connect or disconnect", "Двойной клик - подключить или отключить"},
    {"Add a profile manually or import an SSTP configuration file (.vpn)", "Добавьте профиль вручную или импортируйте файл конфигурации SSTP (.vpn)"},
    {"Overview", "Обзор"},
    {"Details", "Детали"},
    {"Log", "Журнал"},
    {"Settings", "Настройки"},
    {"Connect", "Подключить"},
    {"Disconnect", "Отключить"},
    {"Stop", "Остановить"},
    {"Connected", "Подключено"},
    {"Connecting…", "Подключение…"},
    {"Disconnecting…", "Отключение…"},
    {"Error", "Ошибка"},
    {"Disconnected", "Отключено"},
    {"Traffic", "Трафик"},
    {"Download", "Загрузка"},
    {"Upload", "Отдача"},
    {"down", "вниз"},
    {"up", "вверх"},
    {"connecting…", "подключение…"},
    {"not connected", "нет соединения"},
    {"collecting data…", "сбор данных…"},
    {"Uptime", "Время"},
    {"uptime", "время"},
    {"IP address", "IP-адрес"},
    {"Interface", "Интерфейс"},
    {"Routes", "Маршруты"},
    {"Encryption", "Шифрование"},
    {"Sent", "Отправлено"},
    {"Received", "Принято"},
    {"Connection log", "Журнал подключения"},
    {"Save to file", "Сохранить в файл"},
    {"Clear", "Очистить"},
    {"disconnecting", "отключение"},
    {"pause before retry", "пауза перед попыткой"},
    {"no network", "нет сети"},
    {"getting address", "получение адреса"},
    {"confirm sign-in on your phone", "подтвердите вход на телефоне"},
    {"authenticating", "авторизация"},
    {"negotiating PPP", "согласование PPP"},
    {"SSTP handshake", "SSTP-рукопожатие"},
    {"connection lost", "связь потеряна"},
    {"server not responding", "сервер не отвечает"},
    {"connecting to server", "соединение с сервером"},
    {"S", "С"},
    {"Name", "Название"},
    {"e.g. Office", "например, Офис"},
    {"Server", "Сервер"},
    {"Port", "Порт"},
    {"Login", "Логин"},
    {"Password", "Пароль"},
    {"password", "пароль"},
    {"empty = all traffic, or 10.0.0.0/8, 192.168.1.0/24", "пусто = весь трафик, или 10.0.0.0/8, 192.168.1.0/24"},
    {"empty = all traffic", "пусто = весь трафик"},
    {"DNS domains", "DNS-домены"},
    {"Retry pause, s", "Пауза между попытками, с"},
    {"Skip certificate check", "Не проверять сертификат"},
    {"for servers with a self-signed certificate", "для серверов с самоподписанным сертификатом"},
    {"Server certificate", "Сертификат сервера"},
    {"Profile CA", "Центр профиля"},
    {"Off", "Выкл"},
    {"checked against macOS trusted roots", "проверка по доверенным корням macOS"},
    {"not checked, for self-signed servers", "не проверяется, для самоподписанных серверов"},
    {"only CA %@", "только центр %@"},
    {"Server certificate: only CA %@", "Сертификат сервера: только центр %@"},
    {"Load the company CA certificate; click again to replace it", "Загрузить сертификат центра компании; повторный клик заменит его"},
    {"Choose the CA certificate (.pem, .crt, .cer)", "Выберите сертификат центра (.pem, .crt, .cer)"},
    {"No certificate in this file", "В файле нет сертификата"},
    {"CA loaded: %@", "Центр загружен: %@"},
    {"bring the tunnel back up after a drop", "поднимать туннель после обрыва"},
    {"Save profile", "Сохранить профиль"},
    {"Delete profile", "Удалить профиль"},
    {"Review profile", "Проверьте профиль"},
    {"DETECTED", "РАСПОЗНАНО"},
    {"Cancel", "Отмена"},
    {"Create profile", "Создать профиль"},
    {"New profile", "Новый профиль"},
    {"Profile saved", "Профиль сохранён"},
    {"Profile deleted", "Профиль удалён"},
    {"Fill in server, login and password", "Заполните сервер, логин и пароль"},
    {"Couldn't read the file", "Не удалось прочитать файл"},
    {"Unrecognized file format", "Формат файла не распознан"},
    {"Profile \"%@\" created", "Профиль «%@» создан"},
    {"Log saved", "Журнал сохранён"},
    {"Open window", "Открыть окно"},
    {"Quit", "Выход"},
    {"Allow the SSTP Tavro network extension in System Settings to connect", "Чтобы подключаться, разрешите сетевое расширение SSTP Tavro в Системных настройках"},
    {"Open Settings", "Открыть настройки"},
    {"Network extension is not active", "Сетевое расширение не активно"},
    {"Version %@ is available", "Доступна версия %@"},
    {"Update", "Обновить"},
    {"Later", "Позже"},
    {"Retry", "Повторить"},
    {"Installing version %@, the app will restart", "Устанавливается версия %@, приложение перезапустится"},
    {"Update failed", "Обновление не удалось"},
    {"Check for Updates...", "Проверить обновления..."},
    {"Couldn't check for updates", "Не удалось проверить обновления"},
    {"You have the latest version", "У вас последняя версия"},
    {"No permission to replace the app; the new version is downloading in the browser", "Нет прав на замену приложения, новая версия скачивается в браузере"},
    {"download failed", "не удалось скачать"},
    {"the download is damaged (checksum mismatch)", "файл повреждён (не совпала контрольная сумма)"},
    {"couldn't unpack the update", "не удалось распаковать обновление"},
    {"no app in the update", "в обновлении нет приложения"},
    {"the update doesn't match the expected version", "обновление не совпадает с ожидаемой версией"},
    {"Update required", "Требуется обновление"},
    {"Install the update to connect", "Чтобы подключиться, установите обновление"},
    {"This version of SSTP Tavro can no longer connect. Install version %@ to continue.", "Эта версия SSTP Tavro больше не может подключаться. Чтобы продолжить, установите версию %@."},
    {"Connections that are already up keep working until you disconnect them.", "Уже установленные подключения работают, пока вы их не отключите."},
    {"the update is not signed", "обновление не подписано"},
    {"the update failed the signature check", "обновление не прошло проверку подписи"},
    // The certificate row's caption for the system's roots on this platform.
    {"checked against the system's trusted roots", "проверка по доверенным корням системы"},
    {"About SSTP Tavro", "О программе SSTP Tavro"},
    // The updater's refusals and its state in a build without a maker.
    {"Updates are not set up for this build", "Обновления для этой сборки не настроены"},
    {"the update feed is larger than 64 KiB", "лента обновлений больше 64 КиБ"},
    {"the update is larger than %@ MiB", "обновление больше %@ МиБ"},
    {"the unpacked update is larger than %@ MiB", "распакованное обновление больше %@ МиБ"},
    {"the update holds more than %@ files and folders", "в обновлении больше %@ файлов и папок"},
    {"the update's address is not https", "адрес обновления не https"},
    // The service banner, the service's errors and the keyring's absence.
    {"Setting up the tunnel service: confirm in the administrator's prompt", "Установка службы туннеля: подтвердите в окне администратора"},
    {"The tunnel service is not installed, so no connection can start", "Служба туннеля не установлена, подключиться нельзя"},
    {"Install", "Установить"},
    {"This copy of SSTP Tavro cannot install the tunnel service: install SSTP Tavro from its package", "Эта копия SSTP Tavro не может установить службу туннеля: установите SSTP Tavro из пакета"},
    {"Show log", "Открыть журнал"},
    {"The tunnel service is not running.", "Служба туннеля не запущена."},
    {"No permission to use the tunnel service: add yourself to the group sstp-tavro.", "Нет прав на службу туннеля: добавьте себя в группу sstp-tavro."},
    {"No keyring answers: the password is used for this session only and will not be remembered", "Связка ключей не отвечает: пароль используется только в этом сеансе и не будет сохранён"},
    {"Status", "Статус"},
    {"Application menu", "Меню приложения"},
    {"Close", "Закрыть"},
    {"A DNS domain needs a name, not only dots", "DNS-домен должен иметь имя, а не только точки"},
    // The service banner when the service runs but does not admit the user.
    {"Letting you use the tunnel service: confirm in the administrator's prompt", "Доступ к службе туннеля: подтвердите в окне администратора"},
    {"Your account may not use the tunnel service yet", "Вашей учётной записи пока нельзя пользоваться службой туннеля"},
    {"Allow access", "Разрешить доступ"},
    // Settings: the switch that blocks traffic outside the tunnel.
    {"Block traffic outside the tunnel", "Блокировать трафик вне туннеля"},
    {"nothing leaves beside it while it runs, reconnects included",
     "пока туннель работает, мимо него ничего не уходит, и при переподключении тоже"},
    {"Allow local networks", "Разрешить локальные сети"},
    {"with the block on, printers and other local devices stay reachable",
     "при блокировке принтеры и другие устройства локальной сети остаются доступны"},
    // A package install's updater.
    {"SSTP Tavro is installed from Debian packages, and this update offers none; update it with the system's package manager", "SSTP Tavro установлен из пакетов Debian, а это обновление их не предлагает; обновите его системным менеджером пакетов"},
    {"the update was not installed: %@", "обновление не установлено: %@"},
    // The settings pane's proxy rows and their checks.
    {"Enter the proxy host, or clear the proxy fields", "Укажите хост прокси или очистите поля прокси"},
    {"The proxy host must be a plain host name or address", "Хост прокси должен быть простым именем или адресом"},
    {"The proxy port is a number from 1 to 65535", "Порт прокси — число от 1 до 65535"},
    {"With a proxy, the server must be a plain host name or address", "С прокси сервер должен быть простым именем или адресом"},
    {"The proxy user may not contain \":\" or control characters, and is at most 256 bytes", "Логин прокси не может содержать «:» и управляющие символы и занимает не больше 256 байт"},
    {"The proxy password may not contain control characters, and is at most 1024 bytes", "Пароль прокси не может содержать управляющие символы и занимает не больше 1024 байт"},
    {"A proxy password needs a proxy user", "Для пароля прокси нужен логин прокси"},
    {"Proxy", "Прокси"},
    {"Proxy user", "Логин прокси"},
    {"empty = no proxy", "пусто = без прокси"},
    {"optional", "необязательно"},
    {"Proxy port", "Порт прокси"},
    {"Proxy password", "Пароль прокси"},
    {"HTTP proxy", "HTTP-прокси"},
    // The details' row of a tunnel that carries IPv6.
    {"IPv6 address", "IPv6-адрес"},
};

struct Table {
    std::array<Translation, std::size(kRussian)> entries;
    QHash<QString, QString> byEnglish;
};

Table buildTable() {
    Table t;
    t.byEnglish.reserve(static_cast<qsizetype>(std::size(kRussian)));
    for (std::size_t i = 0; i < std::size(kRussian); ++i) {
        t.entries[i] = {QString::fromUtf8(kRussian[i].first), QString::fromUtf8(kRussian[i].second)};
        t.byEnglish.insert(t.entries[i].english, t.entries[i].russian);
    }
    return t;
}

const Table& table() {
    static const Table t = buildTable();
    return t;
}

Lang currentLang = Lang::en;

} // namespace

QString rawValue(Lang lang) {
    switch (lang) {
    case Lang::en:
        return QStringLiteral("en");
    case Lang::ru:
        return QStringLiteral("ru");
    }
    return QStringLiteral("en");
}

std::optional<Lang> langFromRaw(const QString& raw) {
    for (Lang lang : allLangs)
        if (raw == rawValue(lang))
            return lang;
    return std::nullopt;
}

QString title(Lang lang) {
    switch (lang) {
    case Lang::en:
        return QStringLiteral("English");
    case Lang::ru:
        return QStringLiteral("Русский");
    }
    return QStringLiteral("English");
}

Lang uiLang() { return currentLang; }

void setUiLang(Lang lang) { currentLang = lang; }

QString tr(const QString& english) {
    if (currentLang == Lang::en)
        return english;
    return table().byEnglish.value(english, english);
}

QString tr(const QString& pattern, const QString& argument) {
    QString text = tr(pattern);
    const qsizetype at = text.indexOf(QLatin1String("%@"));
    if (at >= 0)
        text.replace(at, 2, argument);
    return text;
}

std::span<const Translation> russianTable() { return table().entries; }

} // namespace tavro::app
