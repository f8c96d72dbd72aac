// The page's first script (app.js): the frame, sharing, the unattended
// password, the viewer and the connect form, started in this order. Every
// subscription exists before the user can start sharing or connecting; no
// call waits for another's answer. account.js starts the rest.
import { startConnectForm } from './connect.mjs';
import { startInputCapture } from './input_capture.mjs';
import { startPageFrame } from './page_frame.mjs';
import { startPassword } from './password.mjs';
import { startSavedComputers } from './saved_computers.mjs';
import { startSharing } from './sharing.mjs';
import { startViewer } from './viewer.mjs';
import { startViewerEvents } from './viewer_events.mjs';
import { startViewerPermissions } from './viewer_permissions.mjs';

startPageFrame();
startSharing(); // subscribes to host-event
startPassword(); // password_status, the page's first command
startViewer();
startConnectForm();
startSavedComputers(); // list_computers, then subscribes to computers-changed
startViewerPermissions();
startViewerEvents(); // subscribes to viewer-event
startInputCapture();
