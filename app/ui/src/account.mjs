// The page's second script (account.js), run after app.js: this computer's
// name, the account area and its dialog, then the account's status (and,
// signed in, its computers).
import { startAccountDialog } from './account_dialog.mjs';
import { refreshAccount, startAccountPanel } from './account_panel.mjs';
import { startDeviceName } from './device_name.mjs';

startDeviceName(); // set_device_name, when a name is stored
startAccountPanel();
startAccountDialog();
refreshAccount(); // account_status, the last of the first commands
