// The client: the shell, then every screen. A screen module registers its
// descriptor when it is imported, so what is imported here is what the page
// offers; start() then shows the sign-in or the signed-in page.

import { start } from './shell/start.js';

import './screens/dashboard.js';
import './screens/appointments.js';
import './screens/board.js';
import './screens/queue.js';
import './screens/patients.js';
import './screens/patient-file.js';
import './screens/chart.js';
import './screens/plans.js';
import './screens/money.js';
import './screens/approvals.js';
import './screens/lab.js';
import './screens/rooms.js';
import './screens/office.js';
import './screens/inventory.js';
import './screens/staff.js';
import './screens/expenses.js';
import './screens/salaries.js';
import './screens/pnl.js';
import './screens/about.js';
import './screens/edit.js';
import './screens/settings.js';
import './screens/settings/clinic.js';
import './screens/settings/users.js';
import './screens/settings/look.js';
import './screens/settings/audit.js';
import './screens/settings/trash.js';
import './screens/settings/sync.js';
import './screens/settings/backups.js';

start();
