<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CameraWidget</name>
    <message>
        <source>Device</source>
        <translation>Device</translation>
    </message>
    <message>
        <source>Resolution/fps</source>
        <translation>Resolution/fps</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>Ok</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Webcam manager</source>
        <translation>Webcam manager</translation>
    </message>
    <message>
        <source>Web-cameras not found</source>
        <translation>Web-cameras not found</translation>
    </message>
    <message>
        <source>Web-cameras are not supported</source>
        <translation>Web-cameras are not supported</translation>
    </message>
</context>
<context>
    <name>Clipboard</name>
    <message>
        <source>Clipboard URL list doesn`t contain local files</source>
        <translation>Clipboard URL list doesn`t contain local files</translation>
    </message>
    <message>
        <source>cliprdr does not support file names over %1 symbols</source>
        <translation>cliprdr does not support file names over %1 symbols</translation>
    </message>
    <message>
        <source>cliprdr does not support files over %1 bytes</source>
        <translation>cliprdr does not support files over %1 bytes</translation>
    </message>
    <message>
        <source>No file clipboard support annouonced!</source>
        <translation>No file clipboard support annouonced!</translation>
    </message>
    <message>
        <source>Unexpected FILECONTENTS_SIZE request: %1 bytes</source>
        <translation>Unexpected FILECONTENTS_SIZE request: %1 bytes</translation>
    </message>
</context>
<context>
    <name>ClipboardFileLoader</name>
    <message>
        <source>Download directory doesn&apos;t exist</source>
        <translation>Download directory doesn&apos;t exist</translation>
    </message>
    <message>
        <source>Path doesn`t point to directory</source>
        <translation>Path doesn`t point to directory</translation>
    </message>
    <message>
        <source>Download directory doesn&apos;t writable</source>
        <translation>Download directory doesn&apos;t writable</translation>
    </message>
    <message>
        <source>File name %1 is not allowed</source>
        <translation>File name %1 is not allowed</translation>
    </message>
    <message>
        <source>File %1 already exist</source>
        <translation>File %1 already exist</translation>
    </message>
    <message>
        <source>Can`t create directory %1</source>
        <translation>Can`t create directory %1</translation>
    </message>
    <message>
        <source>Can`t open file: %1</source>
        <translation>Can`t open file: %1</translation>
    </message>
    <message>
        <source>Index out of range</source>
        <translation>Index out of range</translation>
    </message>
    <message>
        <source>Can`t download file %1</source>
        <translation>Can`t download file %1</translation>
    </message>
    <message>
        <source>Can`t write file %1: %2</source>
        <translation>Can`t write file %1: %2</translation>
    </message>
</context>
<context>
    <name>ConnectionManager</name>
    <message>
        <source>Unsupported proxy protocol &apos;&lt;b&gt;%1&lt;/b&gt;&apos;</source>
        <translation>Unsupported proxy protocol &apos;&lt;b&gt;%1&lt;/b&gt;&apos;</translation>
    </message>
    <message>
        <source>Error starting WS tunnel</source>
        <translation>Error starting WS tunnel</translation>
    </message>
    <message>
        <source>The SSH tunnel did not start in time</source>
        <translation>The SSH tunnel did not start in time</translation>
    </message>
    <message>
        <source>SSH tunnel failed: %1</source>
        <translation>SSH tunnel failed: %1</translation>
    </message>
</context>
<context>
    <name>DisplayItemWidget</name>
    <message>
        <source>width</source>
        <translation>width</translation>
    </message>
    <message>
        <source>height</source>
        <translation>height</translation>
    </message>
    <message>
        <source>width: %1</source>
        <translation>width: %1</translation>
    </message>
    <message>
        <source>height: %1</source>
        <translation>height: %1</translation>
    </message>
    <message>
        <source>Monitor %1</source>
        <translation>Monitor %1</translation>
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
        <translation>Copying file(s) ...</translation>
    </message>
    <message>
        <source>Abort Copy</source>
        <translation>Abort Copy</translation>
    </message>
</context>
<context>
    <name>GErrorTranslator</name>
    <message>
        <source>Invalid filename of transferred file</source>
        <translation>Invalid filename of transferred file</translation>
    </message>
    <message>
        <source>The spice agent cancelled the file transfer</source>
        <translation>The spice agent cancelled the file transfer</translation>
    </message>
    <message>
        <source>The spice agent reported an error during the file transfer</source>
        <translation>The spice agent reported an error during the file transfer</translation>
    </message>
    <message>
        <source>File transfer failed due to lack of free space on remote machine</source>
        <translation>File transfer failed due to lack of free space on remote machine</translation>
    </message>
    <message>
        <source>User&apos;s session is locked and cannot transfer files, unlock it and try again.</source>
        <translation>User&apos;s session is locked and cannot transfer files, unlock it and try again.</translation>
    </message>
    <message>
        <source>Session agent not connected.</source>
        <translation>Session agent not connected.</translation>
    </message>
    <message>
        <source>File transfer is disabled.</source>
        <translation>File transfer is disabled.</translation>
    </message>
    <message>
        <source>Agent connection closed</source>
        <translation>Agent connection closed</translation>
    </message>
    <message>
        <source>The agent is not connected</source>
        <translation>The agent is not connected</translation>
    </message>
    <message>
        <source>The file transfer is disabled</source>
        <translation>The file transfer is disabled</translation>
    </message>
    <message>
        <source>Transferring %1 files: %2 succeed, %3 cancelled, %4 failed</source>
        <translation>Transferring %1 files: %2 succeed, %3 cancelled, %4 failed</translation>
    </message>
    <message>
        <source>File transfer failed due to lack of free space on remote machine (%1 free, %2 to transfer)</source>
        <translation>File transfer failed due to lack of free space on remote machine (%1 free, %2 to transfer)</translation>
    </message>
    <message>
        <source>unhandled status type: %1</source>
        <translation>unhandled status type: %1</translation>
    </message>
</context>
<context>
    <name>GetURLDialog</name>
    <message>
        <source>Get URL</source>
        <translation>Get URL</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>URL schema</source>
        <translation>URL schema</translation>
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
        <translation>Primary</translation>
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
        <translation>width: %1</translation>
    </message>
    <message>
        <source>height: %1</source>
        <translation>height: %1</translation>
    </message>
</context>
<context>
    <name>PrettyToolbar</name>
    <message>
        <source>Pin</source>
        <translation>Pin</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>Devices</source>
        <translation>Devices</translation>
    </message>
    <message>
        <source>Data</source>
        <translation>Data</translation>
    </message>
    <message>
        <source>Keyboard</source>
        <translation>Keyboard</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>Minimize</source>
        <translation>Minimize</translation>
    </message>
    <message>
        <source>Windowed</source>
        <translation>Windowed</translation>
    </message>
    <message>
        <source>Fullscreen</source>
        <translation>Fullscreen</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>VW identifier: hostname</source>
        <translation>VW identifier: hostname</translation>
    </message>
    <message>
        <source>USB devices</source>
        <translation>USB devices</translation>
    </message>
    <message>
        <source>Transferring files to a session</source>
        <translation>Transferring files to a session</translation>
    </message>
    <message>
        <source>Transferring files from a session</source>
        <translation>Transferring files from a session</translation>
    </message>
    <message>
        <source>On-screen keyboard</source>
        <translation>On-screen keyboard</translation>
    </message>
    <message>
        <source>Keyboard shortcuts</source>
        <translation>Keyboard shortcuts</translation>
    </message>
    <message>
        <source>Compact mode</source>
        <translation>Compact mode</translation>
    </message>
    <message>
        <source>Take a screenshot</source>
        <translation>Take a screenshot</translation>
    </message>
    <message>
        <source>VW identifier: %1</source>
        <translation>VW identifier: %1</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>USB redirection</source>
        <translation>USB redirection</translation>
    </message>
    <message>
        <source>USB devices redirection requires reconnection.
To apply changes you need to reconnect.</source>
        <translation>USB devices redirection requires reconnection.
To apply changes you need to reconnect.</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>Reconnect</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>QSpiceMainChannel</name>
    <message>
        <source>File copy error: %1</source>
        <translation>File copy error: %1</translation>
    </message>
</context>
<context>
    <name>QSpicePcscWidget</name>
    <message>
        <source>Smartcards</source>
        <translation>Smartcards</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>Select</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>QSpiceSharingDirManager</name>
    <message>
        <source>Error of folder sharing channel %1</source>
        <translation>Error of folder sharing channel %1</translation>
    </message>
</context>
<context>
    <name>QSpiceSharingDirWidget</name>
    <message>
        <source>Read-only</source>
        <translation>Read-only</translation>
    </message>
    <message>
        <source>Folder redirection</source>
        <translation>Folder redirection</translation>
    </message>
    <message>
        <source>Browse...</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>Ok</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Folder to share is not exists.</source>
        <translation>Folder to share is not exists.</translation>
    </message>
    <message>
        <source>Select a folder to share</source>
        <translation>Select a folder to share</translation>
    </message>
</context>
<context>
    <name>QSpiceUsbDeviceManager</name>
    <message>
        <source>%1 Usb connection impossible.</source>
        <translation>%1 Usb connection impossible.</translation>
    </message>
    <message>
        <source>USB device connect to guest %1</source>
        <translation>USB device connect to guest %1</translation>
    </message>
    <message>
        <source>USB device connect to guest already %1</source>
        <translation>USB device connect to guest already %1</translation>
    </message>
    <message>
        <source>USB device disconnect from guest %1</source>
        <translation>USB device disconnect from guest %1</translation>
    </message>
    <message>
        <source>USB device disconnect from guest already %1</source>
        <translation>USB device disconnect from guest already %1</translation>
    </message>
</context>
<context>
    <name>ReconnectWindow</name>
    <message>
        <source>Reconnect, attempt 1/10</source>
        <translation>Reconnect, attempt 1/10</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>Reconnect</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Reconnect to &quot;%1&quot;, attempt 1/10</source>
        <translation>Reconnect to &quot;%1&quot;, attempt 1/10</translation>
    </message>
    <message>
        <source>Reconnect, attempt %1/%2</source>
        <translation>Reconnect, attempt %1/%2</translation>
    </message>
    <message>
        <source>Reconnect to &quot;%1&quot;, attempt %2/%3</source>
        <translation>Reconnect to &quot;%1&quot;, attempt %2/%3</translation>
    </message>
</context>
<context>
    <name>RedirectionSettings</name>
    <message>
        <source>Home drive redirected</source>
        <translation>Home drive redirected</translation>
    </message>
    <message>
        <source>Unable to redirect %1 %2 - it&apos;s not available.</source>
        <translation>Unable to redirect %1 %2 - it&apos;s not available.</translation>
    </message>
    <message>
        <source>Smart card</source>
        <translation>Smart card</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>Drive</translation>
    </message>
</context>
<context>
    <name>RepeatReconnectDialog</name>
    <message>
        <source>Reconnect</source>
        <translation>Reconnect</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>Restore conection to &quot;%1&quot; failed.%2Try again?</source>
        <translation>Restore conection to &quot;%1&quot; failed.%2Try again?</translation>
    </message>
    <message>
        <source>Failed to restore connection. %1Try again?</source>
        <translation>Failed to restore connection. %1Try again?</translation>
    </message>
</context>
<context>
    <name>RestartInProgressWidget</name>
    <message>
        <source>Restart session</source>
        <translation>Restart session</translation>
    </message>
    <message>
        <source>In progress</source>
        <translation>In progress</translation>
    </message>
</context>
<context>
    <name>SSH_Tunnel</name>
    <message>
        <source>data_error</source>
        <translation>data_error</translation>
    </message>
    <message>
        <source>no free local port: %1</source>
        <translation>no free local port: %1</translation>
    </message>
    <message>
        <source>ssh could not be started: %1</source>
        <translation>ssh could not be started: %1</translation>
    </message>
    <message>
        <source>ssh ended unexpectedly</source>
        <translation>ssh ended unexpectedly</translation>
    </message>
    <message>
        <source>ssh ended with status %1</source>
        <translation>ssh ended with status %1</translation>
    </message>
</context>
<context>
    <name>ScreenshotSaver</name>
    <message>
        <source>Save Image to</source>
        <translation>Save Image to</translation>
    </message>
    <message>
        <source>Images (*.png)</source>
        <translation>Images (*.png)</translation>
    </message>
    <message>
        <source>%1 already exists.
Do you want to replace it?</source>
        <translation>%1 already exists.
Do you want to replace it?</translation>
    </message>
    <message>
        <source>The screenshot could not be saved to %1.</source>
        <translation>The screenshot could not be saved to %1.</translation>
    </message>
</context>
<context>
    <name>StandardButtons</name>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>TransformationModeMenu</name>
    <message>
        <source>fast (no smoothing)</source>
        <translation>fast (no smoothing)</translation>
    </message>
    <message>
        <source>smooth (slower)</source>
        <translation>smooth (slower)</translation>
    </message>
</context>
<context>
    <name>URLMenu</name>
    <message>
        <source>delete URL from list</source>
        <translation>delete URL from list</translation>
    </message>
    <message>
        <source>clear URL list</source>
        <translation>clear URL list</translation>
    </message>
</context>
<context>
    <name>UsbDeviceWidget</name>
    <message>
        <source>Autoconnect</source>
        <translation>Autoconnect</translation>
    </message>
    <message>
        <source>USB Redirection</source>
        <translation>USB Redirection</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>Select</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Restricted by policy</translation>
    </message>
    <message>
        <source>Not supported</source>
        <translation>Not supported</translation>
    </message>
</context>
<context>
    <name>VM_State_Widget</name>
    <message>
        <source>Main</source>
        <translation>Main</translation>
    </message>
    <message>
        <source>Display</source>
        <translation>Display</translation>
    </message>
    <message>
        <source>Inputs</source>
        <translation>Inputs</translation>
    </message>
    <message>
        <source>Cursor</source>
        <translation>Cursor</translation>
    </message>
    <message>
        <source>Playback</source>
        <translation>Playback</translation>
    </message>
    <message>
        <source>Record</source>
        <translation>Record</translation>
    </message>
    <message>
        <source>Tunnel</source>
        <translation>Tunnel</translation>
    </message>
    <message>
        <source>SmartCard</source>
        <translation>SmartCard</translation>
    </message>
    <message>
        <source>USB Redirect</source>
        <translation>USB Redirect</translation>
    </message>
    <message>
        <source>Web-cameras</source>
        <translation>Web-cameras</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>Folders</translation>
    </message>
    <message>
        <source>Keyboard bytes out</source>
        <translation>Keyboard bytes out</translation>
    </message>
    <message>
        <source>Mouse bytes out</source>
        <translation>Mouse bytes out</translation>
    </message>
    <message>
        <source>Summary</source>
        <translation>Summary</translation>
    </message>
    <message>
        <source>Measured throughput</source>
        <translation>Measured throughput</translation>
    </message>
    <message>
        <source>traffic</source>
        <translation>traffic</translation>
    </message>
    <message>
        <source>in</source>
        <translation>in</translation>
    </message>
    <message>
        <source>bps</source>
        <translation>bps</translation>
    </message>
    <message>
        <source>out</source>
        <translation>out</translation>
    </message>
    <message>
        <source>ms</source>
        <translation>ms</translation>
    </message>
    <message>
        <source>prot</source>
        <translation>prot</translation>
    </message>
    <message>
        <source>ciph</source>
        <translation>ciph</translation>
    </message>
    <message>
        <source>fer</source>
        <translation>fer</translation>
    </message>
    <message>
        <source>OFF</source>
        <translation>OFF</translation>
    </message>
    <message>
        <source>Session statistics</source>
        <translation>Session statistics</translation>
    </message>
    <message>
        <source>Channel status</source>
        <translation>Channel status</translation>
    </message>
    <message>
        <source>ON</source>
        <translation>ON</translation>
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
        <translation>Channel not available</translation>
    </message>
    <message>
        <source>Reconnect to VW</source>
        <translation>Reconnect to VW</translation>
    </message>
    <message>
        <source>Send VW to sleep</source>
        <translation>Send VW to sleep</translation>
    </message>
    <message>
        <source>Reboot to VW</source>
        <translation>Reboot to VW</translation>
    </message>
    <message>
        <source>Shutdown VW</source>
        <translation>Shutdown VW</translation>
    </message>
    <message>
        <source>Execute Corvenna VW</source>
        <translation>Execute Corvenna VW</translation>
    </message>
    <message>
        <source>Download VW image for local usage</source>
        <translation>Download VW image for local usage</translation>
    </message>
    <message>
        <source>Show statistics of VW work...</source>
        <translation>Show statistics of VW work...</translation>
    </message>
    <message>
        <source>Monitors</source>
        <translation>Monitors</translation>
    </message>
    <message>
        <source>USB redirection...</source>
        <translation>USB redirection...</translation>
    </message>
    <message>
        <source>Smart card...</source>
        <translation>Smart card...</translation>
    </message>
    <message>
        <source>Tokens...</source>
        <translation>Tokens...</translation>
    </message>
    <message>
        <source>WEB camera</source>
        <translation>WEB camera</translation>
    </message>
    <message>
        <source>Scanners...</source>
        <translation>Scanners...</translation>
    </message>
    <message>
        <source>VR helments...</source>
        <translation>VR helments...</translation>
    </message>
    <message>
        <source>Smartcards</source>
        <translation>Smartcards</translation>
    </message>
    <message>
        <source>Microphone</source>
        <translation>Microphone</translation>
    </message>
    <message>
        <source>Transfer file to VW...</source>
        <translation>Transfer file to VW...</translation>
    </message>
    <message>
        <source>Transfer file from VW...</source>
        <translation>Transfer file from VW...</translation>
    </message>
    <message>
        <source>Clipboard</source>
        <translation>Clipboard</translation>
    </message>
    <message>
        <source>Settings exchange buffer</source>
        <translation>Settings exchange buffer</translation>
    </message>
    <message>
        <source>Folder redirection</source>
        <translation>Folder redirection</translation>
    </message>
    <message>
        <source>Printers redirection</source>
        <translation>Printers redirection</translation>
    </message>
    <message>
        <source>Statistics...</source>
        <translation>Statistics...</translation>
    </message>
    <message>
        <source>Speed...</source>
        <translation>Speed...</translation>
    </message>
    <message>
        <source>Full screen</source>
        <translation>Full screen</translation>
    </message>
    <message>
        <source>Exit full screen</source>
        <translation>Exit full screen</translation>
    </message>
    <message>
        <source>Smooth display mode</source>
        <translation>Smooth display mode</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>Session statistics...</source>
        <translation>Session statistics...</translation>
    </message>
    <message>
        <source>Channel status...</source>
        <translation>Channel status...</translation>
    </message>
    <message>
        <source>Support</source>
        <translation>Support</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Restricted by policy</translation>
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
        <translation>Quillmere Viewer must be initiated by the Quillmere Client.</translation>
    </message>
    <message>
        <source>Unsupported protocol.</source>
        <translation>Unsupported protocol.</translation>
    </message>
    <message>
        <source>Would you like to disconnect your remote session?</source>
        <translation>Would you like to disconnect your remote session?</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>Confirmation</source>
        <translation>Confirmation</translation>
    </message>
    <message>
        <source>Do you really want to exit?</source>
        <translation>Do you really want to exit?</translation>
    </message>
    <message>
        <source>Error starting tunnel to gateway!</source>
        <translation>Error starting tunnel to gateway!</translation>
    </message>
    <message>
        <source>Connection error: server unavailable </source>
        <translation>Connection error: server unavailable </translation>
    </message>
    <message>
        <source>Connection error: connection lost</source>
        <translation>Connection error: connection lost</translation>
    </message>
    <message>
        <source>Copy files to Guest</source>
        <translation>Copy files to Guest</translation>
    </message>
    <message>
        <source>Printers forwarding</source>
        <translation>Printers forwarding</translation>
    </message>
    <message>
        <source>Microphone forwarding</source>
        <translation>Microphone forwarding</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Restricted by policy</translation>
    </message>
    <message>
        <source>Smartcard forwarding</source>
        <translation>Smartcard forwarding</translation>
    </message>
    <message>
        <source>Channel not available</source>
        <translation>Channel not available</translation>
    </message>
    <message>
        <source>Fullscreen mode</source>
        <translation>Fullscreen mode</translation>
    </message>
    <message>
        <source>No one window doesn`t switch to fullscreen mode.
Perhaps this is due to the incorrect setting of monitors mapping.
Open &quot;Monitors&quot; window to check it?</source>
        <translation>No one window doesn`t switch to fullscreen mode.
Perhaps this is due to the incorrect setting of monitors mapping.
Open &quot;Monitors&quot; window to check it?</translation>
    </message>
    <message>
        <source>Choose directory to copy file(s) from guest clipboard</source>
        <translation>Choose directory to copy file(s) from guest clipboard</translation>
    </message>
    <message>
        <source>Initialization error.</source>
        <translation>Initialization error.</translation>
    </message>
    <message>
        <source>Error while opening widget</source>
        <translation>Error while opening widget</translation>
    </message>
    <message>
        <source>Cups service is not running or is not working properly</source>
        <translation>Cups service is not running or is not working properly</translation>
    </message>
    <message>
        <source>Smart Card Daemon is not running or is not working properly</source>
        <translation>Smart Card Daemon is not running or is not working properly</translation>
    </message>
    <message>
        <source>The time differs greatly, should we fix it?</source>
        <translation>The time differs greatly, should we fix it?</translation>
    </message>
    <message>
        <source>RDP connection: wrong connection parameters</source>
        <translation>RDP connection: wrong connection parameters</translation>
    </message>
    <message>
        <source>RDP connection: %1</source>
        <translation>RDP connection: %1</translation>
    </message>
    <message>
        <source>Connection error: %1</source>
        <translation>Connection error: %1</translation>
    </message>
    <message>
        <source>Webcams forwarding</source>
        <translation>Webcams forwarding</translation>
    </message>
    <message>
        <source>Video agent is not running or is not working properly</source>
        <translation>Video agent is not running or is not working properly</translation>
    </message>
</context>
<context>
    <name>VmDisplayWidget</name>
    <message>
        <source>Disable align</source>
        <translation>Disable align</translation>
    </message>
    <message>
        <source>Disable position</source>
        <translation>Disable position</translation>
    </message>
    <message>
        <source>Monitors</source>
        <translation>Monitors</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>Apply mapping</source>
        <translation>Apply mapping</translation>
    </message>
    <message>
        <source>ex.: 1:1;2:2,3:3</source>
        <translation>ex.: 1:1;2:2,3:3</translation>
    </message>
    <message>
        <source>Current monitors mapping</source>
        <translation>Current monitors mapping</translation>
    </message>
    <message>
        <source>New monitors mapping</source>
        <translation>New monitors mapping</translation>
    </message>
    <message>
        <source>Display %1</source>
        <translation>Display %1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Enter correct value</source>
        <translation>Enter correct value</translation>
    </message>
</context>
<context>
    <name>VmPrintersWidget</name>
    <message>
        <source>Printers redirection</source>
        <translation>Printers redirection</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>Ok</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Restricted by policy</source>
        <translation>Restricted by policy</translation>
    </message>
</context>
</TS>
