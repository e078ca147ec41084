// Browser tests of the dashboard in public/, one module per part of the
// page; support.mjs starts the browser and the service for them.
import './listing.mjs';
import './start.mjs';
import './layout.mjs';
import './hosts.mjs';
