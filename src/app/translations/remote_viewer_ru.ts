<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>CameraWidget</name>
    <message>
        <source>Device</source>
        <translation>Устройство</translation>
    </message>
    <message>
        <source>Resolution/fps</source>
        <translation>Разрешение/кадр/с</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Webcam manager</source>
        <translation>Управление веб-камерой</translation>
    </message>
    <message>
        <source>Web-cameras not found</source>
        <translation>Веб-камеры не найдены</translation>
    </message>
    <message>
        <source>Web-cameras are not supported</source>
        <translation>Веб-камеры не поддерживаются</translation>
    </message>
</context>
<context>
    <name>Clipboard</name>
    <message>
        <source>Clipboard URL list doesn`t contain local files</source>
        <translation>Список адресов в буфере обмена не содержит локальных файлов</translation>
    </message>
    <message>
        <source>cliprdr does not support file names over %1 symbols</source>
        <translation>cliprdr не поддерживает имена файлов длиннее %1 символов</translation>
    </message>
    <message>
        <source>cliprdr does not support files over %1 bytes</source>
        <translation>cliprdr не поддерживает файлы больше %1 байт</translation>
    </message>
    <message>
        <source>No file clipboard support annouonced!</source>
        <translation>Сервер не объявил поддержку файлов в буфере обмена!</translation>
    </message>
    <message>
        <source>Unexpected FILECONTENTS_SIZE request: %1 bytes</source>
        <translation>Неожиданный запрос FILECONTENTS_SIZE: %1 байт</translation>
    </message>
</context>
<context>
    <name>ClipboardFileLoader</name>
    <message>
        <source>Download directory doesn&apos;t exist</source>
        <translation>Папка для загрузки не существует</translation>
    </message>
    <message>
        <source>Path doesn`t point to directory</source>
        <translation>Путь не указывает на папку</translation>
    </message>
    <message>
        <source>Download directory doesn&apos;t writable</source>
        <translation>Папка для загрузки недоступна для записи</translation>
    </message>
    <message>
        <source>File name %1 is not allowed</source>
        <translation>Имя файла %1 недопустимо</translation>
    </message>
    <message>
        <source>File %1 already exist</source>
        <translation>Файл %1 уже существует</translation>
    </message>
    <message>
        <source>Can`t create directory %1</source>
        <translation>Не удаётся создать папку %1</translation>
    </message>
    <message>
        <source>Can`t open file: %1</source>
        <translation>Не удаётся открыть файл: %1</translation>
    </message>
    <message>
        <source>Index out of range</source>
        <translation>Индекс вне допустимого диапазона</translation>
    </message>
    <message>
        <source>Can`t download file %1</source>
        <translation>Не удаётся загрузить файл %1</translation>
    </message>
    <message>
        <source>Can`t write file %1: %2</source>
        <translation>Не удаётся записать файл %1: %2</translation>
    </message>
</context>
<context>
    <name>ConnectionManager</name>
    <message>
        <source>Unsupported proxy protocol &apos;&lt;b&gt;%1&lt;/b&gt;&apos;</source>
        <translation>Неподдерживаемый протокол прокси &apos;&lt;b&gt;%1&lt;/b&gt;&apos;</translation>
    </message>
    <message>
        <source>Error starting WS tunnel</source>
        <translation>Ошибка запуска WS-туннеля</translation>
    </message>
    <message>
        <source>The SSH tunnel did not start in time</source>
        <translation>SSH-туннель не запустился вовремя</translation>
    </message>
    <message>
        <source>SSH tunnel failed: %1</source>
        <translation>Ошибка SSH-туннеля: %1</translation>
    </message>
</context>
<context>
    <name>DisplayItemWidget</name>
    <message>
        <source>width</source>
        <translation>ширина</translation>
    </message>
    <message>
        <source>height</source>
        <translation>высота</translation>
    </message>
    <message>
        <source>width: %1</source>
        <translation>ширина: %1</translation>
    </message>
    <message>
        <source>height: %1</source>
        <translation>высота: %1</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Монитор %1</translation>
    </message>
</context>
<context>
    <name>FileCopyProgressDialog</name>
    <message>
        <source>Quillmere Viewer</source>
        <translation>Quillmere Viewer</translation>
    </message>
    <message>
        <source>Copying file(s) ...</source>
        <translation>Копирование файлов ...</translation>
    </message>
    <message>
        <source>Abort Copy</source>
        <translation>Прервать копирование</translation>
    </message>
</context>
<context>
    <name>GErrorTranslator</name>
    <message>
        <source>Invalid filename of transferred file</source>
        <translation>Недопустимое имя передаваемого файла</translation>
    </message>
    <message>
        <source>The spice agent cancelled the file transfer</source>
        <translation>Агент SPICE отменил передачу файлов</translation>
    </message>
    <message>
        <source>The spice agent reported an error during the file transfer</source>
        <translation>Агент SPICE сообщил об ошибке при передаче файлов</translation>
    </message>
    <message>
        <source>File transfer failed due to lack of free space on remote machine</source>
        <translation>Передача файлов не удалась: на удалённой машине недостаточно свободного места</translation>
    </message>
    <message>
        <source>User&apos;s session is locked and cannot transfer files, unlock it and try again.</source>
        <translation>Сеанс пользователя заблокирован, передача файлов невозможна. Разблокируйте сеанс и повторите попытку.</translation>
    </message>
    <message>
        <source>Session agent not connected.</source>
        <translation>Агент сеанса не подключён.</translation>
    </message>
    <message>
        <source>File transfer is disabled.</source>
        <translation>Передача файлов отключена.</translation>
    </message>
    <message>
        <source>Agent connection closed</source>
        <translation>Соединение с агентом закрыто</translation>
    </message>
    <message>
        <source>The agent is not connected</source>
        <translation>Агент не подключён</translation>
    </message>
    <message>
        <source>The file transfer is disabled</source>
        <translation>Передача файлов отключена</translation>
    </message>
    <message>
        <source>Transferring %1 files: %2 succeed, %3 cancelled, %4 failed</source>
        <translation>Передача файлов (%1): успешно %2, отменено %3, с ошибкой %4</translation>
    </message>
    <message>
        <source>File transfer failed due to lack of free space on remote machine (%1 free, %2 to transfer)</source>
        <translation>Передача файлов не удалась: на удалённой машине недостаточно свободного места (свободно %1, требуется %2)</translation>
    </message>
    <message>
        <source>unhandled status type: %1</source>
        <translation>необработанный тип состояния: %1</translation>
    </message>
</context>
<context>
    <name>GetURLDialog</name>
    <message>
        <source>Get URL</source>
        <translation>Адрес подключения</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключиться</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Справка</translation>
    </message>
    <message>
        <source>URL schema</source>
        <translation>Формат адреса</translation>
    </message>
    <message>
        <source>spice://[username:password@]HOST:PORT/[?title=Workstation-01&amp;key=value]</source>
        <translation>spice://[username:password@]HOST:PORT/[?title=Workstation-01&amp;key=value]</translation>
    </message>
</context>
<context>
    <name>MonitorAreaViewer</name>
    <message>
        <source>Quillmere Viewer</source>
        <translation>Quillmere Viewer</translation>
    </message>
</context>
<context>
    <name>MonitorItemWidget</name>
    <message>
        <source>Primary</source>
        <translation>Основной</translation>
    </message>
    <message>
        <source>x: %1</source>
        <translation>x: %1</translation>
    </message>
    <message>
        <source>y: %1</source>
        <translation>y: %1</translation>
    </message>
    <message>
        <source>width: %1</source>
        <translation>ширина: %1</translation>
    </message>
    <message>
        <source>height: %1</source>
        <translation>высота: %1</translation>
    </message>
</context>
<context>
    <name>PrettyToolbar</name>
    <message>
        <source>Pin</source>
        <translation>Закрепить</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Информация</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>Устройства</translation>
    </message>
    <message>
        <source>Data</source>
        <translation>Данные</translation>
    </message>
    <message>
        <source>Keyboard</source>
        <translation>Клавиатура</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Minimize</source>
        <translation>Свернуть</translation>
    </message>
    <message>
        <source>Windowed</source>
        <translation>В окне</translation>
    </message>
    <message>
        <source>Fullscreen</source>
        <translation>Во весь экран</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключиться</translation>
    </message>
    <message>
        <source>VW identifier: hostname</source>
        <translation>Идентификатор ВРМ: hostname</translation>
    </message>
    <message>
        <source>USB devices</source>
        <translation>USB-устройства</translation>
    </message>
    <message>
        <source>Transferring files to a session</source>
        <translation>Передача файлов в сеанс</translation>
    </message>
    <message>
        <source>Transferring files from a session</source>
        <translation>Передача файлов из сеанса</translation>
    </message>
    <message>
        <source>On-screen keyboard</source>
        <translation>Экранная клавиатура</translation>
    </message>
    <message>
        <source>Keyboard shortcuts</source>
        <translation>Сочетания клавиш</translation>
    </message>
    <message>
        <source>Compact mode</source>
        <translation>Компактный режим</translation>
    </message>
    <message>
        <source>Take a screenshot</source>
        <translation>Снимок экрана</translation>
    </message>
    <message>
        <source>VW identifier: %1</source>
        <translation>Идентификатор ВРМ: %1</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>USB redirection</source>
        <translation>Перенаправление USB</translation>
    </message>
    <message>
        <source>USB devices redirection requires reconnection.
To apply changes you need to reconnect.</source>
        <translation>Перенаправление USB-устройств требует переподключения.
Чтобы применить изменения, переподключитесь.</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>Переподключиться</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>QSpiceMainChannel</name>
    <message>
        <source>File copy error: %1</source>
        <translation>Ошибка копирования файла: %1</translation>
    </message>
</context>
<context>
    <name>QSpicePcscWidget</name>
    <message>
        <source>Smartcards</source>
        <translation>Смарт-карты</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>Выбрать</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>QSpiceSharingDirManager</name>
    <message>
        <source>Error of folder sharing channel %1</source>
        <translation>Ошибка канала общего доступа к папке %1</translation>
    </message>
</context>
<context>
    <name>QSpiceSharingDirWidget</name>
    <message>
        <source>Read-only</source>
        <translation>Только чтение</translation>
    </message>
    <message>
        <source>Folder redirection</source>
        <translation>Перенаправление папки</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>Обзор...</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Folder to share is not exists.</source>
        <translation>Папка для общего доступа не существует.</translation>
    </message>
    <message>
        <source>Select a folder to share</source>
        <translation>Выберите папку для общего доступа</translation>
    </message>
</context>
<context>
    <name>QSpiceUsbDeviceManager</name>
    <message>
        <source>%1 Usb connection impossible.</source>
        <translation>%1 Подключение USB невозможно.</translation>
    </message>
    <message>
        <source>USB device connect to guest %1</source>
        <translation>Подключение USB-устройства к гостевой системе: %1</translation>
    </message>
    <message>
        <source>USB device connect to guest already %1</source>
        <translation>USB-устройство уже подключено к гостевой системе: %1</translation>
    </message>
    <message>
        <source>USB device disconnect from guest %1</source>
        <translation>Отключение USB-устройства от гостевой системы: %1</translation>
    </message>
    <message>
        <source>USB device disconnect from guest already %1</source>
        <translation>USB-устройство уже отключено от гостевой системы: %1</translation>
    </message>
</context>
<context>
    <name>ReconnectWindow</name>
    <message>
        <source>Reconnect, attempt 1/10</source>
        <translation>Переподключение, попытка 1/10</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>Переподключение</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Reconnect to &quot;%1&quot;, attempt 1/10</source>
        <translation>Переподключение к «%1», попытка 1/10</translation>
    </message>
    <message>
        <source>Reconnect, attempt %1/%2</source>
        <translation>Переподключение, попытка %1/%2</translation>
    </message>
    <message>
        <source>Reconnect to &quot;%1&quot;, attempt %2/%3</source>
        <translation>Переподключение к «%1», попытка %2/%3</translation>
    </message>
</context>
<context>
    <name>RedirectionSettings</name>
    <message>
        <source>Unable to redirect %1 %2 - it&apos;s not available.</source>
        <translation>Невозможно перенаправить %1 %2: устройство недоступно.</translation>
    </message>
    <message>
        <source>Smart card</source>
        <translation>смарт-карту</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>диск</translation>
    </message>
    <message>
        <source>Home drive redirected</source>
        <translation>Домашняя папка перенаправлена</translation>
    </message>
</context>
<context>
    <name>RepeatReconnectDialog</name>
    <message>
        <source>Reconnect</source>
        <translation>Переподключение</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>Restore conection to &quot;%1&quot; failed.%2Try again?</source>
        <translation>Не удалось восстановить подключение к «%1».%2Повторить попытку?</translation>
    </message>
    <message>
        <source>Failed to restore connection. %1Try again?</source>
        <translation>Не удалось восстановить подключение. %1Повторить попытку?</translation>
    </message>
</context>
<context>
    <name>RestartInProgressWidget</name>
    <message>
        <source>Restart session</source>
        <translation>Перезапуск сеанса</translation>
    </message>
    <message>
        <source>In progress</source>
        <translation>Выполняется</translation>
    </message>
</context>
<context>
    <name>SSH_Tunnel</name>
    <message>
        <source>data_error</source>
        <translation>ошибка_данных</translation>
    </message>
    <message>
        <source>no free local port: %1</source>
        <translation>нет свободного локального порта: %1</translation>
    </message>
    <message>
        <source>ssh could not be started: %1</source>
        <translation>не удалось запустить ssh: %1</translation>
    </message>
    <message>
        <source>ssh ended unexpectedly</source>
        <translation>ssh неожиданно завершился</translation>
    </message>
    <message>
        <source>ssh ended with status %1</source>
        <translation>ssh завершился с кодом %1</translation>
    </message>
</context>
<context>
    <name>ScreenshotSaver</name>
    <message>
        <source>Save Image to</source>
        <translation>Сохранить снимок в</translation>
    </message>
    <message>
        <source>Images (*.png)</source>
        <translation>Изображения (*.png)</translation>
    </message>
    <message>
        <source>%1 already exists.
Do you want to replace it?</source>
        <translation>%1 уже существует.
Заменить его?</translation>
    </message>
    <message>
        <source>The screenshot could not be saved to %1.</source>
        <translation>Не удалось сохранить снимок экрана в %1.</translation>
    </message>
</context>
<context>
    <name>StandardButtons</name>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>TransformationModeMenu</name>
    <message>
        <source>fast (no smoothing)</source>
        <translation>быстро (без сглаживания)</translation>
    </message>
    <message>
        <source>smooth (slower)</source>
        <translation>сглаживание (медленнее)</translation>
    </message>
</context>
<context>
    <name>URLMenu</name>
    <message>
        <source>delete URL from list</source>
        <translation>удалить адрес из списка</translation>
    </message>
    <message>
        <source>clear URL list</source>
        <translation>очистить список адресов</translation>
    </message>
</context>
<context>
    <name>UsbDeviceWidget</name>
    <message>
        <source>Autoconnect</source>
        <translation>Автоподключение</translation>
    </message>
    <message>
        <source>USB Redirection</source>
        <translation>Перенаправление USB</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>Выбрать</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Запрещено политикой</translation>
    </message>
    <message>
        <source>Not supported</source>
        <translation>Не поддерживается</translation>
    </message>
</context>
<context>
    <name>VM_State_Widget</name>
    <message>
        <source>Main</source>
        <translation>Основной</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Экран</translation>
    </message>
    <message>
        <source>Inputs</source>
        <translation>Ввод</translation>
    </message>
    <message>
        <source>Cursor</source>
        <translation>Курсор</translation>
    </message>
    <message>
        <source>Playback</source>
        <translation>Воспроизведение</translation>
    </message>
    <message>
        <source>Record</source>
        <translation>Запись</translation>
    </message>
    <message>
        <source>Tunnel</source>
        <translation>Туннель</translation>
    </message>
    <message>
        <source>SmartCard</source>
        <translation>Смарт-карта</translation>
    </message>
    <message>
        <source>USB Redirect</source>
        <translation>USB</translation>
    </message>
    <message>
        <source>Web-cameras</source>
        <translation>Веб-камеры</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>Папки</translation>
    </message>
    <message>
        <source>Keyboard bytes out</source>
        <translation>Клавиатура, байт отправлено</translation>
    </message>
    <message>
        <source>Mouse bytes out</source>
        <translation>Мышь, байт отправлено</translation>
    </message>
    <message>
        <source>Summary</source>
        <translation>Итого</translation>
    </message>
    <message>
        <source>Measured throughput</source>
        <translation>Измеренная пропускная способность</translation>
    </message>
    <message>
        <source>traffic</source>
        <translation>трафик</translation>
    </message>
    <message>
        <source>in</source>
        <translation>вх.</translation>
    </message>
    <message>
        <source>bps</source>
        <translation>бит/с</translation>
    </message>
    <message>
        <source>out</source>
        <translation>исх.</translation>
    </message>
    <message>
        <source>ms</source>
        <translation>мс</translation>
    </message>
    <message>
        <source>prot</source>
        <translation>прот.</translation>
    </message>
    <message>
        <source>ciph</source>
        <translation>шифр</translation>
    </message>
    <message>
        <source>fer</source>
        <translation>fer</translation>
    </message>
    <message>
        <source>OFF</source>
        <translation>ВЫКЛ</translation>
    </message>
    <message>
        <source>Session statistics</source>
        <translation>Статистика сеанса</translation>
    </message>
    <message>
        <source>Channel status</source>
        <translation>Состояние каналов</translation>
    </message>
    <message>
        <source>ON</source>
        <translation>ВКЛ</translation>
    </message>
</context>
<context>
    <name>ViewerActions</name>
    <message>
        <source>Ctrl + Alt + Delete</source>
        <translation>Ctrl + Alt + Delete</translation>
    </message>
    <message>
        <source>Ctrl + Alt + Backspace</source>
        <translation>Ctrl + Alt + Backspace</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F1</source>
        <translation>Ctrl + Alt + F1</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F2</source>
        <translation>Ctrl + Alt + F2</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F3</source>
        <translation>Ctrl + Alt + F3</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F4</source>
        <translation>Ctrl + Alt + F4</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F5</source>
        <translation>Ctrl + Alt + F5</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F6</source>
        <translation>Ctrl + Alt + F6</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F7</source>
        <translation>Ctrl + Alt + F7</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F8</source>
        <translation>Ctrl + Alt + F8</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F9</source>
        <translation>Ctrl + Alt + F9</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F10</source>
        <translation>Ctrl + Alt + F10</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F11</source>
        <translation>Ctrl + Alt + F11</translation>
    </message>
    <message>
        <source>Ctrl + Alt + F12</source>
        <translation>Ctrl + Alt + F12</translation>
    </message>
    <message>
        <source>Print Screen</source>
        <translation>Print Screen</translation>
    </message>
    <message>
        <source>Ctrl + F1</source>
        <translation>Ctrl + F1</translation>
    </message>
    <message>
        <source>Ctrl + ?</source>
        <translation>Ctrl + ?</translation>
    </message>
    <message>
        <source>Shift + F11</source>
        <translation>Shift + F11</translation>
    </message>
    <message>
        <source>Win + Ctrl + O</source>
        <translation>Win + Ctrl + O</translation>
    </message>
    <message>
        <source>Win + Ctrl + J</source>
        <translation>Win + Ctrl + J</translation>
    </message>
    <message>
        <source>Channel not available</source>
        <translation>Канал недоступен</translation>
    </message>
    <message>
        <source>Reconnect to VW</source>
        <translation>Переподключиться к ВРМ</translation>
    </message>
    <message>
        <source>Send VW to sleep</source>
        <translation>Перевести ВРМ в спящий режим</translation>
    </message>
    <message>
        <source>Reboot to VW</source>
        <translation>Перезагрузить ВРМ</translation>
    </message>
    <message>
        <source>Shutdown VW</source>
        <translation>Выключить ВРМ</translation>
    </message>
    <message>
        <source>Execute Corvenna VW</source>
        <translation>Запустить ВРМ Corvenna</translation>
    </message>
    <message>
        <source>Download VW image for local usage</source>
        <translation>Загрузить образ ВРМ для локальной работы</translation>
    </message>
    <message>
        <source>Show statistics of VW work...</source>
        <translation>Статистика работы ВРМ...</translation>
    </message>
    <message>
        <source>Monitors</source>
        <translation>Мониторы</translation>
    </message>
    <message>
        <source>USB redirection...</source>
        <translation>Перенаправление USB...</translation>
    </message>
    <message>
        <source>Smart card...</source>
        <translation>Смарт-карта...</translation>
    </message>
    <message>
        <source>Tokens...</source>
        <translation>Токены...</translation>
    </message>
    <message>
        <source>WEB camera</source>
        <translation>Веб-камера</translation>
    </message>
    <message>
        <source>Scanners...</source>
        <translation>Сканеры...</translation>
    </message>
    <message>
        <source>VR helments...</source>
        <translation>VR-шлемы...</translation>
    </message>
    <message>
        <source>Smartcards</source>
        <translation>Смарт-карты</translation>
    </message>
    <message>
        <source>Microphone</source>
        <translation>Микрофон</translation>
    </message>
    <message>
        <source>Transfer file to VW...</source>
        <translation>Передать файл в ВРМ...</translation>
    </message>
    <message>
        <source>Transfer file from VW...</source>
        <translation>Передать файл из ВРМ...</translation>
    </message>
    <message>
        <source>Clipboard</source>
        <translation>Буфер обмена</translation>
    </message>
    <message>
        <source>Settings exchange buffer</source>
        <translation>Настройки буфера обмена</translation>
    </message>
    <message>
        <source>Folder redirection</source>
        <translation>Перенаправление папок</translation>
    </message>
    <message>
        <source>Printers redirection</source>
        <translation>Перенаправление принтеров</translation>
    </message>
    <message>
        <source>Statistics...</source>
        <translation>Статистика...</translation>
    </message>
    <message>
        <source>Speed...</source>
        <translation>Скорость...</translation>
    </message>
    <message>
        <source>Full screen</source>
        <translation>Во весь экран</translation>
    </message>
    <message>
        <source>Exit full screen</source>
        <translation>Выйти из полноэкранного режима</translation>
    </message>
    <message>
        <source>Smooth display mode</source>
        <translation>Сглаживание изображения</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключиться</translation>
    </message>
    <message>
        <source>Session statistics...</source>
        <translation>Статистика сеанса...</translation>
    </message>
    <message>
        <source>Channel status...</source>
        <translation>Состояние каналов...</translation>
    </message>
    <message>
        <source>Support</source>
        <translation>Поддержка</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Запрещено политикой</translation>
    </message>
</context>
<context>
    <name>ViewerApplication</name>
    <message>
        <source>Quillmere Viewer</source>
        <translation>Quillmere Viewer</translation>
    </message>
    <message>
        <source>Quillmere Viewer must be initiated by the Quillmere Client.</source>
        <translation>Quillmere Viewer должен запускаться из Quillmere Client.</translation>
    </message>
    <message>
        <source>Unsupported protocol.</source>
        <translation>Неподдерживаемый протокол.</translation>
    </message>
    <message>
        <source>Would you like to disconnect your remote session?</source>
        <translation>Отключиться от удалённого сеанса?</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Да</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Нет</translation>
    </message>
    <message>
        <source>Confirmation</source>
        <translation>Подтверждение</translation>
    </message>
    <message>
        <source>Do you really want to exit?</source>
        <translation>Вы действительно хотите выйти?</translation>
    </message>
    <message>
        <source>Error starting tunnel to gateway!</source>
        <translation>Ошибка запуска туннеля к шлюзу!</translation>
    </message>
    <message>
        <source>Connection error: server unavailable </source>
        <translation>Ошибка подключения: сервер недоступен </translation>
    </message>
    <message>
        <source>Connection error: connection lost</source>
        <translation>Ошибка подключения: соединение потеряно</translation>
    </message>
    <message>
        <source>Copy files to Guest</source>
        <translation>Копирование файлов в гостевую систему</translation>
    </message>
    <message>
        <source>Printers forwarding</source>
        <translation>Перенаправление принтеров</translation>
    </message>
    <message>
        <source>Microphone forwarding</source>
        <translation>Перенаправление микрофона</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Запрещено политикой</translation>
    </message>
    <message>
        <source>Smartcard forwarding</source>
        <translation>Перенаправление смарт-карт</translation>
    </message>
    <message>
        <source>Channel not available</source>
        <translation>Канал недоступен</translation>
    </message>
    <message>
        <source>Initialization error.</source>
        <translation>Ошибка инициализации.</translation>
    </message>
    <message>
        <source>Fullscreen mode</source>
        <translation>Полноэкранный режим</translation>
    </message>
    <message>
        <source>No one window doesn`t switch to fullscreen mode.
Perhaps this is due to the incorrect setting of monitors mapping.
Open &quot;Monitors&quot; window to check it?</source>
        <translation>Ни одно окно не переключилось в полноэкранный режим.
Возможно, это связано с неверной настройкой соответствия мониторов.
Открыть окно «Мониторы», чтобы проверить её?</translation>
    </message>
    <message>
        <source>Choose directory to copy file(s) from guest clipboard</source>
        <translation>Выберите папку для копирования файлов из буфера обмена гостевой системы</translation>
    </message>
    <message>
        <source>Error while opening widget</source>
        <translation>Ошибка при открытии окна</translation>
    </message>
    <message>
        <source>Cups service is not running or is not working properly</source>
        <translation>Служба CUPS не запущена или работает неправильно</translation>
    </message>
    <message>
        <source>Smart Card Daemon is not running or is not working properly</source>
        <translation>Служба смарт-карт не запущена или работает неправильно</translation>
    </message>
    <message>
        <source>The time differs greatly, should we fix it?</source>
        <translation>Время сильно различается. Исправить его?</translation>
    </message>
    <message>
        <source>RDP connection: wrong connection parameters</source>
        <translation>Подключение RDP: неверные параметры подключения</translation>
    </message>
    <message>
        <source>RDP connection: %1</source>
        <translation>Подключение RDP: %1</translation>
    </message>
    <message>
        <source>Connection error: %1</source>
        <translation>Ошибка подключения: %1</translation>
    </message>
    <message>
        <source>Webcams forwarding</source>
        <translation>Перенаправление веб-камер</translation>
    </message>
    <message>
        <source>Video agent is not running or is not working properly</source>
        <translation>Видеоагент не запущен или работает неправильно</translation>
    </message>
</context>
<context>
    <name>VmDisplayWidget</name>
    <message>
        <source>Disable align</source>
        <translation>Отключить выравнивание</translation>
    </message>
    <message>
        <source>Disable position</source>
        <translation>Отключить позиционирование</translation>
    </message>
    <message>
        <source>Monitors</source>
        <translation>Мониторы</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Apply mapping</source>
        <translation>Применить сопоставление</translation>
    </message>
    <message>
        <source>ex.: 1:1;2:2,3:3</source>
        <translation>напр.: 1:1;2:2,3:3</translation>
    </message>
    <message>
        <source>Current monitors mapping</source>
        <translation>Текущее сопоставление мониторов</translation>
    </message>
    <message>
        <source>New monitors mapping</source>
        <translation>Новое сопоставление мониторов</translation>
    </message>
    <message>
        <source>Display %1</source>
        <translation>Экран %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Enter correct value</source>
        <translation>Введите правильное значение</translation>
    </message>
</context>
<context>
    <name>VmPrintersWidget</name>
    <message>
        <source>Printers redirection</source>
        <translation>Перенаправление принтеров</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Запрещено политикой</translation>
    </message>
</context>
</TS>
